#include "support/simulated_scan.h"


#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "core/globals.h"
#include "core/mpi_iter.h"
#include "engine/multislice_support.h"
#include "engine/probe_normalization.h"
#include "engine/propagator_support.h"
#include "support/geometry_builder.h"
#include "support/unitary_fft.h"
#include "support/simulated_run.h"

namespace zantho_test {

using namespace zantho;
using cplx = simulated_scan::cplx;

namespace {

constexpr double pi = 3.141592653589793;

// A probe with a soft edge and a curved phase; mode m > 0 adds m turns of a phase vortex and
// drops in strength, so the modes differ in shape.
cplx probe_value(index_t n, std::uint32_t mode, index_t i, index_t j) {
  const double c = 0.5 * double(n - 1), r0 = 0.3 * double(n);
  const double y = (double(i) - c) / r0, x = (double(j) - c) / r0, r2 = x * x + y * y;
  const cplx base = std::exp(-r2 * r2) * std::polar(1.0, 1.5 * r2);
  if (mode == 0) return base;
  return std::pow(0.6, mode) * std::sqrt(r2) * base * std::polar(1.0, double(mode) * std::atan2(y, x));
}

// Smooth random blobs in amplitude and phase, the amplitude within [1 - depth, 1].
std::vector<cplx> blob_field(index_t rows, index_t cols, unsigned seed, double depth, double phase_range) {
  std::mt19937 rng(seed);
  std::vector<double> amp(rows * cols, 0.0), phase(rows * cols, 0.0);
  std::uniform_real_distribution<double> where_r(0.0, double(rows)), where_c(0.0, double(cols)), width(2.0, 8.0),
      weight(-1.0, 1.0);
  const std::size_t nblobs = std::max<std::size_t>(20, rows * cols / 300);
  for (std::size_t b = 0; b < nblobs; ++b) {
    const double ci = where_r(rng), cj = where_c(rng), w = width(rng), a = weight(rng), p = weight(rng);
    const double reach = 4 * w;
    const index_t i0 = index_t(std::max(0.0, ci - reach)), i1 = index_t(std::min(double(rows), ci + reach));
    const index_t j0 = index_t(std::max(0.0, cj - reach)), j1 = index_t(std::min(double(cols), cj + reach));
    for (index_t i = i0; i < i1; ++i)
      for (index_t j = j0; j < j1; ++j) {
        const double g = std::exp(-((i - ci) * (i - ci) + (j - cj) * (j - cj)) / (2 * w * w));
        amp[i * cols + j] += a * g;
        phase[i * cols + j] += p * g;
      }
  }
  std::vector<cplx> out(rows * cols);
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = (1 - depth * 0.5 * (1 - std::tanh(amp[k]))) * std::polar(1.0, phase_range * std::tanh(phase[k]));
  return out;
}

// A jitter of 0, 1 or 2 pixels that depends only on the position.
index_t jittered(index_t base, unsigned a, unsigned b, unsigned c) {
  const unsigned h = (a * 73856093u) ^ (b * 19349663u) ^ (c * 83492791u);
  return base + (h >> 7) % 3;
}

complex_t narrow(cplx v) { return complex_t(fp_t(v.real()), fp_t(v.imag())); }

}  // namespace

simulated_scan::simulated_scan(const scan_spec& spec) : spec_(spec) { make_truth(); }

void simulated_scan::make_truth() {
  const index_t n = spec_.probe_size;
  probe_truth.resize(spec_.probe_modes);
  probe_initial.resize(spec_.probe_modes);
  for (std::uint32_t m = 0; m < spec_.probe_modes; ++m) {
    field& t = probe_truth[m];
    field& s = probe_initial[m];
    t.rows = t.cols = s.rows = s.cols = n;
    t.values.resize(n * n);
    s.values.resize(n * n);
    for (index_t i = 0; i < n; ++i)
      for (index_t j = 0; j < n; ++j) {
        t.at(i, j) = probe_value(n, m, i, j);
        // Radial: a defocus-like phase and a stronger or weaker core, no shift and no phase ramp
        // (which the data could not tell from a shifted or ramped object).
        const double c = 0.5 * double(n - 1), r0 = 0.3 * double(n);
        const double r2 = ((double(i) - c) * (double(i) - c) + (double(j) - c) * (double(j) - c)) / (r0 * r0);
        const double e = spec_.probe_error;
        s.at(i, j) = t.at(i, j) * std::polar(std::exp(e * (0.5 - r2)), e * r2);
      }
  }

  truth.resize(spec_.objects);
  for (std::size_t k = 0; k < spec_.objects; ++k) {
    // Grid positions with jitter, shifted so the windows cover rows and columns from 0.
    std::vector<scan_position> own;
    index_t min_r = ~index_t(0), min_c = ~index_t(0), max_r = 0, max_c = 0;
    for (unsigned gi = 0; gi < spec_.grid; ++gi)
      for (unsigned gj = 0; gj < spec_.grid; ++gj) {
        const index_t r = jittered(gi * spec_.step, unsigned(k), gi, gj), c = jittered(gj * spec_.step, unsigned(k) + 7, gj, gi);
        own.push_back({k, r, c});
        min_r = std::min(min_r, r), min_c = std::min(min_c, c), max_r = std::max(max_r, r), max_c = std::max(max_c, c);
      }
    // Input order: rows from the bottom, so that the division's sort has work to do.
    std::reverse(own.begin(), own.end());
    for (scan_position& p : own) {
      p.row -= min_r;
      p.col -= min_c;
      positions.push_back(p);
    }
    object_truth& o = truth[k];
    o.rows = max_r - min_r + n;
    o.cols = max_c - min_c + n;
    o.slices.resize(spec_.slices);
    for (std::uint32_t s = 0; s < spec_.slices; ++s)
      for (std::uint32_t l = 0; l < spec_.object_modes; ++l) {
        field f;
        f.rows = o.rows;
        f.cols = o.cols;
        const unsigned seed = unsigned(1000 * k + 100 * s + l + 1);
        f.values = s == 0 ? blob_field(o.rows, o.cols, seed, 0.5, 1.0) : blob_field(o.rows, o.cols, seed, 0.1, 0.5);
        if (l > 0)
          for (cplx& v : f.values) v *= 0.5;
        o.slices[s].push_back(std::move(f));
      }
    // Well illuminated: the summed intensity of probe mode 0 reaches a tenth of its peak.
    std::vector<double> illumination(o.rows * o.cols, 0.0);
    for (const scan_position& p : own)
      for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < n; ++j)
          illumination[(p.row + i) * o.cols + p.col + j] += std::norm(probe_truth[0].at(i, j));
    const double peak = *std::max_element(illumination.begin(), illumination.end());
    o.region.resize(illumination.size());
    for (std::size_t i = 0; i < illumination.size(); ++i) o.region[i] = illumination[i] >= 0.1 * peak;
  }
}

