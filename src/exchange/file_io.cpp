#include "exchange/file_io.h"

#include <cstddef>
#include <string>

#include "core/args.h"
#include "core/assertion.h"
#include "core/thread_support.h"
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

void file_io::init_hdf5() {
  ZANTHO_ASSERT(!is_initialized);
  h5_open_library();
  // Error printing is a per-thread setting of the thread-safe library: every thread of the
  // team switches its own off.
  region_relay relay;
#pragma omp parallel
  relay.run([] { h5_quiet_this_thread(); });
  relay.rethrow();

  H5Type complex(H5Tcreate(H5T_COMPOUND, sizeof(complex_t)), "Unable to create HDF5 internal type for complex");
  h5_checked(H5Tinsert(complex, "r", 0, hdf5_trait<fp_t>::type()),
             "Unable to insert HDF5 internal type member for complex real part");
  h5_checked(H5Tinsert(complex, "i", sizeof(fp_t), hdf5_trait<fp_t>::type()),
             "Unable to insert HDF5 internal type member for complex imaginary part");

  H5Type feedback(H5Tcreate(H5T_COMPOUND, sizeof(feedback_t)), "Unable to create HDF5 internal type for feedback_t");
  h5_checked(H5Tinsert(feedback, "iteration", offsetof(feedback_t, iteration), H5T_NATIVE_UINT),
             "Unable to insert HDF5 internal type member for feedback iteration");
  h5_checked(H5Tinsert(feedback, "value", offsetof(feedback_t, value), hdf5_trait<fp_t>::type()),
             "Unable to insert HDF5 internal type member for feedback value");

  complex_type = complex.release();
  feedback_type = feedback.release();
  is_initialized = true;
}

void file_io::close_hdf5() {
  H5Tclose(complex_type);
  H5Tclose(feedback_type);
  complex_type = feedback_type = -1;
  h5_close_library();
  is_initialized = false;
}

}  // namespace zantho
