// The relaxed amplitude replacement along one module row, in both precisions: every pixel's
// result is the formula r*c + (1 - r)*A*c/(sqrt(I) + eps) evaluated exactly, up to the
// kernel's approximations, wherever that value is finite; a masked pixel (whose intensity the
// projection sets to (A - eps)^2, or 0 below eps) takes r*c without signal and keeps c with
// signal, however strong its wave, and is left out of the residual, however large its
// amplitude. The pixel under test sits in the scalar head, a vector group and the scalar tail
// of the row.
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

// Ordinary pixels: random waves, the intensity their exact squared modulus, random amplitudes.
template <typename T>
row_state<T> ordinary_row(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-10, 10), a(0.1, 30);
  row_state<T> s;
  for (index_t e = 0; e < frame_size; ++e) {
    s.c.emplace_back(T(u(gen)), T(u(gen)));
    s.intensity.push_back(s.c.back().real() * s.c.back().real() + s.c.back().imag() * s.c.back().imag());
    s.amplitude.push_back(T(a(gen)));
  }
  return s;
}

// The projection's intensity at a masked pixel of amplitude a.
template <typename T>
T masked_intensity(T a) {
  const T d = a - T(tiny_divisor);
  return d > 0 ? d * d : T(0);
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

enum class kind { masked, ordinary };
enum class expect { relaxed, kept, formula };

struct pixel_case {
  const char* what;
  kind k;
  double amplitude;
  double wave;  // real and imaginary part of c
  expect e;
};

template <typename T>
void check_cases() {
  constexpr bool single = sizeof(T) == sizeof(float);
  const double tolerance = single ? 2e-3 : 1e-13;
  const double eps = double(T(tiny_divisor));
  const double strong = double(std::numeric_limits<T>::max()) * 1e-4;
  const double vanishing = single ? 1e-25 : 1e-170;  // squares to 0
  const pixel_case cases[] = {
      {"masked, no signal", kind::masked, 0, 1, expect::relaxed},
      {"masked, no signal, strong wave", kind::masked, 0, 1e3, expect::relaxed},
      {"masked, no signal, strongest wave", kind::masked, 0, strong, expect::relaxed},
      {"masked, amplitude eps, strong wave", kind::masked, eps, 1e3, expect::kept},
      {"masked, amplitude eps, strongest wave", kind::masked, eps, strong, expect::kept},
      {"masked, signal", kind::masked, 1e3, 2, expect::kept},
      {"masked, signal, strongest wave", kind::masked, 1e3, strong, expect::kept},
      {"masked, saturated 16-bit counter", kind::masked, 65535, 2, expect::kept},
      {"masked, saturated 32-bit counter", kind::masked, 4294967295.0, 2, expect::kept},
      {"masked, amplitude below eps, strong wave", kind::masked, eps / 4, 1e3, expect::formula},
      {"no wave", kind::ordinary, 1e3, 0, expect::formula},
      {"wave whose intensity vanishes", kind::ordinary, 1e3, vanishing, expect::formula},
      {"wave above the measurement", kind::ordinary, 1, 1e3, expect::formula},
  };
  for (const double r : {0.0, 0.3}) {
    for (const pixel_case& pc : cases) {
      for (const index_t p : probed_pixels) {
        const std::string where = std::string(pc.what) + ", r " + std::to_string(r) + ", pixel " + std::to_string(p);
        row_state<T> s = ordinary_row<T>(7);
        s.c[p] = {T(pc.wave), T(-pc.wave)};
        s.amplitude[p] = T(pc.amplitude);
        s.intensity[p] = pc.k == kind::masked ? masked_intensity(s.amplitude[p])
                                              : s.c[p].real() * s.c[p].real() + s.c[p].imag() * s.c[p].imag();
        const row_state<T> before = s;
        // A masked pixel is left out of the residual.
        using bits = typename magnitude_kernel::lanes<T>::bits;
        std::vector<bits> counted(frame_size, ~bits(0));
        if (pc.k == kind::masked) counted[p] = 0;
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

        const std::complex<T> c = before.c[p];
        switch (pc.e) {
          case expect::relaxed:
            EXPECT_EQ(s.c[p], std::complex<T>(T(r) * c.real(), T(r) * c.imag())) << where;
            break;
          case expect::kept:
            expect_formula(s.c[p], std::complex<ld>(c.real(), c.imag()), tolerance, where);
            break;
          case expect::formula:
            expect_formula(s.c[p], formula(c, before.intensity[p], before.amplitude[p], r), tolerance, where);
            break;
        }
      }
    }
  }
}

}  // namespace

TEST(magnitude_kernel, every_pixel_follows_the_formula_without_overflow_in_single_precision) {
  check_cases<float>();
}
TEST(magnitude_kernel, every_pixel_follows_the_formula_without_overflow_in_double_precision) {
  check_cases<double>();
}