void simulated_scan::install_geometry() const {
  geometry_builder g;
  const listidx_t probe = g.probe(spec_.probe_size, spec_.probe_size, spec_.probe_modes);
  for (const object_truth& o : truth) g.object(o.rows, o.cols, spec_.object_modes, spec_.slices);
  for (const scan_position& p : positions) g.position(listidx_t(p.object), probe, p.row, p.col);
  g.install();
}

void simulated_scan::fill_solution() {
  const division_info& pdiv = get_proc_div_info();
  const int rank = mpi_iter::rank();
  solution.init_structure(&pdiv, listidx_t(rank));
  for (std::uint32_t m = 0; m < spec_.probe_modes; ++m) {
    matrix<complex_t>& p = solution.probe_views[0][m];
    for (index_t i = 0; i < p.nelements(); ++i) p[i] = narrow(probe_initial[m].values[i]);
  }
  for (std::size_t k = 0; k < truth.size(); ++k) {
    if (solution.object_views[k].empty()) continue;
    const index_t first = pdiv.row_ranges[k][rank].first;
    for (std::size_t s = 0; s < solution.object_views[k].size(); ++s)
      for (std::size_t l = 0; l < solution.object_views[k][s].size(); ++l) {
        matrix<complex_t>& o = solution.object_views[k][s][l];
        for (index_t r = 0; r < o.nrows; ++r)
          for (index_t c = 0; c < o.ncols; ++c) {
            // Flat mode 0; weaker, slightly structured further modes so the modes can separate.
            const double x = double(c) / double(o.ncols), y = double(first + r) / double(truth[k].rows);
            o(r, c) = l == 0 ? complex_t(1) : narrow(std::polar(0.5, 0.3 * std::sin(2 * pi * (x + double(l) * y))));
          }
      }
  }
}

std::vector<double> simulated_scan::amplitudes(const scan_position& p) const {
  const index_t n = spec_.probe_size;
  static std::unique_ptr<unitary_fft> fft;  // one plan pair for the last frame size
  static index_t fft_size = 0;
  if (fft_size != n) {
    fft = std::make_unique<unitary_fft>(n);
    fft_size = n;
  }
  cplx* wave = fft->wave();
  const multislice_support& ms = multislice_support::get();
  std::vector<double> intensity(n * n, 0.0);
  const object_truth& o = truth[p.object];
  for (std::uint32_t l = 0; l < spec_.object_modes; ++l)
    for (std::uint32_t m = 0; m < spec_.probe_modes; ++m) {
      for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < n; ++j) wave[i * n + j] = probe_truth[m].at(i, j) * o.slices[0][l].at(p.row + i, p.col + j);
      for (std::uint32_t s = 1; s < spec_.slices; ++s) {
        fft->forward();
        const complex_t* prh = ms.prh[s - 1].elements;
        for (index_t e = 0; e < n * n; ++e) wave[e] *= cplx(prh[e].real(), prh[e].imag());
        fft->backward();
        for (index_t i = 0; i < n; ++i)
          for (index_t j = 0; j < n; ++j) wave[i * n + j] *= o.slices[s][l].at(p.row + i, p.col + j);
      }
      fft->forward();
      for (index_t e = 0; e < n * n; ++e) intensity[e] += std::norm(wave[e]);
    }
  for (double& v : intensity) v = std::sqrt(v);
  return intensity;
}

