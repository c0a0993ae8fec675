// The relaxed amplitude replacement along one module row, in both precisions: every counted
// pixel's result is the formula r*c + (1 - r)*A*c/(sqrt(I) + eps) evaluated exactly, up to the
// kernel's approximations, wherever that value is finite; a masked pixel keeps its wave to the
// bit, whatever amplitude it holds (a dead pixel's 0, a value below eps, a saturated counter's,
// far beyond) and however strong or weak its wave, is left out of the residual, and changes no
// other pixel's result. The pixel under test sits in the scalar head, a vector group and the
// scalar tail of the row.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/magnitude_kernel.h"

namespace {

using namespace zantho;
using ld = long double;

// Row [3, 25) of a 32-pixel frame: scalar pixels 3 and 24, whole vector groups in between.
constexpr index_t frame_size = 32, row_begin = 3, row_end = 25;
const index_t probed_pixels[] = {3, 12, 24};

template <typename T>
struct row_state {
  std::vector<std::complex<T>> c;
  std::vector<T> intensity, amplitude;
};

template <typename T>
T squared_modulus(std::complex<T> c) {
  return c.real() * c.real() + c.imag() * c.imag();
}

// Ordinary pixels: random waves, the intensity their exact squared modulus, random amplitudes.
template <typename T>
row_state<T> ordinary_row(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-10, 10), a(0.1, 30);
  row_state<T> s;
  for (index_t e = 0; e < frame_size; ++e) {
    s.c.emplace_back(T(u(gen)), T(u(gen)));
    s.intensity.push_back(squared_modulus(s.c.back()));
    s.amplitude.push_back(T(a(gen)));
  }
  return s;
}

// The formula at one pixel, with the intensity the kernel is given.
template <typename T>
std::complex<ld> formula(std::complex<T> c, T intensity, T amplitude, ld r) {
  const ld factor = r + (1 - r) * ld(amplitude) / (std::sqrt(ld(intensity)) + ld(T(tiny_divisor)));
  return std::complex<ld>(ld(c.real()) * factor, ld(c.imag()) * factor);
}

template <typename T>
void expect_formula(const std::complex<T>& got, std::complex<ld> want, double tolerance, const std::string& where) {
  ASSERT_TRUE(std::isfinite(got.real()) && std::isfinite(got.imag())) << where;
  const ld scale = std::abs(want);
  EXPECT_LE(std::abs(std::complex<ld>(got.real(), got.imag()) - want), tolerance * scale) << where;
}

// The pixel under test: its amplitude and its wave (w, -w), whose exact squared modulus is its
// intensity, as the projection sums it over the modes.
struct pixel_case {
  std::string what;
  double amplitude;
  double wave;
  bool masked;
};

template <typename T>
std::vector<pixel_case> pixel_cases() {
  constexpr bool single = sizeof(T) == sizeof(float);
  const double eps = double(T(tiny_divisor));
  const double strong = double(std::numeric_limits<T>::max()) * 1e-4;  // squares to infinity
  const double vanishing = single ? 1e-25 : 1e-170;                      // squares to 0
  std::vector<pixel_case> cases = {
      {"no wave", 1e3, 0, false},
      {"wave whose intensity vanishes", 1e3, vanishing, false},
      {"wave above the measurement", 1, 1e3, false},
  };
  const struct {
    const char* what;
    double value;
  } held[] = {{"a dead pixel's 0", 0},
              {"an amplitude below eps", eps / 4},
              {"eps", eps},
              {"a small amplitude", 1e-3},
              {"a modest amplitude", 1e3},
              {"a saturated 16-bit counter", 65535},
              {"a saturated 32-bit counter", 4294967295.0},
              {"a hot pixel far beyond", 1e30}};
  for (const auto& h : held)
    for (const double wave : {1.0, 1e3, strong, vanishing})
      cases.push_back({std::string("masked, holding ") + h.what + ", wave " + std::to_string(wave), h.value, wave,
                       true});
  return cases;
}

template <typename T>
void check_cases() {
  using bits = typename magnitude_kernel::lanes<T>::bits;
  constexpr bool single = sizeof(T) == sizeof(float);
  const double tolerance = single ? 2e-3 : 1e-13;
  for (const double r : {0.0, 0.3}) {
    for (const pixel_case& pc : pixel_cases<T>()) {
      for (const index_t p : probed_pixels) {
        const std::string where = pc.what + ", r " + std::to_string(r) + ", pixel " + std::to_string(p);
        row_state<T> s = ordinary_row<T>(7);
        s.c[p] = {T(pc.wave), T(-pc.wave)};
        s.amplitude[p] = T(pc.amplitude);
        s.intensity[p] = squared_modulus(s.c[p]);
        const row_state<T> before = s;
        std::vector<bits> counted(frame_size, ~bits(0));
        if (pc.masked) counted[p] = 0;
        const T residual = magnitude_kernel::project_row(s.c.data(), s.intensity.data(), s.amplitude.data(),
                                                          counted.data(), row_begin, row_end, T(r));

        ld want_residual = 0;
        for (index_t e = row_begin; e < row_end; ++e) {
          const ld d = std::sqrt(ld(before.intensity[e])) - ld(before.amplitude[e]);
          if (counted[e]) want_residual += d * d;
          if (e != p) expect_formula(s.c[e], formula(before.c[e], before.intensity[e], before.amplitude[e], r),
                                     tolerance, where + ", ordinary pixel " + std::to_string(e));
        }
        EXPECT_NEAR(ld(residual), want_residual, tolerance * want_residual) << where;
        for (index_t e = 0; e < frame_size; ++e)
          if (e < row_begin || e >= row_end) { EXPECT_EQ(s.c[e], before.c[e]) << where << ", outside " << e; }

        if (!pc.masked) {
          expect_formula(s.c[p], formula(before.c[p], before.intensity[p], before.amplitude[p], r), tolerance, where);
          continue;
        }
        EXPECT_EQ(s.c[p], before.c[p]) << where;
        // Every other pixel comes out as it does when the pixel under test is counted.
        row_state<T> all_counted = before;
        const std::vector<bits> every_pixel(frame_size, ~bits(0));
        magnitude_kernel::project_row(all_counted.c.data(), all_counted.intensity.data(), all_counted.amplitude.data(),
                                      every_pixel.data(), row_begin, row_end, T(r));
        for (index_t e = 0; e < frame_size; ++e)
          if (e != p) { EXPECT_EQ(s.c[e], all_counted.c[e]) << where << ", pixel " << e; }
      }
    }
  }
}

}  // namespace

TEST(magnitude_kernel, counted_pixels_follow_the_formula_and_masked_ones_keep_their_wave_in_single_precision) {
  check_cases<float>();
}
TEST(magnitude_kernel, counted_pixels_follow_the_formula_and_masked_ones_keep_their_wave_in_double_precision) {
  check_cases<double>();
}
