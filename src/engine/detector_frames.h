#pragma once

// Set-up checks of the detector frames that the projections index: every scan position's
// detector exists and has its probe's frame size, and every module and bad pixel lies inside its
// frame. Run once the geometry, the detectors and the patterns are read, before any iteration.

#include "core/overlap_info.h"

namespace zantho {

// Throws zantho_exception naming the first disagreement.
void check_detector_frames(const detector_list& detectors);

// The same for the bad pixels of this process's patterns.
void check_pattern_bad_pixels(const measurement_vector& measurements);

}  // namespace zantho
