// Measured values on their way in: intensities to amplitudes for groups with max_sum, refusal
// of non-finite values, negative values set to 0, bad-pixel checks against frame and gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/area_map.h"
#include "exchange/measurement_reading.h"
#include "support/failure_message.h"

using namespace zantho;
using zantho_test::message_of;

namespace {

matrix<fp_t> filled(index_t rows, index_t cols, fp_t value) {
  auto m = matrix<fp_t>::zeros(rows, cols);
  for (index_t i = 0; i < m.nelements(); ++i) m[i] = value;
  return m;
}

}  // namespace

TEST(normalize_measurement, intensities_of_a_group_become_amplitudes) {
  auto m = filled(4, 4, 16);  // sqrt(16) * sqrt(16 / 64) = 2
  normalize_measurement(m, 64);
  for (index_t i = 0; i < m.nelements(); ++i) EXPECT_EQ(m[i], fp_t(2));
}

TEST(normalize_measurement, every_element_follows_the_scalar_formula) {
  // 7 x 5: vector lanes and a scalar tail, with varied values.
  auto m = matrix<fp_t>::zeros(7, 5);
  for (index_t i = 0; i < m.nelements(); ++i) m[i] = fp_t(0.37) * fp_t(i * i) + fp_t(i);
  auto before = matrix<fp_t>::zeros(7, 5);
  before.assignElements(m);
  normalize_measurement(m, 1000);
  const fp_t s = fp_t(std::sqrt(35.0 / 1000.0));
  for (index_t i = 0; i < m.nelements(); ++i) EXPECT_EQ(m[i], std::sqrt(before[i]) * s) << i;
}

TEST(sanitize_measurement, negative_values_become_zero_and_are_counted) {
  auto m = filled(3, 3, 1);
  m[2] = -0.5;
  m[7] = -3;
  EXPECT_EQ(sanitize_measurement(m, 0), 2u);
  EXPECT_EQ(m[2], fp_t(0));
  EXPECT_EQ(m[7], fp_t(0));
  EXPECT_EQ(m[0], fp_t(1));
  EXPECT_EQ(sanitize_measurement(m, 0), 0u);
}

TEST(sanitize_measurement, non_finite_values_are_refused_naming_the_pattern) {
  for (fp_t bad : {std::numeric_limits<fp_t>::quiet_NaN(), std::numeric_limits<fp_t>::infinity(),
                   -std::numeric_limits<fp_t>::infinity()}) {
    auto m = filled(2, 9, 1);
    m[17] = bad;
    EXPECT_EQ(message_of([&] { sanitize_measurement(m, 41); }), "Non-finite measured value in diffraction pattern 41");
  }
}

TEST(check_bad_pixels, refuses_pixels_outside_the_frame_or_in_a_gap) {
  area_map map(8, 6);  // 6 rows x 8 columns, modules at columns 0-2 and 5-7: gap columns 3-4
  map.insert(0, 0, 3, 6);
  map.insert(5, 0, 3, 6);
  struct {
    pixel px;
    const char* message;
  } cases[] = {
      {{6, 0}, "Bad pixel row out of bounds"},
      {{0, 8}, "Bad pixel column out of bounds"},
      {{2, 3}, "Bad pixel within detector modules gap"},
      {{5, 4}, "Bad pixel within detector modules gap"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { check_bad_pixels({{1, 1}, c.px}, 6, 8, map, "Bad pixel"); }), c.message);
  EXPECT_NO_THROW(check_bad_pixels({{0, 0}, {5, 7}, {3, 2}, {3, 5}}, 6, 8, map, "Bad pixel"));
}
