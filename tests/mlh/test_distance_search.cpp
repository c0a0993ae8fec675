// The search for a better common slice distance on errors known in closed form: it always ends
// after a few trials, never evaluates a distance twice, keeps its trials in range and above 0,
// and never applies a distance with a larger error than the centre's.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlh/distance_search.h"

using namespace zantho;

namespace {

// An error of the distance that records where it was evaluated and refuses to go on for ever.
struct recorded_error {
  std::function<double(double)> f;
  std::vector<fp_t> distances;
  fp_t operator()(fp_t t) {
    distances.push_back(t);
    if (distances.size() > 1000) throw std::runtime_error("the search does not end");
    return fp_t(f(double(t)));
  }
};

distance_search_outcome search(recorded_error& error, fp_t c, fp_t first_step,
                               unsigned max_trials = max_distance_trials) {
  return search_distance(c, fp_t(error.f(double(c))), first_step, [&](fp_t t) { return error(t); }, max_trials);
}

struct error_shape {
  const char* name;
  std::function<double(double t, double c)> f;
};

// Errors around the centre c, each in units of the error at c.
const std::vector<error_shape> shapes = {
    {"flat", [](double, double) { return 1.0; }},
    {"falling", [](double t, double c) { return 2 - t / c; }},
    {"rising", [](double t, double c) { return t / c; }},
    {"valley beside the centre",
     [](double t, double c) { return 1 + 1e9 * ((t - c - 7e-6) * (t - c - 7e-6) - 49e-12); }},
    {"valley beyond every step", [](double t, double c) { return 1 + ((t - c - 1e-3) * (t - c - 1e-3) - 1e-6) / c; }},
    {"rippled", [](double t, double c) { return 1 + 1e-3 * std::sin(3.7e5 * (t - c) + 1) - 1e-3 * std::sin(1.0); }},
    {"not a number", [](double t, double c) { return t == c ? 1 : std::numeric_limits<double>::quiet_NaN(); }},
};

}  // namespace

TEST(distance_search, ends_soon_and_never_applies_a_worse_distance) {
  for (const double c : {3e-6, 4e-5, 1e-4, 1.65e-2, 1.0})
    for (const double first_step : {4e-6, -4e-6, 2e-5, -2e-5, 1e-7})
      for (const error_shape& shape : shapes) {
        SCOPED_TRACE(std::string(shape.name) + ", centre " + std::to_string(c) + ", first step " +
                     std::to_string(first_step));
        const fp_t centre = fp_t(c);
        recorded_error error{[&](double t) { return shape.f(t, double(centre)); }, {}};
        const distance_search_outcome out = search(error, centre, fp_t(first_step));

        ASSERT_LE(error.distances.size(), max_distance_trials);
        for (std::size_t i = 0; i < error.distances.size(); ++i) {
          const fp_t t = error.distances[i];
          EXPECT_GT(t, 0);
          if (i > 0) {  // the first trial takes the step carried over, wherever it leads
            EXPECT_GE(t, fp_t(0.5f) * centre);
            EXPECT_LE(t, centre + centre);
          }
          for (std::size_t j = 0; j < i; ++j) EXPECT_NE(t, error.distances[j]) << "trial " << i << " repeats " << j;
        }
        // The distance applied is the centre or a trial, and its error is not above the centre's
        // (both as the search sees them, in fp_t).
        const bool centre_applied = out.distance == centre;
        bool trial_applied = false;
        for (fp_t t : error.distances) trial_applied = trial_applied || t == out.distance;
        ASSERT_TRUE(centre_applied || trial_applied) << out.distance;
        EXPECT_LE(fp_t(error.f(double(out.distance))), fp_t(error.f(double(centre))));
        // Stale exactly when the applied distance is not the one evaluated last.
        const bool last = !error.distances.empty() && error.distances.back() == out.distance;
        EXPECT_EQ(out.stale, !last);
        EXPECT_GE(std::fabs(out.next_step), fp_t(1e-7f));
        EXPECT_LE(std::fabs(out.next_step), fp_t(2e-5f));
      }
}

// The error keeps falling beyond the largest step: the search reaches the largest step and goes
// with it, after one evaluation there, also when the last search left the step there.
TEST(distance_search, an_error_falling_beyond_the_largest_step_applies_it) {
  for (const double c : {4e-5, 1e-4, 1.65e-2})
    for (const fp_t first_step : {fp_t(4e-6f), fp_t(2e-5f)}) {
      SCOPED_TRACE("centre " + std::to_string(c) + ", first step " + std::to_string(first_step));
      const fp_t centre = fp_t(c);
      recorded_error error{[&](double t) { return 2 - t / double(centre); }, {}};
      const distance_search_outcome out = search(error, centre, first_step);
      const fp_t largest = fp_t(2e-5f) + centre;
      EXPECT_EQ(out.distance, largest);
      EXPECT_FALSE(out.flipped);
      std::size_t evaluations_there = 0;
      for (fp_t t : error.distances) evaluations_there += t == largest;
      EXPECT_EQ(evaluations_there, 1u);
    }
}

// A valley within the step range: the search ends nearer to its floor than the centre is.
TEST(distance_search, approaches_a_valley_beside_the_centre) {
  for (const double offset : {7e-6, -7e-6, 1.5e-5}) {
    SCOPED_TRACE("valley at centre + " + std::to_string(offset));
    const fp_t centre = fp_t(1e-4);
    const double floor = double(centre) + offset;
    recorded_error error{[&](double t) { return 1 + 1e9 * (t - floor) * (t - floor); }, {}};
    const distance_search_outcome out = search(error, centre, fp_t(4e-6));
    EXPECT_LT(std::fabs(double(out.distance) - floor), 0.5 * std::fabs(offset));
  }
}

// However many trials the search would take, it takes at most the budget it is given.
TEST(distance_search, keeps_to_its_trial_budget) {
  for (unsigned budget : {1u, 2u, 4u}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    const fp_t centre = fp_t(1e-4);
    recorded_error error{[&](double t) { return 1 + 1e9 * (t - 1.07e-4) * (t - 1.07e-4); }, {}};
    const distance_search_outcome out = search(error, centre, fp_t(1e-7), budget);
    EXPECT_EQ(error.distances.size(), budget);
    EXPECT_LE(fp_t(error.f(double(out.distance))), fp_t(error.f(double(centre))));
  }
}
