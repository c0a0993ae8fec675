#pragma once

// Start-up steps of a run, for test fixtures that build a scan in memory in place of the
// readers: the layout of this process (its rank of the run's communicator) with a chosen team
// size, and the tables prepared before the iterations. The options must have been parsed and
// the geometry installed before.

#include "core/optspace_vec.h"
#include "core/types.h"

namespace zantho_test {

// The layout as the program entry computes it: sharing sets, process division, stripes and
// partitions, then a team of nthreads threads (which later regions keep) with its NUMA
// hierarchy, thread divisions and partitions.
void lay_out_run(int nthreads);

// The signal and probe support tables from the options, and every thread's transforms.
void prepare_run_tables(const zantho::optspace_vec<zantho::complex_t, true>& solution);

}  // namespace zantho_test
