/*
 * Checks the descriptor of a two-dimensional in-place complex transform through its life: create,
 * set scales, commit, compute, copy, move and free. Numerical tests compare results with the norm,
 * with the inverse, with a directly summed transform and with known frames, mostly through the
 * helper that builds a unitary descriptor. The others pin down which status each call out of order
 * or with bad arguments returns. Commit must follow create and any change of scale before a frame
 * can be transformed.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "core/matrix.h"
#include "core/zantho_exception.h"
#include "engine/fft_descriptor.h"
#include "support/failure_message.h"
#include "support/frames.h"

using namespace zantho;
using zantho_test::copy_of;
using zantho_test::max_difference;
using zantho_test::message_of;
using zantho_test::random_frame;

namespace {

// Relative accuracy expected of a transform of the build's precision.
const double tolerance = sizeof(fp_t) == 4 ? 2e-5 : 1e-12;

// Sums in double in either build, so that rounding of the sum itself stays well below the
// single-precision tolerance.
double norm(const matrix<complex_t>& m) {
  double s = 0;
  for (index_t i = 0; i < m.nelements(); ++i) s += std::norm(std::complex<double>(m[i]));
  return std::sqrt(s);
}

// An unscaled forward and backward pair multiplies a frame by rows * cols; giving each direction 1
// / sqrt(rows * cols) cancels that and keeps the norm. For 6 x 10 each scale is 1 / sqrt(60),
// about 0.129. The checks are EXPECT because gtest's ASSERT macros need a function returning void.
fft_descriptor unitary(index_t rows, index_t cols) {
  fft_descriptor d;
  const fp_t s = fp_t(1) / std::sqrt(fp_t(rows * cols));
  EXPECT_EQ(d.create(rows, cols), fft_success);
  EXPECT_EQ(d.set_forward_scale(s), fft_success);
  EXPECT_EQ(d.set_backward_scale(s), fft_success);
  EXPECT_EQ(d.commit(), fft_success);
  return d;
}

struct frame_shape {
  index_t rows, cols;
};
// Mixes a single element, a single row, powers of two, odd and prime lengths, and frames both
// wider and taller than square, so that swapped rows and columns would show.
const std::vector<frame_shape> shapes = {{1, 1},  {1, 8},   {8, 8},   {6, 10}, {7, 5},
                                         {12, 9}, {17, 32}, {64, 48}, {45, 45}};

}  // namespace

TEST(fft_descriptor, unitary_transforms_keep_the_norm_and_invert_each_other) {
  for (const auto& s : shapes) {
    SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols));
    const auto original = random_frame(s.rows, s.cols, 7);
    auto f = copy_of(original);
    const fft_descriptor d = unitary(s.rows, s.cols);

    ASSERT_EQ(d.compute_forward(f.elements), fft_success);
    EXPECT_NEAR(norm(f), norm(original), tolerance * norm(original));
    // A 1 x 1 transform with scale 1 is the identity, so that shape is left out here.
    if (s.rows * s.cols > 1) { EXPECT_GT(max_difference(f, original), 0.01); }  // it did transform
    ASSERT_EQ(d.compute_backward(f.elements), fft_success);
    EXPECT_LT(max_difference(f, original), 4 * tolerance);

    // The frame is back at the original up to rounding, so the same round trip can now be run
    // starting with the backward direction.
    ASSERT_EQ(d.compute_backward(f.elements), fft_success);
    EXPECT_NEAR(norm(f), norm(original), tolerance * norm(original));
    ASSERT_EQ(d.compute_forward(f.elements), fft_success);
    EXPECT_LT(max_difference(f, original), 4 * tolerance);
  }
}

TEST(fft_descriptor, matches_a_direct_discrete_fourier_transform) {
  for (const auto& s : std::vector<frame_shape>{{3, 4}, {5, 2}, {4, 6}}) {
    const index_t R = s.rows, C = s.cols;
    const auto x = random_frame(R, C, 11);
    for (int sign : {-1, +1}) {
      auto f = copy_of(x);
      const fft_descriptor d = unitary(R, C);
      ASSERT_EQ(sign < 0 ? d.compute_forward(f.elements) : d.compute_backward(f.elements), fft_success);
      for (index_t k = 0; k < R; ++k)
        for (index_t l = 0; l < C; ++l) {
          std::complex<double> sum = 0;
          for (index_t r = 0; r < R; ++r)
            for (index_t c = 0; c < C; ++c) {
              // The sign fixes the convention: forward uses exp(-2 pi i ...), backward the
              // conjugate. Row frequency k pairs with row r over R and column frequency l with
              // column c over C.
              const double phase = sign * 2 * M_PI * (double(k * r) / R + double(l * c) / C);
              sum += std::complex<double>(x(r, c)) * std::polar(1.0, phase);
            }
          sum /= std::sqrt(double(R * C));
          EXPECT_LT(std::abs(sum - std::complex<double>(f(k, l))), 4 * tolerance)
              << "sign " << sign << " at " << k << "," << l;
        }
    }
  }
}

TEST(fft_descriptor, constant_frame_goes_to_frequency_zero) {
  auto f = matrix<complex_t>::zeros(6, 10);
  for (index_t i = 0; i < f.nelements(); ++i) f[i] = 1;
  const fft_descriptor d = unitary(6, 10);
  ASSERT_EQ(d.compute_forward(f.elements), fft_success);
  // The 60 ones sum to 60, and the scale 1 / sqrt(60) leaves sqrt(60), about 7.75; the factor 8
  // turns the relative tolerance into an absolute one for a value of that size.
  EXPECT_NEAR(f[0].real(), std::sqrt(60.0), 4 * tolerance * 8);
  EXPECT_NEAR(f[0].imag(), 0, 4 * tolerance);
  for (index_t i = 1; i < f.nelements(); ++i) EXPECT_LT(std::abs(f[i]), 4 * tolerance) << i;
}

TEST(fft_descriptor, scales_apply_per_direction) {
  const auto x = random_frame(4, 4, 3);
  fft_descriptor plain, scaled;
  ASSERT_EQ(plain.create(4, 4), fft_success);
  ASSERT_EQ(plain.commit(), fft_success);
  ASSERT_EQ(scaled.create(4, 4), fft_success);
  ASSERT_EQ(scaled.set_forward_scale(fp_t(0.5)), fft_success);
  ASSERT_EQ(scaled.set_backward_scale(fp_t(2)), fft_success);
  ASSERT_EQ(scaled.commit(), fft_success);
  for (bool forward : {true, false}) {
    auto a = copy_of(x), b = copy_of(x);
    ASSERT_EQ(forward ? plain.compute_forward(a.elements) : plain.compute_backward(a.elements), fft_success);
    ASSERT_EQ(forward ? scaled.compute_forward(b.elements) : scaled.compute_backward(b.elements), fft_success);
    const fp_t s = forward ? fp_t(0.5) : fp_t(2);
    // Exact equality is possible because 0.5 and 2 are powers of two: multiplying by them changes
    // the exponent and rounds nothing.
    for (index_t i = 0; i < a.nelements(); ++i) EXPECT_EQ(a[i] * s, b[i]);
  }
}

TEST(fft_descriptor, failures_are_statuses_with_texts) {
  fft_descriptor d;
  EXPECT_EQ(d.create(0, 4), fft_invalid_lengths);
  EXPECT_EQ(d.create(4, 0), fft_invalid_lengths);
  // 2^40 rows exceed what a 32-bit length can hold, so the size has to be refused, not truncated.
  EXPECT_EQ(d.create(index_t(1) << 40, 4), fft_invalid_lengths);
  EXPECT_FALSE(d.created());
  EXPECT_EQ(d.commit(), fft_not_created);
  EXPECT_EQ(d.set_forward_scale(1), fft_not_created);

  auto f = matrix<complex_t>::zeros(4, 4);
  // The refused sizes above left the descriptor uncreated, and it can still be created with a
  // valid size.
  ASSERT_EQ(d.create(4, 4), fft_success);
  EXPECT_EQ(d.compute_forward(f.elements), fft_not_committed);
  for (const fp_t bad : {fp_t(std::nan("")), fp_t(INFINITY), fp_t(-INFINITY)}) {
    EXPECT_EQ(d.set_forward_scale(bad), fft_invalid_scale) << bad;
    EXPECT_EQ(d.set_backward_scale(bad), fft_invalid_scale) << bad;
  }
  // Refused scales do not spoil the descriptor: it commits afterwards without being created again.
  ASSERT_EQ(d.commit(), fft_success);
  // A null frame is reported with the same status as a misaligned one.
  EXPECT_EQ(d.compute_forward(nullptr), fft_misaligned_frame);
  // One element past an aligned start: still fine for 16-byte double elements, not for floats.
  auto wider = matrix<complex_t>::zeros(4, 5);
  // The 4 x 5 frame has 20 elements, so starting one element in still leaves 19 for the 16 that
  // the 4 x 4 transform touches.
  EXPECT_EQ(d.compute_backward(wider.elements + 1), sizeof(fp_t) == 8 ? fft_success : fft_misaligned_frame);
  // A changed scale needs a new commit.
  ASSERT_EQ(d.set_backward_scale(2), fft_success);
  EXPECT_EQ(d.compute_backward(f.elements), fft_not_committed);
  ASSERT_EQ(d.commit(), fft_success);
  EXPECT_EQ(d.compute_backward(f.elements), fft_success);

  EXPECT_NO_THROW(check_status(fft_success));
  EXPECT_EQ(message_of([] { check_status(fft_not_committed); }), "transform descriptor not committed");
  EXPECT_EQ(fft_error_message(fft_memory_error), "memory allocation failed");
  EXPECT_EQ(fft_error_message(99), "unknown transform status 99");
}

TEST(fft_descriptor, copies_share_plans_and_outlive_the_original) {
  const auto x = random_frame(9, 12, 5);
  auto expected = copy_of(x);
  fft_descriptor copy;
  {
    const fft_descriptor d = unitary(9, 12);
    ASSERT_EQ(d.compute_forward(expected.elements), fft_success);
    // The source is destroyed at the end of this block, so the checks below hold only if the copy
    // keeps the plans alive by itself.
    ASSERT_EQ(d.copy_to(copy), fft_success);
  }
  ASSERT_TRUE(copy.committed());
  EXPECT_EQ(copy.rows(), 9u);
  EXPECT_EQ(copy.cols(), 12u);
  auto f = copy_of(x);
  ASSERT_EQ(copy.compute_forward(f.elements), fft_success);
  // The difference must be exactly zero, with no tolerance, since the copy runs the same plans on
  // the same input.
  EXPECT_EQ(max_difference(f, expected), 0.0);

  fft_descriptor uncommitted, target;
  ASSERT_EQ(uncommitted.create(2, 2), fft_success);
  EXPECT_EQ(uncommitted.copy_to(target), fft_not_committed);
}

TEST(fft_descriptor, moved_from_descriptor_is_empty) {
  fft_descriptor a = unitary(4, 8);
  fft_descriptor b(std::move(a));
  // Reading the moved-from descriptor is deliberate: it must act like one never created and return
  // a status instead of running.
  EXPECT_FALSE(a.created());
  EXPECT_FALSE(a.committed());
  EXPECT_TRUE(b.committed());
  auto f = matrix<complex_t>::zeros(4, 8);
  EXPECT_EQ(a.compute_forward(f.elements), fft_not_created);
  EXPECT_EQ(b.compute_forward(f.elements), fft_success);
  // Freeing leads back to the not-created state, not merely to an uncommitted one.
  b.free();
  EXPECT_EQ(b.compute_forward(f.elements), fft_not_created);
}

// Plans are made and freed from many threads at once while others transform: every thread
// must get the same result as a descriptor made alone.
TEST(fft_descriptor, planning_from_several_threads_at_once_is_safe) {
  const std::vector<frame_shape> sizes = {{16, 16}, {12, 20}, {9, 7}, {32, 24}};
  std::vector<matrix<complex_t>> expected;
  for (const auto& s : sizes) {
    expected.push_back(random_frame(s.rows, s.cols, 21));
    // The reference results are made before the parallel region, one descriptor at a time, and
    // replace the input frame in place.
    check_status(unitary(s.rows, s.cols).compute_forward(expected.back().elements));
  }
  const int nthreads = 8;
  // Each thread writes its own slot of worst and status, so no lock is needed, and the checks run
  // after the region.
  std::vector<double> worst(nthreads, 0.0);
  std::vector<long> status(nthreads, 0);
#pragma omp parallel num_threads(nthreads)
  {
    const int t = omp_get_thread_num();
    for (int round = 0; round < 5; ++round)
      for (std::size_t k = 0; k < sizes.size(); ++k) {
        // The offset t makes threads start at different sizes: thread 1 goes 12 x 20, 9 x 7, 32 x
        // 24, 16 x 16. With 8 threads and 4 sizes, threads 0 and 4 follow the same order, so equal
        // sizes can be planned at the same time too.
        const auto& s = sizes[(k + t) % sizes.size()];
        // Declared inside the loop so that its plans are freed on each pass while other threads
        // may be planning or transforming.
        fft_descriptor d;
        const fp_t scale = fp_t(1) / std::sqrt(fp_t(s.rows * s.cols));
        long st = d.create(s.rows, s.cols);
        // After a failure the remaining steps are skipped and the first failing status of this
        // pass is kept.
        if (!st) st = d.set_forward_scale(scale);
        if (!st) st = d.set_backward_scale(scale);
        if (!st) st = d.commit();
        // Seed 21 again, so the input equals the one behind the expected result of this size.
        auto f = random_frame(s.rows, s.cols, 21);
        if (!st) st = d.compute_forward(f.elements);
        if (st) status[t] = st;
        worst[t] = std::max(worst[t], max_difference(f, expected[(k + t) % sizes.size()]));
      }
  }
  for (int t = 0; t < nthreads; ++t) {
    EXPECT_EQ(status[t], fft_success) << t;
    EXPECT_LT(worst[t], 4 * tolerance) << t;
  }
}
