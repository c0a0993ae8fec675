#pragma once

// The difference map, the first reconstruction phase. For every scan position and every view
// mode (object mode l, probe mode m, view mode g = l * np + m) it keeps one iterate frame y and
// applies, once per iteration,
//
//     y <- y + P_O(2 P_F(y) - y) - P_F(y),
//
// P_F being the Fourier-magnitude projection and P_O the overlap projection, which fits new
// objects and probes to all positions at once. Between iterations y holds y - P_F(y); the
// first iteration starts from zero iterates, so its y is the exit wave P * O.
//
// Each thread works on the scan positions of its own thread division. For a position it forms
// the exit wave of every view (the forward model, carried through the slices of a multislice
// object), propagates it and projects it onto the measured magnitudes, and hands the corrected
// wave to the overlap projection's accumulation while the frames are still in cache; the
// object and probe update then joins all threads.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/matrix.h"
#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "core/thread_support.h"
#include "core/types.h"
#include "engine/fft_descriptor.h"
#include "engine/fourier_projection.h"
#include "engine/overlap_projection.h"

namespace zantho {

class difference_map {
 public:
  // One thread's transform for carrying a frame across the slice gaps (created only for two
  // or more slices; unitary in both directions), and its wave frames: the views of the
  // position at hand are formed, transformed and projected there, in cache, and only their
  // targets are written to the working frames.
  struct thread_cell {
    fft_descriptor descriptor;
    matrix<complex_t> waves;  // view mode g at element g * wave_stride
    index_t wave_stride = 0;  // elements per view mode, a multiple of 64 bytes

    // The wave frame of view mode g, shaped rows x cols.
    matrix<complex_t> wave(listidx_t g, index_t rows, index_t cols) const;
  };

  // Stores the projections and the measured patterns and allocates the exit-wave frames: a
  // parallel region of the default team size in which every thread allocates (and first
  // touches) the frames of the positions of its own thread division, one per slice and view
  // mode, shaped like the position's iterate frames. Called outside parallel regions; an
  // allocation failure of any thread is thrown here after the region.
  difference_map(fourier_projection& fproj, overlap_projection& oproj, const measurement_vector& measurements,
                 const iteration_vector& y);
  difference_map(const difference_map&) = delete;
  difference_map& operator=(const difference_map&) = delete;
  ~difference_map() = default;

  // Called once by every thread of the difference-map region before the first iteration
  // (team barrier inside). Throws zantho_exception on a transform failure.
  void initThreadData();

  // The forward model of one view: a += pmode * (the wave of the object's slices under the
  // window at (tr, tc)), then c := a (c: the thread's wave frame of the view). tr is relative
  // to this process's first held row of the object. With several slices the waves carried
  // across the gaps are kept in xo[0 .. ns-2].
  void vuadddiff(const matrix<complex_t>& pmode, const slice_list<complex_t>& object, matrix<complex_t>& a,
                 matrix<complex_t>& c, index_t tr, index_t tc, listidx_t omode, listidx_t vid, listidx_t vmode);

  // One iteration of the calling thread; every thread of the region calls it once per
  // iteration (the object and probe update inside joins the team).
  void iter(optspace_vec<complex_t, true>* solution, iteration_vector& y);

  std::vector<std::unique_ptr<thread_cell>> thread_data;  // index = thread number
  fourier_projection& fproj;
  overlap_projection& oproj;
  const measurement_vector& measurements;
  // Exit-wave frames [slice][flat index][view mode]; entries of other processes' positions
  // stay empty. xo[ns-1] is the working frame of a view.
  exit_wave_list xo;

 private:
  // The calling thread's share of the positions of one object: iterate, exit wave and
  // projections of every view.
  void iterate_positions(optspace_vec<complex_t, true>& solution, iteration_vector& y, listidx_t object);
};

// The shared record of the difference-map region.
struct difference_map_region {
  region_relay relay;  // the first failure of the region
  optspace_vec<complex_t, true>* solution = nullptr;
  iteration_vector* y = nullptr;
  fourier_projection* fproj = nullptr;
  overlap_projection* oproj = nullptr;
  difference_map* dm = nullptr;
  // The first iteration in which a thread formed a residual that is not finite, or none.
  static constexpr std::uint32_t no_iteration = ~std::uint32_t(0);
  std::uint32_t first_non_finite_residual = no_iteration;
};

// The body of the difference-map region, run by every thread: the fixed-probe iterations
// (dm_fixed_probe_iter), then the free ones up to diffmap_iterations, residual records every
// feedback_interval iterations, and their summation over threads and processes; the first
// iteration whose residuals were not all finite is kept in the record. A failure is kept in the
// record's relay; the caller throws it after the region.
void run_difference_map(difference_map_region& shared);

// The difference-map phase of a run: builds the two projections and the difference map from
// the options, runs the region, and returns the residual records (rank 0 holds the run's sums,
// the other ranks zeros). Called outside parallel regions on every process; collective over
// them: when a residual of any process was not finite, every process throws the same
// zantho_exception, "Difference map: the residual of iteration <k> is not finite" for the first
// such iteration, whether or not feedback was recorded.
feedback_list difference_map_phase(optspace_vec<complex_t, true>& solution, measurement_vector& measurements,
                                   const detector_list& detectors, iteration_vector& y);

}  // namespace zantho
