// One slice-distance adjustment on a simulated scan takes what its search decides: the search
// starts from the centre of the model's distances with the step carried over, and the
// adjustment applies the chosen distance to every gap, carries the next step and direction to
// the next adjustment, and asks the next iteration for a new gradient along a reset direction,
// evaluating the error first exactly when the applied distance was not the last one tried.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/thread_support.h"
#include "engine/multislice_support.h"
#include "mlh/distance_search.h"
#include "mlh/max_likelihood.h"
#include "refinement_runs.h"

using namespace zantho;
using namespace zantho_test;

namespace {

struct adjustment_record {
  distance_search_outcome search;  // the search run by the test from the same start
  fp_t start_value, restored_value;
  std::vector<fp_t> distances;  // the model's distances after the adjustment
  fp_t step;
  bool increasing;
  int flags;
  fp_t history[3];
};

// Patterns recorded with slices 2e-6 apart; the model's two gaps start at near and far (near
// not above far).
adjustment_record adjust_once(double near, double far, fp_t first_step, bool increasing) {
  parse_options({});
  scan_spec spec = refinement_spec();
  spec.slices = 3;
  spec.slice_distance = 2e-6;
  spec.model_distances = {far, near};
  simulated_scan scan(spec);
  scan.set_up(2);
  adjustment_record out{};
  {
    refinement_engine ml(scan);
    ml.region([&] {
      mlh_thread_data_t& r = ml->data();
      ml_vector& x = *r.x;
      const fp_t centre = (fp_t(near) + fp_t(far)) * fp_t(0.5f);
      const fp_t start = ml->fval(x);
      ml->enable_distadj(true);
      const distance_search_outcome search = search_distance(centre, start, first_step, [&](fp_t t) {
        if (omp_get_thread_num() == 0) x.dist = t;
        return ml->fval(x);
      });
      ml->enable_distadj(false);
      const fp_t restored = ml->fval(x);

      r.flags = 0;
      r.adjust_step = first_step;
      r.distance_increasing = increasing;
      std::fill(std::begin(r.fvalue_history), std::end(r.fvalue_history), fp_t(1));
      ml->enable_distadj(true);
      ml->distance_adjustment();
      ml->enable_distadj(false);
      team_barrier();
      if (omp_get_thread_num() == 0)
        out = {search,
               start,
               restored,
               multislice_support::get().dvec,
               r.adjust_step,
               r.distance_increasing,
               r.flags,
               {r.fvalue_history[0], r.fvalue_history[1], r.fvalue_history[2]}};
    });
  }
  reset_options();
  return out;
}

}  // namespace

// Searches that turn or not, and that end on their last trial or not.
TEST(distance_adjustment, applies_the_outcome_of_its_search) {
  const struct {
    double near, far;
    fp_t first_step;
    bool increasing;
  } starts[] = {
      {6e-6, 1e-5, fp_t(4e-6f), true},   // towards larger distances: worse, the search turns
      {6e-6, 1e-5, fp_t(-4e-6f), false},  // towards smaller distances: better
      {2e-6, 2e-6, fp_t(4e-6f), true},    // worse, and the turned step leads below c/2: kept
      {2e-6, 2e-6, fp_t(1e-7f), false},   // small steps improve
  };
  bool turned = false, kept = false, stale = false, fresh = false;
  for (const auto& s : starts) {
    SCOPED_TRACE("distances " + std::to_string(s.near) + " and " + std::to_string(s.far) + ", first step " +
                 std::to_string(s.first_step) + (s.increasing ? ", increasing" : ", decreasing"));
    const adjustment_record a = adjust_once(s.near, s.far, s.first_step, s.increasing);
    ASSERT_EQ(a.restored_value, a.start_value);  // the search of the test changed nothing
    EXPECT_EQ(a.distances, std::vector<fp_t>(2, a.search.distance));
    EXPECT_EQ(a.step, a.search.next_step);
    EXPECT_EQ(a.increasing, s.increasing != a.search.flipped);
    EXPECT_EQ(a.flags, ml_gradient | ml_reset_direction | (a.search.stale ? ml_evaluate : 0));
    for (const fp_t h : a.history) EXPECT_EQ(h, std::numeric_limits<fp_t>::max());
    turned = turned || a.search.flipped;
    kept = kept || !a.search.flipped;
    stale = stale || a.search.stale;
    fresh = fresh || !a.search.stale;
  }
  EXPECT_TRUE(turned && kept);
  EXPECT_TRUE(stale && fresh);
}
