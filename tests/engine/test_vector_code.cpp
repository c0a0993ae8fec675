/*
 * Compares the in-place complex kernels of vector_code with scalar formulas, for several lengths
 * and two starting offsets, in float and double. Inputs are seeded random values, and results must
 * agree exactly.
 */
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "engine/vector_code.h"

using namespace zantho;

namespace {

template <typename T>
std::vector<std::complex<T>> random_values(std::size_t n, unsigned seed) {
  // A fixed seed repeats the same inputs; values are drawn as double and then narrowed to T.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<std::complex<T>> v(n);
  for (auto& x : v) x = {T(u(gen)), T(u(gen))};
  return v;
}

// Every element equals the plain complex formula exactly, wherever it falls relative to the
// vector steps (lengths around the step widths, and starts off the buffer's alignment).
template <typename T>
void check_kernels() {
  for (std::size_t n : {0, 1, 3, 4, 5, 8, 13, 64}) {
    // Offset 1 moves the start by one complex element, 8 bytes in float and 16 in double.
    for (std::size_t offset : {0, 1}) {
      const auto a = random_values<T>(n + offset, 1);
      const auto b = random_values<T>(n + offset, 2);
      auto prod = a, conj_prod = a, scaled = a;
      vector_code::multiply(prod.data() + offset, b.data() + offset, n);
      vector_code::multiply_conj(conj_prod.data() + offset, b.data() + offset, n);
      vector_code::scale(scaled.data() + offset, T(0.375), n);
      // The element before the start must survive, which catches a kernel that writes from an
      // aligned address below it.
      for (std::size_t i = 0; i < offset; ++i) EXPECT_EQ(prod[i], a[i]);
      for (std::size_t i = offset; i < n + offset; ++i) {
        const T ar = a[i].real(), ai = a[i].imag(), br = b[i].real(), bi = b[i].imag();
        // Exact equality: the kernel has to round at the same steps as this expression.
        EXPECT_EQ(prod[i], std::complex<T>(ar * br - ai * bi, ai * br + ar * bi)) << n << " " << i;
        EXPECT_EQ(conj_prod[i], std::complex<T>(ar * br + ai * bi, ai * br - ar * bi)) << n << " " << i;
        EXPECT_EQ(scaled[i], std::complex<T>(ar * T(0.375), ai * T(0.375))) << n << " " << i;
      }
    }
  }
}

}  // namespace

TEST(vector_code, kernels_match_the_scalar_formulas_in_single_precision) { check_kernels<float>(); }
TEST(vector_code, kernels_match_the_scalar_formulas_in_double_precision) { check_kernels<double>(); }
