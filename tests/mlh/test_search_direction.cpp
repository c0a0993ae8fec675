// The Polak-Ribiere-plus rule of the conjugate directions: the coefficient and the restart
// decision from the gradient of this iteration and of the one before.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mlh/max_likelihood.h"

using namespace zantho;

namespace {

using rule = pr_plus_choice::rule_t;

double dot(const fp_t (&a)[3], const fp_t (&b)[3]) {
  return double(a[0]) * double(b[0]) + double(a[1]) * double(b[1]) + double(a[2]) * double(b[2]);
}

// beta = <g, g - g_prev> / <g_prev, g_prev>, worked out by hand; Powell's test restarts when
// |<g, g_prev>| >= 0.7 <g, g>. With g = (1, 2, 2), <g, g> = 9 and the bound is 6.3.
struct direction_case {
  const char* name;
  fp_t g[3];
  fp_t g_prev[3];
  rule expected;
  double beta;  // when conjugate
};

const direction_case direction_cases[] = {
    {"orthogonal gradients", {1, 2, 2}, {2, 0, -1}, rule::conjugate, 9.0 / 5},
    {"gradients that overlap", {1, 2, 2}, {2, 0, 1}, rule::conjugate, (9.0 - 4) / 5},
    {"gradients that overlap just inside the bound", {1, 2, 2}, {2, 2, 0}, rule::conjugate, (9.0 - 6) / 8},
    {"opposed gradients", {1, 2, 2}, {-2, 0, -1}, rule::conjugate, (9.0 + 4) / 5},
    {"opposed gradients just inside the bound", {1, 2, 2}, {-2, -2, 0}, rule::conjugate, (9.0 + 6) / 8},
    {"a new gradient twice as long", {2, 4, 4}, {2, 0, 1}, rule::conjugate, (36.0 - 8) / 5},
    {"gradients that overlap past the bound", {1, 2, 2}, {3, 2, 1}, rule::powell_restart, 0},
    {"opposed gradients past the bound", {1, 2, 2}, {-3, -2, -1}, rule::powell_restart, 0},
    {"the same gradient again", {1, 2, 2}, {1, 2, 2}, rule::powell_restart, 0},
    {"the gradient reversed", {1, 2, 2}, {-1, -2, -2}, rule::powell_restart, 0},
};

const char* rule_name(rule r) {
  return r == rule::conjugate ? "conjugate" : r == rule::powell_restart ? "Powell restart" : "beta not positive";
}

}  // namespace

TEST(search_direction, coefficient_and_restart_follow_from_the_two_gradients) {
  for (const direction_case& c : direction_cases) {
    SCOPED_TRACE(c.name);
    const fp_t gnorm = fp_t(dot(c.g, c.g)), gnorm_prev = fp_t(dot(c.g_prev, c.g_prev)), gdot = fp_t(dot(c.g, c.g_prev));
    const pr_plus_choice got = pr_plus_rule(gnorm, gnorm_prev, gdot);
    EXPECT_STREQ(rule_name(got.rule), rule_name(c.expected));
    if (c.expected == rule::conjugate) {
      EXPECT_NEAR(double(got.beta), c.beta, 1e-6 * c.beta);
    }
  }
}

TEST(search_direction, powell_bound_itself_restarts) {
  const fp_t gnorm = 10, bound = fp_t(0.7f) * gnorm;
  for (fp_t gdot : {bound, -bound}) {
    SCOPED_TRACE(double(gdot));
    EXPECT_EQ(pr_plus_rule(gnorm, 4, gdot).rule, rule::powell_restart);
  }
  // One rounding step inside the bound: a conjugate step with beta = (10 - gdot) / 4.
  const fp_t inside = std::nextafter(bound, fp_t(0));
  const pr_plus_choice got = pr_plus_rule(gnorm, 4, inside);
  EXPECT_EQ(got.rule, rule::conjugate);
  EXPECT_NEAR(double(got.beta), (10 - double(inside)) / 4, 1e-6);
  EXPECT_EQ(pr_plus_rule(gnorm, 4, -inside).rule, rule::conjugate);
}

TEST(search_direction, a_coefficient_that_vanishes_by_underflow_restarts) {
  // Past Powell's test gnorm - gdot > 0.3 gnorm, so beta <= 0 arises only from a quotient that
  // underflows; a coefficient that is not a number is not <= 0 and is taken.
  const fp_t tiny = std::numeric_limits<fp_t>::min(), huge = std::numeric_limits<fp_t>::max();
  const fp_t inf = std::numeric_limits<fp_t>::infinity();
  EXPECT_EQ(pr_plus_rule(tiny, huge, 0).rule, rule::nonpositive_beta);
  const pr_plus_choice nan_beta = pr_plus_rule(inf, inf, 0);
  EXPECT_EQ(nan_beta.rule, rule::conjugate);
  EXPECT_TRUE(std::isnan(nan_beta.beta));
}
