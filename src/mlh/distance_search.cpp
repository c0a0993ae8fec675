#include "mlh/distance_search.h"

#include <cmath>
#include <iostream>

#include "core/debug.h"

namespace zantho {
namespace {

// Keeps the sign of h (positive when h >= 0) and limits |h| to [1e-7, 2e-5].
fp_t clamp_step(fp_t h) {
  const fp_t lower = fp_t(1e-7f), upper = fp_t(2e-5f);
  const fp_t sign = h >= 0 ? fp_t(1) : fp_t(-1);
  const fp_t a = std::fabs(h);
  if (a < lower) return sign * lower;
  if (a > upper) return sign * upper;
  return h;
}

}  // namespace

distance_search_outcome search_distance(fp_t c, fp_t vs, fp_t first_step, const std::function<fp_t(fp_t)>& value) {
  const bool show = debug::prints(debug::slice_distances);
  const fp_t lo = fp_t(0.5f) * c, hi = c + c;
  if (show) std::cout << "aequidistance " << double(c) << ": " << double(vs) << '\n';

  fp_t last_evaluated = c;
  const auto evaluate = [&](fp_t t) {
    const fp_t v = value(t);
    last_evaluated = t;
    if (show) std::cout << "       trying " << double(t) << ": " << double(v) << '\n';
    return v;
  };
  // Outside [lo, hi], back at the centre, or not above 0 (not-a-number counts as outside).
  const auto leaves_range = [&](fp_t t) { return !(t > 0) || !(t >= lo) || t == c || !(t <= hi); };

  // The first trial, carried over from the last search, is taken unless it is not above 0;
  // then it counts as no improvement without being evaluated.
  const fp_t h0 = first_step;
  fp_t t = h0 + c;
  const bool first_taken = t > 0;
  if (!first_taken && show) std::cout << "       trying " << double(t) << ": outside of range\n";
  fp_t v = first_taken ? evaluate(t) : vs;
  fp_t h, best, best_distance;
  unsigned int k;
  bool strict;
  bool flipped = false;
  if (!first_taken || v > vs) {
    if (show) std::cout << "       no improvement: flip direction\n";
    flipped = true;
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
    // After an improvement the last trial is applied; otherwise (the first trial was worse and
    // its flipped successor leaves the range) the distances stay where they were, and the error
    // is evaluated there again.
    if (k != 0) return distance_search_outcome{last_evaluated, h, flipped, false};
    return distance_search_outcome{best_distance, h, flipped, true};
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
  if (k == 0) return {best_distance, clamp_step(fp_t(0.66f) * h), flipped, true};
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
      return {best_distance, clamp_step(fp_t(0.66f) * off), flipped, true};
    }
    v = evaluate(t);
    if (v <= best) {
      if (show) std::cout << "       improvement: go with step " << double(t) << '\n';
      return {t, clamp_step((off + delta) * fp_t(0.66f)), flipped, false};
    }
  }
}

}  // namespace zantho
