/*
 * Builds a synthetic scan and a slow, direct model of its error function to compare the refinement
 * with. The constructor computes the geometry and three double-precision points (truth,
 * perturbation and direction) from formulas and hashes alone, so every process holds identical
 * ones. set_up then pushes that geometry through the process-wide options, layouts and support
 * tables, derives amplitudes from the truth and fills this process's records. The reference and
 * comparison methods read the same stored points, but need set_up first, since they use its
 * amplitudes, detector, propagation table or row divisions.
 */
#include "support/refinement_scan.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/area_map.h"
#include "core/args.h"
#include "core/divisions.h"
#include "core/globals.h"
#include "core/mpi_iter.h"
#include "core/numa_support.h"
#include "core/thread_support.h"
#include "engine/fft_cache.h"
#include "engine/multislice_support.h"
#include "engine/propagator_support.h"
#include "engine/support_constraint.h"
#include "support/geometry_builder.h"
#include "support/unitary_fft.h"

namespace zantho_test {

using namespace zantho;
using cplx = refinement_scan::cplx;

namespace {

constexpr double pi = 3.141592653589793;

// A uniform value in [-1, 1) that depends only on its arguments.
double hashed(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e) {
  std::uint64_t h = 1469598103934665603ull;
  // Each argument is mixed in turn and h multiplied after each one, so the order counts: (1, 2,
  // ...) and (2, 1, ...) give different streams.
  for (unsigned v : {a, b, c, d, e}) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 1099511628211ull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  // The top 53 bits fit a double exactly: 0 maps to -1, and the largest value, 2^53 - 1, maps to 1
  // - 2^-52, so 1 itself is not reached.
  return double(h >> 11) / double(1ull << 52) - 1.0;
}

// The imaginary part hashes kind + 100, which keeps it unrelated to the real part. The kinds in
// use are 10, 11, 20 and 21, so none of them meets another's shifted value.
cplx hashed_complex(unsigned kind, unsigned layer, unsigned mode, index_t r, index_t c) {
  return {hashed(kind, layer, mode, unsigned(r), unsigned(c)),
          hashed(kind + 100, layer, mode, unsigned(r), unsigned(c))};
}

// A soft disc with a curved phase; mode m > 0 carries m turns of a vortex and less strength.
cplx probe_value(index_t n, std::uint32_t mode, index_t i, index_t j) {
  // Lengths scale with the frame: n = 16 gives a centre of 7.5 and a radius of 4.8 pixels, so for
  // even n no pixel lies exactly on the centre.
  const double c = 0.5 * double(n - 1), r0 = 0.3 * double(n);
  const double y = (double(i) - c) / r0, x = (double(j) - c) / r0, r2 = x * x + y * y;
  const cplx base = std::exp(-r2 * r2) * std::polar(1.0, 1.2 * r2);
  if (mode == 0) return base;
  return std::pow(0.5, mode) * std::sqrt(r2) * base * std::polar(1.0, double(mode) * std::atan2(y, x));
}

// Smooth amplitude and phase variations; weaker in the further slices and modes.
cplx object_value(std::uint32_t slice, std::uint32_t mode, index_t r, index_t c) {
  const double y = double(r), x = double(c);
  // The first slice's amplitude stays within 0.4 to 1 and a further slice's within 0.82 to 1. It
  // must not become negative, as std::polar takes a magnitude.
  const double s = slice == 0 ? 1.0 : 0.3;
  const double amplitude = 1 - s * 0.3 * (1 + std::sin(0.37 * x + 0.5 * mode) * std::cos(0.29 * y));
  const double phase = s * (0.8 * std::sin(0.21 * x + 0.13 * y + mode) + 0.4 * std::cos(0.31 * y - 0.17 * x));
  return (mode == 0 ? 1.0 : 0.4) * std::polar(amplitude, phase);
}

// Adds 0, 1 or 2 to base, chosen by a hash of a and b; a base of 4 gives 4, 5 or 6. The offset is
// never negative, so a position cannot fall before row or column 0.
index_t jittered(index_t base, unsigned a, unsigned b) {
  return base + index_t((a * 73856093u ^ b * 19349663u) >> 5) % 3;
}

complex_t narrow(cplx v) { return complex_t(fp_t(v.real()), fp_t(v.imag())); }
cplx widen(complex_t v) { return cplx(v.real(), v.imag()); }

pixel detector_bad_pixel() { return {2, 5}; }
// For n = 16 this is a row from 10 to 12 and a column from 3 to 7, inside the lower module, so it
// always removes a pixel that would otherwise count.
pixel pattern_bad_pixel(std::size_t idx, index_t n) { return {n / 2 + 2 + idx % 3, 3 + idx % 5}; }

// Collective when built with MPI: every process must reach it the same number of times, or the
// others wait. Without MPI the value is already the total.
double sum_over_processes(double v) {
#ifdef USE_MPI
  MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_DOUBLE, MPI_SUM, mpi_iter::mpi_com());
#endif
  return v;
}

}  // namespace

