// The line search and its fits on functions of the step known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mlh/max_likelihood.h"

using namespace zantho;

namespace {

constexpr bool single_precision = sizeof(fp_t) == sizeof(float);
const double rounding = single_precision ? 1e-4 : 1e-10;

// A function of the step that records where it was evaluated.
struct recorded {
  std::function<double(double)> f;
  std::vector<fp_t> steps;
  fp_t operator()(fp_t a) {
    steps.push_back(a);
    return fp_t(f(double(a)));
  }
};

line_search_outcome search(recorded& phi, fp_t first_step, fp_t v0, fp_t dd) {
  return search_along(first_step, v0, dd, [&](fp_t a) { return phi(a); });
}

bool accepted(const line_search_outcome& out) { return out.code == 0x12; }

// Accepting means: the Armijo rule holds, and the accepted point is the last one evaluated.
void expect_sound_acceptance(const line_search_outcome& out, const recorded& phi, double v0, double dd) {
  ASSERT_TRUE(accepted(out));
  ASSERT_FALSE(phi.steps.empty());
  EXPECT_EQ(phi.steps.back(), out.step);
  EXPECT_EQ(double(out.value), double(fp_t(phi.f(double(out.step)))));
  EXPECT_GT(out.step, 0);
  EXPECT_LE(double(out.value), v0 - 1e-4 * dd * double(out.step) + rounding * std::fabs(v0));
}

}  // namespace

TEST(line_search, finds_the_minimum_of_a_quadratic_from_any_first_step) {
  for (double minimum : {0.02, 0.6, 7.0})
    for (double ratio : {0.05, 0.3, 0.9, 1.0, 1.5, 4.0, 20.0}) {
      SCOPED_TRACE("minimum " + std::to_string(minimum) + ", first step ratio " + std::to_string(ratio));
      // The function falls from v0 to half of it at the minimum.
      const double q = 3.0, v0 = 2 * q * minimum * minimum;
      recorded phi{[&](double a) { return v0 + q * (a - minimum) * (a - minimum) - q * minimum * minimum; }, {}};
      const double dd = 2 * q * minimum;  // -phi'(0)
      const line_search_outcome out = search(phi, fp_t(ratio * minimum), fp_t(v0), fp_t(dd));
      expect_sound_acceptance(out, phi, v0, dd);
      EXPECT_NEAR(double(out.step), minimum, (single_precision ? 2e-3 : 1e-6) * minimum);
      EXPECT_LE(phi.steps.size(), 2u);
    }
}

TEST(line_search, refuses_without_evaluation) {
  recorded phi{[](double a) { return 1 - a; }, {}};
  EXPECT_EQ(search(phi, fp_t(0.6f), 1, 0).code, 4u);                                       // no descent
  EXPECT_EQ(search(phi, fp_t(0.6f), 1, -1).code, 4u);                                      // ascent
  EXPECT_EQ(search(phi, fp_t(0.6f), 1, std::numeric_limits<fp_t>::quiet_NaN()).code, 4u);  // no slope
  EXPECT_EQ(search(phi, fp_t(1e-9), 1, 1).code, 8u);                                       // step below sqrt(eps)
  EXPECT_TRUE(phi.steps.empty());
}

TEST(line_search, accepts_only_armijo_points_on_awkward_functions) {
  struct awkward {
    const char* name;
    std::function<double(double)> f;
    double dd;
  };
  const awkward cases[] = {
      {"quartic well", [](double a) { return 1 - a + 40 * std::pow(a, 4); }, 1},
      {"narrow valley", [](double a) { return std::fabs(a - 0.01) - 0.01; }, 1},
      {"oscillating", [](double a) { return 5 - 2 * a + 0.05 * std::sin(30 * a); }, 0.5},
      {"steep wall", [](double a) { return a < 0.1 ? 1 - a : 1e6 * a; }, 1},
      {"slope overestimated", [](double a) { return 1 - 0.001 * a + a * a; }, 1},
      // A trial point outside the model's domain counts as infinitely bad.
      {"infinite beyond a bound",
       [](double a) { return a < 0.05 ? 1 - a : std::numeric_limits<double>::infinity(); }, 1},
  };
  for (const awkward& c : cases) {
    SCOPED_TRACE(c.name);
    recorded phi{c.f, {}};
    const line_search_outcome out = search(phi, fp_t(0.6f), fp_t(c.f(0)), fp_t(c.dd));
    if (accepted(out))
      expect_sound_acceptance(out, phi, c.f(0), c.dd);
    else
      EXPECT_EQ(out.code, 4u);
    EXPECT_LT(phi.steps.size(), 200u);
  }
}

