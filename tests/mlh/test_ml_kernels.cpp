// The refinement's pixel kernels and its cascade sum against direct evaluations.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/matrix.h"
#include "mlh/max_likelihood.h"
#include "mlh/ml_kernels.h"
#include "support/unitary_descriptor.h"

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

// A frame of random complex values in [-1, 1).
matrix<complex_t> random_frame(index_t rows, index_t cols, unsigned seed) {
  matrix<complex_t> m = matrix<complex_t>::zeros(rows, cols);
  const std::vector<fp_t> v = random_values(2 * rows * cols, -1, 1, seed);
  for (index_t k = 0; k < rows * cols; ++k) m.elements[k] = {v[2 * k], v[2 * k + 1]};
  return m;
}

// A frame whose elements are all not-a-number: a kernel that reads it leaves a trace.
template <typename T>
matrix<T> poisoned_frame(index_t rows, index_t cols) {
  matrix<T> m = matrix<T>::zeros(rows, cols);
  for (index_t k = 0; k < rows * cols; ++k) m.elements[k] = T(std::numeric_limits<fp_t>::quiet_NaN());
  return m;
}

template <typename T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace

// The forward model's last step, as the error function forms it (product into work storage,
// transform there, one pass that stores the wave and the intensity), gives bit for bit the
// waves and the intensity of the plain steps: product and transform in the persistent frame,
// then |w|^2 summed over the views as re^2 + im^2 in the whole blocks of eight and as the
// square of the complex modulus in the rest. The persistent frames and the intensity are not
// read (they start as not-a-number).
TEST(ml_kernels, stored_wave_and_intensity_equal_the_plain_forward_steps) {
  struct shape {
    index_t rows, cols;
    std::size_t views;
  };
  // Widths that are multiples of a register and widths that are not (pixel counts with and
  // without a rest after the blocks of eight).
  for (shape f : {shape{8, 16, 1}, shape{8, 16, 2}, shape{5, 7, 1}, shape{5, 7, 2}, shape{6, 10, 2}, shape{3, 3, 1}}) {
    SCOPED_TRACE(std::to_string(f.rows) + " x " + std::to_string(f.cols) + ", views " + std::to_string(f.views));
    const index_t R = f.rows, C = f.cols, n = R * C, W = C + 3;  // object rows longer than the frame
    const fft_descriptor h = zantho_test::unitary_descriptor(R, C);
    const matrix<complex_t> object = random_frame(R, W, 11);
    std::vector<matrix<complex_t>> probes, plain, stored;
    for (std::size_t v = 0; v < f.views; ++v) {
      probes.push_back(random_frame(R, C, 20 + unsigned(v)));
      plain.push_back(poisoned_frame<complex_t>(R, C));
      stored.push_back(poisoned_frame<complex_t>(R, C));
    }
    matrix<fp_t> plain_intensity = matrix<fp_t>::zeros(R, C);
    matrix<fp_t> intensity = poisoned_frame<fp_t>(R, C), sum = poisoned_frame<fp_t>(R, C);
    matrix<complex_t> work = poisoned_frame<complex_t>(R, C);

    for (std::size_t v = 0; v < f.views; ++v) {
      for (index_t r = 0; r < R; ++r)
        ml_kernels::multiply_into(plain[v].elements + r * C, probes[v].elements + r * C, object.elements + r * W, C);
      check_status(h.compute_forward(plain[v].elements));
      for (index_t k = 0; k < n; ++k) {
        const complex_t w = plain[v].elements[k];
        const fp_t a = std::abs(w);
        const fp_t sq = k < n / 8 * 8 ? w.real() * w.real() + w.imag() * w.imag() : a * a;
        plain_intensity.elements[k] = v == 0 ? sq : plain_intensity.elements[k] + sq;
      }

      for (index_t r = 0; r < R; ++r)
        ml_kernels::multiply_into(work.elements + r * C, probes[v].elements + r * C, object.elements + r * W, C);
      check_status(h.compute_forward(work.elements));
      ml_kernels::store_wave_and_intensity(stored[v].elements, intensity.elements, sum.elements, work.elements, n,
                                           v == 0, v + 1 == f.views);
    }
    for (std::size_t v = 0; v < f.views; ++v)
      for (index_t k = 0; k < n; ++k)
        EXPECT_TRUE(same_bits(stored[v].elements[k], plain[v].elements[k])) << "view " << v << ", pixel " << k;
    for (index_t k = 0; k < n; ++k) {
      EXPECT_TRUE(same_bits(intensity.elements[k], plain_intensity.elements[k])) << "pixel " << k;
      EXPECT_TRUE(same_bits(sum.elements[k], plain_intensity.elements[k])) << "pixel " << k;
    }
  }
}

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
    const double got = ml_kernels::module_row_sum(intensity.data(), amplitude.data(), pixel_mask(frame).lanes(),
                                                  r.k0, r.n, bg);
    EXPECT_NEAR(got, expected, approximation * expected);
  }
}

