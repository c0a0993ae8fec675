#pragma once

// The parallel reading of this process's diffraction patterns from an open measurement group:
// every thread of a region reads the scan positions of its own thread division, builds their
// measurement records and iterate frames, and relays its first failure.

#include <hdf5.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/overlap_info.h"
#include "exchange/zantho_io.h"

namespace zantho {

class region_relay;

// What the threads of one reading region share.
struct measurement_reading {
  measurement_vector& measurements;
  const detector_list& detectors;
  const gaps_list& gaps;
  iteration_vector& iterates;
  overlap_info& info;
  hid_t group;  // "measurements" (older layout) or "measurement" (grouped layout)
  const std::vector<zantho_io::mgroup_offset_t>& offsets;  // grouped layout
  std::atomic<std::uint64_t> negatives_clamped{0};
};

// Starts the reading region (default team) for the older layout (one group per pattern) or the
// grouped layout (one three-dimensional dataset per measurement group). The first failure of a
// thread is kept in `relay`; the caller reports and rethrows it.
void read_measurements(measurement_reading& shared, bool grouped, region_relay& relay);

// Intensities to amplitudes for a group with a max_sum: every element x becomes
// sqrt(x) * s, s = sqrt(rows * cols / max_sum) computed in double and rounded to fp_t.
void normalize_measurement(matrix<fp_t>& pattern, std::uint64_t max_sum);

// Stores 0 at the pixels of a pattern whose values the engines never use: the bad pixels of
// its detector d, its own bad pixels `bad` (inside the frame) and the gap areas of the
// detector's module map.
void clear_unused_pixels(matrix<fp_t>& pattern, const detector& d, const std::vector<pixel>& bad,
                         const area_map& gaps);

// Refuses a pattern holding a value whose square is not finite in fp_t ("Non-finite measured
// value in diffraction pattern <f> at row <r>, column <c>" for NaN and infinities, "Measured
// value with a non-finite square in ..." for the others; " (<source>)" follows when `source`,
// where the pattern was read, is not empty) and sets negative values to 0; returns how many it
// set.
std::uint64_t sanitize_measurement(matrix<fp_t>& pattern, std::uint32_t f, const std::string& source);

// Refuses a pattern (its negative values already 0) whose amplitudes, the values as read or for a
// group with a max_sum the values that normalize_measurement makes of them, have a sum of squares
// above largest_pattern_square_sum<fp_t>(positions) for the run's number of scan positions:
// "Measured values too large in diffraction pattern <f> at row <r>, column <c> (<source>): the
// pattern's squared amplitudes sum to <sum>, above <limit>, ..." at the pixel of its largest value.
void require_carriable_pattern(const matrix<fp_t>& pattern, std::uint32_t f, const std::string& source,
                               std::uint64_t max_sum, std::uint32_t positions);

// A pattern as read made what the engines use: clear_unused_pixels, sanitize_measurement (its
// result returned), require_carriable_pattern for a scan of `positions` positions, then
// normalize_measurement when max_sum is not 0. The scaling multiplies a square by at most
// rows * cols, so every amplitude keeps a finite square.
std::uint64_t prepare_measurement(matrix<fp_t>& pattern, std::uint32_t f, const std::string& source, const detector& d,
                                  const std::vector<pixel>& bad, const area_map& gaps, std::uint64_t max_sum,
                                  std::uint32_t positions);

// Refuses, before anything is read from it, a list dataset (modules or bad pixels) whose `length`
// entries outnumber the pixels of the `frames` frames of rows x cols pixels that it is about:
// "Dataset <path> declares <length> <entry>s, more than the <pixels> pixels of its <rows> x <cols>
// <frame>", for several frames "... of its <frames> <frame>s of <rows> x <cols>".
void check_list_length(hid_t dataset, hsize_t length, const std::string& entry, std::uint64_t frames, index_t rows,
                       index_t cols, const std::string& frame);

// Refuses a bad pixel outside the frame or inside a gap of the detector's module map.
// `what` starts the messages ("Bad pixel" for a pattern's own bad pixels).
void check_bad_pixels(const std::vector<pixel>& pixels, index_t nrows, index_t ncols, const area_map& gaps,
                      const std::string& what);

}  // namespace zantho
