#pragma once

// The end of a reconstruction phase: a phase whose iterates or feedback went NaN or infinite,
// or whose probe or object came out zero everywhere, must not pass for a result.

#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "core/types.h"

namespace zantho {

// Checks every probe and object element and the slice distance of this process's solution,
// and every value of the phase's feedback list, in one pass, then the probes and objects for
// one that is zero everywhere (find_zero_parts). Collective over the run's processes, outside
// parallel regions: when any process finds a value that is not finite, every process throws
// the same zantho_exception, "<phase>: feedback record <i> (iteration <n>) is not finite" for
// the first such record of the list (i counts from 0, as the feedback listing does), or else
// "<phase>: the solution holds non-finite values"; with every value finite, "<phase>: probe
// <p> is zero everywhere" for the first such probe, else "<phase>: object <o> is zero
// everywhere" for the first such object.
void check_finite_result(const char* phase, const optspace_vec<complex_t, true>& solution,
                         const feedback_list& feedback);

}  // namespace zantho
