#pragma once

// Run-wide pixel counts, computed once after the initial setup: every reported error value is
// normalised by the number of valid pixels.

#include <cstdint>
#include <vector>

#include "core/overlap_info.h"
#include "core/types.h"

namespace zantho {

// The bad pixels of the scan positions that one detector records: the union of the detector's
// list and a pattern's list, each pixel once, and only pixels inside a module (a pixel outside
// every module is never valid). The valid-pixel count and the refinement's error function and
// gradient leave out exactly these pixels. Built once per detector, before the iterations.
class bad_pixel_union {
 public:
  explicit bad_pixel_union(const detector& d);

  const detector& layout() const { return *det; }
  // The detector's bad pixels inside a module, each at its first listing, in list order.
  const std::vector<pixel>& detector_share() const { return own; }
  // The bad pixels a pattern adds: its pixels inside a module that the detector's share does
  // not hold, each at its first listing, in list order.
  std::vector<pixel> pattern_share(const std::vector<pixel>& pattern) const;

 private:
  bool inside_module(const pixel& p) const;

  const detector* det;
  std::vector<pixel> own;
  std::vector<pixel> own_sorted;  // own in (row, column) order, for look-up
};

// Pixel counts of a set of scan positions.
struct pixel_counts {
  std::uint64_t pixels = 0;         // detector rows x columns
  std::uint64_t module_pixels = 0;  // pixels inside the detector's modules
  std::uint64_t bad_pixels = 0;     // the union of the detector's and the pattern's bad pixels
};

// The counts of one scan position recorded as pattern m by the detector of `bad`.
pixel_counts position_pixel_counts(const bad_pixel_union& bad, const diffpat& m);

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
  static std::uint64_t n_valid_pixels;  // module pixels less their bad pixels (bad_pixel_union), likewise
  static fp_t inv_pixels;               // 1 / n_pixels
  static fp_t inv_valid_pixels;         // 1 / n_valid_pixels
};

}  // namespace zantho