refinement_scan::refinement_scan(const refinement_spec& spec) : spec_(spec) { make_fields(); }

refinement_scan::~refinement_scan() { free_gaps(); }

void refinement_scan::free_gaps() {
  for (area_map* m : gaps) delete m;
  gaps.clear();
}

void refinement_scan::make_fields() {
  const index_t n = spec_.probe_size;
  shapes.resize(spec_.objects);
  for (unsigned k = 0; k < spec_.objects; ++k) {
    std::vector<scan_position> own;
    index_t max_r = 0, max_c = 0;
    for (unsigned gi = 0; gi < spec_.grid; ++gi)
      for (unsigned gj = 0; gj < spec_.grid; ++gj) {
        // k enters both hashes, so the objects get different jitter patterns.
        const index_t r = jittered(gi * spec_.step, gi + 3 * k, gj), c = jittered(gj * spec_.step, gj + 7, gi + k);
        own.push_back({k, r, c});
        max_r = std::max(max_r, r);
        max_c = std::max(max_c, c);
      }
    // Input order from the bottom, so that the division's sort has work to do.
    positions.insert(positions.end(), own.rbegin(), own.rend());
    // max_r is the last frame's first row, so adding n makes that frame end exactly on the
    // object's last row. No probe frame reaches outside an object.
    shapes[k].rows = max_r + n;
    shapes[k].cols = max_c + n;
  }

  // Fills the probes (kind 0) and objects (kind 1) of a point from one value function, whose
  // arguments are kind, object, slice, mode, row and column. Probes pass 0 for object and slice.
  auto make_point = [&](point& p, auto value) {
    p.probe.assign(spec_.probe_modes, field{n, n, {}});
    for (std::uint32_t m = 0; m < spec_.probe_modes; ++m) {
      p.probe[m].values.resize(n * n);
      for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < n; ++j) p.probe[m].at(i, j) = value(0u, 0u, 0u, m, i, j);
    }
    p.object.resize(spec_.objects);
    for (unsigned k = 0; k < spec_.objects; ++k) {
      const object_shape& o = shapes[k];
      p.object[k].assign(spec_.slices, std::vector<field>(spec_.object_modes, field{o.rows, o.cols, {}}));
      for (std::uint32_t s = 0; s < spec_.slices; ++s)
        for (std::uint32_t l = 0; l < spec_.object_modes; ++l) {
          p.object[k][s][l].values.resize(o.rows * o.cols);
          for (index_t i = 0; i < o.rows; ++i)
            for (index_t j = 0; j < o.cols; ++j) p.object[k][s][l].at(i, j) = value(1u, k, s, l, i, j);
        }
    }
  };
  // Object k samples the common pattern shifted by 5k rows and 3k columns, so an object mixed up
  // with another shows as a difference.
  make_point(truth, [&](unsigned kind, unsigned k, unsigned s, unsigned m, index_t i, index_t j) {
    return kind == 0 ? probe_value(n, m, i, j) : object_value(s, m, i + 5 * k, j + 3 * k);
  });
  // Probe noise follows the strength of mode 0, with a floor of 0.05 so that the dark rim is
  // disturbed too. 10 * k + s numbers the layers, which stays unique for up to ten slices.
  make_point(perturbation, [&](unsigned kind, unsigned k, unsigned s, unsigned m, index_t i, index_t j) {
    return hashed_complex(10 + kind, 10 * k + s, m, i, j) *
           (kind == 0 ? std::abs(probe_value(n, 0, i, j)) + 0.05 : 1.0);
  });
  make_point(direction, [&](unsigned kind, unsigned k, unsigned s, unsigned m, index_t i, index_t j) {
    return hashed_complex(20 + kind, 10 * k + s, m, i, j);
  });

  // Sums the intensity of the true probe mode 0 over all frames of each object. Pixels with at
  // least a tenth of the object's peak are marked, and object_error compares just those, as weakly
  // lit pixels are poorly determined by the data.
  std::vector<std::vector<double>> light(spec_.objects);
  for (unsigned k = 0; k < spec_.objects; ++k) light[k].assign(shapes[k].rows * shapes[k].cols, 0.0);
  for (const scan_position& p : positions)
    for (index_t i = 0; i < n; ++i)
      for (index_t j = 0; j < n; ++j)
        light[p.object][(p.row + i) * shapes[p.object].cols + p.col + j] += std::norm(truth.probe[0].at(i, j));
  for (unsigned k = 0; k < spec_.objects; ++k) {
    const double peak = *std::max_element(light[k].begin(), light[k].end());
    shapes[k].illuminated.resize(light[k].size());
    for (std::size_t q = 0; q < light[k].size(); ++q) shapes[k].illuminated[q] = light[k][q] >= 0.1 * peak;
  }
}

