/*
 * Checks how positions and object rows are shared out, first over processes and then over the
 * threads of one process. The position counts per object become one half-open range per rank and
 * object, and the windows at those positions give the rows each share touches. The tests build a
 * small geometry and, where the code under test reads the global overlap information, install it
 * first; the divisions of all ranks or threads are then simulated inside one process. Expected
 * values are worked out by hand from window heights and position rows.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/divisions.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"
#include "support/geometry_builder.h"
#include "support/layout_simulation.h"

using namespace zantho;
using zantho_test::geometry_builder;

namespace {

using ranges = std::vector<range<unsigned int>>;

// The positions of every rank, per object.
std::vector<ranges> all_ranks(const std::vector<unsigned int>& counts, unsigned int nprocs) {
  std::vector<ranges> out;
  for (unsigned int r = 0; r < nprocs; ++r) out.push_back(divide_positions(counts, nprocs, r));
  return out;
}

}  // namespace

namespace zantho {
// Lets a failed comparison print ranges in readable form. It stands in namespace zantho and not in
// the unnamed one so that argument-dependent lookup finds it from inside the test library.
template <typename T>
std::ostream& operator<<(std::ostream& os, const range<T>& r) {
  return os << "[" << r.first << "," << r.last << ")";
}
}  // namespace zantho

// Each rank starts with an equal quota, the first ranks taking the remainder. A rank that crosses
// into another object gives up one position if a later rank has a smaller quota to fill up. For
// counts 3 and 10 over 4 ranks the quotas are 4, 3, 3, 3; rank 0 stops at the boundary with 3 and
// rank 1 takes 4. For four objects of 2 over 3 ranks they are 3, 3, 2: rank 0 gives one to rank 2,
// so rank 1 finds no smaller quota and keeps its 3.
TEST(divide_positions, table_of_quota_walks) {
  struct {
    const char* what;
    std::vector<unsigned int> counts;
    unsigned int nprocs;
    std::vector<ranges> expected;  // [rank][object]
  } cases[] = {
      {"rank 0 gives one up at the boundary: 3, 4, 3, 3",
       {3, 10}, 4, {{{0, 3}, {}}, {{}, {0, 4}}, {{}, {4, 7}}, {{}, {7, 10}}}},
      {"three objects of 5: 4, 3, 4, 4",
       {5, 5, 5}, 4, {{{0, 4}, {}, {}}, {{4, 5}, {0, 2}, {}}, {{}, {2, 5}, {0, 1}}, {{}, {}, {1, 5}}}},
      {"a quota ending exactly at a boundary: 4, 4, 3, 3",
       {4, 10}, 4, {{{0, 4}, {}}, {{}, {0, 4}}, {{}, {4, 7}}, {{}, {7, 10}}}},
      {"one process takes everything", {3, 10}, 1, {{{0, 3}, {0, 10}}}},
      {"N divisible by P: nobody gives up", {6, 6}, 3, {{{0, 4}, {}}, {{4, 6}, {0, 2}}, {{}, {2, 6}}}},
      {"a run over three objects gives up at the first boundary only",
       {1, 1, 7}, 2, {{{0, 1}, {0, 1}, {0, 2}}, {{}, {}, {2, 7}}}},
      {"a run ending at an object's end, next rank slim", {3, 2}, 2, {{{0, 3}, {}}, {{}, {0, 2}}}},
      {"one position per process", {2, 3}, 5,
       {{{0, 1}, {}}, {{1, 2}, {}}, {{}, {0, 1}}, {{}, {1, 2}}, {{}, {2, 3}}}},
      {"no slim rank left to take a given-up position", {2, 2, 2, 2}, 3,
       {{{0, 2}, {}, {}, {}}, {{}, {0, 2}, {0, 1}, {}}, {{}, {}, {1, 2}, {0, 2}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(all_ranks(c.counts, c.nprocs), c.expected) << c.what;
}

TEST(rows_touched, from_lowest_row_to_lowest_window_end) {
  geometry_builder g;
  const auto small = g.probe(4, 4);
  const auto tall = g.probe(16, 4);
  const auto o = g.object(40, 8);
  // The windows cover rows 0 to 4, 5 to 21 and 20 to 24, ends excluded, so the end of a range
  // depends on the height of each probe and not just on the row of its position.
  g.position(o, small, 0).position(o, tall, 5).position(o, small, 20);
  const overlap_info& info = g.info();
  EXPECT_EQ(rows_touched(info, o, {0, 3}).first, 0u);
  EXPECT_EQ(rows_touched(info, o, {0, 3}).last, 24u);
  EXPECT_EQ(rows_touched(info, o, {1, 2}).first, 5u);
  EXPECT_EQ(rows_touched(info, o, {1, 2}).last, 21u);
  EXPECT_EQ(rows_touched(info, o, {1, 3}).last, 24u);
  EXPECT_TRUE(rows_touched(info, o, {}).empty());
  EXPECT_EQ(rows_touched(info, o, {}).last, 0u);
}

// The positions are added out of order and must come out sorted by row, then by column. Each rank
// gets two: rows 0 to 8 for rank 0, and 16 to 32 + 8 = 40 for rank 1. The row ranges are indexed
// by object and then by rank, and every rank also holds those of the others.
TEST(proc_division, sorts_positions_and_records_own_rows) {
  geometry_builder g;
  const auto p = g.probe(8, 8);
  const auto o = g.object(40, 40);
  g.position(o, p, 32, 0).position(o, p, 0, 9).position(o, p, 16, 3).position(o, p, 0, 2);
  g.install();
  const auto divs = zantho_test::simulate_proc_divisions(2);
  const auto& e = get_overlap_info().groups[0].elements;
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].position.col, 2u);
  EXPECT_EQ(e[1].position.col, 9u);
  EXPECT_EQ(e[2].position.row, 16u);
  EXPECT_EQ(e[3].position.row, 32u);
  EXPECT_EQ(get_overlap_info().pinfos[0].element_ptrs.size(), 4u);
  ASSERT_EQ(divs[0].row_ranges[0].size(), 2u);
  EXPECT_EQ(divs[0].row_ranges[0][0].first, 0u);
  EXPECT_EQ(divs[0].row_ranges[0][0].last, 8u);
  EXPECT_EQ(divs[1].row_ranges[0][1].first, 16u);
  EXPECT_EQ(divs[1].row_ranges[0][1].last, 40u);
  EXPECT_EQ(divs[1].row_ranges[0][0].last, 8u);  // exchanged
}

// The share depends on the calling thread, so the function is called inside the parallel region,
// each thread writing only its own slots. Ten items over four threads give 3, 3, 2, 2. With two
// items the last threads get empty ranges that start where the previous one ended.
TEST(get_thread_range, shares_in_thread_order) {
  struct {
    unsigned long n;
    int threads;
    std::vector<unsigned long> sizes;
  } cases[] = {{10, 4, {3, 3, 2, 2}}, {2, 4, {1, 1, 0, 0}}, {8, 4, {2, 2, 2, 2}}, {5, 1, {5}}};
  for (const auto& c : cases) {
    std::vector<unsigned long> start(c.threads), end(c.threads);
#pragma omp parallel num_threads(c.threads)
    {
      const int t = omp_get_thread_num();
      get_thread_range(start[t], end[t], c.n);
    }
    unsigned long next = 0;
    for (int t = 0; t < c.threads; ++t) {
      EXPECT_EQ(start[t], next);
      EXPECT_EQ(end[t] - start[t], c.sizes[t]) << c.n << " over " << c.threads << ", thread " << t;
      next = end[t];
    }
  }
}

TEST(thread_divisions, split_each_object_and_leave_empty_shares_at_zero) {
  geometry_builder g;
  const auto p = g.probe(4, 4);
  const auto a = g.object(20, 8);
  const auto b = g.object(10, 8);
  g.rows(a, p, {0, 2, 4, 6, 8, 10, 12, 14, 16}).rows(b, p, {0, 6});
  g.install();
  // Eleven positions over two ranks give 6 and 5, so rank 1 holds the last three of a and both of
  // b.
  const auto divs = zantho_test::simulate_proc_divisions(2);  // rank 1: a [6, 9), b [0, 2)
  const auto layout = zantho_test::simulate_thread_layout(divs[1], partition_info(2), 3);
  // Every thread gets one position of a; position 6 lies at row 12 and its window of 4 rows ends
  // at 16. Neighbouring threads overlap in rows, 14 to 16 for the first two, although their
  // positions are disjoint. The two positions of b leave the third thread without any.
  struct {
    range<unsigned int> a_elems, b_elems;
    index_t a_first, a_last;
  } expected[] = {{{6, 7}, {0, 1}, 12, 16}, {{7, 8}, {1, 2}, 14, 18}, {{8, 9}, {}, 16, 20}};
  for (int t = 0; t < 3; ++t) {
    const division_info& d = layout.divisions[t];
    ASSERT_EQ(d.row_ranges.size(), 2u);
    // A thread division holds one row range per object, its own, unlike a process division with
    // one per rank.
    ASSERT_EQ(d.row_ranges[0].size(), 1u);
    EXPECT_EQ(d.element_ranges[0], expected[t].a_elems) << t;
    EXPECT_EQ(d.element_ranges[1], expected[t].b_elems) << t;
    EXPECT_EQ(d.row_ranges[0][0].first, expected[t].a_first) << t;
    EXPECT_EQ(d.row_ranges[0][0].last, expected[t].a_last) << t;
  }
  EXPECT_EQ(layout.divisions[2].row_ranges[1][0].first, 0u);  // empty share: {0, 0}
  EXPECT_EQ(layout.divisions[2].row_ranges[1][0].last, 0u);
  EXPECT_EQ(layout.divisions[0].row_ranges[1][0].last, 4u);
}

// The limit is inclusive: five positions serve five cores, and a sixth would have nothing to do.
TEST(check_positions_for_cores, accepts_as_many_cores_as_positions) {
  geometry_builder g;
  g.rows(g.object(20, 8), g.probe(4, 4), {0, 4, 8, 12, 16});
  g.install();
  EXPECT_NO_THROW(check_positions_for_cores(5));
  try {
    check_positions_for_cores(6);
    FAIL() << "six cores for five positions accepted";
  } catch (const zantho_exception& e) {
    EXPECT_STREQ(e.what(),
                 "Not enough diffraction patterns to make use of all threads (waste of compute resources: reduce the "
                 "number of threads or processes)");
  }
}
