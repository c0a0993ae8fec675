#include "exchange/file_io.h"

#include <string>

#include "core/args.h"
#include "exchange/hdf5_support.h"
#include "exchange/staged_file.h"

namespace zantho {

namespace {

// A solution written over the measurement file would destroy the data of the run, so that path
// is refused before any work. The initial-conditions file may be replaced: it has been read
// when the solution is written, and the solution takes its place only once it is complete.
void refuse_measurement_file_as_solution(const char* measurements_file, const char* solution_file) {
  if (!measurements_file || !solution_file) return;
  std::string file_name, group_path;
  separate_components(solution_file, file_name, group_path);
  if (!file_name.empty() && same_existing_file(file_name, measurements_file))
    throw zantho_exception("The solution file is the measurement file: " + file_name);
}

}  // namespace

file_io::file_io(mode_generator& g)
    : zantho_io(g),
      measurements_file(Args::measurements_file),
      initial_conditions_file(Args::initial_conditions_file),
      solution_file(Args::solution_file) {
  refuse_measurement_file_as_solution(measurements_file, solution_file);
}

file_io::~file_io() = default;

}  // namespace zantho
