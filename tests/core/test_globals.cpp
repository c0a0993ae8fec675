// The pixel counts of one scan position and their checked sums.
#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/zantho_exception.h"

using namespace zantho;

namespace {

// Bad pixels (i, 50 + i): none of them on a diagonal pixel of a detector's own list.
diffpat pattern_with_bad_pixels(std::size_t n) {
  diffpat m;
  for (std::size_t i = 0; i < n; ++i) m.bad_pixels.push_back({i, 50 + i});
  return m;
}

pixel_counts counts_of(const detector& d, const diffpat& m) { return position_pixel_counts(bad_pixel_union(d), m); }

std::vector<std::pair<index_t, index_t>> listed(const std::vector<pixel>& pixels) {
  std::vector<std::pair<index_t, index_t>> out;
  for (const pixel& p : pixels) out.emplace_back(p.row, p.col);
  return out;
}

}  // namespace

TEST(position_pixel_counts, full_module_with_bad_pixels) {
  detector d;
  d.nrows = d.ncols = 100;
  d.modules = {{100, 100, {0, 0}}};
  d.bad_pixels = {{1, 1}, {2, 2}, {3, 3}};
  const pixel_counts c = counts_of(d, pattern_with_bad_pixels(2));
  EXPECT_EQ(c.pixels, 10000u);
  EXPECT_EQ(c.module_pixels - c.bad_pixels, 9995u);
}

TEST(position_pixel_counts, gaps_count_as_pixels_but_not_as_valid) {
  detector d;
  d.nrows = 30;
  d.ncols = 20;
  d.modules = {{10, 20, {0, 0}}, {10, 20, {20, 0}}};  // rows 10 to 19 are a gap
  const pixel_counts c = counts_of(d, pattern_with_bad_pixels(0));
  EXPECT_EQ(c.pixels, 600u);
  EXPECT_EQ(c.module_pixels, 400u);
  EXPECT_EQ(c.bad_pixels, 0u);
}

TEST(position_pixel_counts, sizes_that_overflow_are_refused) {
  const index_t huge = index_t(1) << 33;
  detector d;
  d.nrows = d.ncols = huge;
  EXPECT_THROW(counts_of(d, pattern_with_bad_pixels(0)), zantho_exception);
  d.nrows = d.ncols = 4;
  d.modules = {{huge, huge, {0, 0}}};
  EXPECT_THROW(counts_of(d, pattern_with_bad_pixels(0)), zantho_exception);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW(checked_sum({max, 0, 0}, {1, 0, 0}), zantho_exception);
  EXPECT_THROW(checked_sum({0, 0, max}, {0, 0, 1}), zantho_exception);
}

// A pixel listed several times, by the detector, by the pattern or by both, is one bad pixel; a
// pixel outside every module is no valid pixel to begin with and is not taken off again.
TEST(position_pixel_counts, each_bad_pixel_inside_a_module_counts_once) {
  struct row {
    const char* what;
    std::vector<pixel> detector_list, pattern_list;
    std::uint64_t bad;
  };
  const row rows[] = {
      {"distinct pixels", {{0, 0}, {2, 3}}, {{1, 1}}, 3},
      {"the detector lists one pixel 400 times", std::vector<pixel>(400, pixel{4, 4}), {}, 1},
      {"the pattern lists one pixel twice", {}, {{1, 1}, {5, 14}, {1, 1}}, 2},
      {"both list one pixel", {{0, 0}}, {{0, 0}, {1, 1}}, 2},
      {"both list it several times", {{3, 3}, {3, 3}}, {{3, 3}, {3, 3}, {3, 3}}, 1},
      {"pixels in the gap columns 8 to 11", {{0, 8}, {2, 2}}, {{9, 11}, {9, 11}, {9, 12}}, 2},
  };
  detector d;
  d.nrows = 10;
  d.ncols = 20;
  d.modules = {{10, 8, {0, 0}}, {10, 8, {0, 12}}};
  for (const row& r : rows) {
    d.bad_pixels = r.detector_list;
    diffpat m;
    m.bad_pixels = r.pattern_list;
    const pixel_counts c = counts_of(d, m);
    EXPECT_EQ(c.bad_pixels, r.bad) << r.what;
    EXPECT_EQ(c.module_pixels, 160u) << r.what;
  }
}

// The shares keep the order of first listing, so that lists without repeats are taken as they
// are.
TEST(bad_pixel_union, shares_keep_the_first_listing_in_list_order) {
  detector d;
  d.nrows = d.ncols = 16;
  d.modules = {{7, 16, {0, 0}}, {7, 13, {9, 1}}};  // rows 7 and 8 and columns 0, 14, 15 below are gaps
  d.bad_pixels = {{5, 9}, {2, 5}, {7, 3}, {5, 9}, {0, 0}, {2, 5}};
  const bad_pixel_union u(d);
  using list = std::vector<std::pair<index_t, index_t>>;
  EXPECT_EQ(listed(u.detector_share()), (list{{5, 9}, {2, 5}, {0, 0}}));
  EXPECT_EQ(listed(u.pattern_share({{12, 4}, {0, 0}, {10, 0}, {3, 3}, {12, 4}, {10, 14}, {11, 12}})),
            (list{{12, 4}, {3, 3}, {11, 12}}));
  EXPECT_TRUE(u.pattern_share({}).empty());
}
