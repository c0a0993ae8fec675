/*
 * Runs the layout code for one rank after another, then for one thread team, through process-wide
 * state: positions are sorted in place, and the current process division and partition are
 * overwritten and stay so afterwards.
 */
#include "support/layout_simulation.h"

#include <omp.h>

#include "core/divisions.h"

namespace zantho_test {

using namespace zantho;

std::vector<division_info> simulate_proc_divisions(unsigned int nprocs) {
  overlap_info& info = get_overlap_info();
  sort_positions(info);
  std::vector<division_info> divs;
  for (unsigned int r = 0; r < nprocs; ++r) divs.push_back(proc_division(info, nprocs, r));
  // Rank r's own entry is only ever assigned to itself, so the sources stay intact while copying.
  for (auto& d : divs)
    for (std::size_t o = 0; o < d.row_ranges.size(); ++o)
      for (unsigned int r = 0; r < nprocs; ++r) d.row_ranges[o][r] = divs[r].row_ranges[o][r];
  return divs;
}

thread_layout simulate_thread_layout(const division_info& proc_div, const partition_info& proc_part, int nthreads) {
  thread_layout out;
  out.divisions.resize(nthreads);
  out.partitions.resize(nthreads);
  get_proc_div_info() = proc_div;
  get_proc_part_info() = proc_part;
  omp_set_dynamic(0);
#pragma omp parallel num_threads(nthreads)
  {
    calculate_thread_layout();
    const auto t = static_cast<listidx_t>(omp_get_thread_num());
    // Copied before the storage is destroyed; each thread writes its own slot.
    out.divisions[t] = get_thread_div_info(t);
    out.partitions[t] = get_thread_part_info(t);
  }
  destroy_thread_storage();
  return out;
}

}  // namespace zantho_test
