#pragma once

// Helpers shared by the set-up of the propagators and of the multislice model.

#include <cmath>

#include "core/overlap_info.h"
#include "core/types.h"

namespace zantho {

// A usable length or wavelength: finite and above 0 (not-a-number and infinities fail).
inline bool positive_setting(fp_t v) { return std::isfinite(v) && v > 0; }

// The frame size that every probe of the run's geometry shares (0 x 0 without probes);
// false when two probes differ in size.
inline bool common_probe_frame(index_t& rows, index_t& cols) {
  const auto& pinfos = get_overlap_info().pinfos;
  rows = pinfos.empty() ? 0 : pinfos.front().nrows;
  cols = pinfos.empty() ? 0 : pinfos.front().ncols;
  for (const auto& p : pinfos)
    if (p.nrows != rows || p.ncols != cols) return false;
  return true;
}


}  // namespace zantho
