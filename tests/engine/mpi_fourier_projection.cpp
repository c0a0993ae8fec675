#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/globals.h"
#include "core/mpi_iter.h"
#include "core/overlap_info.h"
#include "engine/fourier_projection.h"
#include "fourier_frames.h"

using namespace zantho;
using namespace fourier_test;
using zantho_test::copy_of;

namespace {

// Frame size of the tests: module rows hold whole groups of eight pixels and partial ones.
constexpr index_t side = 32;

constexpr bool single_precision = sizeof(fp_t) == sizeof(float);
// The approximate reciprocal and reciprocal square root of the single-precision kernel carry
// about 12 bits; everything else is rounding of the transforms.
const double factor_tolerance = single_precision ? 2e-3 : 1e-11;
const double rounding = single_precision ? 2e-6 : 1e-13;

frame random_frame(index_t rows, index_t cols, unsigned seed, double scale = 1) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  frame f = frame::zeros(rows, cols);
  for (index_t e = 0; e < f.nelements(); ++e) f[e] = complex_t(fp_t(scale * u(gen)), fp_t(scale * u(gen)));
  return f;
}

// One random mode of the test frame size per seed.
std::vector<frame> random_modes(std::initializer_list<unsigned> seeds) {
  std::vector<frame> modes;
  for (unsigned seed : seeds) modes.push_back(random_frame(side, side, seed));
  return modes;
}

std::vector<frame> detector_planes(const std::vector<frame>& modes) {
  std::vector<frame> planes;
  for (const frame& m : modes) planes.push_back(detector_plane(m));
  return planes;
}

// A detector of the test frame size: a wide module whose rows start and end inside groups of
// eight pixels with whole groups between, and
// a module of three columns inside one group; one detector bad pixel inside the wide module.
detector test_detector() {
  detector d;
  d.nrows = d.ncols = side;
  d.modules.push_back({6, 26, {1, 3}});   // rows 1..6, columns 3..28
  d.modules.push_back({1, 3, {10, 9}});   // row 10, columns 9..11
  d.bad_pixels.push_back({2, 5});
  return d;
}

diffpat test_pattern(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.1, 3);
  diffpat p(matrix<fp_t>::zeros(side, side));
  for (index_t e = 0; e < p.nelements(); ++e) p[e] = fp_t(u(gen));
  p[4 * side + 7] = 0;             // unmasked module pixel without signal
  p[3 * side + 4] = 0;             // masked module pixel without signal
  p.bad_pixels.push_back({3, 4});
  p.bad_pixels.push_back({12, 1});  // in a gap
  return p;
}

bool in_module(const detector& d, index_t row, index_t col) {
  for (const module& m : d.modules)
    if (row >= m.position.row && row < m.position.row + m.nrows && col >= m.position.col &&
        col < m.position.col + m.ncols)
      return true;
  return false;
}

bool masked(const detector& d, const diffpat& p, index_t row, index_t col) {
  for (const std::vector<pixel>* list : {&d.bad_pixels, &p.bad_pixels})
    for (const pixel& px : *list)
      if (px.row == row && px.col == col) return true;
  return false;
}

// The summed intensity of the detector-plane modes, computed directly in double precision.
std::vector<double> reference_intensity(const std::vector<frame>& planes) {
  std::vector<double> intensity(planes[0].nelements(), 0.0);
  for (const frame& f : planes)
    for (index_t e = 0; e < f.nelements(); ++e) intensity[e] += std::norm(cd(f[e]));
  return intensity;
}

// Direct evaluation of the relaxed replacement on one detector-plane mode: module pixels but
// the masked ones.
std::vector<cd> reference_projection(const frame& plane, const std::vector<double>& intensity, const detector& d,
                                     const diffpat& p, double r) {
  std::vector<cd> out(plane.nelements());
  for (index_t row = 0; row < plane.nrows; ++row)
    for (index_t col = 0; col < plane.ncols; ++col) {
      const index_t e = row * plane.ncols + col;
      const cd c(plane[e]);
      out[e] = in_module(d, row, col) && !masked(d, p, row, col)
                   ? r * c + (1 - r) * double(p[e]) * (c / (std::sqrt(intensity[e]) + double(tiny_divisor)))
                   : c;
    }
  return out;
}

