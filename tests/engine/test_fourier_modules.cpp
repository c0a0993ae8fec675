// The Fourier-magnitude projection treats every pixel of every module row exactly once and no
// other pixel: with measured amplitudes twice the modelled ones, a module pixel's wave grows by
// the factor r + 2 (1 - r), a pixel outside the modules keeps its wave, and the residual of a
// feedback iteration is the summed intensity over the module pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "engine/fourier_projection.h"
#include "fourier_frames.h"
#include "support/frames.h"

using namespace zantho;
using namespace fourier_test;
using zantho_test::random_frame;

namespace {

constexpr index_t side = 24;
constexpr bool single_precision = sizeof(fp_t) == sizeof(float);
// The single-precision kernel's approximate reciprocal and reciprocal square root (12 bits).
const double factor_tolerance = single_precision ? 3e-3 : 1e-10;
// Rounding of the transforms on waves of size 1.
const double rounding = single_precision ? 1e-5 : 1e-12;

// Modules of every kind of row against the groups of eight pixels: a single pixel in the frame's
// corner, rows inside one group, rows across a group boundary, whole groups to the right edge,
// a full frame row, and a module in the lower right corner; gaps between all of them.
detector patchwork_detector() {
  detector d;
  d.nrows = d.ncols = side;
  d.modules = {{1, 1, {0, 0}},  {3, 7, {2, 1}},  {2, 9, {2, 12}}, {4, 16, {7, 8}},
               {1, 24, {12, 0}}, {2, 5, {15, 3}}, {5, 3, {19, 21}}};
  return d;
}

// Per pixel of the frame, whether a module of d covers it.
std::vector<bool> module_pixels(const detector& d) {
  std::vector<bool> covered(d.nrows * d.ncols, false);
  for (const module& m : d.modules)
    for (index_t row = m.position.row; row < m.position.row + m.nrows; ++row)
      for (index_t col = m.position.col; col < m.position.col + m.ncols; ++col) covered[row * d.ncols + col] = true;
  return covered;
}

}  // namespace

TEST(fourier_modules, every_module_pixel_is_projected_once_and_no_other) {
  prepare_transforms(side, side, 1);
  measurement_vector measurements;
  const detector_list detectors = {patchwork_detector()};
  const std::vector<bool> in_module = module_pixels(detectors[0]);
  for (double r : {0.0, 0.5}) {
    SCOPED_TRACE(r);
    std::vector<frame> modes;
    for (unsigned seed : {3u, 4u}) modes.push_back(random_frame(side, side, seed));
    std::vector<frame> planes;
    for (const frame& m : modes) planes.push_back(detector_plane(m));
    std::vector<double> intensity(side * side, 0.0);
    for (const frame& p : planes)
      for (index_t e = 0; e < side * side; ++e) intensity[e] += std::norm(cd(p[e]));
    diffpat pattern(matrix<fp_t>::zeros(side, side));
    double module_intensity = 0;
    for (index_t e = 0; e < side * side; ++e) {
      pattern[e] = fp_t(2 * std::sqrt(intensity[e]));
      if (in_module[e]) module_intensity += intensity[e];
    }

    fourier_projection fp(measurements, detectors, fp_t(r));
    fp.feedback(0);
    for (listidx_t m = 0; m < modes.size(); ++m) fp.intensity_prep(modes[m], m);
    for (listidx_t m = 0; m < modes.size(); ++m) fp(pattern, modes[m], 0, m);
    fp.close_feedback();

    const double grown = r + 2 * (1 - r);
    for (std::size_t m = 0; m < modes.size(); ++m) {
      const frame after = detector_plane(modes[m]);
      for (index_t e = 0; e < side * side; ++e) {
        const bool module_pixel = in_module[e];
        const cd expected = (module_pixel ? grown : 1.0) * cd(planes[m][e]);
        ASSERT_NEAR(std::abs(cd(after[e]) - expected), 0.0, factor_tolerance * std::abs(expected) + rounding)
            << "mode " << m << " pixel " << e / side << "," << e % side << (module_pixel ? " (module)" : " (gap)");
      }
    }
    // sqrt(I) - A = -sqrt(I) at every module pixel.
    ASSERT_EQ(fp.get_feedback().size(), 1u);
    EXPECT_NEAR(double(fp.get_feedback()[0].value), module_intensity, factor_tolerance * module_intensity);
  }
}
