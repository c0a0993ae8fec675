// Measured values on their way in: intensities to amplitudes for groups with max_sum, 0 at the
// pixels that the engines never use, refusal of values that are not finite or whose square is
// not and of patterns whose squares sum beyond the limit of the scan, negative values set to 0,
// bad-pixel checks against frame and gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/area_map.h"
#include "core/finite_values.h"
#include "core/overlap_info.h"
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

// A scan of 9 positions, and the largest sum of squares of one pattern's amplitudes there.
constexpr std::uint32_t nine_positions = 9;
const double square_sum_limit = largest_pattern_square_sum<fp_t>(nine_positions);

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
  EXPECT_EQ(sanitize_measurement(m, 0, ""), 2u);
  EXPECT_EQ(m[2], fp_t(0));
  EXPECT_EQ(m[7], fp_t(0));
  EXPECT_EQ(m[0], fp_t(1));
  EXPECT_EQ(sanitize_measurement(m, 0, ""), 0u);
}

TEST(sanitize_measurement, non_finite_values_are_refused_naming_the_pattern_the_pixel_and_the_source) {
  for (fp_t bad : {std::numeric_limits<fp_t>::quiet_NaN(), std::numeric_limits<fp_t>::infinity(),
                   -std::numeric_limits<fp_t>::infinity()}) {
    auto m = filled(2, 9, 1);
    m[17] = bad;
    EXPECT_EQ(message_of([&] { sanitize_measurement(m, 41, "dataset /measurements/measurement_41/diff_pat"); }),
              "Non-finite measured value in diffraction pattern 41 at row 1, column 8 (dataset "
              "/measurements/measurement_41/diff_pat)");
    EXPECT_EQ(message_of([&] { sanitize_measurement(m, 41, ""); }),
              "Non-finite measured value in diffraction pattern 41 at row 1, column 8");
  }
}

namespace {

// The largest value whose square is finite in fp_t, and the next one up.
const fp_t largest_squarable = std::sqrt(std::numeric_limits<fp_t>::max());
const fp_t first_unsquarable = std::nextafter(largest_squarable, std::numeric_limits<fp_t>::infinity());

}  // namespace

TEST(sanitize_measurement, values_whose_square_is_not_finite_are_refused) {
  ASSERT_TRUE(std::isfinite(largest_squarable * largest_squarable));
  ASSERT_FALSE(std::isfinite(first_unsquarable * first_unsquarable));
  auto m = filled(3, 4, 1);
  m[11] = largest_squarable;
  m[0] = -largest_squarable;
  EXPECT_EQ(sanitize_measurement(m, 5, "dataset /measurement/n1/data, slab 2"), 1u);
  for (fp_t big : {first_unsquarable, -first_unsquarable, std::numeric_limits<fp_t>::max()}) {
    m[6] = big;
    EXPECT_EQ(message_of([&] { sanitize_measurement(m, 5, "dataset /measurement/n1/data, slab 2"); }),
              "Measured value with a non-finite square in diffraction pattern 5 at row 1, column 2 (dataset "
              "/measurement/n1/data, slab 2)");
  }
}

namespace {

const fp_t not_a_number = std::numeric_limits<fp_t>::quiet_NaN();
const fp_t inf = std::numeric_limits<fp_t>::infinity();

// 6 rows x 8 columns, modules at columns 0-2 and 5-7 (gap columns 3-4), and rows 0-3 of
// columns 5-7 only (gap rows 4-5 there); the detector's bad pixels (0, 0) and (5, 6).
struct gapped_detector {
  detector d;
  area_map map{8, 6};
  gapped_detector() {
    d.nrows = 6;
    d.ncols = 8;
    d.modules = {{6, 3, {0, 0}}, {4, 3, {0, 5}}};
    for (const module& m : d.modules) map.insert(m.position.col, m.position.row, m.ncols, m.nrows);
    d.bad_pixels = {{0, 0}, {3, 6}};
  }
  bool used(index_t row, index_t col, const std::vector<pixel>& own) const {
    if (map.is_gap(row, col)) return false;
    for (const std::vector<pixel>* list : {&d.bad_pixels, &own})
      for (const pixel& p : *list)
        if (p.row == row && p.col == col) return false;
    return true;
  }
};

}  // namespace

TEST(clear_unused_pixels, stores_zero_at_bad_pixels_and_gaps_and_keeps_every_other_value) {
  const gapped_detector g;
  const std::vector<pixel> own = {{2, 1}, {2, 1}, {1, 7}};
  auto m = matrix<fp_t>::zeros(6, 8);
  for (index_t i = 0; i < m.nelements(); ++i) m[i] = i % 3 == 0 ? not_a_number : i % 3 == 1 ? -inf : fp_t(1e30);
  auto before = matrix<fp_t>::zeros(6, 8);
  before.assignElements(m);
  clear_unused_pixels(m, g.d, own, g.map);
  int cleared = 0;
  for (index_t r = 0; r < 6; ++r)
    for (index_t c = 0; c < 8; ++c) {
      const fp_t got = m(r, c), was = before(r, c);
      if (g.used(r, c, own)) {
        EXPECT_TRUE(got == was || (std::isnan(got) && std::isnan(was))) << r << ", " << c;
      } else {
        EXPECT_EQ(got, fp_t(0)) << r << ", " << c;
        ++cleared;
      }
    }
  EXPECT_EQ(cleared, 12 + 6 + 4);  // gap columns, gap rows of the right module, bad pixels
}

