/*
 * Counts the detector pixels and valid pixels of the whole run and stores them with their
 * reciprocals. Each thread sums the counts of its own scan positions, the thread sums are added
 * per process, and the process sums are then gathered and added. A position's bad pixels are the
 * detector's share, prepared once per detector, plus what its pattern adds to it. Every count and
 * sum goes through checked arithmetic, and the four shared values are written only once the totals
 * have passed the final checks.
 */
#include "core/globals.h"

#include <omp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"

namespace zantho {

std::uint64_t Globals::n_pixels = 0;
std::uint64_t Globals::n_valid_pixels = 0;
fp_t Globals::inv_pixels = 0;
fp_t Globals::inv_valid_pixels = 0;

namespace {

bool pixel_less(const pixel& a, const pixel& b) { return a.row < b.row || (a.row == b.row && a.col < b.col); }
bool same_pixel(const pixel& a, const pixel& b) { return a.row == b.row && a.col == b.col; }

// The pixels of a list that pass `keep`, each at its first listing, in list order.
template <typename Keep>
std::vector<pixel> first_listings(const std::vector<pixel>& list, Keep keep) {
  // Works on indices so that list order can be restored after sorting. For {(2,1), (0,5), (2,1)}
  // with all kept, sorting gives 1, 0, 2, dropping repeats leaves 1, 0, and the last sort gives 0,
  // 1, so the output is (2,1), (0,5).
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (keep(list[i])) kept.push_back(i);
  // Stability keeps equal pixels in index order, so the first of each run of equals is the
  // earliest listing.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](std::size_t a, std::size_t b) { return pixel_less(list[a], list[b]); });
  std::vector<std::size_t> firsts;
  for (std::size_t k = 0; k < kept.size(); ++k)
    if (k == 0 || !same_pixel(list[kept[k]], list[kept[k - 1]])) firsts.push_back(kept[k]);
  std::sort(firsts.begin(), firsts.end());
  std::vector<pixel> out;
  out.reserve(firsts.size());
  for (std::size_t i : firsts) out.push_back(list[i]);
  return out;
}

}  // namespace

// Keeps a pointer to the detector, which must therefore outlive this object.
bad_pixel_union::bad_pixel_union(const detector& d) : det(&d) {
  own = first_listings(d.bad_pixels, [this](const pixel& p) { return inside_module(p); });
  own_sorted = own;
  // The binary search in pattern_share needs exactly this order, while own stays in list order.
  std::sort(own_sorted.begin(), own_sorted.end(), pixel_less);
}

// Module bounds are half-open: one at row 10 with 5 rows holds rows 10 to 14. The lower bound is
// tested before the subtraction, so the difference is never negative.
bool bad_pixel_union::inside_module(const pixel& p) const {
  for (const module& m : det->modules)
    if (p.row >= m.position.row && p.row - m.position.row < m.nrows && p.col >= m.position.col &&
        p.col - m.position.col < m.ncols)
      return true;
  return false;
}

std::vector<pixel> bad_pixel_union::pattern_share(const std::vector<pixel>& pattern) const {
  return first_listings(pattern, [this](const pixel& p) {
    // A pixel that the detector lists too is dropped here, so adding the sizes of both shares
    // counts it once.
    return inside_module(p) && !std::binary_search(own_sorted.begin(), own_sorted.end(), p, pixel_less);
  });
}

pixel_counts position_pixel_counts(const bad_pixel_union& bad, const diffpat& m) {
  const detector& d = bad.layout();
  pixel_counts c;
  c.pixels = checked_mul(d.nrows, d.ncols, "detector pixel count");
  for (const module& mod : d.modules)
    c.module_pixels = checked_add(c.module_pixels, checked_mul(mod.nrows, mod.ncols, "module pixel count"),
                                  "module pixel count");
  c.bad_pixels = checked_add(bad.detector_share().size(), bad.pattern_share(m.bad_pixels).size(), "bad pixel count");
  return c;
}

pixel_counts checked_sum(const pixel_counts& a, const pixel_counts& b) {
  return {checked_add(a.pixels, b.pixels, "pixel total"), checked_add(a.module_pixels, b.module_pixels, "pixel total"),
          checked_add(a.bad_pixels, b.bad_pixels, "pixel total")};
}

namespace {

// The counts of the calling thread's own scan positions.
pixel_counts thread_pixel_counts(const measurement_vector& measurements, const std::vector<bad_pixel_union>& bad) {
  const overlap_info& info = get_overlap_info();
  const division_info& div = get_thread_div_info(static_cast<listidx_t>(omp_get_thread_num()));
  ZANTHO_ASSERT(div.element_ranges.size() == info.groups.size());
  pixel_counts sum;
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const range<unsigned int> elems = div.element_ranges[o];
    // An object this thread does not touch has an empty range and adds nothing.
    for (unsigned int e = elems.first; e < elems.last; ++e) {
      const overlap_element& p = info.groups[o].elements[e];
      ZANTHO_ASSERT(p.detector < bad.size());
      ZANTHO_ASSERT(p.flat_index() < measurements.size() && measurements[p.flat_index()]);
      sum = checked_sum(sum, position_pixel_counts(bad[p.detector], *measurements[p.flat_index()]));
    }
  }
  return sum;
}

// The sum over all processes, checked like every other sum.
pixel_counts run_pixel_counts(const pixel_counts& mine) {
#ifdef USE_MPI
  // The sums are gathered and added locally because a reduction with MPI_SUM would not detect
  // overflow. Every process adds the same list, so all of them accept or refuse it alike.
  const int nprocs = mpi_iter::size();
  std::vector<pixel_counts> all(static_cast<std::size_t>(nprocs));
  static_assert(sizeof(pixel_counts) == 3 * sizeof(std::uint64_t), "pixel_counts is sent as three integers");
  MPI_Allgather(&mine, 3, MPI_UINT64_T, all.data(), 3, MPI_UINT64_T, mpi_iter::mpi_com());
  pixel_counts total;
  for (const pixel_counts& c : all) total = checked_sum(total, c);
  return total;
#else
  return mine;
#endif
}

}  // namespace

