// The search for a better common slice distance on errors known in closed form: it always ends
// after a few trials, never evaluates a distance twice, keeps its trials in range and above 0,
// and never applies a distance with a larger error than the centre's; on errors whose trials are
// worked out by hand it takes exactly those trials and ends as its rules say. Also the centre it
// starts from and the bounds of its step.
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

namespace {

// The search's constants, in single precision as the search has them.
const fp_t grow = fp_t(3.14159f), shrink = fp_t(0.66f), flip = fp_t(-0.66f);
const fp_t lower = fp_t(1e-7f), upper = fp_t(2e-5f);

// One search on an error known in closed form, with every trial it must take and what it must
// decide, worked out by hand from the centre c and the first step h0.
struct search_case {
  std::string name;
  fp_t c, h0;
  std::function<double(double)> error;
  std::vector<fp_t> trials;
  fp_t distance, next_step;
  bool flipped, stale;
};

double parabola(double t, double floor) { return 1 + 1e9 * (t - floor) * (t - floor); }

std::vector<search_case> search_cases() {
  std::vector<search_case> cases;
  {
    // Relaxed mode (the first trial improved): the third trial is worse than the second but not
    // than the first, so it counts as an improvement; the step after it leads beyond 2c, and the
    // search goes with the third trial, neither the second (the best value) nor the first.
    const fp_t c = fp_t(1.5e-5f), h0 = fp_t(1e-6f), h1 = grow * h0, h2 = grow * h1;
    cases.push_back({"relaxed search stopped at 2c", c, h0, [](double t) { return parabola(t, 2.1e-5); },
                     {h0 + c, h1 + c, h2 + c}, h2 + c, upper, false, false});
  }
  {
    // The first trial is worse: the direction turns with the step -0.66 h0, and the search is
    // strict. Two improvements; the fourth trial is better than the centre but worse than the
    // third, which ends the expanding search (its step bounded at 2e-5). The refinement between
    // the third trial and the fourth shrinks the offset by 0.66 until a trial is not worse than
    // the third.
    const fp_t c = fp_t(1e-4f), h0 = fp_t(4e-6f), h1 = flip * h0, h2 = grow * h1, h3 = -upper;
    const fp_t off = (h2 + c) - c, centre = c + off;
    const fp_t delta0 = (h3 + c) - (h2 + c), delta1 = shrink * delta0, delta2 = shrink * delta1;
    cases.push_back({"strict search refined on the side of its best trial", c, h0,
                     [](double t) { return parabola(t, 1e-4 - 1.1e-5); },
                     {h0 + c, h1 + c, h2 + c, h3 + c, delta1 + centre, delta2 + centre}, delta2 + centre,
                     (off + delta2) * shrink, true, false});
  }
  {
    // The first trial is at the floor of a V, so no other trial improves: the refinement between
    // it and the second trial shrinks the offset until it is below 1e-7, and the search goes with
    // the first trial, which is not the last one evaluated.
    const fp_t c = fp_t(1e-4f), h0 = fp_t(4e-6f), h1 = grow * h0;
    const double floor = double(h0 + c);
    std::vector<fp_t> trials = {h0 + c, h1 + c};
    const fp_t off = (h0 + c) - c, centre = c + off;
    for (fp_t delta = shrink * ((h1 + c) - (h0 + c)); !(std::fabs(delta) < lower); delta = shrink * delta)
      trials.push_back(delta + centre);
    cases.push_back({"refinement without offset progress", c, h0,
                     [=](double t) { return 1 + 1e4 * std::fabs(t - floor); }, trials, h0 + c, shrink * off, false,
                     true});
  }
  // The centre is at the floor of a V: the first trial and the flipped one are both worse, and
  // the distances stay at the centre, where the search evaluated nothing. The next search starts
  // with 0.66 times the flipped step, both steps bounded.
  const fp_t c = fp_t(1e-4f);
  const auto v_at_centre = [c](double t) { return 1 + 1e4 * std::fabs(t - double(c)); };
  const struct {
    fp_t h0, h1, next;
  } turns[] = {
      {fp_t(4e-6f), flip * fp_t(4e-6f), shrink * (flip * fp_t(4e-6f))},
      {fp_t(-4e-6f), flip * fp_t(-4e-6f), shrink * (flip * fp_t(-4e-6f))},
      {fp_t(2e-5f), flip * fp_t(2e-5f), shrink * (flip * fp_t(2e-5f))},
      {lower, -lower, -lower},
  };
  for (const auto& turn : turns)
    cases.push_back({"flipped trial worse too, first step " + std::to_string(turn.h0), c, turn.h0, v_at_centre,
                     {turn.h0 + c, turn.h1 + c}, c, turn.next, true, true});
  {
    // Rising error: the flipped trial improves, and the next step would lead below c/2.
    const fp_t c1 = fp_t(1.5e-5f), h0 = fp_t(4e-6f), h1 = flip * h0, h2 = grow * h1;
    cases.push_back({"flipped search stopped at c/2", c1, h0, [=](double t) { return 1 + 1e4 * (t - double(c1)); },
                     {h0 + c1, h1 + c1}, h1 + c1, h2, true, false});
  }
  {
    // Rising error, the flipped step leads below c/2 at once: nothing improved, the distances
    // stay at the centre.
    const fp_t c1 = fp_t(3.5e-6f), h0 = fp_t(4e-6f), h1 = flip * h0;
    cases.push_back({"flipped step below c/2 at once", c1, h0, [=](double t) { return 1 + 1e4 * (t - double(c1)); },
                     {h0 + c1}, c1, h1, true, true});
  }
  {
    // The first trial is taken wherever its step leads, here beyond 2c; the next one is not.
    const fp_t c1 = fp_t(1e-5f), h0 = upper;
    cases.push_back({"first trial beyond 2c", c1, h0, [=](double t) { return 1 - 1e4 * (t - double(c1)); },
                     {h0 + c1}, h0 + c1, upper, false, false});
  }
  {
    // Steps too small to move a centre this large: the next trial would be the centre itself.
    const fp_t c1 = fp_t(1e10f), h0 = lower;
    cases.push_back({"steps that do not move the centre", c1, h0, [](double) { return 1.0; }, {c1}, c1, grow * h0,
                     false, false});
  }
  return cases;
}

}  // namespace

