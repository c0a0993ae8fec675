/*
 * Checks the per-row column ranges that prepare_support_constraint builds from a radius, a centre
 * and the frame sizes of a probe list, and that get_row_support hands back by kind and size.
 * Ranges are compared as text, written by mask_line in the form of the diagnostic output. The
 * tables and the active flag outlive a call and are kept per kind, so each test prepares the
 * tables it relies on. Besides the mask shapes, the tests cover refused arguments, shared frame
 * sizes, printing on rank zero and the independence of the two kinds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/mpi_iter.h"
#include "engine/support_constraint.h"
#include "support/failure_message.h"

using namespace zantho;
using zantho_test::message_of;

namespace {

using probe_list = std::vector<std::vector<matrix<complex_t>>>;

// Each probe gets a single mode of zeros, as these tests vary the frame sizes and not the pixel
// values.
probe_list probes_of_sizes(const std::vector<std::pair<index_t, index_t>>& sizes) {
  probe_list probes;
  for (const auto& s : sizes) {
    probes.emplace_back();
    probes.back().push_back(matrix<complex_t>::zeros(s.first, s.second));
  }
  return probes;
}

// "0:[4,4[  1:[1,7[  ..." as the mask diagnostic writes it.
std::string mask_line(const support_table& t) {
  // The two spaces also follow the last entry, so every expected string must end with them.
  std::ostringstream out;
  for (std::size_t j = 0; j < t.size(); ++j) out << j << ":[" << t[j].start << "," << t[j].end << "[  ";
  return out.str();
}

const fp_t not_a_number = std::numeric_limits<fp_t>::quiet_NaN();
const fp_t infinity = std::numeric_limits<fp_t>::infinity();

// The centre is a fraction of the frame and the radius a fraction of half its shorter side. For
// "probe 8x8 r1" that is centre (4, 4) and 4 pixels: in row 1 dy = -3, the half width is sqrt(7) =
// 2.65, and the ends 1.35 and 6.65 round to [1,7[.
struct mask_case {
  const char* name;
  support_type_t kind;
  index_t rows, cols;
  fp_t radius, crow, ccol;
  // A signal range may start past its end, which means that it wraps. In the off centre case the
  // disc covers columns 5 and 6 of row 4; rotation by 4 takes them to row 0, columns 1 and 2, so
  // the outside is [3,1[, columns 3 to 7 and then 0.
  const char* expected;
};

// Tables derived by hand from the disc rule: per row dy = j - crow, half width sqrt(r^2 - dy^2),
// ends rounded (halves away from zero) and clipped; the signal rows are then rotated by half the
// frame and turned into the columns outside the disc.
const mask_case mask_cases[] = {
    {"probe 8x8 r1", support_type_t::probe, 8, 8, 1, 0.5, 0.5,
     "0:[4,4[  1:[1,7[  2:[1,7[  3:[0,8[  4:[0,8[  5:[0,8[  6:[1,7[  7:[1,7[  "},
    {"probe 8x8 r0.5", support_type_t::probe, 8, 8, 0.5, 0.5, 0.5,
     "0:[0,0[  1:[0,0[  2:[4,4[  3:[2,6[  4:[2,6[  5:[2,6[  6:[4,4[  7:[0,0[  "},
    {"probe 5x8 clipped right", support_type_t::probe, 5, 8, 1, 0.5, 1,
     "0:[8,8[  1:[6,8[  2:[6,8[  3:[6,8[  4:[6,8[  "},
    {"probe 5x8 clipped left", support_type_t::probe, 5, 8, 1, 0.5, 0,
     "0:[0,0[  1:[0,2[  2:[0,2[  3:[0,2[  4:[0,2[  "},
    {"probe 5x5 r1", support_type_t::probe, 5, 5, 1, 0.5, 0.5, "0:[3,3[  1:[1,5[  2:[0,5[  3:[0,5[  4:[1,5[  "},
    {"probe 4x6 r0", support_type_t::probe, 4, 6, 0, 0.5, 0.5, "0:[0,6[  1:[0,6[  2:[0,6[  3:[0,6[  "},
    {"probe 4x6 NaN radius", support_type_t::probe, 4, 6, not_a_number, 0.5, 0.5, "0:[0,6[  1:[0,6[  2:[0,6[  3:[0,6[  "},
    {"signal 8x8 r1", support_type_t::signal, 8, 8, 1, 0.5, 0.5,
     "0:[4,4[  1:[4,4[  2:[3,5[  3:[3,5[  4:[0,8[  5:[3,5[  6:[3,5[  7:[4,4[  "},
    {"signal 5x5 r1", support_type_t::signal, 5, 5, 1, 0.5, 0.5, "0:[2,2[  1:[2,2[  2:[2,3[  3:[0,5[  4:[2,3[  "},
    {"signal 8x8 off centre wraps", support_type_t::signal, 8, 8, 0.25, 0.5, 0.75,
     "0:[3,1[  1:[0,8[  2:[0,8[  3:[0,8[  4:[0,8[  5:[0,8[  6:[0,8[  7:[0,8[  "},
    {"signal 4x6 r0", support_type_t::signal, 4, 6, 0, 0.5, 0.5, "0:[0,0[  1:[0,0[  2:[0,0[  3:[0,0[  "},
    {"signal 4x6 NaN radius", support_type_t::signal, 4, 6, not_a_number, 0.5, 0.5, "0:[0,0[  1:[0,0[  2:[0,0[  3:[0,0[  "},
};

}  // namespace

TEST(support_constraint, tables_match_hand_derived_masks) {
  for (const auto& c : mask_cases) {
    SCOPED_TRACE(c.name);
    prepare_support_constraint(c.kind, c.radius, c.crow, c.ccol, probes_of_sizes({{c.rows, c.cols}}));
    const support_table& t = get_row_support(c.kind, c.rows, c.cols);
    ASSERT_EQ(t.size(), c.rows);
    EXPECT_EQ(mask_line(t), c.expected);
    // The comparison is false for NaN as well as for 0, so both count as switched off: the probe
    // table then spans whole rows and the signal table is empty.
    EXPECT_EQ(support_constraint_active(c.kind), c.radius > 0);
  }
}

// Several cases have more than one bad value and so pin the order of the checks: a negative radius
// is reported before a bad centre, and a NaN radius, which is not negative, does not excuse a bad
// centre.
TEST(support_constraint, bad_radius_and_centres_are_refused_and_change_nothing) {
  const probe_list probes = probes_of_sizes({{8, 8}});
  // A valid call comes first, so that there is an active table which a refused call could damage.
  prepare_support_constraint(support_type_t::probe, 1, 0.5, 0.5, probes);
  const std::string before = mask_line(get_row_support(support_type_t::probe, 8, 8));
  struct bad_case {
    fp_t radius, crow, ccol;
    const char* message;
  };
  const bad_case cases[] = {
      {-0.5, 0.5, 0.5, "illegal negative support constraint radius"},
      {-0.5, 2, 2, "illegal negative support constraint radius"},
      {-infinity, 0.5, 0.5, "illegal negative support constraint radius"},
      {1, -0.01f, 0.5, "support constraint center row out of bounds, must be within [0..1]"},
      {1, 1.01f, 0.5, "support constraint center row out of bounds, must be within [0..1]"},
      {1, not_a_number, 0.5, "support constraint center row out of bounds, must be within [0..1]"},
      {not_a_number, not_a_number, 0.5, "support constraint center row out of bounds, must be within [0..1]"},
      {1, infinity, 0.5, "support constraint center row out of bounds, must be within [0..1]"},
      {1, -infinity, 0.5, "support constraint center row out of bounds, must be within [0..1]"},
      {1, 0.5, -0.01f, "support constraint center column out of bounds, must be within [0..1]"},
      {1, 0.5, 1.01f, "support constraint center column out of bounds, must be within [0..1]"},
      {1, 0.5, not_a_number, "support constraint center column out of bounds, must be within [0..1]"},
      {1, 0.5, infinity, "support constraint center column out of bounds, must be within [0..1]"},
      {1, 0.5, -infinity, "support constraint center column out of bounds, must be within [0..1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { prepare_support_constraint(support_type_t::probe, c.radius, c.crow, c.ccol, probes); }),
              c.message)
        << c.radius << " " << c.crow << " " << c.ccol;
    // Checked after each refusal: the arguments have to be rejected before the flag or the tables
    // are touched.
    EXPECT_TRUE(support_constraint_active(support_type_t::probe));
    EXPECT_EQ(mask_line(get_row_support(support_type_t::probe, 8, 8)), before);
  }
}

// Both ends of the centre range are inclusive. A centre on the frame's edge puts part of the disc
// outside, which is clipped and not an error.
TEST(support_constraint, centre_fractions_zero_and_one_are_accepted) {
  const probe_list probes = probes_of_sizes({{6, 6}});
  for (fp_t crow : {fp_t(0), fp_t(1)})
    for (fp_t ccol : {fp_t(0), fp_t(1)})
      EXPECT_NO_THROW(prepare_support_constraint(support_type_t::signal, 1, crow, ccol, probes));
}

// An infinite half width is clipped to the frame, so probe rows are [0,6[. For the signal nothing
// lies outside the disc, and the empty range sits at column 3, where the full row rotated by half
// of 6 begins and ends; with radius 0 it would be [0,0[.
TEST(support_constraint, infinite_radius_covers_every_pixel) {
  const probe_list probes = probes_of_sizes({{4, 6}});
  const fp_t inf = std::numeric_limits<fp_t>::infinity();
  prepare_support_constraint(support_type_t::probe, inf, 0.5, 0.5, probes);
  EXPECT_EQ(mask_line(get_row_support(support_type_t::probe, 4, 6)), "0:[0,6[  1:[0,6[  2:[0,6[  3:[0,6[  ");
  prepare_support_constraint(support_type_t::signal, inf, 0.5, 0.5, probes);
  EXPECT_EQ(mask_line(get_row_support(support_type_t::signal, 4, 6)), "0:[3,3[  1:[3,3[  2:[3,3[  3:[3,3[  ");
}

// The list repeats 8x8 on purpose: the second probe of that size must neither print its mask again
// nor need a table of its own.
TEST(support_constraint, one_table_per_size_printed_once_on_rank_zero) {
  const probe_list probes = probes_of_sizes({{8, 8}, {4, 6}, {8, 8}});
  debug::level(std::uint64_t(1) << debug::support_masks);
  testing::internal::CaptureStdout();
  prepare_support_constraint(support_type_t::probe, 1, 0.5, 0.5, probes);
  const std::string out = testing::internal::GetCapturedStdout();
  // Switched off before the checks, so that later tests do not print masks.
  debug::level(0);

  EXPECT_EQ(get_row_support(support_type_t::probe, 8, 8).size(), 8u);
  EXPECT_EQ(get_row_support(support_type_t::probe, 4, 6).size(), 4u);
  // Size means rows by columns in that order, so 6x4 does not find the 4x6 table; a size that was
  // not prepared gives an empty table.
  EXPECT_TRUE(get_row_support(support_type_t::probe, 6, 4).empty());
  EXPECT_TRUE(get_row_support(support_type_t::signal, 16, 16).empty());

  if (mpi_iter::rank() == 0) {
    // For 4x6 the shorter side gives a radius of 2 pixels around (2, 3): row 0 has half width 0,
    // hence [3,3[, and row 1 has sqrt(3) = 1.73, so 1.27 and 4.73 round to [1,5[.
    EXPECT_EQ(out,
              "probe support mask for dimensions 8x8:\n"
              "0:[4,4[  1:[1,7[  2:[1,7[  3:[0,8[  4:[0,8[  5:[0,8[  6:[1,7[  7:[1,7[  \n"
              "probe support mask for dimensions 4x6:\n"
              "0:[3,3[  1:[1,5[  2:[1,5[  3:[1,5[  \n");
  } else {
    EXPECT_EQ(out, "");
  }
}

TEST(support_constraint, a_new_call_replaces_the_tables_of_its_kind_only) {
  const probe_list probes = probes_of_sizes({{8, 8}});
  prepare_support_constraint(support_type_t::signal, 1, 0.5, 0.5, probes);
  prepare_support_constraint(support_type_t::probe, 1, 0.5, 0.5, probes);
  // Radius 0 after radius 1 must switch the probe constraint off and replace its table: row 0
  // changes from [4,4[ to the full [0,8[, which the end of 8 shows.
  prepare_support_constraint(support_type_t::probe, 0, 0.5, 0.5, probes);
  EXPECT_FALSE(support_constraint_active(support_type_t::probe));
  EXPECT_EQ(get_row_support(support_type_t::probe, 8, 8)[0].end, 8u);
  EXPECT_TRUE(support_constraint_active(support_type_t::signal));
  // With radius 1 the signal range of row 4 is [0,8[, while radius 0 would leave [0,0[, so an end
  // of 8 proves that the probe calls left this table alone.
  EXPECT_EQ(get_row_support(support_type_t::signal, 8, 8)[4].end, 8u);
}