refinement_scan::point refinement_scan::combination(double a, double b) const {
  point x = truth;
  auto add = [&](std::vector<field>& out, const std::vector<field>& p, const std::vector<field>& d) {
    for (std::size_t m = 0; m < out.size(); ++m)
      for (std::size_t k = 0; k < out[m].values.size(); ++k)
        out[m].values[k] += a * p[m].values[k] + b * d[m].values[k];
  };
  add(x.probe, perturbation.probe, direction.probe);
  for (std::size_t k = 0; k < x.object.size(); ++k)
    for (std::size_t s = 0; s < x.object[k].size(); ++s)
      add(x.object[k][s], perturbation.object[k][s], direction.object[k][s]);
  return x;
}

// Tests the geometry directly and not the bad-pixel lists, so repeated entries cannot change the
// count. It reads detectors[0], which exists once fill_records has run.
bool refinement_scan::valid_pixel(std::size_t idx, index_t row, index_t col) const {
  const detector& d = detectors[0];
  bool inside = false;
  for (const module& m : d.modules)
    inside = inside || (row >= m.position.row && row < m.position.row + m.nrows && col >= m.position.col &&
                        col < m.position.col + m.ncols);
  const pixel bad = detector_bad_pixel(), own = pattern_bad_pixel(idx, spec_.probe_size);
  return inside && !(row == bad.row && col == bad.col) && !(row == own.row && col == own.col);
}

// The summed detector-plane intensity of one position of x; with `amplitudes` its square root
// goes there, otherwise the position's squared amplitude residuals are returned.
double refinement_scan::position_error(const point& x, const scan_position& p, std::size_t idx, double distance,
                                       std::vector<double>* amplitudes) const {
  const index_t n = spec_.probe_size;
  // One transform per thread is kept between calls and rebuilt when the frame size changes, as
  // scans of different sizes may run in one thread.
  static thread_local std::unique_ptr<unitary_fft> fft;
  static thread_local index_t fft_size = 0;
  if (fft_size != n) {
    fft = std::make_unique<unitary_fft>(n);
    fft_size = n;
  }
  cplx* wave = fft->wave();
  const multislice_support& ms = multislice_support::get();
  const std::vector<std::vector<field>>& object = x.object[p.object];
  std::vector<double> intensity(n * n, 0.0);
  for (std::uint32_t l = 0; l < spec_.object_modes; ++l)
    for (std::uint32_t m = 0; m < spec_.probe_modes; ++m) {
      for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < n; ++j) wave[i * n + j] = x.probe[m].at(i, j) * object[0][l].at(p.row + i, p.col + j);
      // From the second slice on, the wave is carried across the gap by a phase factor in Fourier
      // space and then multiplied by that slice. A single slice skips this loop and never reads
      // kz.
      for (std::uint32_t s = 1; s < spec_.slices; ++s) {
        fft->forward();
        for (index_t e = 0; e < n * n; ++e) wave[e] *= std::polar(1.0, distance * ms.kz.elements[e]);
        fft->backward();
        for (index_t i = 0; i < n; ++i)
          for (index_t j = 0; j < n; ++j) wave[i * n + j] *= object[s][l].at(p.row + i, p.col + j);
      }
      fft->forward();
      // Intensities, not waves, are added over the pairs of object and probe modes, because
      // different modes do not interfere.
      for (index_t e = 0; e < n * n; ++e) intensity[e] += std::norm(wave[e]);
    }
  // This exit comes before any use of valid_pixel or the measured amplitudes, so set_up can call
  // it before either has been filled.
  if (amplitudes) {
    amplitudes->resize(n * n);
    for (index_t e = 0; e < n * n; ++e) (*amplitudes)[e] = std::sqrt(intensity[e]);
    return 0;
  }
  // The offset is at least tiny_divisor and is part of the model, so the error at the truth is not
  // zero: each valid pixel leaves about bg squared.
  const double bg = std::max(double(tiny_divisor), double(arg_value<fp_t>("background_correction")));
  double sum = 0;
  for (index_t r = 0; r < n; ++r)
    for (index_t c = 0; c < n; ++c)
      if (valid_pixel(idx, r, c)) {
        const double res = bg + std::sqrt(intensity[r * n + c]) - double(measured_amplitudes[idx][r * n + c]);
        sum += res * res;
      }
  return sum;
}