// Every trial of the search, the distance it applies, the step it leaves for the next search,
// whether it turned and whether the error must be evaluated again, on errors whose trials are
// known beforehand.
TEST(distance_search, takes_the_trials_of_its_rules) {
  for (const search_case& s : search_cases()) {
    SCOPED_TRACE(s.name);
    recorded_error error{s.error, {}};
    const distance_search_outcome out = search(error, s.c, s.h0);
    EXPECT_EQ(error.distances, s.trials);
    EXPECT_EQ(out.distance, s.distance);
    EXPECT_EQ(out.next_step, s.next_step);
    EXPECT_EQ(out.flipped, s.flipped);
    EXPECT_EQ(out.stale, s.stale);
  }
}

TEST(distance_search, bounds_its_step_keeping_the_sign) {
  const struct {
    fp_t h, bounded;
  } steps[] = {
      {fp_t(0), lower},          {fp_t(-0.0), lower},           {fp_t(5e-8f), lower},  {fp_t(-5e-8f), -lower},
      {lower, lower},            {-lower, -lower},              {upper, upper},        {-upper, -upper},
      {fp_t(3e-6f), fp_t(3e-6f)}, {fp_t(-3e-6f), fp_t(-3e-6f)}, {fp_t(1e-4f), upper},  {fp_t(-1e-4f), -upper},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(double(s.h));
    EXPECT_EQ(bounded_distance_step(s.h), s.bounded);
  }
}

// Halfway between the smallest and the largest distance, whatever their order and those between.
TEST(distance_search, centre_lies_halfway_between_the_extreme_distances) {
  const fp_t a = fp_t(2e-6f), b = fp_t(3e-6f), e = fp_t(5e-6f);
  const fp_t halfway = (a + e) * fp_t(0.5f);
  EXPECT_EQ(distance_centre({a, e}), halfway);
  EXPECT_EQ(distance_centre({e, b, a}), halfway);
  EXPECT_EQ(distance_centre({b, a, b, e}), halfway);
  EXPECT_EQ(distance_centre({b, b}), b);
  EXPECT_EQ(distance_centre({e}), e);
}
