#include "engine/probe_normalization.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <vector>

#include "core/args.h"
#include "core/assertion.h"
#include "core/debug.h"
#include "core/mpi_iter.h"
#include "core/mpi_pieces.h"
#include "core/overlap_info.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"
#include "engine/overlap_kernels.h"

#ifdef USE_MPI
#include <mpi.h>
#endif

namespace zantho {
namespace {

bool normalization_active = false;
fp_t tolerance = 0;                          // the option's value, fixed for the run
std::map<listidx_t, listidx_t> target_map;  // probe -> normalisation group
std::vector<fp_t> partial_sum;              // per group: L1 sum after the current probe update
std::vector<fp_t> target_sum;               // per group: the target
std::vector<int> adjustment_required;       // per group: rescaled in this iteration
bool any_adjustment = false;                // handed from thread 0 to the team


// A group can only be compared with, and scaled to, a positive finite target from a positive
// finite current sum; any other group (an all-zero or broken probe) is left alone.
bool can_rescale(fp_t current, fp_t target) {
  return std::isfinite(current) && std::isfinite(target) && current > 0 && target > 0;
}

// Every probe gets the group of the lowest-numbered object it touches; all unassigned probes
// of that object join the same new group.
void build_groups(const overlap_info& info) {
  listidx_t next_group = 0;
  for (listidx_t p = 0; p < info.pinfos.size(); ++p) {
    if (target_map.count(p)) continue;
    ZANTHO_ASSERT(!info.pinfos[p].objects.empty());
    const listidx_t k = *info.pinfos[p].objects.begin();
    for (listidx_t q : info.groups[k].probes)
      if (!target_map.count(q)) target_map[q] = next_group;
    ++next_group;
  }
  partial_sum.assign(next_group, 0);
  target_sum.assign(next_group, 0);
  adjustment_required.assign(next_group, 0);
}

// L1 sum of mode 0 of every probe, counted once per mode, added into its group's target.
void compute_targets(const overlap_info& info, const optspace_vec<complex_t, true>& solution) {
  for (listidx_t d = 0; d < info.pinfos.size(); ++d) {
    const listidx_t g = target_map.at(d);
    const matrix<complex_t>& mode0 = solution.probe_views[d][0];
    const index_t n = 2 * mode0.nelements();
    const fp_t* x = overlap_kernels::reals(mode0.elements);
    fp_t s = 0;
#pragma omp parallel
    {
      index_t first, last;
      get_thread_range(first, last, n);
      atomic_accumulate(s, overlap_kernels::l1_sum(x + first, last - first));
    }
    target_sum[g] += s;
    target_sum[g] += static_cast<fp_t>(info.pinfos[d].nmodes - 1) * s;
  }
}

void print_targets() {
  std::cout << "Probe normalization is active within range target * (1 +/- " << tolerance << ")\n";
  for (std::size_t k = 0; k < target_sum.size(); ++k) std::cout << "  target " << k << ": " << target_sum[k] << "\n";
  std::cout << "Probe normalization target map:\n";
  for (const auto& entry : target_map) std::cout << "  " << entry.second;
  std::cout << "\n";
}

// Thread 0 between two barriers: which groups need a rescale, agreed over all processes.
void test_groups() {
  for (std::size_t k = 0; k < partial_sum.size(); ++k)
    adjustment_required[k] = can_rescale(partial_sum[k], target_sum[k]) &&
                             std::fabs(partial_sum[k] - target_sum[k]) > target_sum[k] * tolerance;
#ifdef USE_MPI
  for_each_mpi_piece(adjustment_required.size(), [](index_t first, int count) {
    MPI_Allreduce(MPI_IN_PLACE, adjustment_required.data() + first, count, MPI_INT, MPI_LOR, mpi_iter::mpi_com());
  });
#endif
  any_adjustment = false;
  for (std::size_t k = 0; k < partial_sum.size(); ++k) {
    if (debug::traces(debug::probe_normalization))
      std::cout << "PNORM: " << (adjustment_required[k] ? "*" : " ") << partial_sum[k] << ":" << target_sum[k]
                << "\n";
    any_adjustment = any_adjustment || adjustment_required[k];
  }
}

// Every thread scales its share of the n reals at x; the split depends only on n, so every
// buffer of one size is split the same way.
void scale_share(complex_t* x, index_t nelements, fp_t f) {
  index_t first, last;
  get_thread_range(first, last, 2 * nelements);
  overlap_kernels::scale(overlap_kernels::reals(x) + first, last - first, f);
}

void rescale(const overlap_info& info, optspace_vec<complex_t, true>& solution) {
  for (listidx_t v = 0; v < info.pinfos.size(); ++v) {
    const listidx_t g = target_map.at(v);
    if (!adjustment_required[g]) continue;
    const fp_t f = target_sum[g] / partial_sum[g];
    if (debug::prints(debug::probe_normalization))
      std::cout << "Probe normalization for probe " << v << " with factor " << f << "\n";
    for (matrix<complex_t>& mode : solution.probe_views[v]) scale_share(mode.elements, mode.nelements(), f);
    // The objects are rescaled once per group member that leads its first object.
    const listidx_t first_object = *info.pinfos[v].objects.begin();
    if (v != *info.groups[first_object].probes.begin()) continue;
    const fp_t l = partial_sum[g] / target_sum[g];
    for (listidx_t o : info.pinfos[v].objects) {
      if (debug::prints(debug::probe_normalization))
        std::cout << "Object normalization for object " << o << " with factor " << l << "\n";
      if (solution.object_views[o].empty()) continue;  // no rows of it on this process
      for (matrix<complex_t>& mode : solution.object_views[o][0]) scale_share(mode.elements, mode.nelements(), l);
    }
  }
}

}  // namespace

void probe_normalization_init(const optspace_vec<complex_t, true>& solution) {
  const fp_t x = arg_value<fp_t>("probe_normalization");
  normalization_active = false;
  tolerance = 0;
  target_map.clear();
  partial_sum.clear();
  target_sum.clear();
  adjustment_required.clear();
  if (x == 0) {
    if (debug::prints(debug::probe_normalization)) std::cout << "Probe normalization not active\n";
    return;
  }
  if (!(x > 0 && x < 1)) throw zantho_exception("unreasonable probe_normalization interval");
  tolerance = x;
  const overlap_info& info = get_overlap_info();
  build_groups(info);
  compute_targets(info, solution);
  normalization_active = true;
  if (debug::prints(debug::probe_normalization)) print_targets();
}

void probe_normalization(optspace_vec<complex_t, true>& solution) {
  team_barrier();
  if (omp_get_thread_num() == 0) test_groups();
  team_barrier();
  if (any_adjustment) {
    rescale(get_overlap_info(), solution);
    team_barrier();
  }
  if (omp_get_thread_num() == 0) std::fill(partial_sum.begin(), partial_sum.end(), fp_t(0));
}

fp_t& probe_normalization_part_sum(unsigned probe) {
  // Every probe is entered when normalisation starts; the map is only read afterwards, by
  // every thread at once.
  const auto entry = target_map.find(probe);
  ZANTHO_ASSERT(entry != target_map.end());
  return partial_sum[entry->second];
}

bool probe_normalization_active() { return normalization_active; }

}  // namespace zantho
