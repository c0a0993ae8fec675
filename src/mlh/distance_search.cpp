#include "mlh/distance_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>

#include "core/assertion.h"
#include "core/debug.h"

namespace zantho {

fp_t distance_centre(const std::vector<fp_t>& distances) {
  ZANTHO_ASSERT(!distances.empty());
  const auto [dmin, dmax] = std::minmax_element(distances.begin(), distances.end());
  return (*dmin + *dmax) * fp_t(0.5f);
}

fp_t bounded_distance_step(fp_t h) {
  const fp_t lower = fp_t(1e-7f), upper = fp_t(2e-5f);
  const fp_t sign = h >= 0 ? fp_t(1) : fp_t(-1);
  const fp_t a = std::fabs(h);
  if (a < lower) return sign * lower;
  if (a > upper) return sign * upper;
  return h;
}

namespace {

// The distances evaluated so far. Once the step has reached its bound the expanding search
// would try the same distance again, and in the refinement rounding can bring a trial back to
// one tried before: a distance evaluated before, or one beyond the budget of trials, is not
// evaluated and counts as no improvement, as does an error that is not a number.
class trial_record {
 public:
  trial_record(unsigned max_trials, const std::function<fp_t(fp_t)>& error, bool trace)
      : budget(std::min(max_trials, max_distance_trials)), value(error), show(trace) {}

  // The error at t, or infinity (no improvement) when t is not evaluated.
  fp_t evaluate(fp_t t) {
    const char* refused = spent() ? "no trials left" : seen(t) ? "tried before" : nullptr;
    if (refused) {
      if (show) std::cout << "       trying " << double(t) << ": " << refused << '\n';
      return std::numeric_limits<fp_t>::infinity();
    }
    const fp_t v = value(t);
    distances[count++] = t;
    if (show) std::cout << "       trying " << double(t) << ": " << double(v) << '\n';
    return v;
  }
  bool spent() const { return count == budget; }
  bool seen(fp_t t) const {
    const auto end = distances.begin() + count;
    return std::find(distances.begin(), end, t) != end;
  }
  // Whether d is the distance that the error was evaluated at last.
  bool last(fp_t d) const { return count != 0 && distances[count - 1] == d; }

 private:
  std::array<fp_t, max_distance_trials> distances{};
  unsigned count = 0;
  const unsigned budget;
  const std::function<fp_t(fp_t)>& value;
  const bool show;
};

}  // namespace

distance_search_outcome search_distance(fp_t c, fp_t vs, fp_t first_step, const std::function<fp_t(fp_t)>& value,
                                        unsigned max_trials) {
  const bool show = debug::prints(debug::slice_distances);
  const fp_t lo = fp_t(0.5f) * c, hi = c + c;
  if (show) std::cout << "aequidistance " << double(c) << ": " << double(vs) << '\n';
  trial_record trials(max_trials, value, show);
  bool flipped = false;
  // The flag tells the caller to evaluate the error again unless the applied distance is the
  // one evaluated last.
  const auto outcome = [&](fp_t distance, fp_t next_step) {
    return distance_search_outcome{distance, next_step, flipped, !trials.last(distance)};
  };
  // Outside [lo, hi], back at the centre, or not above 0 (not-a-number counts as outside).
  const auto leaves_range = [&](fp_t t) { return !(t > 0) || !(t >= lo) || t == c || !(t <= hi); };

  // The first trial, carried over from the last search, is taken unless it is not above 0;
  // then it counts as no improvement without being evaluated.
  const fp_t h0 = first_step;
  fp_t t = h0 + c;
  const bool first_taken = t > 0;
  if (!first_taken && show) std::cout << "       trying " << double(t) << ": outside of range\n";
  fp_t v = first_taken ? trials.evaluate(t) : vs;
  fp_t h, best, best_distance;
  unsigned int k;
  bool strict;
  if (!(v <= vs) || !first_taken) {
    if (show) std::cout << "       no improvement: flip direction\n";
    flipped = true;
    h = bounded_distance_step(fp_t(-0.66f) * h0);
    strict = true;
    best = vs;
    best_distance = c;
    k = 0;
  } else {
    h = bounded_distance_step(fp_t(3.14159f) * h0);
    strict = false;
    best = v;
    best_distance = t;
    k = 1;
    if (show) std::cout << "       improvement: apply relaxed search\n";
  }

  // Expanding search from the centre while the value improves.
  t = h + c;
  fp_t last_improving = best_distance;
  const auto range_stop = [&](fp_t rejected) {
    if (show) {
      if (rejected == c)
        std::cout << "       no step progress, stop\n";
      else
        std::cout << "       trying " << double(rejected) << ": outside of range, stop\n";
    }
    // After an improvement its distance is applied; otherwise (the first trial was worse and
    // its flipped successor leaves the range) the distances stay where they were.
    return outcome(k != 0 ? last_improving : best_distance, h);
  };
  if (leaves_range(t)) return range_stop(t);
  for (;;) {
    v = trials.evaluate(t);
    if (!(v <= best)) break;
    last_improving = t;
    h = bounded_distance_step(fp_t(3.14159f) * h);
    ++k;
    const fp_t next = h + c;
    if (leaves_range(next)) return range_stop(next);
    if (strict) best = v;
    best_distance = t;
    t = next;
  }

  if (show) std::cout << "       no improvement: go with step " << double(best_distance) << '\n';
  if (k == 0) return outcome(best_distance, bounded_distance_step(fp_t(0.66f) * h));
  // Refinement between the best distance and the rejected one, until the offset stops moving.
  const fp_t off = best_distance - c;
  fp_t delta = t - best_distance;
  const fp_t centre = c + off;
  for (;;) {
    delta = fp_t(0.66f) * delta;
    t = delta + centre;
    if (!(std::fabs(delta) >= fp_t(1e-7f)) || t == centre || trials.spent()) {
      if (show)
        std::cout << "       trying " << double(t) << ": no offset progress, stop\n"
                  << "       go with step " << double(best_distance) << '\n';
      return outcome(best_distance, bounded_distance_step(fp_t(0.66f) * off));
    }
    v = trials.evaluate(t);
    if (v <= best) {
      if (show) std::cout << "       improvement: go with step " << double(t) << '\n';
      return outcome(t, bounded_distance_step((off + delta) * fp_t(0.66f)));
    }
  }
}

}  // namespace zantho
