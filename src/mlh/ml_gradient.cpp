// The negative gradient of the error function with respect to the probe modes and the object
// slices: the detector-plane waves that the last error evaluation left are weighted by the
// amplitude residual, carried back to the specimen and through the slices, and their conjugate
// products with the other factor of each slice are subtracted from the thread's private
// gradient. While the slice distance is a free coordinate, its derivative comes first.
#include <omp.h>

#include <cmath>

#include "core/area_map.h"
#include "core/assertion.h"
#include "core/globals.h"
#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "engine/fft_cache.h"
#include "engine/multislice_support.h"
#include "engine/propagator_support.h"
#include "engine/slice_propagator.h"
#include "engine/support_constraint.h"
#include "mlh/max_likelihood.h"
#include "mlh/ml_common.h"
#include "mlh/ml_kernels.h"

namespace zantho {
namespace {

void zero_pixel(matrix<complex_t>& m, const pixel& p) { m(p.row, p.col) = 0; }

}  // namespace

void max_likelihood::neggrad(ml_vector& x, ml_vector& gradient, fp_t& gdot, fp_t& gnorm) {
  mlh_thread_data_t& td = data();
  if (td.optimize_distance) distance_derivative(x, td);

  const overlap_info& info = get_overlap_info();
  const division_info& pdiv = get_proc_div_info();
  const division_info& tdiv = get_thread_div_info(static_cast<listidx_t>(omp_get_thread_num()));
  const std::size_t rank = static_cast<std::size_t>(mpi_iter::rank());
  const bool probe_support = support_constraint_active(support_type_t::probe);
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const range<index_t> own_rows = tdiv.row_ranges[o][0];
    if (own_rows.empty()) continue;
    const index_t r0p = pdiv.row_ranges[o][rank].first;
    const range<unsigned int> elems = tdiv.element_ranges[o];
    for (unsigned int i = elems.first; i < elems.last; ++i)
      accumulate_gradient(x, info.groups[o].elements[i], static_cast<listidx_t>(o), r0p, own_rows.first, probe_support,
                          td);
  }
  assemble_gradient(gradient, gdot, gnorm, td);
}

