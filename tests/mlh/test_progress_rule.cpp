// The refinement's progress rule: an accepted value counts as progress when it lies below the
// value three accepted iterations back, so a run may stall for one or two iterations but not for
// three.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mlh/max_likelihood.h"

using namespace zantho;

namespace {

const fp_t largest = std::numeric_limits<fp_t>::max();

// history: the values after the last three accepted iterations, newest first.
struct progress_case {
  const char* name;
  fp_t value;
  fp_t history[3];
  bool insufficient;
};

const progress_case progress_cases[] = {
    {"first iterations, history at the largest value", 5, {largest, largest, largest}, false},
    {"falling", 7, {8, 9, 10}, false},
    {"stalled for one iteration", 8, {8, 9, 10}, false},
    {"stalled for two iterations", 8, {8, 8, 10}, false},
    {"stalled for three iterations", 8, {8, 8, 8}, true},
    {"risen and fallen back to the value three back", 8, {9, 10, 8}, true},
    {"above the value three back, below the newer ones", 9, {10, 11, 8}, true},
    {"below the value three back, above the newer ones", 9, {7, 7, 10}, false},
};

}  // namespace

TEST(progress_rule, compares_with_the_value_three_accepted_iterations_back) {
  for (const progress_case& c : progress_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(insufficient_progress(c.value, c.history), c.insufficient);
  }
}

TEST(progress_rule, a_fall_by_one_rounding_step_is_progress) {
  // With h a power of two, f one step below h is h (1 - eps / 2), and f (1 + eps) rounds back to
  // h, which is not above h; an equal value is above h by the factor 1 + eps.
  for (fp_t h : {fp_t(0.25), fp_t(1), fp_t(8)}) {
    SCOPED_TRACE(double(h));
    const fp_t history[3] = {h, h, h};
    EXPECT_TRUE(insufficient_progress(h, history));
    EXPECT_FALSE(insufficient_progress(std::nextafter(h, fp_t(0)), history));
  }
}
