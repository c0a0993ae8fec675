#pragma once

// The process and thread layout of a run of several processes, simulated in one test process
// over the installed geometry: every rank's division and partition computed by the same code
// that each process runs, with the exchange of row ranges done in memory.

#include <vector>

#include "core/overlap_info.h"

namespace zantho_test {

// Sorts the installed geometry's positions and returns every rank's process division, each
// holding all ranks' row ranges as after the exchange.
std::vector<zantho::division_info> simulate_proc_divisions(unsigned int nprocs);

struct thread_layout {
  std::vector<zantho::division_info> divisions;  // per thread
  std::vector<zantho::partition_info> partitions;
};

// Runs one parallel region of nthreads threads that builds the thread storage, the thread
// divisions and the thread partitions of one process, and returns copies of them.
thread_layout simulate_thread_layout(const zantho::division_info& proc_div, const zantho::partition_info& proc_part,
                                     int nthreads);

}  // namespace zantho_test
