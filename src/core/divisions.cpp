// Division of the scan positions over processes and threads, the per-thread division and
// partition records, and their accessors.
#include "core/divisions.h"

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>

#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"

namespace zantho {
namespace {

// Shared by all threads of the process; the two lists below hold one record per thread, indexed by
// thread number.
division_info global_proc_div_info;
partition_info global_process_partition_info;
std::vector<std::unique_ptr<division_info>> global_thread_division_info_list;
std::vector<std::unique_ptr<partition_info>> global_thread_partition_info_list;

static_assert(sizeof(range<index_t>) == 2 * sizeof(std::uint64_t), "row ranges travel as two 64-bit values");

std::vector<unsigned int> positions_per_object(const overlap_info& info) {
  std::vector<unsigned int> counts;
  counts.reserve(info.groups.size());
  for (const overlap_group& group : info.groups) {
    ZANTHO_ASSERT(group.elements.size() <= std::numeric_limits<unsigned int>::max());
    counts.push_back(static_cast<unsigned int>(group.elements.size()));
  }
  return counts;
}

}  // namespace

// Element ranges are index ranges, so ordering by row first lets a contiguous run of elements
// cover a narrow band of object rows.
void sort_positions(overlap_info& info) {
  for (overlap_group& group : info.groups)
    std::sort(group.elements.begin(), group.elements.end(), [](const overlap_element& a, const overlap_element& b) {
      return a.position.row != b.position.row ? a.position.row < b.position.row : a.position.col < b.position.col;
    });
}

// Returns the rank's half-open element range in each object, empty where it takes nothing. Each
// rank walks the whole division and keeps its own part, so no communication is needed, but all
// must pass the same counts. Needs at least as many positions as ranks: otherwise the reduced
// quota is 0 and the closing checks fail.
std::vector<range<unsigned int>> divide_positions(const std::vector<unsigned int>& positions_per_object,
                                                  unsigned int nprocs, unsigned int rank) {
  const std::size_t ngroups = positions_per_object.size();
  ZANTHO_ASSERT(ngroups);
  ZANTHO_ASSERT(rank < nprocs);
  std::uint64_t total = 0;
  for (unsigned int n : positions_per_object) total += n;
  ZANTHO_ASSERT(total <= std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t elems_per_proc = (total + nprocs - 1) / nprocs;
  ZANTHO_ASSERT(elems_per_proc);
  // Also the number of ranks with the full quota. For 10 positions on 4 ranks the quota is 3 and
  // this is 10 - 4 * 2 = 2: ranks 0 and 1 take 3, ranks 2 and 3 take 2.
  std::uint64_t first_slim_rank = total - nprocs * (elems_per_proc - 1);
  ZANTHO_ASSERT(first_slim_rank <= nprocs);

  std::vector<range<unsigned int>> mine(ngroups);
  std::uint64_t r = 0;                     // the rank taking positions
  std::uint64_t quota = elems_per_proc;    // what it still has to take
  bool reduced = false;                    // whether its quota is the reduced one
  auto next_rank = [&] {
    ++r;
    if (r >= first_slim_rank) {
      quota = elems_per_proc - 1;
      reduced = true;
      ++first_slim_rank;
    } else {
      quota = elems_per_proc;
      reduced = false;
    }
  };

  for (std::size_t o = 0; o < ngroups; ++o) {
    std::uint64_t rest_in_group = positions_per_object[o];
    ZANTHO_ASSERT(rest_in_group);
    std::uint64_t offset = 0;
    while (rest_in_group > 0) {
      ZANTHO_ASSERT(r < nprocs);
      const std::uint64_t take = std::min(quota, rest_in_group);
      if (r == rank) mine[o] = {static_cast<unsigned int>(offset), static_cast<unsigned int>(offset + take)};
      if (quota <= rest_in_group) {
        // the rank's run ends inside this object (or exactly at its end)
        offset += take;
        rest_in_group -= take;
        next_rank();
        continue;
      }
      // The run crosses into the next object: a rank with the full quota gives up one
      // position, which the next rank due for the reduced quota takes instead.
      if (!reduced && first_slim_rank < nprocs) {
        --quota;
        ++first_slim_rank;
        reduced = true;
      }
      // In this branch take was below the quota before the reduction, so the result cannot wrap.
      // It is 0 when the rank gave up the one position it would have carried over.
      quota -= take;
      rest_in_group = 0;
      if (quota == 0) next_rank();
    }
  }
  // The last position has to complete the last rank's quota, which moves r on to nprocs.
  const bool rest_on_proc = r != nprocs;
  ZANTHO_ASSERT(!rest_on_proc);
  ZANTHO_ASSERT(first_slim_rank == nprocs + 1);
  return mine;
}

// Half-open span from the first to the last object row under the probes at these elements,
// including untouched rows in between. Start rows 5 and 9 with probes of 64 rows give 5 to 73.
range<index_t> rows_touched(const overlap_info& info, std::size_t object, range<unsigned int> elems) {
  if (elems.empty()) return {};
  const overlap_group& group = info.groups[object];
  ZANTHO_ASSERT(elems.last <= group.elements.size());
  range<index_t> rows{group.nrows, 0};
  for (unsigned int i = elems.first; i < elems.last; ++i) {
    const overlap_element& e = group.elements[i];
    ZANTHO_ASSERT(e.probe < info.pinfos.size());
    rows.first = std::min(rows.first, e.position.row);
    rows.last = std::max(rows.last, checked_add(e.position.row, info.pinfos[e.probe].nrows, "object row"));
  }
  return rows;
}

// Fills only this rank's entry of row_ranges, which is indexed by object, then rank;
// calculate_proc_divisions gathers the others.
division_info proc_division(const overlap_info& info, unsigned int nprocs, unsigned int rank) {
  ZANTHO_ASSERT(info.pinfos.size());
  division_info div;
  div.element_ranges = divide_positions(positions_per_object(info), nprocs, rank);
  div.row_ranges.assign(info.groups.size(), std::vector<range<index_t>>(nprocs));
  for (std::size_t o = 0; o < info.groups.size(); ++o)
    div.row_ranges[o][rank] = rows_touched(info, o, div.element_ranges[o]);
  return div;
}

// One position per core is enough: 8 cores pass with 8 positions and throw with 7.
void check_positions_for_cores(std::uint32_t num_cores) {
  if (num_cores > num_overlap_elements())
    throw zantho_exception(
        "Not enough diffraction patterns to make use of all threads (waste of compute resources: reduce the number "
        "of threads or processes)");
}

void calculate_proc_divisions() {
  ZANTHO_ASSERT(!omp_in_parallel());
  overlap_info& info = get_overlap_info();
  ZANTHO_ASSERT(info.groups.size());
  std::uint64_t total = 0;
  for (const overlap_group& group : info.groups) total += group.elements.size();
  ZANTHO_ASSERT(total == num_overlap_elements());

  // Has to precede the division: element ranges index into the groups, so a later sort would make
  // them refer to other positions.
  sort_positions(info);
  const auto nprocs = static_cast<unsigned int>(mpi_iter::size());
  const auto my = static_cast<unsigned int>(mpi_iter::rank());
  global_proc_div_info = proc_division(info, nprocs, my);
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    std::vector<range<index_t>>& ranges = global_proc_div_info.row_ranges[o];
#ifdef USE_MPI
    // Each rank's two bounds already lie in its own slot, so the gather works in place. It is
    // collective: every rank must get here once per object.
    MPI_Allgather(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, ranges.data(), 2, MPI_UINT64_T, mpi_iter::mpi_com());
#endif
    if (debug::traces(debug::data_layout)) {
      const range<unsigned int> elems = global_proc_div_info.element_ranges[o];
      std::cout << "rank " << my << " overlap group " << o << ": row range " << ranges[my].first << " - "
                << ranges[my].last << " / element range " << elems.first << " - " << elems.last << std::endl;
    }
  }
}

void init_thread_storage() {
#pragma omp single nowait
  {
    const auto nthreads = static_cast<std::size_t>(omp_get_num_threads());
    global_thread_division_info_list.resize(nthreads);
    global_thread_partition_info_list.resize(nthreads);
  }
  // The single construct has nowait, so this barrier is what keeps threads from indexing the lists
  // before they are resized.
  team_barrier();
  const auto t = static_cast<std::size_t>(omp_get_thread_num());
  global_thread_division_info_list[t] = std::make_unique<division_info>();
  global_thread_partition_info_list[t] = std::make_unique<partition_info>();
}

// Each thread calls this for itself, after init_thread_storage, to get its part of the process's
// elements. Here row_ranges holds one entry per object instead of one per rank.
void calculate_thread_divisions(const division_info& proc_div) {
  const overlap_info& info = get_overlap_info();
  const auto t = static_cast<listidx_t>(omp_get_thread_num());
  division_info& div = get_thread_div_info(t);
  const std::size_t ngroups = proc_div.element_ranges.size();
  div.row_ranges.assign(ngroups, std::vector<range<index_t>>(1));
  div.element_ranges.assign(ngroups, range<unsigned int>{});
  for (std::size_t o = 0; o < ngroups; ++o) {
    const range<unsigned int> proc_elems = proc_div.element_ranges[o];
    if (!proc_elems.empty()) {
      unsigned int start, end;
      get_thread_range(start, end, proc_elems.last - proc_elems.first);
      if (start < end) {
        // The thread's bounds count from the start of the process's range: 4 to 7 within 100 to
        // 110 becomes 104 to 107.
        div.element_ranges[o] = {proc_elems.first + start, proc_elems.first + end};
        div.row_ranges[o][0] = rows_touched(info, o, div.element_ranges[o]);
      }
    }
    if (debug::traces(debug::data_layout)) {
      const range<index_t> rows = div.row_ranges[o][0];
      const range<unsigned int> elems = div.element_ranges[o];
#pragma omp critical(cout)
      std::cout << "rank " << mpi_iter::rank() << " thread " << t << " overlap group " << o << ": row range "
                << rows.first << " - " << rows.last << " / element range " << elems.first << " - " << elems.last
                << std::endl;
    }
  }
}

// Inside a parallel region each thread frees just its own records and leaves the list lengths
// alone, as other threads may be using the lists.
void destroy_thread_storage() {
  if (!omp_in_parallel()) {
    global_thread_division_info_list.clear();
    global_thread_partition_info_list.clear();
    return;
  }
  const auto t = static_cast<std::size_t>(omp_get_thread_num());
  if (t < global_thread_division_info_list.size()) global_thread_division_info_list[t].reset();
  if (t < global_thread_partition_info_list.size()) global_thread_partition_info_list[t].reset();
}

division_info& get_proc_div_info() { return global_proc_div_info; }

// Aborts if the thread has no record, as before init_thread_storage or after
// destroy_thread_storage. The reference lasts until that record is freed or replaced.
division_info& get_thread_div_info(listidx_t thread) {
  ZANTHO_ASSERT(thread < global_thread_division_info_list.size() && global_thread_division_info_list[thread]);
  return *global_thread_division_info_list[thread];
}

partition_info& get_proc_part_info() { return global_process_partition_info; }

partition_info& get_thread_part_info(listidx_t thread) {
  ZANTHO_ASSERT(thread < global_thread_partition_info_list.size() && global_thread_partition_info_list[thread]);
  return *global_thread_partition_info_list[thread];
}

}  // namespace zantho
