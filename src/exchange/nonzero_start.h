#pragma once

// The initial conditions must give the reconstruction something to start from: a probe whose
// modes are all zero, or an object whose slices and modes are all zero, would leave every exit
// wave zero and end in an all-zero solution.

#include "core/optspace_vec.h"
#include "core/types.h"

namespace zantho {

// Checks the initial probes and this process's object rows as read (generated modes and
// copied slices included: they come from what was read), by find_zero_parts: an object is
// decided over the rows that all processes hold together (a process may hold none of it).
// Collective over the run's processes, outside parallel regions; every process throws the same
// zantho_exception, "Initial probe <p> is zero everywhere" for the first such probe, else
// "Initial object <o> is zero everywhere" for the first such object.
void require_nonzero_start(const optspace_vec<complex_t, true>& solution);

}  // namespace zantho
