/*
 * Sets up the session in a fixed order: the library member is already open when the constructor
 * body runs, then each thread's error printing is set, then the compound types are built.
 */
#include "exchange/h5_session.h"

#include <cstddef>

#include "core/thread_support.h"
#include "core/overlap_info.h"
#include "core/types.h"

namespace zantho {
namespace {

H5Type complex_compound() {
  H5Type type(H5Tcreate(H5T_COMPOUND, sizeof(complex_t)), "Unable to create HDF5 internal type for complex");
  // The offsets require complex_t to be two adjacent fp_t, real part first: with an 8-byte fp_t, r
  // sits at 0 and i at 8.
  h5_checked(H5Tinsert(type, "r", 0, hdf5_trait<fp_t>::type()),
             "Unable to insert HDF5 internal type member for complex real part");
  h5_checked(H5Tinsert(type, "i", sizeof(fp_t), hdf5_trait<fp_t>::type()),
             "Unable to insert HDF5 internal type member for complex imaginary part");
  return type;
}

H5Type feedback_compound() {
  H5Type type(H5Tcreate(H5T_COMPOUND, sizeof(feedback_t)), "Unable to create HDF5 internal type for feedback_t");
  // offsetof keeps the layout right when feedback_t has padding; H5T_NATIVE_UINT requires
  // iteration to be an unsigned int.
  h5_checked(H5Tinsert(type, "iteration", offsetof(feedback_t, iteration), H5T_NATIVE_UINT),
             "Unable to insert HDF5 internal type member for feedback iteration");
  h5_checked(H5Tinsert(type, "value", offsetof(feedback_t, value), hdf5_trait<fp_t>::type()),
             "Unable to insert HDF5 internal type member for feedback value");
  return type;
}

}  // namespace

h5_session::h5_session() {
  // Error printing is a per-thread setting of the thread-safe library: every thread of the
  // team switches its own off.
  region_relay relay;
#pragma omp parallel
  // An exception must not leave an OpenMP parallel region, so a failure here surfaces through
  // rethrow() after the threads have joined.
  relay.run([] { h5_quiet_this_thread(); });
  relay.rethrow();

  // Move assignment leaves the temporary holding -1, so its destructor does not close the type
  // kept here.
  complex = complex_compound();
  feedback = feedback_compound();
}

}  // namespace zantho
