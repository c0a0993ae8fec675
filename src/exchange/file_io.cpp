#include "exchange/file_io.h"

#include <string>

#include "core/args.h"
#include "core/mpi_iter.h"
#include "exchange/hdf5_support.h"
#include "exchange/staged_file.h"

namespace zantho {

namespace {

// Every process opens the input files itself, and opening a pipe for reading waits for a
// writer, so an input path that leads (through any symbolic links) to anything but a regular
// file is refused before any file is opened. A path where nothing is goes on to the reader,
// which cannot open it.
void check_input_paths(const char* measurements_file, const char* initial_conditions_file) {
  if (measurements_file && leads_to_special_file(measurements_file))
    throw zantho_exception(std::string("The measurement file is not a regular file: ") + measurements_file);
  if (!initial_conditions_file) return;
  std::string file_name, group_path;
  separate_components(initial_conditions_file, file_name, group_path);
  if (leads_to_special_file(file_name))
    throw zantho_exception("The initial conditions file is not a regular file: " + file_name);
}

// The solution path is checked before any input is read, so that a path that cannot take the
// solution ends the run at once instead of after all iterations. A solution written over the
// measurement file would destroy the data of the run, so that path is refused (the
// initial-conditions file may be replaced: it has been read when the solution is written, and
// the solution takes its place only once it is complete). Rank 0, which writes the solution,
// then stages it where it will go, and removes the temporary file again.
void check_solution_path(const char* measurements_file, const char* solution_file) {
  if (!solution_file) return;
  std::string file_name, group_path;
  separate_components(solution_file, file_name, group_path);
  if (measurements_file && !file_name.empty() && same_existing_file(file_name, measurements_file))
    throw zantho_exception("The solution file is the measurement file: " + file_name);
  if (mpi_iter::rank() != 0) return;
  if (file_name.empty()) throw zantho_exception("Empty solution file path");
  file_io::stage_solution(file_name);
}

}  // namespace

file_io::file_io(mode_generator& g)
    : zantho_io(g),
      measurements_file(Args::measurements_file),
      initial_conditions_file(Args::initial_conditions_file),
      solution_file(Args::solution_file) {
  check_input_paths(measurements_file, initial_conditions_file);
  check_solution_path(measurements_file, solution_file);
}

file_io::~file_io() = default;

H5File file_io::open_measurements() const {
  const hid_t id = H5Fopen(measurements_file, H5F_ACC_RDONLY, H5P_DEFAULT);
  if (id < 0) throw zantho_exception(std::string("Unable to open measurements file: ") + measurements_file);
  return H5File(id);
}

}  // namespace zantho