double refinement_scan::reference_error(double a, double b) const {
  return reference_error(a, b, spec_.slice_distance);
}

// Visits every position on every process without any exchange; the result is already the run's
// total and must not be summed over the processes.
double refinement_scan::reference_error(double a, double b, double distance) const {
  const point x = combination(a, b);
  double sum = 0;
  for (std::size_t idx = 0; idx < positions.size(); ++idx)
    sum += position_error(x, positions[idx], idx, distance, nullptr);
  return sum;
}

void refinement_scan::install_geometry() const {
  geometry_builder g;
  const listidx_t probe = g.probe(spec_.probe_size, spec_.probe_size, spec_.probe_modes);
  for (const object_shape& o : shapes) g.object(o.rows, o.cols, spec_.object_modes, spec_.slices);
  // Positions go in unsorted, in the order of this vector, so that an element's flat index still
  // finds its entry here after the layout has reordered the groups.
  for (const scan_position& p : positions) g.position(listidx_t(p.object), probe, p.row, p.col);
  g.install();
}

void refinement_scan::set_multislice_options() const {
  arg_value<fp_t>("wavelength") = fp_t(1e-10);
  arg_value<fp_t>("drow") = fp_t(spec_.pixel_size);
  arg_value<fp_t>("dcol") = fp_t(spec_.pixel_size);
  arg_value<std::string>("slice_distances") = "-";
  Args::arg("slice_distances")->given = false;
  arg_value<unsigned int>("num_slices") = spec_.slices;
  Args::arg("num_slices")->given = true;
  // This object is shared by the whole process, so the slices and distances of an earlier set_up
  // are cleared before the new ones are handed over.
  multislice_support& ms = multislice_support::get();
  ms.nslices = 0;
  ms.dvec.clear();
  const double start = spec_.model_distance != 0 ? spec_.model_distance : spec_.slice_distance;
  // There is one distance per gap: three slices give two. At least one slice is required, since 0
  // - 1 would wrap to a huge count. A list in model_distances replaces both single values and
  // needs the same length.
  std::vector<fp_t> distances(spec_.slices - 1, fp_t(start));
  if (!spec_.model_distances.empty()) distances.assign(spec_.model_distances.begin(), spec_.model_distances.end());
  multislice_support::handle_fargs(std::move(distances));
}

void refinement_scan::lay_out(int nthreads) const {
  calc_check_sharing(true, true);
  calculate_proc_layout();
  omp_set_dynamic(0);
  omp_set_num_threads(nthreads);
  // An exception must not leave an OpenMP region, so the work runs through the relay and errors
  // are raised after the team has joined.
  region_relay relay;
#pragma omp parallel
  relay.run([] {
    numa::init_hierarchy();
    calculate_thread_layout();
  });
  relay.rethrow();
}

void refinement_scan::fill(vector_t& v, double a, double b, double dist) const {
  const point x = combination(a, b);
  const division_info& pdiv = get_proc_div_info();
  const std::size_t rank = std::size_t(mpi_iter::rank());
  for (std::size_t m = 0; m < v.probe_views[0].size(); ++m)
    for (index_t k = 0; k < v.probe_views[0][m].nelements(); ++k) v.probe_views[0][m][k] = narrow(x.probe[m].values[k]);
  for (std::size_t k = 0; k < v.object_views.size(); ++k) {
    if (v.object_views[k].empty()) continue;
    // The views start at this process's first row, so local row r holds global row first + r; with
    // first = 10, local row 0 takes row 10 of the full field.
    const index_t first = pdiv.row_ranges[k][rank].first;
    for (std::size_t s = 0; s < v.object_views[k].size(); ++s)
      for (std::size_t l = 0; l < v.object_views[k][s].size(); ++l) {
        matrix<complex_t>& o = v.object_views[k][s][l];
        for (index_t r = 0; r < o.nrows; ++r)
          for (index_t c = 0; c < o.ncols; ++c) o(r, c) = narrow(x.object[k][s][l].at(first + r, c));
      }
  }
  v.dist = fp_t(dist);
}

