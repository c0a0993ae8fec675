// The common slice distance as a free coordinate of the refinement (optimisation), and the
// one-dimensional search for a better common distance between iterations (adjustment).
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/assertion.h"
#include "core/thread_support.h"
#include "engine/multislice_support.h"
#include "mlh/max_likelihood.h"
#include "mlh/ml_common.h"

namespace zantho {
namespace {

bool single_slice() { return multislice_support::get().nslices < 2; }

// Keeps the sign of h (positive when h >= 0) and limits |h| to [1e-7, 2e-5].
fp_t clamp_step(fp_t h) {
  const fp_t lower = fp_t(1e-7f), upper = fp_t(2e-5f);
  const fp_t sign = h >= 0 ? fp_t(1) : fp_t(-1);
  const fp_t a = std::fabs(h);
  if (a < lower) return sign * lower;
  if (a > upper) return sign * upper;
  return h;
}

// Thread 0 sets every slice distance to d; no thread goes on before the model is updated.
void apply_distance(fp_t d) {
  if (ml::lead_thread()) multislice_support::assign_distances(d);
  team_barrier();
}

}  // namespace

// The gradient crosses the gaps with the model's propagators while the error function crosses
// them all with the free distance: switching on gives every gap the common distance first, and
// the error is then evaluated under it.
void max_likelihood::enable_distopt(bool on) {
  if (single_slice()) return;
  mlh_thread_data_t& td = data();
  const std::vector<fp_t>& dvec = multislice_support::get().dvec;
  const fp_t common = dvec.back();
  const bool unequal = std::any_of(dvec.begin(), dvec.end(), [&](fp_t distance) { return distance != common; });
  td.flags |= ml_gradient | ml_reset_direction | (on && unequal ? ml_evaluate : 0);
  td.optimize_distance = on;
  // Every thread has read the distances before they change.
  team_barrier();
  if (ml::lead_thread()) {
    if (on && unequal) multislice_support::assign_distances(common);
    td.x->dist = common;
  }
  team_barrier();
}

void max_likelihood::enable_distadj(bool on) {
  if (single_slice()) return;
  mlh_thread_data_t& td = data();
  td.adjust_distance = on;
  if (ml::lead_thread()) td.x->dist = multislice_support::get().dvec.back();
  team_barrier();
}

void max_likelihood::distance_adjustment() {
  if (single_slice()) return;
  mlh_thread_data_t& td = data();
  ZANTHO_ASSERT(td.adjust_distance);  // "data->adjust_distance"
  const bool show = debug::prints(debug::slice_distances);
  ml_vector& x = *td.x;

  const std::vector<fp_t>& dvec = multislice_support::get().dvec;
  const auto [dmin, dmax] = std::minmax_element(dvec.begin(), dvec.end());
  const fp_t c = (*dmin + *dmax) * fp_t(0.5f);
  const fp_t lo = fp_t(0.5f) * c, hi = c + c;
  const fp_t vs = td.fvalue;
  if (show) std::cout << "aequidistance " << double(c) << ": " << double(vs) << '\n';
  td.flags |= ml_gradient | ml_reset_direction;
  std::fill(std::begin(td.fvalue_history), std::end(td.fvalue_history), ml::largest);

  const auto evaluate = [&](fp_t t) {
    if (ml::lead_thread()) x.dist = t;
    const fp_t v = fval(x);
    if (show) std::cout << "       trying " << double(t) << ": " << double(v) << '\n';
    return v;
  };
  // Outside [lo, hi], back at the centre, or not above 0 (not-a-number counts as outside).
  const auto leaves_range = [&](fp_t t) { return !(t > 0) || !(t >= lo) || t == c || !(t <= hi); };

  // The first trial, carried over from the last adjustment, is taken unless it is not above 0;
  // then it counts as no improvement without being evaluated.
  const fp_t h0 = td.adjust_step;
  fp_t t = h0 + c;
  const bool first_taken = t > 0;
  if (!first_taken && show) std::cout << "       trying " << double(t) << ": outside of range\n";
  fp_t v = first_taken ? evaluate(t) : vs;
  fp_t h, best, best_distance;
  unsigned int k;
  bool strict;
  if (!first_taken || v > vs) {
    if (show) std::cout << "       no improvement: flip direction\n";
    td.distance_increasing = !td.distance_increasing;
    h = clamp_step(fp_t(-0.66f) * h0);
    strict = true;
    best = vs;
    best_distance = c;
    k = 0;
  } else {
    h = clamp_step(fp_t(3.14159f) * h0);
    strict = false;
    best = v;
    best_distance = t;
    k = 1;
    if (show) std::cout << "       improvement: apply relaxed search\n";
  }

  // Expanding search from the centre while the value improves.
  t = h + c;
  const auto range_stop = [&](fp_t rejected) {
    if (show) {
      if (rejected == c)
        std::cout << "       no step progress, stop\n";
      else
        std::cout << "       trying " << double(rejected) << ": outside of range, stop\n";
    }
    td.adjust_step = h;
    if (k != 0) return apply_distance(x.dist);  // the last trial improved
    // Nothing improved (the first trial was worse and its flipped successor leaves the range):
    // the distances stay where they were, and the error is evaluated there again.
    td.flags |= ml_evaluate;
    apply_distance(best_distance);
  };
  if (leaves_range(t)) return range_stop(t);
  for (;;) {
    v = evaluate(t);
    if (v > best) break;
    h = clamp_step(fp_t(3.14159f) * h);
    ++k;
    const fp_t next = h + c;
    if (leaves_range(next)) return range_stop(next);
    if (strict) best = v;
    best_distance = t;
    t = next;
  }

  if (show) std::cout << "       no improvement: go with step " << double(best_distance) << '\n';
  if (k == 0) {
    td.flags |= ml_evaluate;
    td.adjust_step = clamp_step(fp_t(0.66f) * h);
    return apply_distance(best_distance);
  }
  // Refinement between the best distance and the rejected one.
  const fp_t off = best_distance - c;
  fp_t delta = t - best_distance;
  const fp_t centre = c + off;
  for (;;) {
    delta = fp_t(0.66f) * delta;
    t = delta + centre;
    if (!(std::fabs(delta) >= fp_t(1e-7f))) {
      if (show)
        std::cout << "       trying " << double(t) << ": no offset progress, stop\n"
                  << "       go with step " << double(best_distance) << '\n';
      td.flags |= ml_evaluate;
      td.adjust_step = clamp_step(fp_t(0.66f) * off);
      return apply_distance(best_distance);
    }
    v = evaluate(t);
    if (v <= best) {
      if (show) std::cout << "       improvement: go with step " << double(t) << '\n';
      td.adjust_step = clamp_step((off + delta) * fp_t(0.66f));
      return apply_distance(x.dist);
    }
  }
}

}  // namespace zantho
