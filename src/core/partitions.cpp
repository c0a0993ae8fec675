// Probe/object sharing check and the object-row partitions of processes and threads.
#include "core/partitions.h"

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"

namespace zantho {

void calc_check_sharing(bool allow_probe_sharing, bool allow_object_sharing) {
  ZANTHO_ASSERT(omp_get_num_threads() <= 1);
  overlap_info& info = get_overlap_info();
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    overlap_group& group = info.groups[o];
    for (const overlap_element& e : group.elements) {
      ZANTHO_ASSERT(e.probe < info.pinfos.size());
      probe_info& pinfo = info.pinfos[e.probe];
      group.probes.insert(e.probe);
      pinfo.objects.insert(static_cast<listidx_t>(o));
      if (pinfo.objects.size() > 1 && !allow_probe_sharing)
        throw zantho_exception("Forbidden probe sharing detected!");
      if (group.probes.size() > 1) {
        if (!allow_object_sharing) throw zantho_exception("Forbidden object sharing detected!");
        if (pinfo.objects.size() > 1) throw zantho_exception("Forbidden mixed probe/object sharing detected!");
      }
    }
  }
  // A probe or object without any scan position can be neither divided nor laid out.
  for (std::size_t o = 0; o < info.groups.size(); ++o)
    if (info.groups[o].elements.empty())
      throw zantho_exception("refusing to handle object " + std::to_string(o) + " without scan positions");
  for (std::size_t p = 0; p < info.pinfos.size(); ++p)
    if (info.pinfos[p].objects.empty())
      throw zantho_exception("refusing to handle probe " + std::to_string(p) + " without scan positions");
}

// The ranks holding rows of an object form one run (their positions are consecutive). The
// run's owners are cut apart at one boundary between each pair of neighbours. A boundary starts
// from an even split of the rows (an owner that also holds rows of the previous or next object,
// a shared lead or tail, counts half) and is then moved into the rows both neighbours hold, so
// every owner owns only rows it holds and the bands tile the object.
range<index_t> proc_band(const std::vector<std::vector<range<index_t>>>& row_ranges, index_t nrows,
                         std::size_t object, unsigned int rank) {
  const std::vector<range<index_t>>& rows = row_ranges[object];
  const auto nprocs = static_cast<unsigned int>(rows.size());
  ZANTHO_ASSERT(rank < nprocs && !rows[rank].empty());

  unsigned int lo = rank, hi = rank;
  while (lo > 0 && !rows[lo - 1].empty()) --lo;
  while (hi + 1 < nprocs && !rows[hi + 1].empty()) ++hi;
  // Row ranges start in rank order (positions are sorted by row). With probes of different
  // heights a rank's rows can end above an earlier rank's end and then lie wholly inside that
  // rank's rows: such a rank owns nothing, the others (the owners) end in rank order too.
  std::vector<unsigned int> owners;
  for (unsigned int r = lo; r <= hi; ++r)
    if (owners.empty() || rows[r].last >= rows[owners.back()].last) owners.push_back(r);
  const auto n = static_cast<unsigned int>(owners.size());
  bool lead = object > 0 && !row_ranges[object - 1][owners.front()].empty();
  bool tail = object + 1 < row_ranges.size() && !row_ranges[object + 1][owners.back()].empty();
  if (n == 1 || (n == 2 && lead && tail)) lead = tail = false;

  if (rows[lo].first != 0) throw zantho_exception("refusing to handle object with uncovered top rows");
  if (rows[owners.back()].last != nrows)
    throw zantho_exception("refusing to handle object with uncovered bottom rows");
  for (unsigned int m = 1; m < n; ++m)
    if (rows[owners[m]].first > rows[owners[m - 1]].last)
      throw zantho_exception("refusing to handle object with uncovered interior rows");

  // Even split in half shares: plain owners take one share, a shared lead or tail half of one.
  const index_t plain = n - lead - tail;
  ZANTHO_ASSERT(plain);
  const index_t halves = 2 * plain + lead + tail;
  const index_t twice_rows = checked_mul(2, nrows, "object rows");
  const index_t share = twice_rows / halves + (twice_rows % halves != 0);
  const index_t lead_end = lead ? std::min(share / 2, rows[lo].last) : 0;
  const index_t semi = share - share / 2;
  const index_t tail_start = tail ? std::max(nrows > semi ? nrows - semi : 0, rows[owners.back()].first) : nrows;
  ZANTHO_ASSERT(lead_end <= tail_start);
  const index_t span = tail_start - lead_end;
  const index_t per_owner = span / plain, longer = span % plain;  // the first `longer` take one more

  // boundary[m] starts the band of owner m; boundary[n] ends the last band. Both clamp limits
  // ascend with m, so the boundaries do too.
  std::vector<index_t> boundary(n + 1);
  boundary[0] = 0;
  boundary[n] = nrows;
  for (unsigned int m = 1; m < n; ++m) {
    const index_t rel = m - lead;  // plain owners before this boundary
    const index_t even = lead_end + rel * per_owner + std::min(rel, longer);
    boundary[m] = std::clamp(even, rows[owners[m]].first, rows[owners[m - 1]].last);
  }
  for (unsigned int m = 0; m < n; ++m) ZANTHO_ASSERT(boundary[m] <= boundary[m + 1]);

  const auto mine = std::find(owners.begin(), owners.end(), rank);
  if (mine == owners.end()) return {};
  const auto m = static_cast<std::size_t>(mine - owners.begin());
  const range<index_t> band{boundary[m], boundary[m + 1]};
  return band.empty() ? range<index_t>{} : band;
}

