#pragma once

// Probes and objects that are zero everywhere: every exit wave of such a probe or object is
// zero, so it can neither start a reconstruction nor be the result of one.

#include <cstddef>

#include "core/optspace_vec.h"
#include "core/types.h"

namespace zantho {

// The first probe whose modes are all zero and the first object whose slices and modes are
// all zero in the rows that all processes hold together (a process may hold none of an
// object's rows); the number of probes, or of objects, when there is none.
struct zero_parts {
  std::size_t probe = 0, object = 0;
};

// Collective over the run's processes, outside parallel regions: every process finds the same.
zero_parts find_zero_parts(const optspace_vec<complex_t, true>& solution);

}  // namespace zantho