double reference_residual(const std::vector<double>& intensity, const detector& d, const diffpat& p) {
  double sum = 0;
  for (index_t row = 0; row < p.nrows; ++row)
    for (index_t col = 0; col < p.ncols; ++col)
      if (in_module(d, row, col) && !masked(d, p, row, col)) {
        const index_t e = row * p.ncols + col;
        const double diff = std::sqrt(intensity[e]) - double(p[e]);
        sum += diff * diff;
      }
  return sum;
}

// The modes after the projection, carried to the detector plane again, against the direct
// evaluation on their detector planes from before (planes); every element finite. The waves are
// of size `scale`.
void expect_direct_evaluation(const std::vector<frame>& modes, const std::vector<frame>& planes, const detector& d,
                              const diffpat& p, double r, double scale = 1) {
  const std::vector<double> intensity = reference_intensity(planes);
  for (unsigned m = 0; m < modes.size(); ++m) {
    const std::vector<cd> expected = reference_projection(planes[m], intensity, d, p, r);
    const frame got = detector_plane(modes[m]);
    for (index_t e = 0; e < got.nelements(); ++e) {
      ASSERT_TRUE(std::isfinite(got[e].real()) && std::isfinite(got[e].imag())) << "mode " << m << " pixel " << e;
      const bool module_pixel = in_module(d, e / side, e % side);
      const double tol = (module_pixel ? factor_tolerance * std::abs(expected[e]) : 0.0) + rounding * 4 * scale;
      ASSERT_NEAR(std::abs(cd(got[e]) - expected[e]), 0.0, tol) << "mode " << m << " pixel " << e;
    }
  }
}

// Runs one scan position through the projection: intensity_prep for every mode, then operator().
void project(fourier_projection& fp, std::vector<frame>& modes, const diffpat& p) {
  for (listidx_t m = 0; m < modes.size(); ++m) fp.intensity_prep(modes[m], m);
  for (listidx_t m = 0; m < modes.size(); ++m) fp(p, modes[m], 0, m);
}

class fourier_magnitude_projection : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_transforms(side, side, 1);
    detectors = {test_detector()};
  }
  void TearDown() override { get_overlap_info() = overlap_info(); }

  measurement_vector measurements;
  detector_list detectors;
};

}  // namespace

TEST_F(fourier_magnitude_projection, matches_direct_evaluation_for_several_modes) {
  const diffpat p = test_pattern(7);
  for (double r : {0.0, 0.2, 0.7}) {
    SCOPED_TRACE(r);
    fourier_projection fp(measurements, detectors, fp_t(r));
    std::vector<frame> modes;
    std::vector<frame> planes;
    for (unsigned m = 0; m < 3; ++m) {
      modes.push_back(random_frame(side, side, 100 + m));
      planes.push_back(detector_plane(modes.back()));
    }
    project(fp, modes, p);
    expect_direct_evaluation(modes, planes, detectors[0], p, r);
  }
}

TEST_F(fourier_magnitude_projection, no_relaxation_sets_the_measured_amplitude_and_keeps_the_phase) {
  const diffpat p = test_pattern(11);
  fourier_projection fp(measurements, detectors, 0);
  std::vector<frame> modes = random_modes({5});
  const frame before = detector_plane(modes[0]);
  project(fp, modes, p);
  const frame after = detector_plane(modes[0]);
  const detector& d = detectors[0];
  for (index_t row = 0; row < side; ++row)
    for (index_t col = 0; col < side; ++col) {
      const index_t e = row * side + col;
      if (!in_module(d, row, col) || masked(d, p, row, col)) continue;
      const cd a(after[e]), b(before[e]);
      EXPECT_NEAR(std::abs(a), double(p[e]), factor_tolerance * double(p[e]) + rounding * 4) << row << "," << col;
      if (p[e] > 0) {
        EXPECT_NEAR(std::arg(a / b), 0.0, 1e-3) << row << "," << col;
      }
    }
}

TEST_F(fourier_magnitude_projection, full_relaxation_and_pixels_outside_modules_keep_the_wave) {
  const diffpat p = test_pattern(13);
  for (double r : {1.0, 0.4}) {
    fourier_projection fp(measurements, detectors, fp_t(r));
    std::vector<frame> modes = random_modes({21, 22});
    const std::vector<frame> before = detector_planes(modes);
    project(fp, modes, p);
    for (unsigned m = 0; m < 2; ++m) {
      const frame after = detector_plane(modes[m]);
      for (index_t e = 0; e < after.nelements(); ++e)
        if (r == 1.0 || !in_module(detectors[0], e / side, e % side)) {
          ASSERT_NEAR(std::abs(cd(after[e]) - cd(before[m][e])), 0.0, rounding * 4) << "r " << r << " pixel " << e;
        }
    }
  }
}