partition_info proc_partition(const overlap_info& info, const division_info& proc_div, unsigned int rank) {
  ZANTHO_ASSERT(proc_div.row_ranges.size() == info.groups.size());
  partition_info part(info.groups.size());
  for (std::size_t i = 0; i < info.groups.size(); ++i)
    if (!proc_div.row_ranges[i][rank].empty())
      part[i] = proc_band(proc_div.row_ranges, info.groups[i].nrows, i, rank);
  return part;
}

void calculate_proc_partitions() {
  ZANTHO_ASSERT(!omp_in_parallel());
  const auto rank = static_cast<unsigned int>(mpi_iter::rank());
  const division_info& div = get_proc_div_info();
  partition_info& part = get_proc_part_info();
  part = proc_partition(get_overlap_info(), div, rank);
  if (debug::traces(debug::data_layout))
    for (std::size_t i = 0; i < part.size(); ++i)
      if (!div.row_ranges[i][rank].empty())
        std::cout << "Object partition for object " << i << " on rank " << rank << ": " << part[i].first << "-"
                  << part[i].last << std::endl;
}

void calculate_thread_partitions(const partition_info& proc_part) {
  const auto t = static_cast<listidx_t>(omp_get_thread_num());
  partition_info& part = get_thread_part_info(t);
  part.assign(proc_part.size(), range<index_t>{});
  for (std::size_t i = 0; i < proc_part.size(); ++i) {
    const range<index_t> band = proc_part[i];
    if (band.empty()) continue;
    index_t start, end;
    get_thread_range(start, end, band.last - band.first);
    if (start == end) continue;
    part[i] = {band.first + start, band.first + end};
    ZANTHO_ASSERT(part[i].first >= band.first);
    ZANTHO_ASSERT(part[i].last <= band.last);
    if (debug::traces(debug::data_layout)) {
#pragma omp critical(cout)
      std::cout << "Object partition for object " << i << " on thread " << mpi_iter::rank() << "/" << t << ": "
                << part[i].first << "-" << part[i].last << std::endl;
    }
  }
}

void calculate_proc_layout() {
  calculate_proc_divisions();
#ifdef USE_MPI
  mpi_iter::calculate_stripes(get_proc_div_info());
#endif
  calculate_proc_partitions();
}

void calculate_thread_layout() {
  init_thread_storage();
  calculate_thread_divisions(get_proc_div_info());
  team_barrier();
  calculate_thread_partitions(get_proc_part_info());
}

}  // namespace zantho