TEST(line_search, ends_with_a_restart_where_no_step_decreases_the_function) {
  for (double bad : {1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    recorded phi{[&](double a) { return 1 + bad * a; }, {}};
    const line_search_outcome out = search(phi, fp_t(0.6f), 1, 1);
    EXPECT_EQ(out.code, 4u);
    EXPECT_LT(phi.steps.size(), 200u);
    for (fp_t a : phi.steps) EXPECT_TRUE(std::isfinite(a));
  }
}

TEST(line_search, quadratic_fit_gives_the_minimiser_of_the_parabola) {
  // y = 2 - 3 t + 1.5 t^2: minimum at t = 1.
  const auto y = [](fp_t t) { return fp_t(2) - fp_t(3) * t + fp_t(1.5) * t * t; };
  for (fp_t x1 : {fp_t(0.25), fp_t(1), fp_t(3)})
    EXPECT_NEAR(double(max_likelihood::quadratic_fit_2pd(x1, y(0), -3, y(x1))), 1.0, rounding);
  // A straight line through the second point: zero denominator.
  EXPECT_EQ(max_likelihood::quadratic_fit_2pd(2, 1, -1, -1), 0);
}

TEST(line_search, cubic_fit_gives_the_stationary_minimum_of_the_cubic) {
  // p(t) = 1 - 3 t + t^3: stationary at t = 1 (minimum) and t = -1.
  const auto p = [](fp_t t) { return fp_t(1) - fp_t(3) * t + t * t * t; };
  const fp_t x1 = fp_t(0.5), x2 = fp_t(2);
  EXPECT_NEAR(double(max_likelihood::cubic_fit_3pd(x1, x2, p(0), -3, p(x1), p(x2))), 1.0, rounding);
  // p(t) = 1 - t + t^2 - 2 t^3 / 3 (the stationary points are complex): no fit.
  const auto r = [](fp_t t) { return fp_t(1) - t + t * t - fp_t(2) * t * t * t / fp_t(3); };
  EXPECT_EQ(max_likelihood::cubic_fit_3pd(x1, x2, r(0), -1, r(x1), r(x2)), 0);
  // A parabola has no cubic term: no fit.
  const auto q = [](fp_t t) { return fp_t(1) - t + t * t; };
  EXPECT_EQ(max_likelihood::cubic_fit_3pd(x1, x2, q(0), -1, q(x1), q(x2)), 0);
}

TEST(line_search, a_failed_interior_fit_shrinks_the_step_by_0_66_then_quarters) {
  // phi(a) = 1 - a (slope -1, below the Armijo line everywhere) except at steps beyond
  // `bad_from` times the first step, where it takes `bad`: the first trial lies above the Armijo
  // line and its quadratic fit gives no step in (sqrt(eps), a1), so the next trial is 0.66 a1.
  // Where that is bad too, the cubic fit fails as well and the geometric step is 0.25 of it.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct shrink_case {
    const char* name;
    double bad;
    double bad_from;
    std::vector<double> steps;  // in units of the first step
  };
  const shrink_case cases[] = {
      {"infinite first value", inf, 0.9, {1, 0.66}},
      {"first value not a number", nan, 0.9, {1, 0.66}},
      {"first value so large that the fit lies below sqrt(eps)", 1e20, 0.9, {1, 0.66}},
      {"infinite first and second values", inf, 0.3, {1, 0.66, 0.66 * 0.25}},
  };
  for (const shrink_case& c : cases)
    for (fp_t a1 : {fp_t(0.6f), fp_t(0.01), fp_t(40)}) {
      SCOPED_TRACE(std::string(c.name) + ", first step " + std::to_string(double(a1)));
      recorded phi{[&](double a) { return a > c.bad_from * double(a1) ? c.bad : 1 - a; }, {}};
      const line_search_outcome out = search(phi, a1, 1, 1);
      ASSERT_TRUE(accepted(out));
      ASSERT_EQ(phi.steps.size(), c.steps.size());
      for (std::size_t k = 0; k < c.steps.size(); ++k)
        EXPECT_NEAR(double(phi.steps[k]), c.steps[k] * double(a1), 1e-6 * c.steps[k] * double(a1)) << "trial " << k;
      EXPECT_EQ(out.step, phi.steps.back());
    }
}