// A masked pixel keeps the wave of every mode at every relaxation, the detector's bad pixel
// holding an amplitude above 0 and the pattern's a dead pixel's 0 alike.
TEST_F(fourier_magnitude_projection, masked_pixels_keep_their_wave_at_every_relaxation) {
  const diffpat p = test_pattern(17);
  ASSERT_GT(p(2, 5), 0);
  ASSERT_EQ(p(3, 4), 0);
  for (double r : {0.0, 0.3, 0.7}) {
    SCOPED_TRACE(r);
    fourier_projection fp(measurements, detectors, fp_t(r));
    std::vector<frame> modes = random_modes({31, 32});
    const std::vector<frame> before = detector_planes(modes);
    project(fp, modes, p);
    for (unsigned m = 0; m < modes.size(); ++m) {
      const frame after = detector_plane(modes[m]);
      for (const index_t e : {2 * side + 5, 3 * side + 4})
        EXPECT_NEAR(std::abs(cd(after[e]) - cd(before[m][e])), 0.0, rounding * 4) << "mode " << m << " pixel " << e;
    }
  }
}

// Photon counts in the thousands: waves and amplitudes far above 1, the detector's and the
// pattern's bad pixels recorded as 0. Every pixel stays finite and follows the direct
// evaluation in double precision: masked pixels without signal keep their wave.
TEST_F(fourier_magnitude_projection, strong_waves_with_zero_valued_bad_pixels_follow_the_direct_evaluation) {
  const double scale = 1e3;
  diffpat p = test_pattern(19);
  for (index_t e = 0; e < p.nelements(); ++e) p[e] = fp_t(scale * double(p[e]));
  p(2, 5) = 0;  // the detector's bad pixel
  for (double r : {0.0, 0.3}) {
    SCOPED_TRACE(r);
    fourier_projection fp(measurements, detectors, fp_t(r));
    std::vector<frame> modes;
    for (unsigned seed : {23u, 24u}) modes.push_back(random_frame(side, side, seed, scale));
    const std::vector<frame> planes = detector_planes(modes);
    project(fp, modes, p);
    expect_direct_evaluation(modes, planes, detectors[0], p, r, scale);
    for (unsigned m = 0; m < modes.size(); ++m) {
      const frame got = detector_plane(modes[m]);
      for (const index_t e : {2 * side + 5, 3 * side + 4})
        EXPECT_NEAR(std::abs(cd(got[e]) - cd(planes[m][e])), 0.0, rounding * 4 * scale) << "masked pixel " << e;
    }
  }
}

TEST_F(fourier_magnitude_projection, vanishing_intensity_gives_a_finite_bounded_wave) {
  diffpat p(matrix<fp_t>::zeros(side, side));
  for (index_t e = 0; e < p.nelements(); ++e) p[e] = 1000;
  detectors[0].bad_pixels.clear();
  detectors[0].modules = {{side, side, {0, 0}}};
  fourier_projection fp(measurements, detectors, fp_t(0.2));
  // All zero; flat (a single non-zero frequency); values whose squares vanish.
  std::vector<frame> cases;
  cases.push_back(frame::zeros(side, side));
  cases.push_back(frame::zeros(side, side));
  for (index_t e = 0; e < side * side; ++e) cases[1][e] = 1;
  cases.push_back(random_frame(side, side, 41, single_precision ? 1e-25 : 1e-170));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<frame> modes;
    modes.push_back(std::move(cases[i]));
    project(fp, modes, p);
    double norm = 0;
    for (index_t e = 0; e < side * side; ++e) {
      ASSERT_TRUE(std::isfinite(modes[0][e].real()) && std::isfinite(modes[0][e].imag())) << i << ": " << e;
      norm += std::norm(cd(modes[0][e]));
    }
    // Where the intensity is exact (|c| <= sqrt(I)) every new amplitude is at most r|c| + (1-r)A.
    if (i < 2) {
      EXPECT_LE(std::sqrt(norm), 1000.0 * side);
    }
  }
}

