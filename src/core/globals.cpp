#include "core/globals.h"

#include <omp.h>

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

pixel_counts position_pixel_counts(const detector& d, const diffpat& m) {
  pixel_counts c;
  c.pixels = checked_mul(d.nrows, d.ncols, "detector pixel count");
  for (const module& mod : d.modules)
    c.module_pixels = checked_add(c.module_pixels, checked_mul(mod.nrows, mod.ncols, "module pixel count"),
                                  "module pixel count");
  c.bad_pixels = checked_add(d.bad_pixels.size(), m.bad_pixels.size(), "bad pixel count");
  return c;
}

pixel_counts checked_sum(const pixel_counts& a, const pixel_counts& b) {
  return {checked_add(a.pixels, b.pixels, "pixel total"), checked_add(a.module_pixels, b.module_pixels, "pixel total"),
          checked_add(a.bad_pixels, b.bad_pixels, "pixel total")};
}

namespace {

// The counts of the calling thread's own scan positions.
pixel_counts thread_pixel_counts(const measurement_vector& measurements, const detector_list& detectors) {
  const overlap_info& info = get_overlap_info();
  const division_info& div = get_thread_div_info(static_cast<listidx_t>(omp_get_thread_num()));
  ZANTHO_ASSERT(div.element_ranges.size() == info.groups.size());
  pixel_counts sum;
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const range<unsigned int> elems = div.element_ranges[o];
    for (unsigned int e = elems.first; e < elems.last; ++e) {
      const overlap_element& p = info.groups[o].elements[e];
      ZANTHO_ASSERT(p.detector < detectors.size());
      ZANTHO_ASSERT(p.flat_index() < measurements.size() && measurements[p.flat_index()]);
      sum = checked_sum(sum, position_pixel_counts(detectors[p.detector], *measurements[p.flat_index()]));
    }
  }
  return sum;
}

// The sum over all processes, checked like every other sum.
pixel_counts run_pixel_counts(const pixel_counts& mine) {
#ifdef USE_MPI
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
  std::vector<pixel_counts> per_thread;
  region_relay relay;
#pragma omp parallel
  relay.run([&] {
#pragma omp single nowait
    per_thread.resize(static_cast<std::size_t>(omp_get_num_threads()));
    team_barrier();
    per_thread[static_cast<std::size_t>(omp_get_thread_num())] = thread_pixel_counts(measurements, detectors);
  });
  relay.rethrow();

  pixel_counts mine;
  for (const pixel_counts& c : per_thread) mine = checked_sum(mine, c);
  const pixel_counts total = run_pixel_counts(mine);

  if (total.pixels == 0) throw zantho_exception("The measurements hold no detector pixel");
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
