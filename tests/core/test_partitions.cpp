/*
 * Checks how object rows are divided among processes and threads, and which sharings of probes and
 * objects are refused. The sharing and process cases describe a geometry with geometry_builder and
 * install it before anything reads it. Process bands then take two steps: simulate_proc_divisions
 * gives the scan rows of the ranks, and proc_partition turns one rank's division into bands that
 * must not overlap those of other ranks. Thread bands are split from a process band given
 * directly. Errors are compared as text, with an empty string for success.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/partitions.h"
#include "support/failure_message.h"
#include "support/geometry_builder.h"
#include "support/layout_simulation.h"

using namespace zantho;
using zantho_test::geometry_builder;
using zantho_test::message_of;

namespace zantho {
// Lives in namespace zantho so that GoogleTest finds it by argument-dependent lookup when it
// prints a failed comparison of ranges.
template <typename T>
std::ostream& operator<<(std::ostream& os, const range<T>& r) {
  return os << "[" << r.first << "," << r.last << ")";
}
}  // namespace zantho

namespace {

// last is included when a step lands on it: steps(0, 48, 8) gives 0, 8, ..., 48, seven rows.
std::vector<index_t> steps(index_t first, index_t last, index_t step) {
  std::vector<index_t> rows;
  for (index_t r = first; r <= last; r += step) rows.push_back(r);
  return rows;
}

// The geometry is installed before the check because calc_check_sharing takes only the two
// permissions and no geometry.
std::string sharing_error(const std::function<void(geometry_builder&)>& build, bool probes, bool objects) {
  geometry_builder g;
  build(g);
  g.install();
  return message_of([&] { calc_check_sharing(probes, objects); });
}

}  // namespace

TEST(calc_check_sharing, refuses_forbidden_combinations) {
  auto probe_on_two_objects = [](geometry_builder& g) {
    const auto p = g.probe(4, 4);
    const auto a = g.object(8, 8), b = g.object(8, 8);
    g.rows(a, p, {0, 4}).rows(b, p, {0, 4});
  };
  auto object_with_two_probes = [](geometry_builder& g) {
    const auto p = g.probe(4, 4), q = g.probe(4, 4);
    const auto a = g.object(8, 8);
    g.rows(a, p, {0}).rows(a, q, {4});
  };
  auto mixed = [](geometry_builder& g) {  // object 1 uses probe 1, then probe 0, which lies on object 0 too
    const auto p = g.probe(4, 4), q = g.probe(4, 4);
    const auto a = g.object(8, 8), b = g.object(8, 8);
    g.rows(a, p, {0, 4}).rows(b, q, {0}).rows(b, p, {4});
  };
  auto unused_object = [](geometry_builder& g) {
    const auto p = g.probe(4, 4);
    g.rows(g.object(8, 8), p, {0, 4});
    g.object(8, 8);
  };
  auto unused_probe = [](geometry_builder& g) {
    const auto p = g.probe(4, 4);
    g.probe(4, 4);
    g.rows(g.object(8, 8), p, {0, 4});
  };
  struct {
    std::function<void(geometry_builder&)> build;
    bool probes, objects;
    const char* expected;
  } cases[] = {
      {probe_on_two_objects, false, true, "Forbidden probe sharing detected!"},
      {probe_on_two_objects, true, true, ""},
      {object_with_two_probes, true, false, "Forbidden object sharing detected!"},
      {object_with_two_probes, true, true, ""},
      {mixed, true, true, "Forbidden mixed probe/object sharing detected!"},
      {unused_object, true, true, "refusing to handle object 1 without scan positions"},
      {unused_probe, true, true, "refusing to handle probe 1 without scan positions"},
  };
  // Plain sharing is refused with its flag off and passes with both on; the mixed and unused cases
  // are refused even with both flags on.
  for (const auto& c : cases) EXPECT_EQ(sharing_error(c.build, c.probes, c.objects), c.expected);
}

TEST(calc_check_sharing, records_which_probes_and_objects_meet) {
  geometry_builder g;
  const auto p = g.probe(4, 4), q = g.probe(4, 4);
  const auto a = g.object(8, 8), b = g.object(8, 8), c = g.object(8, 8);
  // Object c is listed twice with probe q, but the sets still hold one entry.
  g.rows(a, p, {0}).rows(b, p, {0}).rows(c, q, {0, 4}).rows(c, q, {2});
  g.install();
  calc_check_sharing(probe_sharing_allowed, object_sharing_allowed);
  const overlap_info& info = get_overlap_info();
  EXPECT_EQ(info.pinfos[p].objects, (std::set<listidx_t>{a, b}));
  EXPECT_EQ(info.pinfos[q].objects, (std::set<listidx_t>{c}));
  EXPECT_EQ(info.groups[c].probes, (std::set<listidx_t>{q}));
  EXPECT_EQ(info.groups[a].probes, (std::set<listidx_t>{p}));
}

// Every rank's process partition of a simulated run, or the error every holder of the object's
// rows raises.
TEST(proc_partition, table_of_bands) {
  using bands = std::vector<std::vector<range<index_t>>>;  // [rank][object]
  struct {
    const char* what;
    std::function<void(geometry_builder&)> build;
    unsigned int nprocs;
    bands expected;
    const char* error;
  } cases[] = {
      {"one process takes the whole object",
       [](geometry_builder& g) { g.rows(g.object(10, 4), g.probe(4, 4), {0, 3, 6}); }, 1, {{{0, 10}}}, nullptr},
      {"a shared lead ends where the next band starts (no rows left without owner)",
       [](geometry_builder& g) {
         const auto p = g.probe(16, 16);
         g.rows(g.object(16, 16), p, {0});
         // Seven rows here and one above are eight positions, four per rank. Rank 0 reaches row 16
         // + 16 = 32, but rank 1 starts at row 24, so the first band ends at 24.
         g.rows(g.object(64, 64), p, steps(0, 48, 8));
       },
       2, {{{0, 16}, {0, 24}}, {{}, {24, 64}}}, nullptr},
      {"a shared lead over three ranks",
       [](geometry_builder& g) {
         const auto p = g.probe(4, 4);
         g.rows(g.object(4, 4), p, {0});
         g.rows(g.object(24, 8), p, steps(0, 20, 2));
       },
       3, {{{0, 4}, {0, 6}}, {{}, {6, 15}}, {{}, {15, 24}}}, nullptr},
      {"a shared tail starts where the previous band ends",
       [](geometry_builder& g) {
         const auto p = g.probe(4, 4);
         // Rank 1 ends with scan row 14, whose window of 4 rows reaches 18. Rank 2 holds rows 16
         // to 20 and the second object, and its band begins at 18.
         g.rows(g.object(24, 8), p, steps(0, 20, 2));
         g.rows(g.object(4, 4), p, {0});
       },
       3, {{{0, 10}, {}}, {{10, 18}, {}}, {{18, 24}, {0, 4}}}, nullptr},
      {"two members both shared with their neighbours split evenly",
       [](geometry_builder& g) {
         const auto p = g.probe(4, 4);
         g.rows(g.object(8, 4), p, {0, 4});
         g.rows(g.object(16, 4), p, {0, 4, 8, 12});
         g.rows(g.object(8, 4), p, {0, 4});
       },
       2, {{{0, 8}, {0, 8}, {}}, {{}, {8, 16}, {0, 8}}}, nullptr},
      {"row ranges that only touch",
       [](geometry_builder& g) { g.rows(g.object(32, 8), g.probe(8, 8), {0, 8, 16, 24}); }, 2,
       {{{0, 16}}, {{16, 32}}}, nullptr},
      {"more members than rows: an empty band away from row 0 becomes {0, 0}",
       [](geometry_builder& g) {
         const auto p = g.probe(2, 2), o = g.object(2, 8);
         // The three windows cover the same two rows and differ in their column, so two rows have
         // to serve three ranks and the last one gets none.
         g.position(o, p, 0, 0).position(o, p, 0, 2).position(o, p, 0, 4);
       },
       3, {{{0, 1}}, {{1, 2}}, {{}}}, nullptr},
      {"probes of different heights: a rank whose rows lie inside an earlier rank's owns nothing",
       [](geometry_builder& g) {
         const auto tall = g.probe(30, 4), small = g.probe(4, 4), o = g.object(40, 8);
         // With two positions per rank, rank 0 covers rows 0 to 29, rank 1 rows 4 to 9 and rank 2
         // rows 8 to 39. Rank 1 lies inside rank 0, and the other two divide the 40 rows at 20.
         g.position(o, tall, 0).position(o, small, 1).position(o, small, 4).position(o, small, 6);
         g.position(o, small, 8).position(o, tall, 10);
       },
       3, {{{0, 20}}, {{}}, {{20, 40}}}, nullptr},
      {"probes of different heights: the bottom rows held by an earlier rank",
       [](geometry_builder& g) {
         const auto tall = g.probe(12, 4), small = g.probe(3, 4), o = g.object(12, 8);
         // The tall window covers all 12 rows, while the one at row 6 ends with row 8, so rank 1
         // gets nothing.
         g.position(o, tall, 0).position(o, small, 0).position(o, small, 6);
       },
       2, {{{0, 12}}, {{}}}, nullptr},
      {"a scan step larger than the probe between two ranks",
       [](geometry_builder& g) { g.rows(g.object(64, 8), g.probe(8, 8), {0, 8, 40, 56}); }, 2, {},
       "refusing to handle object with uncovered interior rows"},
      {"the same gap inside one process is held by it",
       [](geometry_builder& g) { g.rows(g.object(64, 8), g.probe(8, 8), {0, 8, 40, 56}); }, 1, {{{0, 64}}}, nullptr},
      {"rows above the first scan row",
       [](geometry_builder& g) { g.rows(g.object(32, 8), g.probe(8, 8), {2, 10, 18, 24}); }, 2, {},
       "refusing to handle object with uncovered top rows"},
      {"rows below the last probe window",
       [](geometry_builder& g) { g.rows(g.object(32, 8), g.probe(8, 8), {0, 8, 16, 20}); }, 2, {},
       "refusing to handle object with uncovered bottom rows"},
  };
  for (const auto& c : cases) {
    geometry_builder g;
    c.build(g);
    g.install();
    const auto divs = zantho_test::simulate_proc_divisions(c.nprocs);
    for (unsigned int r = 0; r < c.nprocs; ++r) {
      partition_info part;
      const std::string error = message_of([&] { part = proc_partition(get_overlap_info(), divs[r], r); });
      // Windows of 8 rows at 0, 8, 40 and 56 leave rows 16 to 39 uncovered: an error when the gap
      // falls between two ranks, but not inside one.
      if (c.error) {
        EXPECT_EQ(error, c.error) << c.what << ", rank " << r;
      } else {
        EXPECT_EQ(error, "") << c.what;
        EXPECT_EQ(part, c.expected[r]) << c.what << ", rank " << r;
      }
    }
  }
}

TEST(thread_partitions, split_the_process_band_and_leave_empty_bands_at_zero) {
  division_info no_positions;
  no_positions.row_ranges.assign(3, {range<index_t>{}});
  no_positions.element_ranges.resize(3);
  const partition_info proc_part{{5, 15}, {}, {20, 22}};
  const auto layout = zantho_test::simulate_thread_layout(no_positions, proc_part, 4);
  // Ten rows over four threads give 3, 3, 2 and 2. Two rows serve the first two threads, and the
  // others get {0, 0} rather than {22, 22}.
  const std::vector<partition_info> expected{
      {{5, 8}, {}, {20, 21}}, {{8, 11}, {}, {21, 22}}, {{11, 13}, {}, {}}, {{13, 15}, {}, {}}};
  EXPECT_EQ(layout.partitions, expected);
}
