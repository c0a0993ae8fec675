#include "exchange/file_io.h"

#include <cstddef>

#include "core/args.h"
#include "core/assertion.h"
#include "core/thread_support.h"
#include "exchange/hdf5_support.h"

namespace zantho {

file_io::file_io(mode_generator& g)
    : zantho_io(g),
      measurements_file(Args::measurements_file),
      initial_conditions_file(Args::initial_conditions_file),
      solution_file(Args::solution_file) {}

file_io::~file_io() = default;

void file_io::init_hdf5() {
  ZANTHO_ASSERT(!is_initialized);
  h5_checked(H5open(), "Cannot initialize HDF5 library");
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
  H5close();
  is_initialized = false;
}

}  // namespace zantho