void max_likelihood::accumulate_gradient(const ml_vector& x, const overlap_element& e, listidx_t o, index_t r0p,
                                         index_t r0t, bool probe_support, mlh_thread_data_t& td) {
  const std::uint32_t idx = e.flat_index();
  const std::vector<matrix<complex_t>>& probes = x.probe_views[e.probe];
  const slice_list<complex_t>& object = x.object_views[o];
  slice_list<complex_t>& object_gradient = td.local_gradient.object_views[o];
  std::vector<matrix<complex_t>>& probe_gradient = td.local_gradient.probe_views[e.probe];
  const index_t R = probes[0].nrows, C = probes[0].ncols, n = R * C;
  const index_t W = object[0][0].ncols;
  const std::size_t P = probes.size(), M = object[0].size(), S = object.size();
  const index_t row = e.position.row - r0p, own_row = e.position.row - r0t, col = e.position.col;
  ZANTHO_ASSERT(own_row + R <= object_gradient[0][0].nrows && col + C <= W);
  const fft_descriptor& h = get_fft_handle(R, C);
  const support_table& table = get_row_support(support_type_t::probe, R, C);
  ZANTHO_ASSERT(!probe_support || table.size() == R);
  const diffpat& amplitude = *measurements[idx];
  const area_map& map = *gaps[e.detector];
  const fp_t* intensity = model_intensity[idx].elements;
  ZANTHO_ASSERT(n <= td.work_wave.nelements());
  // The gradient is formed and carried back in the thread's work frame: the model's waves are
  // only read, so their frames are not written back to memory.
  matrix<complex_t> G(C, R, td.work_wave.elements);

  for (std::size_t om = 0; om < M; ++om)
    for (std::size_t pm = 0; pm < P; ++pm) {
      const std::size_t v = om * P + pm;
      const matrix<complex_t>& detector_wave = (*slice_waves[S - 1])[idx][v];
      ZANTHO_ASSERT(detector_wave.nelements() == n);
      ml_kernels::apply_residual_weight(G.elements, detector_wave.elements, intensity, amplitude.elements, n,
                                        background_addend);
      for (const pixel& p : detector_bad_pixels[e.detector]) zero_pixel(G, p);
      for (const pixel& p : pattern_bad_pixels[idx]) zero_pixel(G, p);
      map.clear_gaps(G);
      back_propagate(G);

      complex_t* grad = G.elements;
      for (std::size_t s = S - 1; s >= 1; --s) {
        const matrix<complex_t>& psi = (*slice_waves[s - 1])[idx][v];
        const complex_t* slice = object[s][om].elements + row * W + col;
        complex_t* lg = object_gradient[s][om].elements + own_row * W + col;
        for (index_t r = 0; r < R; ++r)
          ml_kernels::slice_gradient_step(lg + r * W, grad + r * C, psi.elements + r * C, slice + r * W, C);
        propagate<true>(h, grad, n, static_cast<listidx_t>(s - 1));
      }

      const complex_t* slice = object[0][om].elements + row * W + col;
      complex_t* lg = object_gradient[0][om].elements + own_row * W + col;
      const complex_t* q = probes[pm].elements;
      complex_t* lp = probe_gradient[pm].elements;
      for (index_t r = 0; r < R; ++r) {
        ml_kernels::probe_object_gradient_step(lp + r * C, lg + r * W, grad + r * C, slice + r * W, q + r * C, C);
        if (!probe_support) continue;
        const support_element_t inside = table[r];
        complex_t* prow = lp + r * C;
        for (index_t c = 0; c < inside.start && c < C; ++c) prow[c] = 0;
        for (index_t c = inside.end; c < C; ++c) prow[c] = 0;
      }
    }
}

// The derivative of the error with respect to the common slice distance by a central
// difference of two evaluations 1e-7 on either side; x keeps the second point. A distance of
// 1e-7 or less takes a one-sided difference from the distance itself, so that no evaluation is
// made, and x is not left, at a distance that is not above 0.
void max_likelihood::distance_derivative(ml_vector& x, mlh_thread_data_t& td) {
  const multislice_support& msup = multislice_support::get();
  const fp_t h = fp_t(1e-7f);
  fp_t dist = x.dist;
  if (dist == 0 || std::isnan(dist)) dist = msup.dvec.back();
  // Every thread has read the distance before it moves.
  team_barrier();
  const fp_t e0 = td.fvalue;
  const bool show = debug::prints(debug::slice_distances);
  const char* first_side = td.distance_increasing ? "before" : "after";
  const char* second_side = td.distance_increasing ? "after" : "before";
  if (show)
    std::cout << "Calculate slice distance gradient\n  current: distance=" << double(dist) << ", value=" << double(e0)
              << ")\n";

  const fp_t below = dist - h > 0 ? dist - h : dist;
  const fp_t p1 = td.distance_increasing ? below : dist + h;
  if (ml::lead_thread()) x.dist = p1;
  const fp_t e1 = fval(x);
  if (show) std::cout << "  " << first_side << ": distance=" << double(p1) << ", value=" << double(e1) << '\n';

  const fp_t p2 = td.distance_increasing ? dist + h : below;
  if (ml::lead_thread()) x.dist = p2;
  const fp_t e2 = fval(x);
  const fp_t gd = (e2 - e1) / (p1 - p2);
  if (show)
    std::cout << "  " << second_side << ": distance=" << double(p2) << ", value=" << double(e2)
              << "\n  gradient: " << double(gd) << '\n';

  td.distance_increasing = gd >= 0;
  td.local_gradient.dist = (gd * Globals::inv_pixels) * fp_t(0.05f);
}

}  // namespace zantho
