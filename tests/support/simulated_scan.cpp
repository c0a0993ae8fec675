/*
 * Simulates a scan with a known probe and object, loads it into the program's global state, and
 * measures how far a solution is from the truth. The constructor builds positions and fields;
 * set_up then installs geometry, options, layout, solution and measurements, with later steps
 * using earlier ones. intensity is a double-precision forward model behind both the simulated data
 * and reference_error. Solution vectors hold only this process's rows of an object, so row indices
 * are shifted by the first held row and object sums are reduced over the processes.
 */
#include "support/simulated_scan.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "core/area_map.h"
#include "core/args.h"
#include "core/globals.h"
#include "core/mpi_iter.h"
#include "engine/multislice_support.h"
#include "engine/probe_normalization.h"
#include "engine/propagator_support.h"
#include "support/geometry_builder.h"
#include "support/known_scene.h"
#include "support/simulated_run.h"
#include "support/unitary_fft.h"

namespace zantho_test {

using namespace zantho;
using cplx = simulated_scan::cplx;
using namespace known_scene;

namespace {

complex_t narrow(cplx v) { return complex_t(fp_t(v.real()), fp_t(v.imag())); }
cplx widen(complex_t v) { return cplx(v.real(), v.imag()); }

pixel detector_bad_pixel() { return {2, 5}; }
// Varies with the position: n = 32 and idx = 4 give row 16 + 2 + 1 = 19 and column 3 + 4 = 7, and
// the sequence repeats after 15 positions. For even n of at least 10 the pixel lies in the second
// module that fill_records lays out for a flawed detector, so it does take a valid pixel away.
pixel pattern_bad_pixel(std::size_t idx, index_t n) { return {n / 2 + 2 + idx % 3, 3 + idx % 5}; }

// Sums over all processes (in place).
void sum_over_processes(double* values, int n) {
#ifdef USE_MPI
  // A collective call: each process has to reach it, even one that owns no rows, or the others
  // wait. The callers therefore keep it outside their tests for empty ranges.
  MPI_Allreduce(MPI_IN_PLACE, values, n, MPI_DOUBLE, MPI_SUM, mpi_iter::mpi_com());
#else
  (void)values, (void)n;
#endif
}

// sqrt(min over a of |a x - t|^2 / |t|^2) from the sums <x, t> (re, im), |x|^2 and |t|^2.
double best_factor_error(const double (&s)[4]) {
  // The best a is <x, t> / |x|^2, which leaves |t|^2 - |<x, t>|^2 / |x|^2. For x = 2t with |t|^2 =
  // 1 the sums are 2, 0, 4 and 1, and the residual is 1 - 4 / 4 = 0. Rounding can push it slightly
  // below zero, where the square root would give NaN, hence the max.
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

// The order matters: the fields take their sizes from the shapes that place_positions sets, and
// the illumination needs both the positions and the true probe.
simulated_scan::simulated_scan(const scan_spec& spec) : spec_(spec) {
  place_positions();
  make_fields();
  mark_illuminated();
}

// Grid positions with jitter, in input order from the bottom row, so that the division's sort
// has work to do.
void simulated_scan::place_positions() {
  const index_t n = spec_.probe_size;
  shapes.resize(spec_.objects);
  for (unsigned k = 0; k < spec_.objects; ++k) {
    std::vector<scan_position> own;
    // ~index_t(0) is the largest unsigned index, so the first position replaces both minima.
    index_t min_r = ~index_t(0), min_c = ~index_t(0), max_r = 0, max_c = 0;
    for (unsigned gi = 0; gi < spec_.grid; ++gi)
      for (unsigned gj = 0; gj < spec_.grid; ++gj) {
        // A single row lays the whole grid out along the columns: with grid 3, gi = 2 and gj = 1
        // become column step 2 * 3 + 1 = 7, in row 0.
        const index_t r = spec_.single_row ? 0 : jittered(spec_.truth, gi * spec_.step, k, gi, gj, false);
        const index_t column = spec_.single_row ? gi * spec_.grid + gj : gj;
        const index_t c = jittered(spec_.truth, column * spec_.step, k, gi, gj, true);
        own.push_back({k, r, c});
        min_r = std::min(min_r, r), min_c = std::min(min_c, c), max_r = std::max(max_r, r), max_c = std::max(max_c, c);
      }
    // For blobs the smallest row and column are shifted to zero, so the object has no margin
    // before its first frame. Otherwise the positions keep their offsets and the object begins at
    // the origin.
    const bool from_origin = spec_.truth == scene::blobs;
    const index_t first_r = from_origin ? min_r : 0, first_c = from_origin ? min_c : 0;
    for (auto p = own.rbegin(); p != own.rend(); ++p) positions.push_back({k, p->row - first_r, p->col - first_c});
    // The object ends where its last frame ends: max_r = 9, first_r = 1 and n = 16 give 24 rows,
    // and the frame at row 8 covers rows 8 to 23. The frame loops elsewhere index without bounds
    // checks and rely on this.
    shapes[k].rows = max_r - first_r + n;
    shapes[k].cols = max_c - first_c + n;
  }
}

void simulated_scan::make_fields() {
  const index_t n = spec_.probe_size;
  // Fills one point from two callables. probe is called for each pixel, while object is called
  // once per object, slice and mode and returns the whole array in row-major order, which must
  // have o.rows * o.cols values.
  auto make_point = [&](point& p, auto probe, auto object) {
    p.probe.assign(spec_.probe_modes, field{n, n, {}});
    for (std::uint32_t m = 0; m < spec_.probe_modes; ++m) {
      p.probe[m].values.resize(n * n);
      for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < n; ++j) p.probe[m].at(i, j) = probe(m, i, j);
    }
    p.object.resize(spec_.objects);
    for (unsigned k = 0; k < spec_.objects; ++k) {
      const object_shape& o = shapes[k];
      p.object[k].assign(spec_.slices, std::vector<field>(spec_.object_modes, field{o.rows, o.cols, {}}));
      for (std::uint32_t s = 0; s < spec_.slices; ++s)
        for (std::uint32_t l = 0; l < spec_.object_modes; ++l) p.object[k][s][l].values = object(k, s, l, o);
    }
  };
  auto pixels = [](const object_shape& o, auto value) {
    std::vector<cplx> f(o.rows * o.cols);
    for (index_t i = 0; i < o.rows; ++i)
      for (index_t j = 0; j < o.cols; ++j) f[i * o.cols + j] = value(i, j);
    return f;
  };

  // The same two probe parameters shape the truth and the envelope of the probe perturbation
  // below, so the two stay matched for either scene.
  const bool blobs = spec_.truth == scene::blobs;
  const double curvature = blobs ? 1.5 : 1.2, decay = blobs ? 0.6 : 0.5;
  // In the wave scene object k samples the pattern 5k rows and 3k columns further on, so that
  // several objects do not repeat the same values.
  make_point(
      truth, [&](std::uint32_t m, index_t i, index_t j) { return probe_value(n, m, i, j, curvature, decay); },
      [&](unsigned k, std::uint32_t s, std::uint32_t l, const object_shape& o) {
        if (blobs) return blob_slice(o.rows, o.cols, k, s, l);
        return pixels(o, [&](index_t i, index_t j) { return wave_value(s, l, i + 5 * k, j + 3 * k); });
      });
  // The probe perturbation follows the magnitude of probe mode 0, for the higher modes too, with
  // 0.05 added so that it does not vanish where the probe does. The object index 10 * k + s is
  // distinct for each object and slice up to ten slices; object 0 with slice 10 would coincide
  // with object 1 and slice 0.
  make_point(
      perturbation,
      [&](std::uint32_t m, index_t i, index_t j) {
        return hashed_complex(10, 0, m, i, j) * (std::abs(probe_value(n, 0, i, j, curvature, decay)) + 0.05);
      },
      [&](unsigned k, std::uint32_t s, std::uint32_t l, const object_shape& o) {
        return pixels(o, [&](index_t i, index_t j) { return hashed_complex(11, 10 * k + s, l, i, j); });
      });
  // Unlike the perturbation, the direction has no envelope: it reaches into the dark parts of the
  // probe as well.
  make_point(
      direction, [&](std::uint32_t m, index_t i, index_t j) { return hashed_complex(20, 0, m, i, j); },
      [&](unsigned k, std::uint32_t s, std::uint32_t l, const object_shape& o) {
        return pixels(o, [&](index_t i, index_t j) { return hashed_complex(21, 10 * k + s, l, i, j); });
      });
  // Reads truth.probe, so the truth has to be filled before this point.
  make_point(
      flat_start,
      [&](std::uint32_t m, index_t i, index_t j) {
        return truth.probe[m].at(i, j) * probe_error_factor(n, i, j, spec_.probe_error);
      },
      [&](unsigned, std::uint32_t, std::uint32_t l, const object_shape& o) {
        return pixels(o, [&](index_t i, index_t j) { return flat_object_value(l, i, j, o.rows, o.cols); });
      });
}

// Well illuminated: the summed intensity of probe mode 0 reaches a tenth of its peak.
void simulated_scan::mark_illuminated() {
  const index_t n = spec_.probe_size;
  std::vector<std::vector<double>> light(spec_.objects);
  for (unsigned k = 0; k < spec_.objects; ++k) light[k].assign(shapes[k].rows * shapes[k].cols, 0.0);
  // Frames that overlap add up, so a pixel under several positions counts as brighter than one at
  // the rim of the scan.
  for (const scan_position& p : positions)
    for (index_t i = 0; i < n; ++i)
      for (index_t j = 0; j < n; ++j)
        light[p.object][(p.row + i) * shapes[p.object].cols + p.col + j] += std::norm(truth.probe[0].at(i, j));
  for (unsigned k = 0; k < spec_.objects; ++k) {
    // The threshold is relative to the object's own peak: with a peak of 50, pixels with 5 or more
    // are marked.
    const double peak = *std::max_element(light[k].begin(), light[k].end());
    shapes[k].illuminated.resize(light[k].size());
    for (std::size_t q = 0; q < light[k].size(); ++q) shapes[k].illuminated[q] = light[k][q] >= 0.1 * peak;
  }
}

// Returns truth + a * perturbation + b * direction, leaving the stored fields unchanged.
// dot_direction projects onto the same direction that b scales, so its result can be set against
// the change of reference_error with b.
simulated_scan::point simulated_scan::combination(double a, double b) const {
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

// Needs the detector that fill_records builds. Only one detector pixel and one pattern pixel are
// tested even with repeated_bad_pixels, because the additional entries either repeat these two or
// lie in the gap between the modules, which is already outside.
bool simulated_scan::valid_pixel(std::size_t idx, index_t row, index_t col) const {
  const detector& d = detectors[0];
  bool inside = false;
  for (const module& m : d.modules)
    inside = inside || (row >= m.position.row && row < m.position.row + m.nrows && col >= m.position.col &&
                        col < m.position.col + m.ncols);
  if (!spec_.flawed_detector) return inside;
  const pixel bad = detector_bad_pixel(), own = pattern_bad_pixel(idx, spec_.probe_size);
  return inside && !(row == bad.row && col == bad.col) && !(row == own.row && col == own.col);
}

// The detector-plane intensity of one position of x, summed over the views, with every slice
// gap `distance`.
std::vector<double> simulated_scan::intensity(const point& x, const scan_position& p, double distance) const {
  const index_t n = spec_.probe_size;
  // Each thread has its own plans and wave buffer, so threads can compute intensities at the same
  // time. The buffer belongs to the plan object and must not be used after a change of frame size
  // replaces it.
  static thread_local std::unique_ptr<unitary_fft> fft;  // one plan pair for the last frame size
  static thread_local index_t fft_size = 0;
  if (fft_size != n) {
    fft = std::make_unique<unitary_fft>(n);
    fft_size = n;
  }
  cplx* wave = fft->wave();
  const multislice_support& ms = multislice_support::get();
  const std::vector<std::vector<field>>& object = x.object[p.object];
  std::vector<double> sum(n * n, 0.0);
  // Views add as intensities, not as amplitudes: each pair of object mode and probe mode is
  // propagated alone and its squared magnitude summed.
  for (std::uint32_t l = 0; l < spec_.object_modes; ++l)
    for (std::uint32_t m = 0; m < spec_.probe_modes; ++m) {
      for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < n; ++j) wave[i * n + j] = x.probe[m].at(i, j) * object[0][l].at(p.row + i, p.col + j);
      // Carries the wave from slice to slice: transform, multiply by a phase, transform back,
      // multiply by the next slice. The phase factors have magnitude 1, so a gap moves intensity
      // around without adding any. With one slice the loop does not run. kz is read with the index
      // of the transformed wave, so both must use the same element order.
      for (std::uint32_t s = 1; s < spec_.slices; ++s) {
        fft->forward();
        for (index_t e = 0; e < n * n; ++e) wave[e] *= std::polar(1.0, distance * ms.kz.elements[e]);
        fft->backward();
        for (index_t i = 0; i < n; ++i)
          for (index_t j = 0; j < n; ++j) wave[i * n + j] *= object[s][l].at(p.row + i, p.col + j);
      }
      fft->forward();
      for (index_t e = 0; e < n * n; ++e) sum[e] += std::norm(wave[e]);
    }
  return sum;
}

// Computed on first use and then kept, so measured_amplitudes must have been sized by set_up. The
// data use slice_distance even when the model is given other distances; reference_error with a
// distance argument changes the model alone.
const std::vector<fp_t>& simulated_scan::measured(std::size_t idx) const {
  std::vector<fp_t>& a = measured_amplitudes[idx];
  if (a.empty())
    for (double v : intensity(truth, positions[idx], spec_.slice_distance)) a.push_back(fp_t(std::sqrt(v)));
  return a;
}

// The squared amplitude residuals of one position of x over its valid pixels.
double simulated_scan::position_error(const point& x, std::size_t idx, double distance) const {
  const index_t n = spec_.probe_size;
  const std::vector<double> model = intensity(x, positions[idx], distance);
  const std::vector<fp_t>& data = measured(idx);
  // The background is added to the model amplitude and is at least tiny_divisor. With a negligible
  // background, a model intensity of 9 and a measured amplitude of 2.5, the residual is 3 - 2.5 =
  // 0.5 and adds 0.25.
  const double bg = std::max(double(tiny_divisor), double(arg_value<fp_t>("background_correction")));
  double sum = 0;
  for (index_t r = 0; r < n; ++r)
    for (index_t c = 0; c < n; ++c)
      if (valid_pixel(idx, r, c)) {
        const double res = bg + std::sqrt(model[r * n + c]) - double(data[r * n + c]);
        sum += res * res;
      }
  return sum;
}

double simulated_scan::reference_error(double a, double b) const {
  return reference_error(a, b, spec_.slice_distance);
}

// Runs over the positions of the whole scan without a reduction, so each process gets the complete
// sum by itself.
double simulated_scan::reference_error(double a, double b, double distance) const {
  const point x = combination(a, b);
  double sum = 0;
  for (std::size_t idx = 0; idx < positions.size(); ++idx) sum += position_error(x, idx, distance);
  return sum;
}

void simulated_scan::install_geometry() const {
  geometry_builder g;
  const listidx_t probe = g.probe(spec_.probe_size, spec_.probe_size, spec_.probe_modes);
  // Objects are added in the order of shapes, because the positions refer to them by that index.
  for (const object_shape& o : shapes) g.object(o.rows, o.cols, spec_.object_modes, spec_.slices);
  for (const scan_position& p : positions) g.position(listidx_t(p.object), probe, p.row, p.col);
  g.install();
}

void simulated_scan::set_multislice_options() const {
  arg_value<fp_t>("wavelength") = fp_t(1e-10);
  arg_value<fp_t>("drow") = fp_t(spec_.pixel_size);
  arg_value<fp_t>("dcol") = fp_t(spec_.pixel_size);
  // The given flags imitate a command line that named the number of slices but no distances.
  arg_value<std::string>("slice_distances") = "-";
  Args::arg("slice_distances")->given = false;
  arg_value<unsigned int>("num_slices") = spec_.slices;
  Args::arg("num_slices")->given = true;
  multislice_support& ms = multislice_support::get();
  // The support object is global, so slices and distances left by an earlier scan in the same test
  // program are cleared before the new ones are handed over.
  ms.nslices = 0;
  ms.dvec.clear();
  // A model_distance of 0 means the true gap, and a nonempty model_distances list overrides both.
  // Three slices without either setting get two gaps of slice_distance; a single slice gets an
  // empty list.
  const double start = spec_.model_distance != 0 ? spec_.model_distance : spec_.slice_distance;
  std::vector<fp_t> distances(spec_.slices - 1, fp_t(start));
  if (!spec_.model_distances.empty()) distances.assign(spec_.model_distances.begin(), spec_.model_distances.end());
  multislice_support::handle_fargs(std::move(distances));
}

// x over v's layout: every probe, and this process's rows of every object.
void simulated_scan::write(vector_t& v, const point& x) const {
  const division_info& pdiv = get_proc_div_info();
  const std::size_t rank = std::size_t(mpi_iter::rank());
  for (std::size_t m = 0; m < v.probe_views[0].size(); ++m)
    for (index_t k = 0; k < v.probe_views[0][m].nelements(); ++k) v.probe_views[0][m][k] = narrow(x.probe[m].values[k]);
  for (std::size_t k = 0; k < v.object_views.size(); ++k) {
    if (v.object_views[k].empty()) continue;
    // Local row r of a view is row first + r of the object: with first = 40, local row 3 takes its
    // value from row 43.
    const index_t first = pdiv.row_ranges[k][rank].first;
    for (std::size_t s = 0; s < v.object_views[k].size(); ++s)
      for (std::size_t l = 0; l < v.object_views[k][s].size(); ++l) {
        matrix<complex_t>& o = v.object_views[k][s][l];
        for (index_t r = 0; r < o.nrows; ++r)
          for (index_t c = 0; c < o.ncols; ++c) o(r, c) = narrow(x.object[k][s][l].at(first + r, c));
      }
  }
}

void simulated_scan::fill(vector_t& v, double a, double b, double dist) const {
  write(v, combination(a, b));
  v.dist = fp_t(dist);
}

// Builds the detector, its area map and the patterns of the positions this process works on. The
// process division and the sized amplitude cache must exist already.
void simulated_scan::fill_records() {
  const index_t n = spec_.probe_size;
  detectors.assign(1, detector{});
  detector& d = detectors[0];
  d.nrows = d.ncols = n;
  if (spec_.flawed_detector) {
    // For n = 16 the first module covers rows 0 to 6 over the full width and the second rows 9 to
    // 15 in columns 1 to 13. Rows 7 and 8 form the gap.
    d.modules.push_back(module{n / 2 - 1, n, position_t{0, 0}});
    d.modules.push_back(module{n / 2 - 1, n - 3, position_t{n / 2 + 1, 1}});
    d.bad_pixels.push_back(detector_bad_pixel());
    if (spec_.repeated_bad_pixels) {
      // The list already holds one entry, so this adds 99 copies; the next pixel, in row n / 2 -
      // 1, lies in the gap.
      d.bad_pixels.resize(100, detector_bad_pixel());
      d.bad_pixels.push_back({n / 2 - 1, 4});
    }
  } else {
    d.modules.push_back(module{n, n, position_t{0, 0}});
  }
  gaps.clear();
  gaps.push_back(std::make_unique<area_map>(n, n));
  // insert takes the column before the row, and the width before the height.
  for (const module& m : d.modules) gaps[0]->insert(m.position.col, m.position.row, m.ncols, m.nrows);

  const overlap_info& info = get_overlap_info();
  const division_info& pdiv = get_proc_div_info();
  measurements.clear();
  measurements.resize(positions.size());
  iterates.assign(positions.size(), {});
  const std::size_t views = std::size_t(spec_.probe_modes) * spec_.object_modes;
  for (std::size_t o = 0; o < info.groups.size(); ++o)
    for (unsigned int e = pdiv.element_ranges[o].first; e < pdiv.element_ranges[o].last; ++e) {
      // Group elements come in the order of the division; flat_index leads back to the input
      // position, which indexes positions, measurements and iterates alike.
      const std::uint32_t idx = info.groups[o].elements[e].flat_index();
      const std::vector<fp_t>& a = measured(idx);
      auto* pattern = new diffpat(matrix<fp_t>::zeros(n, n));
      std::copy(a.begin(), a.end(), pattern->elements);
      if (spec_.flawed_detector) pattern->bad_pixels.push_back(pattern_bad_pixel(idx, n));
      if (spec_.flawed_detector && spec_.repeated_bad_pixels)
        for (const pixel& p : {detector_bad_pixel(), pattern_bad_pixel(idx, n), pixel{n / 2, idx % n}})
          pattern->bad_pixels.push_back(p);
      // Overwrites the pattern at the bad pixels of both lists. The pattern is a copy, so measured
      // still returns the simulated amplitudes there.
      if (spec_.bad_pixel_value)
        for (const std::vector<pixel>* bad : {&d.bad_pixels, &pattern->bad_pixels})
          for (const pixel& p : *bad) (*pattern)(p.row, p.col) = fp_t(*spec_.bad_pixel_value);
      measurements[idx] = pattern;
      // One zero frame per view: two probe modes and three object modes give six.
      for (std::size_t v = 0; v < views; ++v) iterates[idx].push_back(matrix<complex_t>::zeros(n, n));
    }
}

// Geometry and options come before the layout, and the layout before the solution, whose structure
// follows the process division. The amplitude cache is emptied before fill_records asks for data,
// so nothing from an earlier set_up survives. The global tables are built last, from the finished
// measurements and solution.
void simulated_scan::set_up(int nthreads) {
  install_geometry();
  set_multislice_options();
  init_propagator();
  lay_out_run(nthreads);
  multislice_support::init();
  measured_amplitudes.assign(positions.size(), {});

  solution = std::make_unique<vector_t>();
  solution->init_structure(&get_proc_div_info(), listidx_t(mpi_iter::rank()));
  // The near start moves away from the truth along the perturbation only; the other start uses
  // flat_start and leaves dist as init_structure set it.
  if (spec_.start == start_point::near_truth)
    fill(*solution, spec_.perturbation, 0);
  else
    write(*solution, flat_start);
  fill_records();
  Globals::init(measurements, detectors);
  probe_normalization_init(*solution);
  prepare_run_tables(*solution);
}

double simulated_scan::dot_direction(const vector_t& v) const {
  double sum = 0;
  // Each process holds the whole probe, so rank 0 alone counts it; otherwise the reduction would
  // multiply its share by the number of processes.
  if (mpi_iter::rank() == 0)
    for (std::size_t m = 0; m < v.probe_views[0].size(); ++m)
      for (index_t k = 0; k < v.probe_views[0][m].nelements(); ++k)
        sum += std::real(widen(v.probe_views[0][m][k]) * std::conj(direction.probe[m].values[k]));
  for (std::size_t o = 0; o < shapes.size(); ++o) {
    const range<index_t> own = get_proc_part_info()[o];
    if (own.empty()) continue;
    // Two row ranges are in play: own has the rows counted here, while first is where the held
    // rows begin and turns object rows into local ones.
    const index_t first = get_proc_div_info().row_ranges[o][std::size_t(mpi_iter::rank())].first;
    for (std::size_t s = 0; s < v.object_views[o].size(); ++s)
      for (std::size_t l = 0; l < v.object_views[o][s].size(); ++l)
        for (index_t r = own.first; r < own.last; ++r)
          for (index_t c = 0; c < shapes[o].cols; ++c)
            sum +=
                std::real(widen(v.object_views[o][s][l](r - first, c)) * std::conj(direction.object[o][s][l].at(r, c)));
  }
  sum_over_processes(&sum, 1);
  return sum;
}

// Counts over the positions of the whole scan, so no reduction is needed.
std::uint64_t simulated_scan::valid_pixels() const {
  std::uint64_t count = 0;
  for (std::size_t idx = 0; idx < positions.size(); ++idx)
    for (index_t r = 0; r < spec_.probe_size; ++r)
      for (index_t c = 0; c < spec_.probe_size; ++c) count += valid_pixel(idx, r, c) ? 1 : 0;
  return count;
}

// <x', t>, |x'|^2 and |t|^2 over the well illuminated pixels of the rows this process owns,
// x' being x with the phase ramp (row_slope, col_slope) taken out; summed over the processes.
void simulated_scan::object_sums(const vector_t& x, std::size_t k, std::size_t s, std::size_t l, double row_slope,
                                 double col_slope, double (&sums)[4]) const {
  const object_shape& shape = shapes[k];
  const range<index_t> own = get_proc_part_info()[k];  // rows this process owns exclusively
  // Cleared before the test for rows, so that a process without any contributes zeros to the
  // reduction.
  std::fill(sums, sums + 4, 0.0);
  if (!own.empty()) {
    const index_t first = get_proc_div_info().row_ranges[k][std::size_t(mpi_iter::rank())].first;
    // The ramp is evaluated at object rows rather than local ones, so the processes take out the
    // same phase at the same pixel.
    for (index_t r = own.first; r < own.last; ++r)
      for (index_t c = 0; c < shape.cols; ++c)
        if (shape.illuminated[r * shape.cols + c])
          add_pair(sums,
                   widen(x.object_views[k][s][l](r - first, c)) *
                       std::polar(1.0, -(row_slope * double(r) + col_slope * double(c))),
                   truth.object[k][s][l].at(r, c));
  }
  sum_over_processes(sums, 4);
}

double simulated_scan::object_error(const vector_t& x, std::size_t k, std::size_t s, std::size_t l) const {
  double sums[4];
  // Zero slopes make the phase factor 1, so only a constant complex factor is forgiven.
  object_sums(x, k, s, l, 0, 0, sums);
  return best_factor_error(sums);
}

double simulated_scan::object_error_up_to_ramp(const vector_t& x, std::size_t k, std::size_t s, std::size_t l) const {
  // Estimates a linear phase ramp from neighbouring pixels and then measures the error without it.
  // The phase of x * conj(truth) is the phase error at a pixel, and that of a neighbour's ratio
  // times the conjugate of this one is the step between them. An error growing by 0.1 rad per
  // column gives steps of phase 0.1, hence col_slope = 0.1. The constant phase left over is
  // absorbed by the best factor.
  const object_shape& shape = shapes[k];
  const range<index_t> own = get_proc_part_info()[k];
  const matrix<complex_t>* held = own.empty() ? nullptr : &x.object_views[k][s][l];
  const index_t first = own.empty() ? 0 : get_proc_div_info().row_ranges[k][std::size_t(mpi_iter::rank())].first;
  auto inside = [&](index_t r, index_t c) { return shape.illuminated[r * shape.cols + c] != 0; };
  // x * conj(truth) at a pixel of the held rows.
  auto ratio = [&](index_t r, index_t c) {
    return widen((*held)(r - first, c)) * std::conj(truth.object[k][s][l].at(r, c));
  };

  // The linear phase ramp between solution and truth, from the neighbours' phase steps.
  double steps[4] = {0, 0, 0, 0};
  for (index_t r = own.first; r < own.last; ++r)
    for (index_t c = 0; c + 1 < shape.cols; ++c) {
      if (!inside(r, c)) continue;
      const cplx here = std::conj(ratio(r, c));
      if (inside(r, c + 1)) {
        const cplx step = ratio(r, c + 1) * here;
        steps[2] += step.real(), steps[3] += step.imag();
      }
      // The row below may belong to another process but still be held here. It is then used, and
      // since only the owner of the upper row forms the pair, no pair is counted twice.
      if (r + 1 - first < held->nrows && r + 1 < shape.rows && inside(r + 1, c)) {
        const cplx step = ratio(r + 1, c) * here;
        steps[0] += step.real(), steps[1] += step.imag();
      }
    }
  sum_over_processes(steps, 4);
  double sums[4];
  object_sums(x, k, s, l, std::atan2(steps[1], steps[0]), std::atan2(steps[3], steps[2]), sums);
  return best_factor_error(sums);
}

// Compares probe mode 0 only, up to a constant complex factor. The whole probe is held locally, so
// there is no reduction and one process may call this alone.
double simulated_scan::probe_error(const vector_t& x) const {
  double s[4] = {0, 0, 0, 0};
  for (index_t k = 0; k < x.probe_views[0][0].nelements(); ++k)
    add_pair(s, widen(x.probe_views[0][0][k]), truth.probe[0].values[k]);
  return best_factor_error(s);
}

}  // namespace zantho_test
