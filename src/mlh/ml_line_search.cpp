// The line search along the search direction: a quadratic fit for the first trial, cubic fits
// inside a bracket, quartering as the fallback, and the Armijo rule for acceptance. Every
// trial point is one error evaluation by all threads; every comparison is made on values that
// are equal in all threads and processes.
#include <omp.h>

#include <cmath>
#include <iostream>
#include <limits>

#include "core/assertion.h"
#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "engine/multislice_support.h"
#include "mlh/max_likelihood.h"
#include "mlh/ml_common.h"
#include "mlh/ml_kernels.h"

namespace zantho {
namespace {

// The slice distance of the trial point x + a d.
fp_t trial_distance(fp_t x_dist, fp_t d_dist, fp_t a) { return a * d_dist + x_dist; }

}  // namespace

// Fits the parabola through (0, y0) with slope yp0 there and through (x1, y1), and returns the
// step of its stationary point, x1 * N / D. With x1 = 2, y0 = y1 = 4 and yp0 = -4, N = 8 and D =
// 16, which gives 1, midway between the two equal values.
fp_t max_likelihood::quadratic_fit_2pd(fp_t x1, fp_t y0, fp_t yp0, fp_t y1) {
  ZANTHO_ASSERT(x1>.0f);
  const double N = double(x1 * (-yp0));
  const double D = 2 * (double(y1 - y0) + N);
  // A straight line (D = 0) or a not-a-number value gives 0. A parabola that opens downwards gives
  // a negative step for a falling start. search_along rejects both by comparing the result with
  // its lower limit s.
  if (D == 0 || std::isnan(D)) return 0;
  return fp_t(double(x1) * N / D);
}

// Interpolates y0 + yp0 a + c2 a^2 + c3 a^3 through the values at x1 and x2 and returns a
// stationary point. For a - values from a^3 - 3a, with x1 = 1, x2 = 2, y1 = -2 and y2 = 2, A = 1
// and B = 8, so c3 = 1, c2 = 0 and z = 9; the roots are -1 and 1, and 1 is returned. x1 and x2
// must differ and be nonzero, since both enter divisors.
fp_t max_likelihood::cubic_fit_3pd(fp_t x1, fp_t x2, fp_t y0, fp_t yp0, fp_t y1, fp_t y2) {
  const double A = double((y1 - y0) - yp0 * x1) / double(x1 * x1);
  const double B = double((y2 - y0) - x2 * yp0);
  const double x2sq = double(x2 * x2);
  const double c3 = (B - A * x2sq) / (double(x2 - x1) * x2sq);
  if (c3 == 0 || std::isnan(c3)) {
    ml::trace_line("CFIT d = 0, return 0 to provoke bisection in line search");
    return 0;
  }
  const double c2 = A - double(x1) * c3;
  // A quarter of the discriminant of the derivative yp0 + 2 c2 a + 3 c3 a^2; below zero the cubic
  // has no stationary point.
  const double z = c2 * c2 - 3 * c3 * double(yp0);
  if (z < 0) {
    ml::trace_line("CFIT z < 0, return 0 to provoke bisection in line search");
    return 0;
  }
  const double q = 0.3333333333333333 / c3;
  const double r1 = (-c2 - std::sqrt(z)) * q;
  const double r2 = (std::sqrt(z) - c2) * q;
  // The smallest positive root is wanted: where the curve falls at 0, the first stationary point
  // after it is a minimum. If both roots are negative, a negative value comes back and the
  // caller's range test rejects it.
  if (r1 <= 0) return fp_t(r2);
  if (r2 <= 0) return fp_t(r1);
  return fp_t(r2 < r1 ? r2 : r1);
}

// Forms out = a * dir + x in parallel: every thread of the team has to call it with the same a,
// and writes its own share of the probe values and of the object rows. There is no barrier at the
// end, so on return other shares may still be in progress.
void max_likelihood::evaluation_point(ml_vector& out, const ml_vector& x, const ml_vector& dir, fp_t a) {
  const auto values = [](const complex_t* p) { return reinterpret_cast<const fp_t*>(p); };
  const auto out_values = [](complex_t* p) { return reinterpret_cast<fp_t*>(p); };
  index_t first, last;
  get_thread_range(first, last, 2 * out.prb_extent());
  ml_kernels::scaled_add(out_values(out.prb_elements()) + first, values(dir.prb_elements()) + first,
                         values(x.prb_elements()) + first, a, last - first);

  const division_info& pdiv = get_proc_div_info();
  const std::size_t rank = static_cast<std::size_t>(mpi_iter::rank());
  for (std::size_t o = 0; o < out.object_views.size(); ++o) {
    // Object views are addressed from the first row this process holds, so the thread range below
    // counts rows relative to held.first.
    const range<index_t> held = pdiv.row_ranges[o][rank];
    if (held.empty()) continue;
    index_t r0, r1;
    get_thread_range(r0, r1, held.last - held.first);
    for (std::size_t s = 0; s < out.object_views[o].size(); ++s)
      for (std::size_t m = 0; m < out.object_views[o][s].size(); ++m) {
        const index_t row_values = 2 * out.object_views[o][s][m].ncols;
        const index_t begin = r0 * row_values, n = (r1 - r0) * row_values;
        ml_kernels::scaled_add(out_values(out.object_views[o][s][m].elements) + begin,
                               values(dir.object_views[o][s][m].elements) + begin,
                               values(x.object_views[o][s][m].elements) + begin, a, n);
      }
  }

  // The distance is one shared value, hence a single writer. It comes from the same trial_distance
  // expression that line_search tests for being above 0.
  if (data().optimize_distance && ml::lead_thread()) {
    out.dist = trial_distance(x.dist, dir.dist, a);
    ml::trace_line("MLH-MS evaluating point at distance ", double(out.dist));
  }
}

// Makes the trial point the current one by swapping pointers, so no elements are copied and the
// old point becomes the buffer for later trials. Each thread swaps its own pair, so the whole team
// must come here together. The accepted step is stored because line_search starts the next search
// from it.
unsigned max_likelihood::result(ml_vector*& x, ml_vector*& trial, fp_t& f, fp_t v, fp_t a) {
  mlh_thread_data_t& td = data();
  std::swap(x, trial);
  f = v;
  td.step = a;
  if (!td.optimize_distance) return ml_accepted | ml_gradient;
  if (ml::lead_thread()) {
    multislice_support& msup = multislice_support::get();
    const fp_t c = x->dist;
    // After the swap x is the accepted point. The separate test for not-a-number is needed because
    // such a value compares unequal to anything and would otherwise be assigned.
    if (c != msup.dvec.back() && !std::isnan(c)) {
      multislice_support::assign_distances(c);
      if (debug::prints(debug::slice_distances)) std::cout << "MLH-MS setting aequidistance " << double(c) << '\n';
    }
  }
  // Holds the other threads back until the shared slice distances have been replaced.
  team_barrier();
  return ml_accepted | ml_gradient;
}

unsigned max_likelihood::line_search(ml_vector*& trial, ml_vector*& x, fp_t& f, const ml_vector& dir, fp_t dd) {
  // While the distance is a free coordinate, a trial point whose distance is not above 0 lies
  // outside the model: it fails without an evaluation (its error counts as infinite), and the
  // search goes on with shorter steps, as after any trial above the Armijo line. Such trials pass
  // no barrier, so every thread decides them on its own copy of the two distances, taken before
  // any thread can leave the search and change them.
  const bool bounded = data().optimize_distance;
  const fp_t x_dist = x->dist, d_dist = dir.dist;
  if (bounded) team_barrier();
  // One captured reference keeps the function object inside std::function's own storage.
  struct trial_points {
    max_likelihood& ml;
    ml_vector& trial;
    const ml_vector& x;
    const ml_vector& dir;
    bool bounded;
    fp_t x_dist, d_dist;
  } points{*this, *trial, *x, dir, bounded, x_dist, d_dist};
  // The search itself sees just a function of the step. The references in points were bound before
  // result() can swap the pointers, so all trials of one search use the same three vectors.
  const line_search_outcome out = search_along(data().step, f, dd, [&points](fp_t a) {
    if (points.bounded) {
      const fp_t distance = trial_distance(points.x_dist, points.d_dist, a);
      // Written as a negation so that a not-a-number distance is rejected too. The infinite value
      // fails the Armijo test, and as y1 of the quadratic fit it makes D infinite and the fitted
      // step 0, so the shrink factor takes over.
      if (!(distance > 0)) {
        ml::trace_line("MLH-MS trial point at distance ", double(distance), " not above 0: rejected");
        return std::numeric_limits<fp_t>::infinity();
      }
    }
    points.ml.evaluation_point(points.trial, points.x, points.dir, a);
    return points.ml.fval(points.trial);
  });
  // Without acceptance x, f and the stored step stay as they were, and the reset code tells the
  // caller what to do next.
  if (out.code & ml_accepted) return result(x, trial, f, out.value, out.step);
  return out.code;
}

// Searches for a step a with phi(a) sufficiently below v0, where dd is the negated slope at 0 and
// must be above 0. It first tries first_step and one fitted or scaled step, then shrinks a bracket
// in a small state machine. The result holds a code, the step and its value; the reset codes come
// with zeros.
line_search_outcome search_along(fp_t first_step, fp_t v0, fp_t dd, const std::function<fp_t(fp_t)>& phi) {
  using ml::trace_line;
  const fp_t s = ml::sqrt_eps();
  const fp_t d0 = -dd;
  fp_t a1 = first_step;
  trace_line("MLH derivative = ", double(d0));
  if (!(dd > 0)) {
    trace_line("MLH no descent direction");
    ml::symbol("^");
    return {ml_reset_direction, 0, 0};
  }
  trace_line("MLH step size = ", double(a1));
  if (a1 < s) {
    trace_line("MLH too small, reset");
    ml::symbol("=");
    return {ml_reset_step, 0, 0};
  }

  // c is negative, so the acceptance line falls from v0. With v0 = 100 and dd = 1000 its slope is
  // -0.1, and a step of 1 needs a value of at most 99.9.
  const fp_t c = fp_t(1e-4f) * d0;
  const auto armijo = [&](fp_t a) { return c * a + v0; };
  const auto accept = [](fp_t a, fp_t v) { return line_search_outcome{ml_accepted | ml_gradient, a, v}; };

  fp_t v1 = phi(a1);
  trace_line("MLH (v1, a1) = (", double(v1), ", ", double(a1), ")");
  fp_t a2 = 0, v2 = 0, a2_ = 0, a3 = 0, v3 = 0;
  // A not-a-number value fails this comparison, and the search then goes on to shorter steps as
  // for a value that is too high.
  if (v1 <= armijo(a1)) {
    trace_line("MLH below armijo line");
    a2_ = max_likelihood::quadratic_fit_2pd(a1, v0, d0, v1);
    trace_line("MLH (qfit) try bracket a2 = ", double(a2_));
    // An infinite fit doubles like a failed one: a trial at infinity could never be bracketed.
    if (!(a2_ > s) || std::isinf(a2_)) {
      a2_ = 2 * a1;
      trace_line("MLH bad fit, try ", double(a2_));
    } else if (s * a1 >= std::fabs(a2_ - a1)) {
      trace_line("MLH a2 too close to a1, go with a1");
      return accept(a1, v1);
    }
    v2 = phi(a2_);
    trace_line("MLH (v2, a2) = (", double(v2), ", ", double(a2_), ")");
    if (v2 <= armijo(a2_)) {
      trace_line("MLH below armijo line");
      if (v2 <= v1) {
        trace_line("MLH go for it!");
        return accept(a2_, v2);
      }
      trace_line("MLH v1 was better");
      trace_line("MLH found bracket 0..*..*|");
    } else {
      trace_line("MLH found bracket 0..*|#");
    }
    // Both cases leave a2 < a1 and a2_ equal to a1, the outer end. With a1 = 1, a trial at 2 gives
    // a2 = 1 and a1 = a2_ = 2; a trial at 0.6 gives a2 = 0.6 and a1 = a2_ = 1.
    if (a2_ > a1) {
      const fp_t value_at_a2_ = v2;
      a2 = a1;
      v2 = v1;
      a1 = a2_;
      v1 = value_at_a2_;
    } else if (a2_ < a1) {
      a2 = a2_;
      a2_ = a1;
    } else {
#pragma omp critical(cout)
      std::cout << "BUG DETECTED: MLH (a1,v1)=(" << double(a1) << "," << double(v1) << "), (a2,v2)=(" << double(a2_)
                << "," << double(v2) << ")" << std::endl;
      ZANTHO_ASSERT(false);
    }
  } else {
    trace_line("MLH found bracket 0|#");
    a2_ = max_likelihood::quadratic_fit_2pd(a1, v0, d0, v1);
    trace_line("MLH (qfit) try interior a2 = ", double(a2_));
    // The fit must lie inside (0, a1) by a margin s at both ends, otherwise the new trial would
    // almost repeat a known point.
    if (!(s < a2_ && a2_ < (1 - s) * a1)) {
      trace_line("MLH no fit for interior, use shrink factor");
      a2_ = fp_t(0.66f) * a1;
      trace_line("MLH try interior a2 = ", double(a2_));
    }
    v2 = phi(a2_);
    trace_line("MLH v2 = ", double(v2));
    if (v2 <= armijo(a2_)) {
      trace_line("MLH satisfies Armijo rule");
      return accept(a2_, v2);
    }
    // Here a2_ stays at the inner point, which failed the Armijo test, so the first cubic step
    // must lie below it and not just below a1.
    a2 = a2_;
  }
  trace_line("MLH initial loop (v0, d0, v2, a2, v1, a1, a2_) = (", double(v0), ", ", double(d0), ", ", double(v2),
             ", ", double(a2), ", ", double(v1), ", ", double(a1), ", ", double(a2_), ")");

  // The bracket (0, a2, a1) shrinks by cubic steps, then by quartering in geometric mode.
  enum class next { cubic, compare, check, geometric };
  bool geometric = false;
  next step = next::cubic;
  for (;;) {
    switch (step) {
      case next::cubic:
        if (!(0 < a2 && a2 < a1)) {
#pragma omp critical(cout)
          std::cout << "BUG DETECTED: CFIT x1 = " << double(a2) << ", x2 = " << double(a1) << std::endl;
          ZANTHO_ASSERT(false);
        }
        a3 = max_likelihood::cubic_fit_3pd(a2, a1, v0, d0, v2, v1);
        trace_line("MLH (cfit) try a3 = ", double(a3), " (a2_ = ", double(a2_), ")");
        // a2_ is the upper limit for the next trial. The negated form also sends a not-a-number
        // fit, as an infinite v1 produces, to the geometric mode.
        if (!(s < a3 && a3 <= (1 - s) * a2_)) {
          trace_line("MLH a3 not sufficiently in [0+,a2_-], switch to geom");
          step = next::geometric;
          break;
        }
        v3 = phi(a3);
        trace_line("MLH v3 = ", double(v3));
        a2_ = a3;
        step = next::compare;
        break;

      case next::compare:
        if (a3 > a2) {
          // True when v3 is below v2, with a slack of s times the drop from v0 to v2 so that
          // rounding noise does not decide.
          if ((v0 - v2) * s + v2 > v3) {
            if (v3 <= armijo(a3)) {
              trace_line("MLH Armijo condition is satisfied");
              return accept(a3, v3);
            }
            trace_line("MLH move a2 to a3");
            a2 = a3;
            v2 = v3;
          } else {
            trace_line("MLH move a1 closer to a2");
            a1 = a3;
            v1 = v3;
          }
          step = geometric ? next::geometric : next::check;
        } else if (v3 <= armijo(a3)) {
          trace_line("MLH Armijo rule is satisfied");
          // In cubic mode a3 is taken if it is about as good as a2. Otherwise a2 has the lower
          // value, so the minimum is sought beyond a3: the bracket becomes (0, a3, a2), and a2_ is
          // raised to the old a2 to admit steps between them.
          if (geometric || v2 * (1 + s) > v3) return accept(a3, v3);
          a1 = a2;
          v1 = v2;
          a2_ = a2;
          a2 = a3;
          v2 = v3;
          trace_line("MLH move a2 and a1");
          step = next::check;
        } else {
          a1 = a2;
          v1 = v2;
          a2 = a3;
          v2 = v3;
          trace_line("MLH move a2 and a1");
          step = geometric ? next::geometric : next::check;
        }
        break;

      case next::check:
        // The cubic fit divides by the difference of the two steps, which is unreliable once they
        // nearly coincide.
        if (a2 >= (1 - s) * a1) {
          trace_line("MLH a2 too close to a1, switch to geom");
          step = next::geometric;
        } else {
          step = next::cubic;
        }
        break;

      case next::geometric:
        // This mode is not left again: every later comparison either accepts or comes back here.
        // Since a2_ follows a3, the trials shrink as 0.8, 0.2, 0.05 and so on until one is
        // accepted or falls below ml::eps, which ends the loop.
        geometric = true;
        a3 = fp_t(0.25f) * a2_;
        trace_line("MLH (geom) try a3 = ", double(a3), "  (a2_ = ", double(a2_), ")");
        if (!(a3 >= ml::eps) || std::isinf(a3)) {
          trace_line("MLH (geom) a3 too small, restart");
          ml::symbol(".");
          return {ml_reset_direction, 0, 0};
        }
        v3 = phi(a3);
        trace_line("MLH v3 = ", double(v3));
        a2_ = a3;
        step = next::compare;
        break;
    }
  }
}

}  // namespace zantho