void refinement_scan::fill_records() {
  const index_t n = spec_.probe_size;
  detectors.assign(1, detector{});
  detector& d = detectors[0];
  d.nrows = d.ncols = n;
  // Two modules: a gap band of two rows between them, and the lower one narrower with rows that
  // neither start nor end at a multiple of eight pixels.
  d.modules.push_back(module{n / 2 - 1, n, position_t{0, 0}});
  // With n = 16 the modules cover rows 0 to 6 and 9 to 15, leaving rows 7 and 8 as the gap; the
  // lower one spans columns 1 to 13.
  d.modules.push_back(module{n / 2 - 1, n - 3, position_t{n / 2 + 1, 1}});
  d.bad_pixels.push_back(detector_bad_pixel());
  if (spec_.repeated_bad_pixels) {
    d.bad_pixels.resize(100, detector_bad_pixel());
    d.bad_pixels.push_back({n / 2 - 1, 4});
  }
  // Releases the maps of an earlier set_up, as the list holds owning raw pointers.
  free_gaps();
  gaps.push_back(new area_map(n, n));
  // The map takes column before row and width before height, the reverse of the module's order.
  for (const module& m : d.modules) gaps[0]->insert(m.position.col, m.position.row, m.ncols, m.nrows);

  const overlap_info& info = get_overlap_info();
  const division_info& pdiv = get_proc_div_info();
  measurements.clear();
  // Sized for the whole run and indexed by flat index, but only the elements in this process's
  // range receive a pattern and wave buffers, one buffer per pair of probe and object mode.
  measurements.resize(positions.size());
  iterates.assign(positions.size(), {});
  const std::size_t views = std::size_t(spec_.probe_modes) * spec_.object_modes;
  for (std::size_t o = 0; o < info.groups.size(); ++o)
    for (unsigned int e = pdiv.element_ranges[o].first; e < pdiv.element_ranges[o].last; ++e) {
      const std::uint32_t idx = info.groups[o].elements[e].flat_index();
      auto* pattern = new diffpat(matrix<fp_t>::zeros(n, n));
      for (index_t k = 0; k < n * n; ++k) (*pattern)[k] = measured_amplitudes[idx][k];
      pattern->bad_pixels.push_back(pattern_bad_pixel(idx, n));
      if (spec_.repeated_bad_pixels)
        for (const pixel& p : {detector_bad_pixel(), pattern_bad_pixel(idx, n), pixel{n / 2, idx % n}})
          pattern->bad_pixels.push_back(p);
      measurements[idx] = pattern;
      for (std::size_t v = 0; v < views; ++v) iterates[idx].push_back(matrix<complex_t>::zeros(n, n));
    }
}

// The order matters: the layout needs the installed geometry, the amplitudes need the propagation
// table, the solution needs the process division, and the records need both the division and the
// amplitudes.
void refinement_scan::set_up(int nthreads) {
  install_geometry();
  set_multislice_options();
  init_propagator();
  lay_out(nthreads);
  multislice_support::init();

  // Computed for all positions on every process, so that each can evaluate the full reference
  // error; the records later take just the local share.
  measured_amplitudes.assign(positions.size(), {});
  for (std::size_t idx = 0; idx < positions.size(); ++idx) {
    std::vector<double> a;
    position_error(truth, positions[idx], idx, spec_.slice_distance, &a);
    for (double v : a) measured_amplitudes[idx].push_back(fp_t(v));
  }

  solution = std::make_unique<vector_t>();
  solution->init_structure(&get_proc_div_info(), listidx_t(mpi_iter::rank()));
  fill(*solution, spec_.perturbation, 0);
  fill_records();
  Globals::init(measurements, detectors);
  prepare_support_constraint(support_type_t::signal, arg_value<fp_t>("signal_radius"),
                             arg_value<fp_t>("signal_center_row"), arg_value<fp_t>("signal_center_column"),
                             solution->probe_views);
  prepare_support_constraint(support_type_t::probe, arg_value<fp_t>("probe_radius"), fp_t(0.5), fp_t(0.5),
                             solution->probe_views);
  region_relay relay;
#pragma omp parallel
  relay.run([&] { prepare_fft_handles(solution->probe_views); });
  relay.rethrow();
}

