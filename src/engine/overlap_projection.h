#pragma once

// The overlap projection of the difference map: from the corrected exit waves of every scan
// position it computes, by weighted least squares over all overlapping positions, new object
// slices and (unless the probe is held fixed) new probes.
//
// Per view the difference map calls mul2subpo, which accumulates c'·conj(w) and |w|² into the
// calling thread's accumulators; object_probe_update then adds the thread sums into the
// process sums (reduction sequences), sums shared object rows over the processes of each
// stripe, applies the object formula slice by slice (walking back through the slices of a
// multislice object) and finally the regularised probe formula inside the probe support.

#include <vector>

#include "core/matrix.h"
#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "core/reduction.h"
#include "core/types.h"
#include "engine/fft_descriptor.h"

#ifdef USE_MPI
#include <mpi.h>
#endif

namespace zantho {

// Exit-wave frames of the difference map, indexed [slice][flat index][view mode].
using exit_wave_list = std::vector<iteration_vector>;

// Refuses, with a zantho_exception, a probe narrower than one vector width (the per-pixel
// kernels step over vlen columns at a time).
void require_vector_width_probes(const overlap_info& info);

// One thread's accumulators and where they lie in the process accumulators.
struct overlap_thread_data_t {
  optspace_vec<complex_t, false> numerator;
  optspace_vec<fp_t, false> denominator;
  rseq_fetch_list_t numerator_fetches;
  rseq_fetch_list_t denominator_fetches;
};

class overlap_projection {
 public:
  // Lays out the process accumulators from this process's division. Requires the process
  // layer to be initialised; refuses probes narrower than one vector width.
  explicit overlap_projection(fp_t regularization);
  ~overlap_projection();
  overlap_projection(const overlap_projection&) = delete;
  overlap_projection& operator=(const overlap_projection&) = delete;

  // Called once by every thread of the parallel region before anything else (barriers).
  void initThreadData();

  // One view of one of the calling thread's positions, after its Fourier projection f (the
  // working frame itself or a copy of it held elsewhere): the working frame xo[ns-1][vid][vmode]
  // becomes the target 2f - y, the iterate y - f, and the thread's object sums of (object,
  // omode) grow. row is the window's first row relative to the thread's first row of the
  // object, col its first column.
  void mul2subpo(const matrix<complex_t>& pmode, const matrix<complex_t>& f, exit_wave_list& xo, matrix<complex_t>& y,
                 index_t row, index_t col, listidx_t object, listidx_t omode, listidx_t vid, listidx_t vmode);

  // Called by every thread after all its mul2subpo calls of the iteration (barriers):
  // updates every object slice of `solution` and, unless probe_fixed, every probe.
  // `descriptor` is the calling thread's transform for the probe frame size.
  void object_probe_update(const fft_descriptor& descriptor, optspace_vec<complex_t, true>& solution,
                           exit_wave_list& xo);

  std::vector<overlap_thread_data_t*> thread_data;
  fp_t regularization;
  rseq_reservation_list_t numerator_locks;
  rseq_reservation_list_t denominator_locks;
  optspace_vec<complex_t, false> numerator;
  optspace_vec<fp_t, false> denominator;
  // While set the probes stay unchanged; the difference-map driver clears it.
  bool probe_fixed = true;

 private:
  rseq_args_t<complex_t, false> numerator_args();
  rseq_args_t<fp_t, false> denominator_args();
  void sum_object_stripes();
  void sum_probes_over_processes();
  void update_object_slice(optspace_vec<complex_t, true>& solution, listidx_t slice);
  void back_propagate(const fft_descriptor& descriptor, optspace_vec<complex_t, true>& solution,
                      exit_wave_list& xo, listidx_t slice);
  void accumulate_probe_sums(optspace_vec<complex_t, true>& solution, exit_wave_list& xo);
  void update_probes(optspace_vec<complex_t, true>& solution);

#ifdef USE_MPI
  std::vector<MPI_Request> stripe_requests;  // sized once, reused every slice
  std::vector<MPI_Request> probe_requests;
#endif
};

}  // namespace zantho
