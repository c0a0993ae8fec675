#pragma once

// The measurement constraint of the difference map. For one scan position every view mode of the
// exit wave is carried to the detector plane and the modes' intensities are summed; inside the
// detector modules every mode is then rescaled so that the summed amplitude moves towards the
// measured amplitude (relaxed by r), all other pixels are left alone, and the modes are carried
// back; masked (bad) pixels keep their wave, whatever they hold. On feedback iterations the
// squared amplitude residual of every scan position is summed over its module pixels less its
// masked pixels; at the end of the phase the records of all threads and processes form the
// feedback list.
//
// Per scan position and thread: intensity_prep for every view mode in ascending order from mode
// 0, then operator() for every view mode, all with the same detector.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/matrix.h"
#include "core/overlap_info.h"
#include "core/types.h"
#include "engine/pixel_mask.h"

namespace zantho {

// On cache lines of its own: the residual is written once per module row of every frame.
struct alignas(64) fourier_thread_data_t {
  matrix<fp_t> intensity;  // summed intensity of the position in hand, max_frame_size values
  pixel_mask counted;      // the pixels projected and counted: all but the position's masked ones
  fp_t residual = 0;       // residual of the open record
  feedback_list fb_values;  // closed records, in closing order
  std::uint32_t open_iteration = 0;
  bool record_open = false;
  bool residuals_finite = true;  // every row residual formed in the phase, recorded or not

  explicit fourier_thread_data_t(index_t frame_size);
};

class fourier_projection {
 public:
  // Outside parallel regions. Checks the detector frames and the patterns' bad pixels (throws
  // zantho_exception on a disagreement) and creates thread 0's record.
  fourier_projection(measurement_vector& measurements, const detector_list& detectors, fp_t relaxation);
  fourier_projection(const fourier_projection&) = delete;
  fourier_projection& operator=(const fourier_projection&) = delete;
  ~fourier_projection();

  // Once by every thread of the region before the first iteration (contains team barriers).
  void initThreadData();

  // Forward-propagates the exit-wave frame in place and adds its intensity to the thread's sum
  // (mode 0 starts the sum).
  void intensity_prep(matrix<complex_t>& wave, listidx_t mode);

  // Applies the magnitude constraint to one view mode in place and back-propagates it.
  void operator()(const diffpat& pattern, matrix<complex_t>& wave, listidx_t detector_index, listidx_t mode);

  // Opens the calling thread's record for an iteration (the residual starts at 0).
  void feedback(std::uint32_t iteration);
  // Closes the calling thread's open record into its list; nothing happens when none is open.
  void close_feedback();

  // Once by every thread of the region at its end (contains team barriers): thread 0's list
  // becomes the sums over all threads and processes times Globals::inv_valid_pixels on rank 0,
  // and 0 on the other ranks.
  void cumulate_feedback();

  // Whether every residual of a module row that the calling thread has formed in the phase was
  // finite, on feedback iterations and the others alike.
  bool residuals_finite();

  // Thread 0's list: the run's feedback after cumulate_feedback.
  feedback_list& get_feedback();

 private:
  fourier_thread_data_t& own_data();

  index_t max_frame_size = 0;
  std::vector<std::unique_ptr<fourier_thread_data_t>> thread_data;
  const detector_list& detectors;
  fp_t relaxation;
};

}  // namespace zantho
