#pragma once

// Probe normalisation: probe and object are determined only up to a common factor, so after
// every probe update the L1 sum (Σ |Re| + |Im|) of each normalisation group of probes is
// compared with its target, fixed from the initial probes; a group whose sum left the
// tolerance band (option probe_normalization) is scaled back to its target and the objects it
// illuminates by the inverse factor. While active, the object formula drops its clamp.

#include "core/optspace_vec.h"
#include "core/types.h"

namespace zantho {

// Once, outside parallel regions: reads the option, builds the groups and their targets from
// the initial probes in `solution`, and lists them (debug bit 27). Throws on a bad option.
void probe_normalization_init(const optspace_vec<complex_t, true>& solution);

// Called by every thread of the difference-map region at the end of each probe update
// (barriers): tests every group, rescales probes and objects where needed, clears the sums.
void probe_normalization(optspace_vec<complex_t, true>& solution);

// The current L1 sum of the group of that probe, accumulated by the probe update.
fp_t& probe_normalization_part_sum(unsigned probe);

bool probe_normalization_active();

// target += value, safe against concurrent additions (compare-and-swap on the value's bits).
inline void atomic_accumulate(fp_t& target, fp_t value) {
  fp_t expected;
  __atomic_load(&target, &expected, __ATOMIC_RELAXED);
  fp_t desired = expected + value;
  while (!__atomic_compare_exchange(&target, &expected, &desired, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    desired = expected + value;
}

}  // namespace zantho
