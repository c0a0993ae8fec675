// The refinement's error function: the forward model of every scan position (probe times the
// object slices, carried across the slice gaps and to the detector plane, intensities summed
// over the views) and the sum of squared amplitude residuals over the valid detector pixels,
// summed over the threads and processes.
#include <omp.h>

#include <cmath>

#include "core/assertion.h"
#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "engine/fft_cache.h"
#include "engine/multislice_support.h"
#include "engine/propagator_support.h"
#include "engine/slice_propagator.h"
#include "mlh/max_likelihood.h"
#include "mlh/ml_common.h"
#include "mlh/ml_kernels.h"

namespace zantho {

// How the waves cross the slice gaps in one evaluation.
struct max_likelihood::gap_crossing {
  bool free_distance = false;        // the iterate's distance instead of the model's propagators
  const complex_t* phase = nullptr;  // exp(i dist kz); null: the distance is 0, no propagation
};

namespace {

// exp(i d kz) with the angle in double precision, cosine and sine rounded to fp_t.
void fill_distance_phase(matrix<complex_t>& phase, fp_t d) {
  const matrix<double>& kz = multislice_support::get().kz;
  ZANTHO_ASSERT(phase.nelements() == kz.nelements());
  const double dd = double(d);
  for (index_t k = 0; k < kz.nelements(); ++k) {
    double s, c;
    sincos(dd * kz.elements[k], &s, &c);
    phase.elements[k] = complex_t(fp_t(c), fp_t(s));
  }
}

void cross_gap(const fft_descriptor& h, matrix<complex_t>& wave, listidx_t gap,
               const max_likelihood::gap_crossing& how) {
  const index_t n = wave.nelements();
  if (!how.free_distance) {
    propagate<false>(h, wave.elements, n, gap);
    return;
  }
  if (!how.phase) return;
  ZANTHO_ASSERT(multislice_support::get().kz.nelements() == n);
  check_status(h.compute_forward(wave.elements));
  vector_code::multiply(wave.elements, how.phase, n);
  check_status(h.compute_backward(wave.elements));
}

}  // namespace

fp_t max_likelihood::fval(const ml_vector& x) {
  team_barrier();
  mlh_thread_data_t& td = data();
  const overlap_info& info = get_overlap_info();
  const division_info& pdiv = get_proc_div_info();
  const division_info& tdiv = get_thread_div_info(static_cast<listidx_t>(omp_get_thread_num()));
  const int rank = mpi_iter::rank();

  gap_crossing how;
  if ((td.optimize_distance || td.adjust_distance) && slice_waves.size() > 1) {
    how.free_distance = true;
    if (x.dist != 0 && !std::isnan(x.dist)) {
      fill_distance_phase(td.distance_propagator, x.dist);
      how.phase = td.distance_propagator.elements;
    }
  }

  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const range<index_t> rows = pdiv.row_ranges[o][static_cast<std::size_t>(rank)];
    if (rows.empty()) continue;
    const range<unsigned int> elems = tdiv.element_ranges[o];
    for (unsigned int i = elems.first; i < elems.last; ++i) {
      const overlap_element& e = info.groups[o].elements[i];
      forward_model(x, e, static_cast<listidx_t>(o), rows.first, how, td);
      const matrix<complex_t>& frame = x.probe_views[e.probe][0];
      push_residuals(e, matrix<fp_t>(frame.ncols, frame.nrows, td.work_intensity.elements), td);
    }
  }

  td.fvalue = reduce_scalar(td.cascade.read());
#ifdef USE_MPI
  if (ml::lead_thread()) {
    process_sum = td.fvalue;
    MPI_Allreduce(MPI_IN_PLACE, &process_sum, 1, mpi_fp_type(), MPI_SUM, mpi_iter::mpi_com());
  }
  team_barrier();
  td.fvalue = process_sum;
#endif
  return td.fvalue;
}

