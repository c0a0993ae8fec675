// The support tables against the geometry of their disc, pixel by pixel: a probe-frame pixel
// (row j, column c) lies inside the disc when the point (j, c + 1/2) does, and the signal table
// names, in the unshifted transform layout, exactly the pixels whose place in the centred frame
// lies outside the same disc.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/support_constraint.h"

using namespace zantho;

namespace {

struct disc_case {
  index_t rows, cols;
  double radius, center_row, center_col;  // radius relative to half the smaller side
};

// Even and odd frames, centred and off-centre discs, discs clipped by the frame's edges.
const disc_case disc_cases[] = {
    {8, 8, 1, 0.5, 0.5},     {16, 12, 0.7, 0.4, 0.6}, {9, 7, 0.9, 0.5, 0.5},   {10, 10, 1.3, 0.5, 0.5},
    {12, 16, 0.5, 0.1, 0.9}, {6, 6, 0.3, 0, 1},        {15, 20, 2, 0.3, 0.2},  {11, 14, 0.6, 0.7, 0.35},
};

bool column_in(const support_element_t& e, index_t c) {
  if (e.start <= e.end) return e.start <= c && c < e.end;
  return c >= e.start || c < e.end;  // wraps around the row
}

// Distance of the point (j, c + 1/2) from the disc's edge: negative inside.
double from_edge(const disc_case& d, index_t j, index_t c) {
  const double r = double(std::min(d.rows, d.cols)) * d.radius / 2;
  const double dy = double(j) - double(d.rows) * d.center_row, dx = double(c) + 0.5 - double(d.cols) * d.center_col;
  return std::sqrt(dy * dy + dx * dx) - r;
}

std::vector<std::vector<matrix<complex_t>>> probe_of(const disc_case& d) {
  std::vector<std::vector<matrix<complex_t>>> probes(1);
  probes[0].push_back(matrix<complex_t>::zeros(d.rows, d.cols));
  return probes;
}

const support_table& table_of(support_type_t kind, const disc_case& d) {
  prepare_support_constraint(kind, fp_t(d.radius), fp_t(d.center_row), fp_t(d.center_col), probe_of(d));
  return get_row_support(kind, d.rows, d.cols);
}

// Points closer to the edge than this are left out: there the rounding of the interval ends
// decides.
constexpr double edge_margin = 1e-3;

}  // namespace

TEST(support_geometry, probe_table_holds_the_pixels_inside_the_disc) {
  for (const disc_case& d : disc_cases) {
    SCOPED_TRACE(std::to_string(d.rows) + "x" + std::to_string(d.cols) + " radius " + std::to_string(d.radius));
    const support_table& t = table_of(support_type_t::probe, d);
    ASSERT_EQ(t.size(), d.rows);
    int inside = 0;
    for (index_t j = 0; j < d.rows; ++j) {
      EXPECT_LE(t[j].start, t[j].end) << "row " << j;
      for (index_t c = 0; c < d.cols; ++c) {
        const double e = from_edge(d, j, c);
        if (std::fabs(e) < edge_margin) continue;
        EXPECT_EQ(column_in(t[j], c), e < 0) << "pixel " << j << "," << c;
        inside += e < 0;
      }
    }
    EXPECT_GT(inside, 0);
  }
}

TEST(support_geometry, signal_table_holds_the_pixels_outside_the_disc_in_the_unshifted_layout) {
  for (const disc_case& d : disc_cases) {
    SCOPED_TRACE(std::to_string(d.rows) + "x" + std::to_string(d.cols) + " radius " + std::to_string(d.radius));
    const support_table& t = table_of(support_type_t::signal, d);
    ASSERT_EQ(t.size(), d.rows);
    int outside = 0;
    for (index_t j = 0; j < d.rows; ++j)
      for (index_t u = 0; u < d.cols; ++u) {
        // Unshifted row j holds centred row j + rows/2; the centred columns move by cols/2.
        const index_t row = (j + d.rows / 2) % d.rows, col = (u + d.cols - d.cols / 2) % d.cols;
        const double e = from_edge(d, row, col);
        if (std::fabs(e) < edge_margin) continue;
        EXPECT_EQ(column_in(t[j], u), e > 0) << "pixel " << j << "," << u << " (centred " << row << "," << col << ")";
        outside += e > 0;
      }
    EXPECT_GT(outside, 0);
  }
}
