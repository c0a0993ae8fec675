#pragma once

// Run-wide pixel counts, computed once after the initial setup: every reported error value is
// normalised by the number of valid pixels.

#include <cstdint>

#include "core/overlap_info.h"
#include "core/types.h"

namespace zantho {

// Pixel counts of a set of scan positions.
struct pixel_counts {
  std::uint64_t pixels = 0;         // detector rows x columns
  std::uint64_t module_pixels = 0;  // pixels inside the detector's modules
  std::uint64_t bad_pixels = 0;     // the detector's bad pixels and the pattern's own
};

// The counts of one scan position recorded by detector d as pattern m.
pixel_counts position_pixel_counts(const detector& d, const diffpat& m);

// a + b, refusing totals that do not fit in 64 bits.
pixel_counts checked_sum(const pixel_counts& a, const pixel_counts& b);

class Globals {
 public:
  // Sums the counts over the scan positions of the run (each thread over its own positions,
  // then over the processes) and sets the four values. Every process must call it, outside
  // parallel regions, after the thread divisions and the initial setup. Throws
  // zantho_exception when the run has no pixel or no valid pixel.
  static void init(const measurement_vector& measurements, const detector_list& detectors);

  static std::uint64_t n_pixels;        // detector pixels summed over the run's scan positions
  static std::uint64_t n_valid_pixels;  // module pixels less bad pixels, likewise
  static fp_t inv_pixels;               // 1 / n_pixels
  static fp_t inv_valid_pixels;         // 1 / n_valid_pixels
};

}  // namespace zantho