TEST(line_search, quadratic_fit_of_a_concave_parabola_gives_its_maximiser) {
  // y = 1 - t - t^2: the parabola through the two points opens downwards, its stationary point
  // (a maximum) lies behind the start at t = -1/2.
  EXPECT_EQ(max_likelihood::quadratic_fit_2pd(1, 1, -1, -1), fp_t(-0.5));
}

TEST(line_search, quadratic_fit_without_a_curvature_gives_0) {
  const fp_t nan = std::numeric_limits<fp_t>::quiet_NaN();
  EXPECT_EQ(max_likelihood::quadratic_fit_2pd(2, 1, -1, nan), 0);  // no second value
  EXPECT_EQ(max_likelihood::quadratic_fit_2pd(2, 1, nan, 0), 0);   // no slope
}

// Cubics p(t) = y0 + yp0 t + c2 t^2 + c3 t^3 with integer coefficients, sampled at powers of two,
// so that the fit recovers c2 and c3 exactly. The fit returns one of the two stationary points
// r1 = (-c2 - sqrt(z)) / (3 c3) and r2 = (sqrt(z) - c2) / (3 c3), z = c2^2 - 3 c3 yp0: r2 when r1
// is not positive, else r1 when r2 is not positive, else the smaller.
TEST(line_search, cubic_fit_takes_the_stationary_point_that_its_rule_names) {
  struct cubic_case {
    const char* name;
    fp_t yp0, c2, c3;
    double expected;
  };
  const cubic_case cases[] = {
      // p' = 3 (t + 1)(t - 1): r1 = -1, r2 = 1.
      {"a minimum ahead, a maximum behind", -3, 0, 1, 1},
      // p' = -3 (t - 1)(t - 3): r1 = 3, r2 = 1, the smaller one the minimum.
      {"both ahead, the minimum nearer", -9, 6, -1, 1},
      // p' = 3 (t - 1)(t - 3): r1 = 1, r2 = 3, the smaller one the maximum.
      {"both ahead, the maximum nearer", 9, -6, 1, 1},
      // p' = -3 (t + 1)(t - 2): r1 = 2, r2 = -1.
      {"a maximum ahead, a minimum behind", 6, fp_t(1.5), -1, 2},
      // p' = 3 (t + 1)(t + 3): r1 = -3, r2 = -1; with r1 not positive r2 is returned as it is.
      {"both behind", 9, 6, 1, -1},
      // p' = 3 t (t - 2): r1 = 0 counts as not positive.
      {"a maximum at the start, a minimum ahead", 0, -3, 1, 2},
      // p' = -3 t (t - 2): r1 = 2, r2 = -0 counts as not positive.
      {"a minimum at the start, a maximum ahead", 0, 3, -1, 2},
      // p' = -3 (t - 2)^2: z = 0 exactly, both points at 2.
      {"an inflection with a level tangent", -12, 6, -1, 2},
  };
  const fp_t y0 = 5;
  for (const cubic_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = [&](fp_t t) { return y0 + c.yp0 * t + c.c2 * t * t + c.c3 * t * t * t; };
    for (const auto& bracket : {std::pair<fp_t, fp_t>{fp_t(0.5), 2}, std::pair<fp_t, fp_t>{1, 4}}) {
      const fp_t x1 = bracket.first, x2 = bracket.second;
      SCOPED_TRACE("bracket " + std::to_string(double(x1)) + " .. " + std::to_string(double(x2)));
      EXPECT_NEAR(double(max_likelihood::cubic_fit_3pd(x1, x2, y0, c.yp0, p(x1), p(x2))), c.expected, rounding);
    }
  }
}

TEST(line_search, cubic_fit_without_a_cubic_term_gives_0) {
  const fp_t nan = std::numeric_limits<fp_t>::quiet_NaN();
  EXPECT_EQ(max_likelihood::cubic_fit_3pd(fp_t(0.5), 2, 1, -1, fp_t(0.75), nan), 0);  // no third value
  EXPECT_EQ(max_likelihood::cubic_fit_3pd(fp_t(0.5), 2, 1, nan, fp_t(0.75), 3), 0);   // no slope
}