double refinement_scan::dot_direction(const vector_t& v) const {
  double sum = 0;
  // Every process holds the full probes, so counting them on one rank keeps them from entering the
  // sum once per process.
  if (mpi_iter::rank() == 0)
    for (std::size_t m = 0; m < v.probe_views[0].size(); ++m)
      for (index_t k = 0; k < v.probe_views[0][m].nelements(); ++k)
        sum += std::real(widen(v.probe_views[0][m][k]) * std::conj(direction.probe[m].values[k]));
  for (std::size_t o = 0; o < shapes.size(); ++o) {
    // A process's view can hold rows beyond those it owns, so the sum runs over the partition and
    // each row counts once. The product's real part treats both components as reals: 1+2i with
    // 3+4i gives 3 + 8 = 11.
    const range<index_t> own = get_proc_part_info()[o];
    if (own.empty()) continue;
    const index_t first = get_proc_div_info().row_ranges[o][std::size_t(mpi_iter::rank())].first;
    for (std::size_t s = 0; s < v.object_views[o].size(); ++s)
      for (std::size_t l = 0; l < v.object_views[o][s].size(); ++l)
        for (index_t r = own.first; r < own.last; ++r)
          for (index_t c = 0; c < shapes[o].cols; ++c)
            sum +=
                std::real(widen(v.object_views[o][s][l](r - first, c)) * std::conj(direction.object[o][s][l].at(r, c)));
  }
  return sum_over_processes(sum);
}

std::uint64_t refinement_scan::valid_pixels() const {
  // With the default spec a position has 7 * 16 + 7 * 13 = 203 module pixels less 2 bad ones, so
  // 201, and 16 positions give 3216.
  std::uint64_t count = 0;
  for (std::size_t idx = 0; idx < positions.size(); ++idx)
    for (index_t r = 0; r < spec_.probe_size; ++r)
      for (index_t c = 0; c < spec_.probe_size; ++c) count += valid_pixel(idx, r, c) ? 1 : 0;
  return count;
}

namespace {

// sqrt(min over a of |a x - t|^2 / |t|^2) from the sums <x, t> (re, im), |x|^2 and |t|^2.
double best_factor_error(const double (&s)[4]) {
  // The best factor is <x, t> / |x|^2. For x = 2t with |t|^2 = 1 the sums are 2, 0, 4 and 1,
  // leaving 1 - 4/4 = 0. Both norms are divisors, so neither field may be zero throughout.
  const double residual = s[3] - (s[0] * s[0] + s[1] * s[1]) / s[2];
  return std::sqrt(std::max(0.0, residual) / s[3]);
}

void add_pair(double (&s)[4], cplx x, cplx t) {
  const cplx xt = std::conj(x) * t;
  s[0] += xt.real();
  s[1] += xt.imag();
  s[2] += std::norm(x);
  s[3] += std::norm(t);
}

}  // namespace

double refinement_scan::object_error(const vector_t& x, std::size_t object, std::size_t slice) const {
  double s[4] = {0, 0, 0, 0};
  const object_shape& shape = shapes[object];
  const range<index_t> own = get_proc_part_info()[object];
  if (!own.empty()) {
    const index_t first = get_proc_div_info().row_ranges[object][std::size_t(mpi_iter::rank())].first;
    for (index_t r = own.first; r < own.last; ++r)
      for (index_t c = 0; c < shape.cols; ++c)
        if (shape.illuminated[r * shape.cols + c])
          add_pair(s, widen(x.object_views[object][slice][0](r - first, c)), truth.object[object][slice][0].at(r, c));
  }
  // The sums are combined before the factor is fitted, so all processes share one factor.
  // Processes without rows of this object still take part, with zeros.
  for (double& v : s) v = sum_over_processes(v);
  return best_factor_error(s);
}

double refinement_scan::probe_error(const vector_t& x) const {
  double s[4] = {0, 0, 0, 0};
  // Covers the whole frame and needs no exchange, as each process holds the complete probe.
  for (index_t k = 0; k < x.probe_views[0][0].nelements(); ++k)
    add_pair(s, widen(x.probe_views[0][0][k]), truth.probe[0].values[k]);
  return best_factor_error(s);
}

}  // namespace zantho_test
