#pragma once

// The one-dimensional search for a better common slice distance that the refinement runs
// between iterations (the adjustment): trials on one side of the centre of the current
// distances with a growing step while the error falls, then a refinement between the best trial
// and the first worse one.

#include <functional>
#include <vector>

#include "core/types.h"

namespace zantho {

// The most trials (error evaluations) of one search.
constexpr unsigned max_distance_trials = 24;

// The centre of the slice distances that a search starts from: halfway between the smallest
// and the largest (not their mean).
fp_t distance_centre(const std::vector<fp_t>& distances);

// The search's step h limited to [1e-7, 2e-5] in size, keeping its sign (+ when h >= 0).
fp_t bounded_distance_step(fp_t h);

// What one search decided.
struct distance_search_outcome {
  fp_t distance;   // the common distance to apply: the centre or one of the trial distances
  fp_t next_step;  // the first step of the next search
  bool flipped;    // the first trial was worse: the direction of the search turns
  bool stale;      // the distance applied is not the last one evaluated
};

// Searches around the centre c of the current distances, where the error is vs, starting with
// the step first_step (carried over from the last search); value(t) evaluates the error at the
// common distance t. Every trial is above 0; those after the first lie in [c/2, 2c]. Every
// thread of the refinement calls it with the same arguments and gets the same values from
// value, so all take the same trials and decide alike.
distance_search_outcome search_distance(fp_t c, fp_t vs, fp_t first_step, const std::function<fp_t(fp_t)>& value,
                                        unsigned max_trials = max_distance_trials);

}  // namespace zantho
