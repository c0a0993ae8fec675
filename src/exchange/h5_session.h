#pragma once

// The HDF5 back end's library session: the library open, its automatic error printing set on
// every thread, and the two compound types that the back end reads and writes with. Whoever
// holds the session closes it exactly once, on every path.

#include <hdf5.h>

#include "exchange/hdf5_support.h"

namespace zantho {

class h5_session {
 public:
  // Opens the library, switches its automatic error printing off on every thread of a team of
  // the default size (debug bit 14 keeps the library's own printing, see h5_quiet_this_thread)
  // and builds the compound types. A failure closes what was opened and throws.
  h5_session();
  h5_session(const h5_session&) = delete;
  h5_session& operator=(const h5_session&) = delete;

  // complex {"r", "i"} of fp_t.
  hid_t complex_type() const { return complex; }
  // feedback_t {"iteration", "value"}.
  hid_t feedback_type() const { return feedback; }

 private:
  h5_library library;  // declared first: open before the types, closed after them
  H5Type complex;
  H5Type feedback;
};

}  // namespace zantho
