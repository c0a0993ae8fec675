// The squared moduli that the engines form from input values, and the refusal of input whose
// squared modulus is not finite in its own precision; the limit of a pattern's sum of squares.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include "core/finite_values.h"
#include "support/failure_message.h"

using namespace zantho;
using zantho_test::message_of;

namespace {

template <typename T>
void expect_refusals() {
  using limits = std::numeric_limits<T>;
  const T root = std::sqrt(limits::max());  // rounded down: its square is finite
  const T above = std::nextafter(root, limits::infinity());
  const T part = T(0.75) * root;  // squares to 0.5625 max: one is finite, two are not
  const struct {
    std::complex<T> value;
    const char* message;  // "" when accepted
  } cases[] = {
      {{root, 0}, ""},
      {{0, -root}, ""},
      {{part, 0}, ""},
      {{above, 0}, "Value with a non-finite squared modulus in probe 2"},
      {{0, -above}, "Value with a non-finite squared modulus in probe 2"},
      {{part, -part}, "Value with a non-finite squared modulus in probe 2"},
      {{limits::max(), 0}, "Value with a non-finite squared modulus in probe 2"},
      {{limits::quiet_NaN(), 0}, "Non-finite value in probe 2"},
      {{1, -limits::infinity()}, "Non-finite value in probe 2"},
  };
  for (const auto& c : cases) {
    auto m = matrix<std::complex<T>>::zeros(3, 5);
    for (index_t i = 0; i < m.nelements(); ++i) m[i] = std::complex<T>(T(0.5), T(i));
    m[13] = c.value;
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_of([&] { require_finite_square(m, "probe 2"); }), c.message);
    const std::size_t first = first_without_finite_square(m.elements, m.nelements());
    EXPECT_EQ(first, *c.message ? 13u : 15u);
  }
}

}  // namespace

TEST(finite_values, complex_values_are_refused_when_their_squared_modulus_is_not_finite) {
  expect_refusals<float>();
  expect_refusals<double>();
}

TEST(finite_values, real_values_are_refused_when_their_square_is_not_finite) {
  const float root = std::sqrt(std::numeric_limits<float>::max());
  const float values[] = {1, -root, std::nextafter(-root, -std::numeric_limits<float>::infinity()), 2};
  EXPECT_EQ(first_without_finite_square(values, 2), 2u);
  EXPECT_EQ(first_without_finite_square(values, 4), 2u);
  EXPECT_EQ(squared_modulus(-root), root * root);
}

namespace {

// The squared-residual sum that bounds a pattern's sum of squares S: n views, each adding
// (sqrt(S) + sqrt(S))^2 = 4 S, added up in T one view after the other.
template <typename T>
T residuals_of_views(double square_sum, std::uint64_t views) {
  const T per_view = T(4) * T(square_sum);
  T total = 0;
  for (std::uint64_t v = 0; v < views; ++v) total += per_view;
  return total;
}

template <typename T>
void expect_square_sum_limits() {
  for (std::uint64_t positions : {1u, 9u, 16u, 625u, 1024u}) {
    SCOPED_TRACE(positions);
    const double limit = largest_pattern_square_sum<T>(positions);
    // Rounding of the n additions stays far below the margins of 1e-3.
    EXPECT_TRUE(std::isfinite(residuals_of_views<T>(limit * (1 - 1e-3), positions)));
    EXPECT_FALSE(std::isfinite(residuals_of_views<T>(limit * (1 + 1e-3), positions)));
  }
}

}  // namespace

TEST(finite_values, a_patterns_square_sum_is_limited_by_the_residuals_of_all_views) {
  expect_square_sum_limits<float>();
  expect_square_sum_limits<double>();
}

TEST(finite_values, square_sum_limits_refuse_single_values_whose_square_is_finite_and_keep_large_counts) {
  // One pixel just below the square root of the largest value, in a scan of 625 positions.
  EXPECT_GT(1.3e154 * 1.3e154, largest_pattern_square_sum<double>(625));
  EXPECT_GT(1.8e19 * 1.8e19, largest_pattern_square_sum<float>(625));
  // Amplitudes of 1e6 (1e12 photons) at every pixel of a 1024 x 1024 detector, a million positions.
  EXPECT_LT(1e12 * 1024 * 1024, largest_pattern_square_sum<float>(1000000));
}
