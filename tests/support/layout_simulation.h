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

// Makes proc_div and proc_part this process's division and partition, runs one parallel region
// of nthreads threads that lays out the threads as every process does, and returns copies of
// the thread divisions and partitions.
thread_layout simulate_thread_layout(const zantho::division_info& proc_div, const zantho::partition_info& proc_part,
                                     int nthreads);

}  // namespace zantho_test
