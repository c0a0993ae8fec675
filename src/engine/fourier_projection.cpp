/*
 * Applies the measured magnitudes to the exit waves of one scan position at a time, using a
 * separate record for each thread. intensity_prep leaves the waves in the detector plane and their
 * summed intensity in the record; operator() reads that sum for each mode, corrects the wave and
 * carries it back. Residuals gather in the same record between feedback and close_feedback, and
 * cumulate_feedback finally merges the threads' lists into thread 0's and reduces them over the
 * processes.
 */
#include "engine/fourier_projection.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/globals.h"
#include "core/mpi_iter.h"
#include "core/mpi_pieces.h"
#include "core/thread_support.h"
#include "engine/detector_frames.h"
#include "engine/magnitude_kernel.h"
#include "engine/propagator_support.h"

namespace zantho {
namespace {

// Takes the largest element count, not the largest shape: 128 x 128 and 256 x 64 both need 16384
// values. One flat buffer per thread then serves every detector.
index_t largest_frame(const detector_list& detectors) {
  index_t size = 0;
  for (const detector& d : detectors) size = std::max(size, checked_mul(d.nrows, d.ncols, "detector frame size"));
  return size;
}

}  // namespace

fourier_thread_data_t::fourier_thread_data_t(index_t frame_size)
    : intensity(matrix<fp_t>::zeros(1, frame_size)), counted(frame_size) {}

fourier_projection::fourier_projection(measurement_vector& measurements, const detector_list& run_detectors,
                                       fp_t relaxation_factor)
    : detectors(run_detectors), relaxation(relaxation_factor) {
  check_detector_frames(detectors);
  check_pattern_bad_pixels(measurements);
  max_frame_size = largest_frame(detectors);
  thread_data.push_back(std::make_unique<fourier_thread_data_t>(max_frame_size));
}

fourier_projection::~fourier_projection() = default;

fourier_thread_data_t& fourier_projection::own_data() {
  const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
  ZANTHO_ASSERT(t < thread_data.size() && thread_data[t] != nullptr);
  return *thread_data[t];
}

void fourier_projection::initThreadData() {
  const int num_threads = omp_get_num_threads();
#pragma omp single nowait
  // Growing the vector moves only the pointers, so thread 0's record from the constructor
  // survives. The barrier keeps the other threads from storing their records before the slots
  // exist.
  thread_data.resize(num_threads);
  team_barrier();
  ZANTHO_ASSERT(thread_data.size() == (unsigned)num_threads);
  const int t = omp_get_thread_num();
  if (t != 0) thread_data[t] = std::make_unique<fourier_thread_data_t>(max_frame_size);
  ZANTHO_ASSERT(thread_data[0] != nullptr);
}

void fourier_projection::intensity_prep(matrix<complex_t>& wave, listidx_t mode) {
  fourier_thread_data_t& data = own_data();
  ZANTHO_ASSERT(wave.nelements() <= max_frame_size);
  forward_propagate(wave);
  // The flag for mode 0 starts a new sum in place of the previous position's, so mode 0 has to
  // come first; any mode added before it would be lost.
  magnitude_kernel::add_intensity(data.intensity.elements, wave.elements, wave.nelements(), mode == 0);
}

void fourier_projection::operator()(const diffpat& pattern, matrix<complex_t>& wave, listidx_t detector_index,
                                    listidx_t mode) {
  fourier_thread_data_t& data = own_data();
  ZANTHO_ASSERT(detector_index < detectors.size());
  const detector& d = detectors[detector_index];
  ZANTHO_ASSERT(pattern.nrows == d.nrows && pattern.ncols == d.ncols);
  ZANTHO_ASSERT(wave.nrows == d.nrows && wave.ncols == d.ncols);
  const fp_t* intensity = data.intensity.elements;
  // The intensity sum is common to all modes of the position, so its residual is counted with mode
  // 0 alone; three modes would otherwise count it three times.
  const bool accumulate = data.record_open && mode == 0;
  // What the bad pixels of the detector and of the pattern hold is not to be trusted (a dead
  // pixel's 0, a saturated or hot pixel's huge value): masked, they keep their propagated wave,
  // as a gap does, and stay out of the residual.
  data.counted.leaving_out(d.bad_pixels, pattern.bad_pixels, d.ncols, [&] {
    for (const module& m : d.modules) {
      for (index_t k = 0; k < m.nrows; ++k) {
        // Flat index of the module row's first pixel: for a module at row 10, column 5 of a frame
        // 100 columns wide, k = 2 gives 12 * 100 + 5 = 1205.
        const index_t begin = (m.position.row + k) * d.ncols + m.position.col;
        const fp_t row_residual = magnitude_kernel::project_row(wave.elements, intensity, pattern.elements,
                                                                data.counted.lanes(), begin, begin + m.ncols,
                                                                relaxation);
        if (accumulate) data.residual += row_residual;
        // Once false, the flag stays false. It is updated outside the accumulate test, so a bad
        // value also shows in iterations without a record.
        data.residuals_finite = data.residuals_finite && std::isfinite(row_residual);
      }
    }
  });
  back_propagate(wave);
}

void fourier_projection::feedback(std::uint32_t iteration) {
  fourier_thread_data_t& data = own_data();
  data.residual = 0;
  data.open_iteration = iteration;
  data.record_open = true;
}

void fourier_projection::close_feedback() {
  fourier_thread_data_t& data = own_data();
  // With no open record this does nothing, so it can be called after every iteration.
  if (!data.record_open) return;
  data.fb_values.emplace_back(data.open_iteration, data.residual);
  if (debug::prints(debug::feedback))
    std::cout << "Adding feedback for iteration " << data.open_iteration << ": " << static_cast<double>(data.residual)
              << "\n";
  data.record_open = false;
}

// Records are matched by position in the lists, so every thread must have closed the same
// iterations in the same order. The first barrier waits until all lists are final, the critical
// section lets one thread at a time add to thread 0's list, and the second barrier holds thread 0
// until all sums are in.
void fourier_projection::cumulate_feedback() {
  team_barrier();
  const int t = omp_get_thread_num();
  if (t != 0) {
#pragma omp critical(fourier_projection_cumulate_feedback)
    {
      feedback_list& master = thread_data[0]->fb_values;
      const feedback_list& mine = thread_data[t]->fb_values;
      ZANTHO_ASSERT(master.size() == mine.size());
      for (std::size_t j = 0; j < mine.size(); ++j) {
        ZANTHO_ASSERT(master[j].iteration == mine[j].iteration);
        master[j].value += mine[j].value;
      }
    }
  }
  team_barrier();
  if (t != 0) return;

  feedback_list& list = thread_data[0]->fb_values;
  if (list.empty()) return;
  const fp_t scale = Globals::inv_valid_pixels;
#ifdef USE_MPI
  // Values sit between iteration numbers in the list, so they are copied to a contiguous array for
  // the reduction. The reduction is collective: every process must arrive with the same number of
  // records.
  std::vector<fp_t> sums(list.size());
  for (std::size_t j = 0; j < list.size(); ++j) sums[j] = list[j].value;
  const bool root = mpi_iter::rank() == 0;
  for_each_mpi_piece(sums.size(), [&](index_t first, int count) {
    fp_t* piece = sums.data() + first;
    // MPI accepts MPI_IN_PLACE as the send buffer only at the root of a reduce; the other ranks
    // send their piece, and their receive argument is ignored.
    MPI_Reduce(root ? MPI_IN_PLACE : piece, piece, count, mpi_fp_type(), MPI_SUM, 0, mpi_iter::mpi_com());
  });
  for (std::size_t j = 0; j < list.size(); ++j) list[j].value = root ? sums[j] * scale : fp_t(0);
#else
  for (feedback_t& f : list) f.value *= scale;
#endif
}

bool fourier_projection::residuals_finite() { return own_data().residuals_finite; }

feedback_list& fourier_projection::get_feedback() { return thread_data[0]->fb_values; }

}  // namespace zantho
