#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/area_map.h"

using namespace zantho;

namespace {

struct rect {
  index_t x, y, w, h;
  bool holds(index_t row, index_t col) const { return col >= x && col < x + w && row >= y && row < y + h; }
};

std::string printed(const area_map& map) {
  std::ostringstream os;
  map.print(os);
  return os.str();
}

// The gap areas reached from the root, in list order; fails on a list that does not return to
// the root within the number of areas.
std::vector<const area_map*> gap_walk(const area_map& root) {
  std::size_t areas = 0;
  for (const auto& band : root.bands) areas += band.size();
  std::vector<const area_map*> gaps;
  for (const area_map* a = root.next; a != &root; a = a->next) {
    EXPECT_NE(a, nullptr);
    if (!a || gaps.size() > areas) break;
    gaps.push_back(a);
  }
  return gaps;
}

// Bands stacked from row 0 to the bottom, areas tiling each band, the gap list holding exactly
// the areas whose link is set, each once; and is_gap equal to "outside every module".
void expect_consistent(const area_map& map, const std::vector<rect>& modules) {
  std::set<const area_map*> linked;
  if (!map.bands.empty()) {
    index_t row = 0;
    for (const auto& band : map.bands) {
      ASSERT_FALSE(band.empty());
      index_t col = 0;
      for (const auto& a : band) {
        EXPECT_EQ(a->y, row);
        EXPECT_EQ(a->h, band.front()->h);
        EXPECT_EQ(a->x, col);
        EXPECT_GT(a->w, 0u);
        EXPECT_TRUE(a->bands.empty());
        col += a->w;
        if (a->next) linked.insert(a.get());
      }
      EXPECT_EQ(col, map.w);
      EXPECT_GT(band.front()->h, 0u);
      row += band.front()->h;
    }
    EXPECT_EQ(row, map.h);
  }
  const auto gaps = gap_walk(map);
  EXPECT_EQ(std::set<const area_map*>(gaps.begin(), gaps.end()), linked);
  EXPECT_EQ(gaps.size(), linked.size());

  for (index_t r = 0; r < map.h; ++r)
    for (index_t c = 0; c < map.w; ++c) {
      bool covered = modules.empty();
      for (const rect& m : modules) covered = covered || m.holds(r, c);
      ASSERT_EQ(map.is_gap(r, c), !covered) << "pixel (" << r << "," << c << ")";
    }
}

void insert_all(area_map& map, const std::vector<rect>& modules) {
  for (const rect& m : modules) map.insert(m.x, m.y, m.w, m.h);
}

}  // namespace

TEST(area_map, without_modules_has_no_gap) {
  area_map map(10, 8);
  EXPECT_EQ(printed(map), "Area map:\nnext = (0,0)\n");
  EXPECT_EQ(map.next, &map);
  EXPECT_TRUE(map.bands.empty());
  expect_consistent(map, {});
}

TEST(area_map, module_covering_the_detector_has_no_gap) {
  area_map map(10, 8);
  map.insert(0, 0, 10, 8);
  EXPECT_EQ(printed(map), "Area map:\nnext = (0,0)\n");
  expect_consistent(map, {});
}

TEST(area_map, module_covering_the_detector_among_others_leaves_no_gap) {
  for (const std::vector<rect>& modules : std::vector<std::vector<rect>>{
           {{2, 2, 3, 3}, {0, 0, 10, 8}}, {{0, 0, 10, 8}, {2, 2, 3, 3}}, {{0, 0, 10, 8}, {0, 0, 10, 8}}}) {
    area_map map(10, 8);
    insert_all(map, modules);
    EXPECT_TRUE(map.bands.empty());
    EXPECT_EQ(printed(map), "Area map:\nnext = (0,0)\n");
    expect_consistent(map, modules);
  }
}

