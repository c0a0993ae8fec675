// The common slice distance as a free coordinate of the refinement (optimisation), and the
// one-dimensional search for a better common distance between iterations (adjustment).
#include <omp.h>

#include <algorithm>

#include "core/assertion.h"
#include "core/thread_support.h"
#include "engine/multislice_support.h"
#include "mlh/distance_search.h"
#include "mlh/max_likelihood.h"
#include "mlh/ml_common.h"

namespace zantho {
namespace {

bool single_slice() { return multislice_support::get().nslices < 2; }

// Thread 0 sets every slice distance to d once every thread has read the distances (a search
// may end without an evaluation, which would order the reads), and no thread goes on before
// the model is updated.
void apply_distance(fp_t d) {
  team_barrier();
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
  ml_vector& x = *td.x;

  const fp_t c = distance_centre(multislice_support::get().dvec);
  const fp_t vs = td.fvalue;
  td.flags |= ml_gradient | ml_reset_direction;
  std::fill(std::begin(td.fvalue_history), std::end(td.fvalue_history), ml::largest);

  const distance_search_outcome out = search_distance(c, vs, td.adjust_step, [this, &x](fp_t t) {
    if (ml::lead_thread()) x.dist = t;
    return fval(x);
  });
  td.adjust_step = out.next_step;
  if (out.flipped) td.distance_increasing = !td.distance_increasing;
  // The error and the forward model's waves are those of the last distance evaluated.
  if (out.stale) td.flags |= ml_evaluate;
  apply_distance(out.distance);
}

}  // namespace zantho
