// The overlap projection on a small scan held in memory, under any number of processes and
// several thread counts: the object and probe updates equal a direct evaluation of the update
// formulas over the whole run, every process holding its own rows of the same result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/zantho_exception.h"
#include "engine/overlap_kernels.h"
#include "overlap_scan.h"
#include "support/failure_message.h"

namespace {

using namespace zantho;
using namespace overlap_test;
using zantho_test::message_of;

const fp_t regularization = fp_t(0.1);

// Resets the probe support of every probe size: none, or a disc of the given radius.
void set_probe_support(const scan_state& st, fp_t radius) {
  prepare_support_constraint(support_type_t::probe, radius, fp_t(0.5), fp_t(0.5), st.solution.probe_views);
}

std::vector<complex_t> copy_buffer(const optspace_vec<complex_t, true>& v) {
  return std::vector<complex_t>(v.elements, v.elements + v.extent);
}

class overlap_update : public ::testing::Test {
 protected:
  void SetUp() override { install_geometry(two_object_scan()); }
  void TearDown() override { destroy_thread_storage(); }
};

TEST_F(overlap_update, ObjectUpdateEqualsDirectEvaluationForEveryThreadCount) {
  const scan_values values;
  std::vector<complex_t> first_result;
  for (int nthreads : {1, 2, 3, 4}) {
    SCOPED_TRACE("threads " + std::to_string(nthreads));
    layout_threads(nthreads);
    scan_state st(values);
    set_probe_support(st, 0);
    const std::vector<complex_t> probes_before(st.solution.elements, st.solution.obj_space);
    overlap_projection op(regularization);
    run_overlap(op, st, false);
    const reference ref(values, true, regularization);
    expect_matches(st, ref, false);
    // The probe is held fixed: bit for bit unchanged.
    EXPECT_TRUE(std::equal(probes_before.begin(), probes_before.end(), st.solution.elements));
    // Target and iterate of every view of this process: 2f - y and y - f.
    for (std::size_t vid = 0; vid < st.y.size(); ++vid)
      for (std::size_t g = 0; g < st.y[vid].size(); ++g)
        for (index_t i = 0; i < st.y[vid][g].nelements(); ++i) {
          const cd f = dbl(fp(values.wave(0, vid, g, i))), y = dbl(fp(values.iterate(vid, g, i)));
          ASSERT_TRUE(close(st.xo[0][vid][g][i], 2.0 * f - y)) << vid << " " << g << " " << i;
          ASSERT_TRUE(close(st.y[vid][g][i], y - f)) << vid << " " << g << " " << i;
        }
    // The same numbers whatever the team size.
    const std::vector<complex_t> result = copy_buffer(st.solution);
    if (first_result.empty()) first_result = result;
    ASSERT_EQ(result.size(), first_result.size());
    for (std::size_t i = 0; i < result.size(); ++i)
      ASSERT_TRUE(close(result[i], dbl(first_result[i]))) << "element " << i;
  }
}

TEST_F(overlap_update, ProbeUpdateEqualsDirectEvaluationInsideTheSupport) {
  const scan_values values;
  for (int nthreads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(nthreads));
    layout_threads(nthreads);
    scan_state st(values);
    set_probe_support(st, fp_t(0.8));
    overlap_projection op(regularization);
    run_overlap(op, st, true);
    const reference ref(values, true, regularization);
    expect_matches(st, ref, true);
    // Outside the support a probe pixel receives nothing and follows b * P exactly.
    const overlap_info& info = get_overlap_info();
    index_t outside = 0;
    for (std::size_t p = 0; p < info.pinfos.size(); ++p) {
      const support_table& support = get_row_support(support_type_t::probe, info.pinfos[p].nrows, info.pinfos[p].ncols);
      for (std::size_t m = 0; m < info.pinfos[p].nmodes; ++m)
        for (index_t j = 0; j < info.pinfos[p].nrows; ++j)
          for (index_t k = 0; k < info.pinfos[p].ncols; ++k) {
            if (k >= support[j].start && k < support[j].end) continue;
            ++outside;
            ASSERT_EQ(st.solution.probe_views[p][m](j, k), regularization * fp(values.probe(p, m, j * info.pinfos[p].ncols + k)));
          }
    }
    EXPECT_GT(outside, 0u);
  }
}

