// The refinement's pixel kernels and its cascade sum against direct evaluations.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "mlh/max_likelihood.h"
#include "mlh/ml_kernels.h"

using namespace zantho;

namespace {

constexpr bool single_precision = sizeof(fp_t) == sizeof(float);
// The approximate square root and reciprocal of the single-precision kernels carry 12 bits.
const double approximation = single_precision ? 1e-3 : 1e-12;

std::vector<fp_t> random_values(std::size_t n, double lo, double hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<fp_t> v(n);
  for (fp_t& x : v) x = fp_t(u(gen));
  return v;
}

// The balanced pairwise sum of v[first, first + n), n a power of two, in push order.
double pairwise(const std::vector<fp_t>& v, std::size_t first, std::size_t n) {
  if (n == 1) return v[first];
  return fp_t(fp_t(pairwise(v, first, n / 2)) + fp_t(pairwise(v, first + n / 2, n / 2)));
}

}  // namespace

TEST(ml_kernels, module_row_sum_adds_exactly_the_pixels_of_the_row) {
  const std::size_t frame = 64;
  std::vector<fp_t> intensity = random_values(frame, 0, 4, 1), amplitude = random_values(frame, 0, 2, 2);
  intensity[20] = 0;  // no modelled signal: sqrt(0) is 0 in every path
  const fp_t bg = fp_t(0.01);
  struct row {
    index_t k0, n;
  };
  // Heads and tails inside one block of eight, whole blocks, and rows inside one block.
  for (row r : {row{13, 2}, row{0, 16}, row{3, 13}, row{5, 30}, row{8, 8}, row{7, 1}, row{16, 0}, row{17, 40}}) {
    SCOPED_TRACE("row at " + std::to_string(r.k0) + ", width " + std::to_string(r.n));
    double expected = 0;
    for (index_t k = r.k0; k < r.k0 + r.n; ++k) {
      const double res = double(bg) + std::sqrt(double(intensity[k])) - double(amplitude[k]);
      expected += res * res;
    }
    const double got = ml_kernels::module_row_sum(intensity.data(), amplitude.data(), r.k0, r.n, bg);
    EXPECT_NEAR(got, expected, approximation * expected);
  }
}

TEST(ml_kernels, residual_weight_scales_the_wave_by_one_less_amplitude_over_model) {
  const std::size_t n = 37;  // whole blocks and a remainder
  std::vector<fp_t> intensity = random_values(n, 0.01, 4, 3), amplitude = random_values(n, 0, 2, 4);
  std::vector<complex_t> wave(n);
  const std::vector<fp_t> re = random_values(n, -1, 1, 5), im = random_values(n, -1, 1, 6);
  for (std::size_t k = 0; k < n; ++k) wave[k] = {re[k], im[k]};
  const fp_t bg = tiny_divisor;
  std::vector<complex_t> weighted = wave;
  ml_kernels::apply_residual_weight(weighted.data(), intensity.data(), amplitude.data(), n, bg);
  for (std::size_t k = 0; k < n; ++k) {
    const double w = 1 - double(amplitude[k]) / (double(bg) + std::sqrt(double(intensity[k])));
    const std::complex<double> expected = w * std::complex<double>(wave[k].real(), wave[k].imag());
    EXPECT_NEAR(weighted[k].real(), expected.real(), approximation * 10 * (std::abs(expected) + 1)) << k;
    EXPECT_NEAR(weighted[k].imag(), expected.imag(), approximation * 10 * (std::abs(expected) + 1)) << k;
  }
}

// Where the modelled intensity vanishes the wave vanishes too: its gradient is zero, never
// zero times an infinite weight.
TEST(ml_kernels, residual_weight_of_a_vanishing_model_is_zero) {
  const std::size_t n = 12;
  std::vector<fp_t> intensity(n, 0), amplitude(n, fp_t(50));
  std::vector<complex_t> wave(n, complex_t(0));
  ml_kernels::apply_residual_weight(wave.data(), intensity.data(), amplitude.data(), n, tiny_divisor);
  for (const complex_t& w : wave) {
    EXPECT_EQ(w.real(), 0);
    EXPECT_EQ(w.imag(), 0);
  }
  EXPECT_TRUE(std::isfinite(ml_kernels::residual_weight(0, 50, tiny_divisor)));
}

TEST(ml_kernels, cascade_sums_in_a_balanced_pairwise_tree) {
  // Values of very different size, so that the order of additions shows in the result.
  std::vector<fp_t> v = random_values(64, -1, 1, 7);
  for (std::size_t k = 0; k < v.size(); k += 5) v[k] *= fp_t(1e7);
  for (std::size_t n : {1u, 2u, 8u, 64u}) {
    cascade_sum_t cascade;
    for (std::size_t k = 0; k < n; ++k) cascade.push(v[k]);
    EXPECT_EQ(double(cascade.read()), pairwise(v, 0, n)) << n;
    EXPECT_EQ(cascade.read(), 0);  // emptied by the read
  }
  // 2^3 + 2^1 values: the block of eight, then the block of two.
  cascade_sum_t cascade;
  for (std::size_t k = 0; k < 10; ++k) cascade.push(v[k]);
  EXPECT_EQ(double(cascade.read()), double(fp_t(fp_t(pairwise(v, 8, 2)) + fp_t(pairwise(v, 0, 8)))));
}

TEST(ml_kernels, complex_rows_multiply_like_the_formula) {
  const std::size_t n = 11;
  const std::vector<fp_t> a = random_values(4 * n, -1, 1, 8);
  std::vector<complex_t> g(n), psi(n), t(n), lg(n), q(n), lp(n);
  for (std::size_t k = 0; k < n; ++k) {
    g[k] = {a[k], a[k + n]};
    psi[k] = {a[k + 2 * n], a[k + 3 * n]};
    t[k] = {a[3 * n - k - 1], a[k]};
    q[k] = {a[n + k], a[2 * n - k - 1]};
    lg[k] = lp[k] = {fp_t(0.5), fp_t(-0.25)};
  }
  std::vector<complex_t> product(n);
  ml_kernels::multiply_into(product.data(), g.data(), t.data(), n);
  std::vector<complex_t> psi_after = psi, lg_after = lg;
  ml_kernels::slice_gradient_step(lg_after.data(), psi_after.data(), g.data(), t.data(), n);
  std::vector<complex_t> lp_after = lp, lo_after = lg;
  ml_kernels::probe_object_gradient_step(lp_after.data(), lo_after.data(), g.data(), t.data(), q.data(), n);
  const double tol = single_precision ? 1e-6 : 1e-15;
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_LT(std::abs(product[k] - g[k] * t[k]), tol);
    EXPECT_LT(std::abs(lg_after[k] - (lg[k] - g[k] * std::conj(psi[k]))), tol);
    EXPECT_LT(std::abs(psi_after[k] - g[k] * std::conj(t[k])), tol);
    EXPECT_LT(std::abs(lp_after[k] - (lp[k] - g[k] * std::conj(t[k]))), tol);
    EXPECT_LT(std::abs(lo_after[k] - (lg[k] - g[k] * std::conj(q[k]))), tol);
  }
}