void Globals::init(const measurement_vector& measurements, const detector_list& detectors) {
  ZANTHO_ASSERT(!omp_in_parallel());
  // Entry i belongs to detector i, as a scan position's detector number is used to index this
  // list.
  const std::vector<bad_pixel_union> bad(detectors.begin(), detectors.end());
  std::vector<pixel_counts> per_thread;
  region_relay relay;
#pragma omp parallel
  relay.run([&] {
#pragma omp single nowait
    per_thread.resize(static_cast<std::size_t>(omp_get_num_threads()));
    // The single construct has no barrier of its own because of nowait, so threads wait here until
    // the vector has its full size before writing their entries.
    team_barrier();
    per_thread[static_cast<std::size_t>(omp_get_thread_num())] = thread_pixel_counts(measurements, bad);
  });
  relay.rethrow();

  pixel_counts mine;
  for (const pixel_counts& c : per_thread) mine = checked_sum(mine, c);
  const pixel_counts total = run_pixel_counts(mine);

  if (total.pixels == 0) throw zantho_exception("The measurements hold no detector pixel");
  // Also refuses a run without modules, where both counts are 0. Past this point the subtraction
  // below cannot wrap and its result is at least 1, so the reciprocal is finite.
  if (total.bad_pixels >= total.module_pixels)
    throw zantho_exception("The measurements hold no valid detector pixel (module pixels: " +
                           std::to_string(total.module_pixels) + ", bad pixels: " + std::to_string(total.bad_pixels) +
                           ")");
  n_pixels = total.pixels;
  n_valid_pixels = total.module_pixels - total.bad_pixels;
  inv_pixels = fp_t(1) / static_cast<fp_t>(n_pixels);
  inv_valid_pixels = fp_t(1) / static_cast<fp_t>(n_valid_pixels);
}

}  // namespace zantho