TEST_F(fourier_magnitude_projection, a_detector_without_modules_leaves_the_wave_and_has_no_residual) {
  detectors[0].modules.clear();
  detectors[0].bad_pixels.clear();
  const diffpat p = test_pattern(3);
  fourier_projection fp(measurements, detectors, fp_t(0.2));
  std::vector<frame> modes = random_modes({51});
  const frame before = copy_of(modes[0]);
  fp.feedback(0);
  project(fp, modes, p);
  fp.close_feedback();
  for (index_t e = 0; e < side * side; ++e) ASSERT_NEAR(std::abs(cd(modes[0][e]) - cd(before[e])), 0.0, rounding * 4);
  ASSERT_EQ(fp.get_feedback().size(), 1u);
  EXPECT_EQ(fp.get_feedback()[0].iteration, 0u);
  EXPECT_EQ(fp.get_feedback()[0].value, 0);
}

// A wave element that is NaN, infinite, or so large that the intensity overflows makes the
// residuals of the phase not finite, whether a record is open or not; finite waves before it
// left them finite.
TEST_F(fourier_magnitude_projection, a_wave_that_is_not_finite_leaves_the_residuals_not_finite) {
  const diffpat p = test_pattern(67);
  const fp_t overflowing = single_precision ? fp_t(1e30) : fp_t(1e200);
  for (const fp_t bad : {std::numeric_limits<fp_t>::quiet_NaN(), std::numeric_limits<fp_t>::infinity(),
                         -std::numeric_limits<fp_t>::infinity(), overflowing}) {
    SCOPED_TRACE(bad);
    fourier_projection fp(measurements, detectors, fp_t(0.2));
    std::vector<frame> modes = random_modes({68, 69});
    project(fp, modes, p);
    EXPECT_TRUE(fp.residuals_finite());
    modes = random_modes({68, 69});
    modes[1](5, 9) = complex_t(0, bad);
    project(fp, modes, p);
    EXPECT_FALSE(fp.residuals_finite());
  }
}

TEST_F(fourier_magnitude_projection, feedback_records_the_mode_zero_residual_of_open_iterations) {
  const diffpat p = test_pattern(61);
  fourier_projection fp(measurements, detectors, fp_t(0.2));
  std::vector<frame> modes = random_modes({62, 63});
  const std::vector<double> intensity = reference_intensity(detector_planes(modes));
  const double expected = reference_residual(intensity, detectors[0], p);

  fp.close_feedback();  // nothing open: nothing recorded
  project(fp, modes, p);  // no record open: no residual
  fp.feedback(4);
  std::vector<frame> again = random_modes({62, 63});
  debug::level(std::uint64_t(1) << debug::feedback);
  testing::internal::CaptureStdout();
  project(fp, again, p);
  fp.close_feedback();
  const std::string out = testing::internal::GetCapturedStdout();
  debug::level(0);

  const feedback_list& list = fp.get_feedback();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].iteration, 4u);
  EXPECT_NEAR(double(list[0].value), expected, expected * (single_precision ? 2e-3 : 1e-10));
  if (mpi_iter::rank() == 0)
    EXPECT_EQ(out.rfind("Adding feedback for iteration 4: ", 0), 0u) << out;
  else
    EXPECT_EQ(out, "");
}

// Dead pixels read 0, saturated and hot pixels huge amplitudes. Masked, they change neither
// the projected waves nor the residual, whether they fall on pixels of the exact scalar path
// or inside a group of eight: the waves come out the same to the bit for every value they
// hold, and the residual is the sum over the unmasked module pixels alone.
TEST_F(fourier_magnitude_projection, what_masked_pixels_hold_changes_neither_the_waves_nor_the_residual) {
  diffpat p = test_pattern(67);
  p.bad_pixels.push_back({5, 20});  // inside a group of eight of its module row
  const std::vector<frame> modes = random_modes({68, 69});
  const std::vector<frame> planes = detector_planes(modes);
  double expected = 0;
  for (index_t row = 0; row < side; ++row)
    for (index_t col = 0; col < side; ++col) {
      if (!in_module(detectors[0], row, col) || masked(detectors[0], p, row, col)) continue;
      double intensity = 0;
      for (const frame& f : planes) intensity += std::norm(cd(f(row, col)));
      const double diff = std::sqrt(intensity) - double(p(row, col));
      expected += diff * diff;
    }
  // No signal, next to none, a modest amplitude, a 16-bit counter's saturation, a 32-bit
  // counter's, and far beyond.
  std::vector<fp_t> residuals;
  std::vector<std::vector<frame>> waves;
  for (double value : {0.0, 1e-30, 1.0, 65535.0, 4294967295.0, 1e30}) {
    SCOPED_TRACE("masked pixels holding " + std::to_string(value));
    for (const pixel& px : {pixel{2, 5}, pixel{3, 4}, pixel{5, 20}}) p(px.row, px.col) = fp_t(value);
    fourier_projection fp(measurements, detectors, fp_t(0.2));
    std::vector<frame> again = random_modes({68, 69});
    fp.feedback(0);
    project(fp, again, p);
    fp.close_feedback();
    ASSERT_EQ(fp.get_feedback().size(), 1u);
    residuals.push_back(fp.get_feedback()[0].value);
    EXPECT_NEAR(double(residuals.back()), expected, expected * (single_precision ? 2e-3 : 1e-10));
    // The unmasked pixels' terms do not depend on the masked ones.
    EXPECT_EQ(residuals.back(), residuals.front());
    waves.push_back(std::move(again));
    for (unsigned m = 0; m < modes.size(); ++m)
      for (index_t e = 0; e < side * side; ++e) ASSERT_EQ(waves.back()[m][e], waves.front()[m][e]) << m << ": " << e;
  }
}