// The waves before the last slice are formed in their persistent frames, which the next slice
// and the gradient read back. The last slice's wave is formed and carried to the detector plane
// in the thread's work frame, then stored into its persistent frame and summed into the
// intensity in one pass; the position's intensity sum stays in the thread's work intensity too,
// where the residuals read it.
void max_likelihood::forward_model(const ml_vector& x, const overlap_element& e, listidx_t o, index_t r0,
                                   const gap_crossing& how, mlh_thread_data_t& td) {
  const std::uint32_t idx = e.flat_index();
  const std::vector<matrix<complex_t>>& probes = x.probe_views[e.probe];
  const slice_list<complex_t>& object = x.object_views[o];
  const index_t R = probes[0].nrows, C = probes[0].ncols, n = R * C;
  const index_t W = object[0][0].ncols;
  const std::size_t P = probes.size(), M = object[0].size(), S = object.size();
  const index_t row = e.position.row - r0, col = e.position.col;
  ZANTHO_ASSERT(S <= slice_waves.size());
  ZANTHO_ASSERT(row + R <= object[0][0].nrows && col + C <= W);
  const std::size_t nvmodes = (*slice_waves[0])[idx].size(), npmodes = P, nomodes = M;
  ZANTHO_ASSERT(nvmodes == npmodes*nomodes);
  const fft_descriptor& h = get_fft_handle(R, C);
  fp_t* intensity = model_intensity[idx].elements;
  ZANTHO_ASSERT(model_intensity[idx].nelements() == n);
  ZANTHO_ASSERT(n <= td.work_wave.nelements() && n <= td.work_intensity.nelements());
  matrix<complex_t> wave(C, R, td.work_wave.elements);

  for (std::size_t om = 0; om < M; ++om)
    for (std::size_t pm = 0; pm < P; ++pm) {
      const std::size_t v = om * P + pm;
      // The last slice's factors: the incoming wave and the slice.
      const complex_t* incoming = probes[pm].elements;
      const complex_t* slice = object[0][om].elements + row * W + col;
      for (std::size_t s = 1; s < S; ++s) {
        matrix<complex_t>& formed = (*slice_waves[s - 1])[idx][v];
        ZANTHO_ASSERT(formed.nelements() == n);
        for (index_t r = 0; r < R; ++r)
          ml_kernels::multiply_into(formed.elements + r * C, incoming + r * C, slice + r * W, C);
        cross_gap(h, formed, static_cast<listidx_t>(s - 1), how);
        incoming = formed.elements;
        slice = object[s][om].elements + row * W + col;
      }
      for (index_t r = 0; r < R; ++r)
        ml_kernels::multiply_into(wave.elements + r * C, incoming + r * C, slice + r * W, C);
      forward_propagate(wave);
      matrix<complex_t>& last = (*slice_waves[S - 1])[idx][v];
      ZANTHO_ASSERT(last.nelements() == n);
      ml_kernels::store_wave_and_intensity(last.elements, intensity, td.work_intensity.elements, wave.elements, n,
                                           v == 0, v + 1 == nvmodes);
    }
}

// One push per module row, of the row's sum over its valid pixels: the bad pixels are left out
// of the sums, whatever they hold (a saturated or hot pixel's huge value included).
void max_likelihood::push_residuals(const overlap_element& e, const matrix<fp_t>& intensity, mlh_thread_data_t& td) {
  const std::uint32_t idx = e.flat_index();
  const diffpat& amplitude = *measurements[idx];
  const detector& det = detectors[e.detector];
  const fp_t bg = background_addend;
  const index_t C = amplitude.ncols;
  td.counted.leaving_out(detector_bad_pixels[e.detector], pattern_bad_pixels[idx], C, [&] {
    for (const module& m : det.modules) {
      if (m.nrows == 0) continue;
      for (index_t j = 0; j < m.nrows; ++j) {
        const index_t k0 = (m.position.row + j) * C + m.position.col;
        ZANTHO_ASSERT(k0 + m.ncols <= intensity.nelements());
        td.cascade.push(
            ml_kernels::module_row_sum(intensity.elements, amplitude.elements, td.counted.lanes(), k0, m.ncols, bg));
      }
    }
  });
}

}  // namespace zantho