// Worked by hand: the module cuts the detector into a band above, a band through it (gap,
// module, gap) and a band below; four gap areas, listed top to bottom.
TEST(area_map, module_in_the_middle) {
  area_map map(10, 8);
  const std::vector<rect> modules = {{3, 2, 4, 3}};
  insert_all(map, modules);
  EXPECT_EQ(printed(map),
            "Area map:\n"
            "next = (0,0)\n"
            " | 0+10,0+2 (0,2)\n"
            " | 0+3,2+3 (7,2) | 3+4,2+3 | 7+3,2+3 (0,5)\n"
            " | 0+10,5+3 (0,0)\n");
  EXPECT_EQ(gap_walk(map).size(), 4u);
  expect_consistent(map, modules);
}

TEST(area_map, two_modules_side_by_side) {
  area_map map(11, 4);
  const std::vector<rect> modules = {{1, 1, 3, 2}, {6, 1, 3, 2}};
  insert_all(map, modules);
  EXPECT_EQ(printed(map),
            "Area map:\n"
            "next = (0,0)\n"
            " | 0+11,0+1 (0,1)\n"
            " | 0+1,1+2 (4,1) | 1+3,1+2 | 4+2,1+2 (9,1) | 6+3,1+2 | 9+2,1+2 (0,3)\n"
            " | 0+11,3+1 (0,0)\n");
  expect_consistent(map, modules);
}

// Overlapping modules mark their union valid; the valid area of the first module is cut by the
// second one's top edge and stays valid on both sides.
TEST(area_map, overlapping_modules_mark_their_union) {
  area_map map(8, 6);
  const std::vector<rect> modules = {{1, 1, 4, 3}, {3, 2, 4, 3}};
  insert_all(map, modules);
  EXPECT_EQ(printed(map),
            "Area map:\n"
            "next = (0,0)\n"
            " | 0+8,0+1 (0,1)\n"
            " | 0+1,1+1 (0,2) | 1+4,1+1 | 5+3,1+1 (7,2)\n"
            " | 0+1,2+2 (5,1) | 1+4,2+2 | 5+2,2+2 | 7+1,2+2 (0,4)\n"
            " | 0+3,4+1 (7,4) | 3+4,4+1 | 7+1,4+1 (0,5)\n"
            " | 0+8,5+1 (0,0)\n");
  expect_consistent(map, modules);
}

TEST(area_map, module_repeated_or_inside_another_changes_nothing) {
  area_map once(9, 7);
  once.insert(2, 1, 5, 4);
  const std::string expected = printed(once);

  area_map twice(9, 7);
  twice.insert(2, 1, 5, 4);
  twice.insert(2, 1, 5, 4);
  EXPECT_EQ(printed(twice), expected);
  expect_consistent(twice, {{2, 1, 5, 4}});

  // A module inside the first one splits bands but marks nothing new.
  area_map nested(9, 7);
  const std::vector<rect> modules = {{2, 1, 5, 4}, {3, 2, 2, 1}};
  insert_all(nested, modules);
  expect_consistent(nested, modules);
}

TEST(area_map, module_reaching_past_the_edges_is_cut) {
  area_map map(6, 5);
  map.insert(4, 3, 10, 10);
  expect_consistent(map, {{4, 3, 2, 2}});
  area_map outside(6, 5);
  outside.insert(7, 1, 2, 2);  // lies wholly outside: the detector has no module area
  expect_consistent(outside, {{0, 0, 0, 0}});
}

TEST(area_map, random_modules_match_their_union) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 300; ++trial) {
    const index_t w = 1 + rng() % 13, h = 1 + rng() % 11;
    std::vector<rect> modules(1 + rng() % 5);
    for (rect& m : modules) {
      m.x = rng() % w;
      m.y = rng() % h;
      m.w = 1 + rng() % (w - m.x + 2);  // some reach past the right or bottom edge
      m.h = 1 + rng() % (h - m.y + 2);
    }
    area_map map(w, h);
    insert_all(map, modules);
    SCOPED_TRACE("trial " + std::to_string(trial));
    expect_consistent(map, modules);
    if (HasFatalFailure()) return;
  }
}