void simulated_scan::fill_records() {
  const index_t n = spec_.probe_size;
  detectors.assign(1, detector{});
  detectors[0].nrows = detectors[0].ncols = n;
  detectors[0].modules.push_back(module{n, n, position_t{0, 0}});

  const overlap_info& info = get_overlap_info();
  const division_info& pdiv = get_proc_div_info();
  measurements.clear();
  measurements.resize(positions.size());
  iterates.assign(positions.size(), {});
  const std::size_t views = std::size_t(spec_.probe_modes) * spec_.object_modes;
  for (std::size_t k = 0; k < info.groups.size(); ++k)
    for (unsigned int e = pdiv.element_ranges[k].first; e < pdiv.element_ranges[k].last; ++e) {
      const std::uint32_t vid = info.groups[k].elements[e].flat_index();
      const std::vector<double> a = amplitudes(positions[vid]);
      auto* pattern = new diffpat(matrix<fp_t>::zeros(n, n));
      for (index_t i = 0; i < n * n; ++i) (*pattern)[i] = fp_t(a[i]);
      measurements[vid] = pattern;
      for (std::size_t g = 0; g < views; ++g) iterates[vid].push_back(matrix<complex_t>::zeros(n, n));
    }
}

void simulated_scan::set_up(int nthreads) {
  install_geometry();
  set_multislice_settings(spec_.slices, spec_.slice_distance);
  init_propagator();
  lay_out_run(nthreads);
  fill_solution();
  multislice_support::init();
  fill_records();
  Globals::init(measurements, detectors);
  probe_normalization_init(solution);
  prepare_run_tables(solution);
}

namespace {

// Sums over all processes (in place).
void sum_over_processes(double* values, int n) {
#ifdef USE_MPI
  MPI_Allreduce(MPI_IN_PLACE, values, n, MPI_DOUBLE, MPI_SUM, mpi_iter::mpi_com());
#else
  (void)values, (void)n;
#endif
}

}  // namespace

double simulated_scan::object_error(std::size_t k, std::size_t s, std::size_t l) const {
  const object_truth& o = truth[k];
  const range<index_t> own = get_proc_part_info()[k];  // rows this process owns exclusively
  const matrix<complex_t>* x = nullptr;
  index_t first = 0;
  if (!own.empty()) {
    x = &solution.object_views[k][s][l];
    first = get_proc_div_info().row_ranges[k][mpi_iter::rank()].first;
  }
  auto inside = [&](index_t r, index_t c) { return o.region[r * o.cols + c] != 0; };
  // x * conj(truth) at a pixel of the held rows.
  auto ratio = [&](index_t r, index_t c) {
    const complex_t v = (*x)(r - first, c);
    return cplx(v.real(), v.imag()) * std::conj(o.slices[s][l].at(r, c));
  };

  // The linear phase ramp between solution and truth, from the neighbours' phase steps.
  double steps[4] = {0, 0, 0, 0};
  for (index_t r = own.first; r < own.last; ++r)
    for (index_t c = 0; c + 1 < o.cols; ++c) {
      if (!inside(r, c)) continue;
      const cplx here = std::conj(ratio(r, c));
      if (inside(r, c + 1)) {
        const cplx step = ratio(r, c + 1) * here;
        steps[2] += step.real(), steps[3] += step.imag();
      }
      if (r + 1 - first < x->nrows && r + 1 < o.rows && inside(r + 1, c)) {
        const cplx step = ratio(r + 1, c) * here;
        steps[0] += step.real(), steps[1] += step.imag();
      }
    }
  sum_over_processes(steps, 4);
  const double row_slope = std::atan2(steps[1], steps[0]), col_slope = std::atan2(steps[3], steps[2]);

  // <x', t>, |x'|^2 and |t|^2 with the ramp taken out of x.
  double sums[4] = {0, 0, 0, 0};
  for (index_t r = own.first; r < own.last; ++r)
    for (index_t c = 0; c < o.cols; ++c) {
      if (!inside(r, c)) continue;
      const complex_t v = (*x)(r - first, c);
      const cplx xv = cplx(v.real(), v.imag()) * std::polar(1.0, -(row_slope * double(r) + col_slope * double(c)));
      const cplx tv = o.slices[s][l].at(r, c);
      const cplx xt = std::conj(xv) * tv;
      sums[0] += xt.real();
      sums[1] += xt.imag();
      sums[2] += std::norm(xv);
      sums[3] += std::norm(tv);
    }
  sum_over_processes(sums, 4);
  // min over a of |a x' - t|^2 = |t|^2 - |<x', t>|^2 / |x'|^2
  const double residual = sums[3] - (sums[0] * sums[0] + sums[1] * sums[1]) / sums[2];
  return std::sqrt(std::max(0.0, residual) / sums[3]);
}

}  // namespace zantho_test