// Bad pixels hold anything, saturated and hot pixels huge amplitudes: left out, they add nothing,
// wherever they fall (head, blocks of eight, tail), and the other pixels' sum keeps its bits.
TEST(ml_kernels, module_row_sum_leaves_out_the_masked_pixels_whatever_they_hold) {
  const std::size_t frame = 64;
  const std::vector<fp_t> intensity = random_values(frame, 0, 4, 11), amplitude = random_values(frame, 0, 2, 12);
  const fp_t bg = fp_t(0.01);
  struct row_case {
    index_t k0, n;
    std::vector<pixel> left_out;  // flat index = col (one frame row)
  };
  const row_case cases[] = {
      {5, 30, {{0, 5}, {0, 12}, {0, 34}}},  // head, block, tail
      {0, 16, {{0, 0}, {0, 15}}},
      {13, 2, {{0, 14}}},
      {8, 8, {{0, 8}, {0, 9}, {0, 10}, {0, 11}, {0, 12}, {0, 13}, {0, 14}, {0, 15}}},  // the whole row
  };
  for (const row_case& r : cases) {
    SCOPED_TRACE("row at " + std::to_string(r.k0) + ", width " + std::to_string(r.n));
    double expected = 0;
    for (index_t k = r.k0; k < r.k0 + r.n; ++k) {
      bool bad = false;
      for (const pixel& p : r.left_out) bad = bad || p.col == k;
      const double res = double(bg) + std::sqrt(double(intensity[k])) - double(amplitude[k]);
      if (!bad) expected += res * res;
    }
    pixel_mask mask(frame);
    mask.leaving_out(r.left_out, {}, frame, [&] {
      const fp_t ordinary =
          ml_kernels::module_row_sum(intensity.data(), amplitude.data(), mask.lanes(), r.k0, r.n, bg);
      EXPECT_NEAR(double(ordinary), expected, approximation * expected);
      for (double huge : {65535.0, 4294967295.0, 1e30}) {
        std::vector<fp_t> hot = amplitude;
        for (const pixel& p : r.left_out) hot[p.col] = fp_t(huge);
        EXPECT_TRUE(same_bits(
            ml_kernels::module_row_sum(intensity.data(), hot.data(), mask.lanes(), r.k0, r.n, bg), ordinary))
            << huge;
      }
    });
    // Afterwards every pixel counts again.
    for (std::size_t k = 0; k < frame; ++k) EXPECT_NE(mask.lanes()[k], 0u) << k;
  }
}

TEST(ml_kernels, residual_weight_scales_the_wave_by_one_less_amplitude_over_model) {
  const std::size_t n = 37;  // whole blocks and a remainder
  std::vector<fp_t> intensity = random_values(n, 0.01, 4, 3), amplitude = random_values(n, 0, 2, 4);
  std::vector<complex_t> wave(n);
  const std::vector<fp_t> re = random_values(n, -1, 1, 5), im = random_values(n, -1, 1, 6);
  for (std::size_t k = 0; k < n; ++k) wave[k] = {re[k], im[k]};
  const fp_t bg = tiny_divisor;
  std::vector<complex_t> weighted(n);
  ml_kernels::apply_residual_weight(weighted.data(), wave.data(), intensity.data(), amplitude.data(), n, bg);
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
  ml_kernels::apply_residual_weight(wave.data(), wave.data(), intensity.data(), amplitude.data(), n, tiny_divisor);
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
  std::vector<complex_t> g_after = g, lg_after = lg;
  ml_kernels::slice_gradient_step(lg_after.data(), g_after.data(), psi.data(), t.data(), n);
  std::vector<complex_t> lp_after = lp, lo_after = lg;
  ml_kernels::probe_object_gradient_step(lp_after.data(), lo_after.data(), g.data(), t.data(), q.data(), n);
  const double tol = single_precision ? 1e-6 : 1e-15;
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_LT(std::abs(product[k] - g[k] * t[k]), tol);
    EXPECT_LT(std::abs(lg_after[k] - (lg[k] - g[k] * std::conj(psi[k]))), tol);
    EXPECT_LT(std::abs(g_after[k] - g[k] * std::conj(t[k])), tol);
    EXPECT_LT(std::abs(lp_after[k] - (lp[k] - g[k] * std::conj(t[k]))), tol);
    EXPECT_LT(std::abs(lo_after[k] - (lg[k] - g[k] * std::conj(q[k]))), tol);
  }
}
