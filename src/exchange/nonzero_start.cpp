/*
 * Refuses a start in which some probe or object is zero everywhere.
 */
#include "exchange/nonzero_start.h"

#include <string>

#include "core/zantho_exception.h"
#include "core/zero_parts.h"

namespace zantho {

void require_nonzero_start(const optspace_vec<complex_t, true>& solution) {
  const zero_parts zero = find_zero_parts(solution);
  // An index equal to the number of views means that none was found. Probes are tested first, so a
  // zero probe is reported before a zero object.
  if (zero.probe < solution.probe_views.size())
    throw zantho_exception("Initial probe " + std::to_string(zero.probe) + " is zero everywhere");
  if (zero.object < solution.object_views.size())
    throw zantho_exception("Initial object " + std::to_string(zero.object) + " is zero everywhere");
}

}  // namespace zantho