TEST_F(overlap_update, ClampKeepsTheObjectInTheUnitDisc) {
  scan_values values;
  values.wave_scale = 8;  // |N| exceeds D on most pixels
  layout_threads(2);
  scan_state st(values);
  set_probe_support(st, 0);
  overlap_projection op(regularization);
  run_overlap(op, st, true);
  expect_matches(st, reference(values, true, regularization), true);
  index_t on_circle = 0;
  for (const auto& slices : st.solution.object_views)
    for (const auto& modes : slices)
      for (const auto& o : modes)
        for (index_t i = 0; i < o.nelements(); ++i) {
          const double a = std::abs(dbl(o[i]));
          ASSERT_LE(a, 1 + 2 * std::numeric_limits<fp_t>::epsilon());
          on_circle += a > 1 - 1e-5;
        }
  if (!st.solution.object_views[0].empty()) { EXPECT_GT(on_circle, 0u); }
}

TEST_F(overlap_update, PixelsNoWindowCoversBecomeZero) {
  const scan_values values;
  layout_threads(3);
  scan_state st(values);
  set_probe_support(st, 0);
  overlap_projection op(regularization);
  run_overlap(op, st, false);
  const auto& views = st.solution.object_views[0];
  if (views.empty()) return;  // this process holds no rows of object 0
  for (const matrix<complex_t>& o : views[0])
    for (index_t r = 0; r < o.nrows; ++r)
      for (index_t c = 0; c < o.ncols; ++c) {
        if (c >= 40)
          ASSERT_EQ(o(r, c), complex_t(0)) << r << " " << c;
        else
          ASSERT_NE(o(r, c), complex_t(0)) << r << " " << c;
      }
}

// A scan along one row, two object modes: every process holds the same rows, one stripe shared
// by all of them, over which the update's sums are added.
TEST(overlap_update_one_row, ObjectAndProbeUpdatesEqualDirectEvaluationWhereEveryProcessHoldsTheRows) {
  zantho_test::geometry_builder g;
  const listidx_t p = g.probe(16, 16, 1), o = g.object(16, 60, 2);
  for (index_t c : {20, 0, 44, 12, 36, 4, 28, 40, 8, 32, 16, 24}) g.position(o, p, 0, c);
  install_geometry(g);
  const scan_values values;
  for (int nthreads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(nthreads));
    layout_threads(nthreads);
    for (const range<index_t>& rows : get_proc_div_info().row_ranges[0]) EXPECT_EQ(rows, (range<index_t>{0, 16}));
    scan_state st(values);
    set_probe_support(st, 0);
    overlap_projection op(regularization);
    run_overlap(op, st, true);
    expect_matches(st, reference(values, true, regularization), true);
  }
  destroy_thread_storage();
}

TEST(overlap_projection_set_up, RefusesAProbeNarrowerThanOneVectorWidth) {
  zantho_test::geometry_builder g;
  const listidx_t p = g.probe(16, overlap_kernels::vlen - 1);
  const listidx_t o = g.object(32, 32);
  for (index_t r : {0, 8, 16}) g.position(o, p, r, 0);
  g.install();  // refused before anything is laid out
  EXPECT_EQ(message_of([] { overlap_projection op(regularization); }),
            "probe 0 is " + std::to_string(overlap_kernels::vlen - 1) + " columns wide, fewer than the vector width of " +
                std::to_string(overlap_kernels::vlen) + " columns that the projection kernels need");
}

}  // namespace
