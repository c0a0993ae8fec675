// Probe normalisation under any number of processes: the option's checks, the groups and
// targets from the initial probes, the tolerance test agreed over all processes, the rescale of
// probes and objects, groups that cannot be rescaled, and a whole overlap step with
// normalisation against a direct evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/debug.h"
#include "engine/probe_normalization.h"
#include "overlap_scan.h"
#include "support/failure_message.h"

namespace {

using namespace zantho;
using namespace overlap_test;
using zantho_test::message_of;

// The option registry with probe_normalization set to `value`.
void set_option(const char* value) {
  Args::cleanup();
  const std::string opt = std::string("--probe_normalization=") + value;
  const char* argv[] = {"zantho", opt.c_str(), "meas.h5", "init.h5"};
  Args::parse(4, const_cast<char**>(argv));
  debug::level(0);
}

void set_all(matrix<complex_t>& m, complex_t v) {
  for (index_t i = 0; i < m.nelements(); ++i) m[i] = v;
}

// Runs probe_normalization on every thread of a region.
void normalize(optspace_vec<complex_t, true>& solution) {
  region_relay relay;
#pragma omp parallel
  relay.run([&] { probe_normalization(solution); });
  relay.rethrow();
}

// Probes 0 and 1 scan object 0, probe 2 scans objects 1 and 2: groups {0, 1} and {2}. Every
// probe pixel is (0.5, -0.5), so a probe mode's L1 sum is its pixel count.
class probe_groups : public ::testing::Test {
 protected:
  void SetUp() override {
    zantho_test::geometry_builder g;
    const listidx_t p0 = g.probe(8, 8, 2), p1 = g.probe(8, 12, 2), p2 = g.probe(12, 8, 1);
    const listidx_t o0 = g.object(20, 20, 2), o1 = g.object(12, 16), o2 = g.object(12, 8);
    g.position(o0, p0, 0, 0).position(o0, p1, 0, 8).position(o0, p1, 12, 0).position(o0, p0, 12, 12);
    g.position(o1, p2, 0, 0).position(o1, p2, 0, 8).position(o2, p2, 0, 0);
    install_geometry(g);
    layout_threads(3);
    st = std::make_unique<scan_state>(scan_values{});
    for (auto& modes : st->solution.probe_views)
      for (auto& m : modes) set_all(m, complex_t(0.5, -0.5));
  }
  void TearDown() override {
    destroy_thread_storage();
    set_option("0");
    probe_normalization_init(st->solution);
  }

  // Object rows of this process, as a flat copy per object (slice 0, all modes).
  std::vector<std::vector<complex_t>> objects() const {
    std::vector<std::vector<complex_t>> out;
    for (const auto& slices : st->solution.object_views) {
      out.emplace_back();
      if (slices.empty()) continue;
      for (const auto& m : slices[0]) out.back().insert(out.back().end(), m.elements, m.elements + m.nelements());
    }
    return out;
  }
  void expect_probe(std::size_t p, complex_t v) const {
    for (const auto& m : st->solution.probe_views[p])
      for (index_t i = 0; i < m.nelements(); ++i) ASSERT_EQ(m[i], v) << "probe " << p << " pixel " << i;
  }
  void expect_objects_scaled(const std::vector<std::vector<complex_t>>& before, const std::vector<double>& factor) const {
    const auto after = objects();
    for (std::size_t k = 0; k < after.size(); ++k)
      for (std::size_t i = 0; i < after[k].size(); ++i)
        ASSERT_TRUE(close(after[k][i], factor[k] * dbl(before[k][i]))) << "object " << k << " element " << i;
  }

