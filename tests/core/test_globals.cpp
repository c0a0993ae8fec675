// The pixel counts of one scan position and their checked sums.
#include <gtest/gtest.h>

#include <limits>

#include "core/globals.h"
#include "core/zantho_exception.h"

using namespace zantho;

namespace {

diffpat pattern_with_bad_pixels(std::size_t n) {
  diffpat m;
  for (std::size_t i = 0; i < n; ++i) m.bad_pixels.push_back({i, i});
  return m;
}

}  // namespace

TEST(position_pixel_counts, full_module_with_bad_pixels) {
  detector d;
  d.nrows = d.ncols = 100;
  d.modules = {{100, 100, {0, 0}}};
  d.bad_pixels = {{1, 1}, {2, 2}, {3, 3}};
  const pixel_counts c = position_pixel_counts(d, pattern_with_bad_pixels(2));
  EXPECT_EQ(c.pixels, 10000u);
  EXPECT_EQ(c.module_pixels - c.bad_pixels, 9995u);
}

TEST(position_pixel_counts, gaps_count_as_pixels_but_not_as_valid) {
  detector d;
  d.nrows = 30;
  d.ncols = 20;
  d.modules = {{10, 20, {0, 0}}, {10, 20, {20, 0}}};  // rows 10 to 19 are a gap
  const pixel_counts c = position_pixel_counts(d, pattern_with_bad_pixels(0));
  EXPECT_EQ(c.pixels, 600u);
  EXPECT_EQ(c.module_pixels, 400u);
  EXPECT_EQ(c.bad_pixels, 0u);
}

TEST(position_pixel_counts, sizes_that_overflow_are_refused) {
  const index_t huge = index_t(1) << 33;
  detector d;
  d.nrows = d.ncols = huge;
  EXPECT_THROW(position_pixel_counts(d, pattern_with_bad_pixels(0)), zantho_exception);
  d.nrows = d.ncols = 4;
  d.modules = {{huge, huge, {0, 0}}};
  EXPECT_THROW(position_pixel_counts(d, pattern_with_bad_pixels(0)), zantho_exception);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW(checked_sum({max, 0, 0}, {1, 0, 0}), zantho_exception);
  EXPECT_THROW(checked_sum({0, 0, max}, {0, 0, 1}), zantho_exception);
}