TEST_F(fourier_magnitude_projection, feedback_is_summed_over_threads_and_processes) {
  const int threads = 3;
  prepare_transforms(side, side, threads);
  const diffpat p = test_pattern(71);
  fourier_projection fp(measurements, detectors, fp_t(0.5));
  Globals::n_valid_pixels = 500;
  Globals::inv_valid_pixels = fp_t(1) / fp_t(500);

  // Thread t treats position t in iterations 0 and 2 (recorded) and 1 (not recorded).
  std::vector<double> per_thread(threads);
  for (int t = 0; t < threads; ++t) {
    const std::vector<frame> modes = random_modes({80u + t});
    per_thread[t] = reference_residual(reference_intensity(detector_planes(modes)), detectors[0], p);
  }
#pragma omp parallel num_threads(threads)
  {
    fp.initThreadData();
    for (std::uint32_t k = 0; k < 3; ++k) {
      std::vector<frame> modes = random_modes({80u + omp_get_thread_num()});
      if (k != 1) fp.feedback(k);
      project(fp, modes, p);
      fp.close_feedback();
    }
    fp.cumulate_feedback();
  }
  double sum = 0;
  for (double v : per_thread) sum += v;
  sum *= mpi_iter::size();
  const feedback_list& list = fp.get_feedback();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].iteration, 0u);
  EXPECT_EQ(list[1].iteration, 2u);
  for (const feedback_t& f : list) {
    if (mpi_iter::rank() == 0)
      EXPECT_NEAR(double(f.value), sum / 500, sum / 500 * (single_precision ? 2e-3 : 1e-10));
    else
      EXPECT_EQ(f.value, 0);
  }
  Globals::n_valid_pixels = 0;
  Globals::inv_valid_pixels = 0;
}

TEST_F(fourier_magnitude_projection, frames_that_do_not_fit_are_refused_at_set_up) {
  overlap_info& info = get_overlap_info();
  info.pinfos.resize(1);
  info.pinfos[0].nrows = info.pinfos[0].ncols = side;
  info.groups.resize(1);
  overlap_element e;
  info.groups[0].elements.push_back(e);
  EXPECT_NO_THROW(fourier_projection(measurements, detectors, 0));

  auto refused = [&](const detector_list& ds, const char* message) {
    try {
      fourier_projection fp(measurements, ds, 0);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const zantho_exception& ex) {
      EXPECT_STREQ(ex.what(), message);
    }
  };
  info.pinfos[0].ncols = 8;
  refused(detectors, "detector size differs from probe size: detector 0 is 32x32, probe 0 is 32x8");
  info.pinfos[0].ncols = side;

  info.groups[0].elements[0].detector = 1;
  refused(detectors, "scan position refers to missing detector 1");
  info.groups[0].elements[0].detector = 0;

  detector_list wide_module = detectors;
  wide_module[0].modules[1].ncols = 24;  // columns 9..32
  refused(wide_module, "detector module outside the detector frame: detector 0, module 1");
  detector_list stray_pixel = detectors;
  stray_pixel[0].bad_pixels.push_back({side, 0});
  refused(stray_pixel, "detector bad pixel outside the detector frame: detector 0, pixel (32, 0)");

  diffpat* stray = new diffpat(matrix<fp_t>::zeros(side, side));
  stray->bad_pixels.push_back({0, side});
  measurements.resize(2);
  measurements[1] = stray;
  refused(detectors, "pattern bad pixel outside the pattern: pattern 1, pixel (0, 32)");
}