  std::unique_ptr<scan_state> st;
};

TEST_F(probe_groups, RefusesUnreasonableTolerances) {
  set_option("0.05");
  for (fp_t x : {fp_t(1), fp_t(-0.1), fp_t(1.5), std::numeric_limits<fp_t>::quiet_NaN(),
                 std::numeric_limits<fp_t>::infinity(), -std::numeric_limits<fp_t>::infinity()}) {
    arg_value<fp_t>("probe_normalization") = x;
    EXPECT_EQ(message_of([&] { probe_normalization_init(st->solution); }), "unreasonable probe_normalization interval")
        << "tolerance " << x;
    EXPECT_FALSE(probe_normalization_active());
  }
}

TEST_F(probe_groups, ZeroLeavesNormalisationOff) {
  set_option("0");
  debug::level(1ull << debug::probe_normalization);
  testing::internal::CaptureStdout();
  probe_normalization_init(st->solution);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(probe_normalization_active());
  EXPECT_EQ(out, mpi_iter::rank() == 0 ? "Probe normalization not active\n" : "");
}

TEST_F(probe_groups, GroupsAndTargetsFollowTheFirstObjectOfEachProbe) {
  set_option("0.25");
  debug::level(1ull << debug::probe_normalization);
  testing::internal::CaptureStdout();
  probe_normalization_init(st->solution);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(probe_normalization_active());
  // Group 0: probes 0 and 1, 2 modes each: 2*64 + 2*96; group 1: probe 2, 1 mode: 96.
  if (mpi_iter::rank() == 0) {
    EXPECT_EQ(out,
              "Probe normalization is active within range target * (1 +/- 0.25)\n"
              "  target 0: 320\n"
              "  target 1: 96\n"
              "Probe normalization target map:\n"
              "  0  0  1\n");
  }
  EXPECT_EQ(&probe_normalization_part_sum(0), &probe_normalization_part_sum(1));
  EXPECT_NE(&probe_normalization_part_sum(0), &probe_normalization_part_sum(2));
}

TEST_F(probe_groups, RescalesTheGroupsOutsideTheToleranceAndTheirObjects) {
  set_option("0.25");
  probe_normalization_init(st->solution);
  const auto before = objects();
  // Group 0 at twice its target; group 1 exactly at the edge of the band (not rescaled).
  probe_normalization_part_sum(0) = 640;
  probe_normalization_part_sum(2) = 120;
  debug::level(1ull << debug::probe_normalization);
  testing::internal::CaptureStdout();
  normalize(st->solution);
  const std::string out = testing::internal::GetCapturedStdout();
  expect_probe(0, complex_t(0.25, -0.25));
  expect_probe(1, complex_t(0.25, -0.25));
  expect_probe(2, complex_t(0.5, -0.5));
  expect_objects_scaled(before, {2, 1, 1});
  EXPECT_EQ(probe_normalization_part_sum(0), 0);
  EXPECT_EQ(probe_normalization_part_sum(2), 0);
  EXPECT_NE(out.find("PNORM: *640:320\nPNORM:  120:96\n"), std::string::npos) << out;
  if (mpi_iter::rank() == 0) {
    EXPECT_NE(out.find("Probe normalization for probe 0 with factor 0.5\n"
                       "Object normalization for object 0 with factor 2\n"
                       "Probe normalization for probe 1 with factor 0.5\n"),
              std::string::npos)
        << out;
  }

  // Group 1 just outside: probe 2 and both objects it scans.
  probe_normalization_part_sum(2) = 192;
  debug::level(0);
  normalize(st->solution);
  expect_probe(2, complex_t(0.25, -0.25));
  expect_objects_scaled(before, {2, 2, 2});
}

TEST_F(probe_groups, SkipsGroupsWhoseSumsCannotBeRescaled) {
  // An all-zero probe has target 0: nothing to scale it to.
  for (auto& m : st->solution.probe_views[2]) set_all(m, complex_t(0));
  set_option("0.25");
  probe_normalization_init(st->solution);
  const auto before = objects();
  for (fp_t current : {fp_t(0), std::numeric_limits<fp_t>::infinity(), std::numeric_limits<fp_t>::quiet_NaN()}) {
    probe_normalization_part_sum(0) = current;
    probe_normalization_part_sum(2) = 5;
    normalize(st->solution);
    expect_probe(0, complex_t(0.5, -0.5));
    expect_probe(2, complex_t(0));
    expect_objects_scaled(before, {1, 1, 1});
  }
}

TEST_F(probe_groups, AGroupOutsideOnOneProcessIsRescaledOnEvery) {
  set_option("0.25");
  probe_normalization_init(st->solution);
  const auto before = objects();
  // Only rank 0 sees group 0 outside the band; the others scale by their own factor.
  const double current = mpi_iter::rank() == 0 ? 640 : 330;
  probe_normalization_part_sum(0) = fp_t(current);
  normalize(st->solution);
  const double f = 320 / current;
  for (std::size_t p : {0, 1})
    for (const auto& m : st->solution.probe_views[p])
      for (index_t i = 0; i < m.nelements(); ++i) ASSERT_TRUE(close(m[i], f * cd(0.5, -0.5)));
  expect_objects_scaled(before, {1 / f, 1, 1});
}

// A whole overlap step with normalisation active: the object formula without clamp, the new
// probes' L1 sums per group, and the rescale back to the targets.
TEST(probe_normalization_in_overlap_step, EqualsDirectEvaluation) {
  install_geometry(two_object_scan());
  const fp_t b = fp_t(0.1);
  const double x = 1e-4;
  const scan_values values;
  for (int nthreads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(nthreads));
    layout_threads(nthreads);
    scan_state st(values);
    prepare_support_constraint(support_type_t::probe, 0, fp_t(0.5), fp_t(0.5), st.solution.probe_views);
    set_option("0.0001");
    probe_normalization_init(st.solution);
    overlap_projection op(b);
    run_overlap(op, st, true);

    reference ref(values, false, b);
    const overlap_info& info = get_overlap_info();
    // Every probe is its own group (each scans one object of its own).
    for (std::size_t p = 0; p < info.pinfos.size(); ++p) {
      double target = 0, current = 0;
      for (index_t i = 0; i < info.pinfos[p].nrows * info.pinfos[p].ncols; ++i) {
        const cd v = dbl(fp(values.probe(p, 0, i)));
        target += info.pinfos[p].nmodes * (std::fabs(v.real()) + std::fabs(v.imag()));
      }
      for (const auto& mode : ref.probe[p])
        for (const cd& v : mode) current += std::fabs(v.real()) + std::fabs(v.imag());
      ASSERT_GT(std::fabs(current - target), x * target) << "the step must need a rescale";
      for (auto& mode : ref.probe[p])
        for (cd& v : mode) v *= target / current;
      const std::size_t k = *info.pinfos[p].objects.begin();
      for (auto& mode : ref.object[k])
        for (cd& v : mode) v *= current / target;
    }
    expect_matches(st, ref, true);
  }
  destroy_thread_storage();
  set_option("0");
}

}  // namespace