TEST(prepare_measurement, what_unused_pixels_hold_changes_nothing_and_used_pixels_are_checked) {
  const gapped_detector g;
  const std::vector<pixel> own = {{2, 1}};
  auto pattern_holding = [&](fp_t unused) {
    auto m = matrix<fp_t>::zeros(6, 8);
    for (index_t r = 0; r < 6; ++r)
      for (index_t c = 0; c < 8; ++c) m(r, c) = g.used(r, c, own) ? fp_t(r * 8 + c) - 3 : unused;
    return m;
  };
  for (std::uint64_t max_sum : {std::uint64_t(0), std::uint64_t(12)}) {
    auto reference = pattern_holding(0);
    const std::uint64_t negatives = prepare_measurement(reference, 3, "", g.d, own, g.map, max_sum, nine_positions);
    EXPECT_EQ(negatives, 2u);  // (0, 1) and (0, 2); (0, 0) is a bad pixel
    for (fp_t unused : {not_a_number, inf, -inf, first_unsquarable, fp_t(-7)}) {
      auto m = pattern_holding(unused);
      EXPECT_EQ(prepare_measurement(m, 3, "", g.d, own, g.map, max_sum, nine_positions), negatives);
      for (index_t i = 0; i < m.nelements(); ++i) EXPECT_EQ(m[i], reference[i]) << i;
    }
  }
  // At a used pixel the same values are refused, intensities too.
  for (std::uint64_t max_sum : {std::uint64_t(0), std::uint64_t(12)}) {
    auto m = pattern_holding(0);
    m(4, 2) = not_a_number;
    EXPECT_EQ(message_of([&] { prepare_measurement(m, 3, "source", g.d, own, g.map, max_sum, nine_positions); }),
              "Non-finite measured value in diffraction pattern 3 at row 4, column 2 (source)");
    m(4, 2) = first_unsquarable;
    EXPECT_EQ(message_of([&] { prepare_measurement(m, 3, "source", g.d, own, g.map, max_sum, nine_positions); }),
              "Measured value with a non-finite square in diffraction pattern 3 at row 4, column 2 (source)");
  }
  // So every amplitude squares to a finite number: the scaling multiplies a square by at most
  // the frame's pixel count.
  auto m = pattern_holding(0);
  m(4, 2) = largest_squarable;
  EXPECT_EQ(prepare_measurement(m, 3, "source", g.d, own, g.map, 1, nine_positions), 2u);
  for (index_t i = 0; i < m.nelements(); ++i) EXPECT_TRUE(std::isfinite(m[i] * m[i])) << i;
}

TEST(prepare_measurement, a_pattern_whose_amplitudes_square_sum_beyond_the_limit_of_the_scan_is_refused) {
  const gapped_detector g;
  auto ones_with = [&](fp_t value) {
    auto m = filled(6, 8, 1);
    m(2, 6) = value;
    return m;
  };
  // 27 used values of 1 besides (2, 6): 48 pixels less 18 in gaps and the 2 bad pixels of the
  // detector.
  const double others = 48 - 18 - 2 - 1;
  const fp_t inside = fp_t(std::sqrt(square_sum_limit - others) * (1 - 1e-4));
  const fp_t outside = fp_t(std::sqrt(square_sum_limit) * (1 + 1e-4));
  auto m = ones_with(inside);
  EXPECT_EQ(prepare_measurement(m, 3, "source", g.d, {}, g.map, 0, nine_positions), 0u);
  EXPECT_EQ(m(2, 6), inside);
  m = ones_with(outside);
  const std::string refusal = message_of([&] { prepare_measurement(m, 3, "source", g.d, {}, g.map, 0, nine_positions); });
  EXPECT_EQ(refusal.rfind("Measured values too large in diffraction pattern 3 at row 2, column 6 (source): ", 0), 0u)
      << refusal;
  // Several values that sum beyond the limit: the pixel of the largest is named.
  m = ones_with(fp_t(0.75) * outside);
  m(4, 2) = -outside;  // used as 0
  m(5, 1) = fp_t(0.8) * outside;
  EXPECT_EQ(message_of([&] { prepare_measurement(m, 3, "", g.d, {}, g.map, 0, nine_positions); })
                .rfind("Measured values too large in diffraction pattern 3 at row 5, column 1: ", 0),
            0u);
  // In a scan of one position the same pattern is no trouble.
  m = ones_with(outside);
  EXPECT_EQ(prepare_measurement(m, 3, "", g.d, {}, g.map, 0, 1), 0u);
  // Intensities count by the amplitudes they become: sqrt(x) * sqrt(48 / max_sum), here x * 48
  // squared, far inside although x * x is not.
  m = ones_with(fp_t(std::sqrt(square_sum_limit) * 2));
  EXPECT_EQ(prepare_measurement(m, 3, "", g.d, {}, g.map, 1, nine_positions), 0u);
}

TEST(prepare_measurement, the_refusal_of_a_square_sum_names_the_sum_the_limit_and_the_value) {
  const gapped_detector g;
  const bool single = sizeof(fp_t) == 4;
  auto m = filled(6, 8, 0);
  m(1, 0) = fp_t(single ? 1.8e19 : 1.3e154);  // its square is finite
  EXPECT_EQ(message_of([&] { prepare_measurement(m, 3, "dataset /measurements/measurement_3/diff_pat", g.d, {},
                                                  g.map, 0, nine_positions); }),
            single ? "Measured values too large in diffraction pattern 3 at row 1, column 0 (dataset "
                     "/measurements/measurement_3/diff_pat): the pattern's squared amplitudes sum to 3.24e+38, "
                     "above 9.45e+36, the largest float value over 4 x 9 scan positions (the value read at that "
                     "pixel is 1.8e+19)"
                   : "Measured values too large in diffraction pattern 3 at row 1, column 0 (dataset "
                     "/measurements/measurement_3/diff_pat): the pattern's squared amplitudes sum to 1.69e+308, "
                     "above 4.99e+306, the largest double value over 4 x 9 scan positions (the value read at that "
                     "pixel is 1.3e+154)");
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
