#pragma once

// Maximum-likelihood refinement: the amplitude error of an iterate (probes, object slices and
// the common slice distance) against the measured amplitudes, its negative gradient, conjugate
// directions of the Polak-Ribiere-plus kind, a line search with quadratic and cubic fits and
// the Armijo rule, and the optimisation and adjustment of the slice distance.
//
// The program entry constructs the engine outside parallel regions, then runs
// run_max_likelihood on every thread of one relayed region (region_relay), and finally takes
// the current iterate (get_solution) and the feedback list (get_feedback) before destroying it.
// Inside the region every thread calls every operation in the same order; every scalar that
// decides a branch is summed over the threads and processes, so all threads of all processes
// take the same branches. MPI calls come from thread 0 only, between team barriers.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#ifdef USE_MPI
#include <mpi.h>
#endif

#include "core/matrix.h"
#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "core/reduction.h"
#include "core/types.h"
#include "engine/pixel_mask.h"

namespace zantho {

using ml_vector = optspace_vec<complex_t, true>;

// Work requests of the next attempt or iteration.
enum ml_flags : int {
  ml_evaluate = 1,         // evaluate the error function at x
  ml_gradient = 2,         // compute the negative gradient at x
  ml_reset_direction = 4,  // search direction := gradient
  ml_reset_step = 8,       // first trial step := 0.6
  ml_accepted = 0x10,      // the last line search accepted a step
};

// Pairwise summation in push order: level k holds the sum of a block of 2^k pushed values.
struct cascade_sum_t {
  std::uint64_t count = 0;
  fp_t sums[64] = {};

  void push(fp_t v) {
    unsigned k = 0;
    for (; (count >> k) & 1u; ++k) {
      v = sums[k] + v;
      sums[k] = 0;
    }
    sums[k] = v;
    ++count;
  }
  // The sum of every value pushed since the last read; empties the cascade.
  fp_t read() {
    fp_t s = 0;
    for (unsigned k = 0; k < 64 && (count >> k) != 0; ++k)
      if ((count >> k) & 1u) s = s + sums[k];
    count = 0;
    return s;
  }
};

// The refinement's record of one thread.
struct alignas(64) mlh_thread_data_t {
  cascade_sum_t cascade;
  ml_vector* x = nullptr;      // current iterate (the same buffer in every thread)
  ml_vector* trial = nullptr;  // the other iterate buffer, where trial points are built
  ml_vector local_gradient;    // thread-private gradient sum over the thread's division
  bool optimize_distance = false;
  bool adjust_distance = false;
  bool distance_increasing = true;
  fp_t adjust_step = 0;
  fp_t fvalue = 0;
  fp_t fvalue_history[3] = {0, 0, 0};  // after the last three accepted iterations, newest first
  fp_t gnorm_prev = 0;
  fp_t gnorm = 0;
  fp_t step = 0;  // first trial step of the next line search
  int flags = 0;
  std::uint32_t restarts = 0;  // consecutive restarts for insufficient progress
  rseq_fetch_list_t fetches;   // reduction of local_gradient into the process accumulator
  // exp(i * dist * kz) of the slice gaps while the distance is a free coordinate: computed once
  // per error evaluation, probe frame size (empty with one slice).
  matrix<complex_t> distance_propagator;
  // Work frames of the largest probe frame size: the last slice's wave of the view being
  // modelled, carried to the detector plane here before it is stored, and the gradient being
  // carried back; the intensity sum of the views of the position being modelled.
  matrix<complex_t> work_wave;
  matrix<fp_t> work_intensity;
  // The pixels the error sum counts, of the largest probe frame size: all but the bad pixels of
  // the position being summed.
  pixel_mask counted;
};

class max_likelihood {
 public:
  // Outside parallel regions. Takes the solution vector over as one of the two iterate buffers
  // and allocates the other; allocates the slice waves beyond the driver's iteration vector.
  // Throws zantho_exception on memory exhaustion, on a background addend that is not a finite
  // number and on detectors or patterns that do not fit their scan positions' frames.
  max_likelihood(ml_vector* solution, const measurement_vector& measurements, const detector_list& detectors,
                 const gaps_list& gaps, iteration_vector& iterations);
  max_likelihood(const max_likelihood&) = delete;
  max_likelihood& operator=(const max_likelihood&) = delete;
  // Frees the iterate buffer that is not thread 0's current iterate (possibly the driver's).
  ~max_likelihood();

  // Once by every thread of the region before the first iteration (contains team barriers).
  void initThreadData();

  // Thread 0's current iterate: the solution once the region has ended.
  ml_vector* get_solution() const;
  feedback_list& get_feedback() { return feedback; }

  // The error sum at x over every scan position of every process (not normalised). Every
  // thread of the region calls it with the same x; it leaves the waves of the forward model and
  // the modelled intensities for the negative gradient and stores the value in the thread's
  // fvalue.
  fp_t fval(const ml_vector& x);

  // The negative gradient at x (the iterate that fval evaluated last) into g; gdot := <g, g_prev>
  // and gnorm := |g|^2.
  void neggrad(ml_vector& x, ml_vector& g, fp_t& gdot, fp_t& gnorm);

  // g_prev := g, g := accumulated, accumulated := 0; gdot := <g, g_prev>, gnorm := |g|^2.
  void agcndp(ml_vector& g, ml_vector& accumulated, fp_t& gdot, fp_t& gnorm);
  // 0 after d := g + beta d with dd := <g, d>; 4 when the direction must be reset.
  int pollak_ribiere_plus(ml_vector& d, const ml_vector& g, fp_t& dd);
  // d := g + beta d; dd := <g, d>.
  void csdp(const ml_vector& g, ml_vector& d, fp_t& dd, fp_t beta);

  // Searches a step along d from *x; returns 0x12 (accepted: *x and *trial swapped, f the new
  // value), 4 (reset the direction) or 8 (reset the step).
  unsigned line_search(ml_vector*& trial, ml_vector*& x, fp_t& f, const ml_vector& d, fp_t dd);
  // out := x + a d (no barrier: the entry barrier of fval completes it).
  void evaluation_point(ml_vector& out, const ml_vector& x, const ml_vector& d, fp_t a);
  unsigned result(ml_vector*& x, ml_vector*& trial, fp_t& f, fp_t v, fp_t a);
  static fp_t quadratic_fit_2pd(fp_t x1, fp_t y0, fp_t yp0, fp_t y1);
  static fp_t cubic_fit_3pd(fp_t x1, fp_t x2, fp_t y0, fp_t yp0, fp_t y1, fp_t y2);

  // One conjugate-gradient iteration of the calling thread; true when the refinement must stop
  // (or, with distance optimisation on, be reset).
  bool iter();
  // Thread 0 appends {iteration, fvalue * inv_valid_pixels} to the feedback list.
  void record_feedback(std::uint32_t iteration);

  void enable_distopt(bool on);
  void enable_distadj(bool on);
  void distance_adjustment();

  // The calling thread's record.
  mlh_thread_data_t& data();
  fp_t background() const { return background_addend; }

  // How the waves of one evaluation cross the slice gaps (defined with the error function).
  struct gap_crossing;

  // Sum over the threads of the region of one value (two values) per thread: one barrier.
  fp_t reduce_scalar(fp_t v);
  void reduce_pair(fp_t v0, fp_t v1, fp_t& s0, fp_t& s1);

 private:
  struct alignas(64) scalar_line {
    fp_t slot[2];
    int index;
  };
  struct alignas(64) pair_line {
    fp_t slot[2][2];
    int index;
  };

  void create_thread_record();
  void allocate_model_intensity();
  void allocate_work_frames(mlh_thread_data_t& td);
  void project_probes_on_signal_support(ml_vector& v);

  // Error function and gradient, per scan position.
  void forward_model(const ml_vector& x, const overlap_element& e, listidx_t o, index_t r0, const gap_crossing& how,
                     mlh_thread_data_t& td);
  void push_residuals(const overlap_element& e, const matrix<fp_t>& intensity, mlh_thread_data_t& td);
  void accumulate_gradient(const ml_vector& x, const overlap_element& e, listidx_t o, index_t r0p, index_t r0t,
                           bool probe_support, mlh_thread_data_t& td);
  void distance_derivative(ml_vector& x, mlh_thread_data_t& td);
  void assemble_gradient(ml_vector& g, fp_t& gdot, fp_t& gnorm, mlh_thread_data_t& td);
  void project_gradient_probes();
#ifdef USE_MPI
  // The number of MPI calls that sum one gradient over the processes: its held object rows over
  // their stripes, then its probes over all processes.
  std::size_t gradient_sum_calls();
  // Thread 0 starts the sums of the held object rows over their stripes; returns the number of
  // requests started.
  std::size_t start_stripe_sums();
#endif
  // The dot products of the direction operations over the partitioned vectors (see there).
  template <int N, typename Op, typename B>
  void partitioned_sums(ml_vector& a, B& b, Op& op, fp_t (&result)[N]);

  rseq_reservation_list_t reservations;
  ml_vector gradient_accumulator;
  std::vector<std::unique_ptr<mlh_thread_data_t>> thread_data;
  std::vector<matrix<fp_t>> model_intensity;  // per flat index; this process's positions only
  // The bad pixels that the error sum leaves out and the gradient clears, each pixel once: per
  // detector its share, per flat index (this process's positions) the share its pattern adds.
  std::vector<std::vector<pixel>> detector_bad_pixels;
  std::vector<std::vector<pixel>> pattern_bad_pixels;
  std::vector<scalar_line> scalar_slots;
  std::vector<pair_line> pair_slots;
  ml_vector g;
  ml_vector d;
  ml_vector* first_iterate;
  ml_vector* second_iterate = nullptr;
  feedback_list feedback;
  const measurement_vector& measurements;
  const detector_list& detectors;
  const gaps_list& gaps;
  std::vector<iteration_vector*> slice_waves;  // entry 0: the driver's iteration vector
  std::vector<std::unique_ptr<iteration_vector>> own_slice_waves;
  fp_t background_addend;
  rseq_args_t<complex_t, true> reduction_args;

  // Shared values of the region, written by thread 0 between barriers.
  fp_t process_sum = 0;  // the error sum passing through the process reduction
  fp_t dot_send[2] = {0, 0};
  fp_t dot_result[2] = {0, 0};
#ifdef USE_MPI
  std::vector<MPI_Request> requests;  // thread 0's non-blocking sums
  MPI_Request dot_request = MPI_REQUEST_NULL;
#endif
};

// The outcome of one line search: code 0x12 with the accepted step and its value (always the
// last step evaluated), 4 (reset the direction) or 8 (reset the step).
struct line_search_outcome {
  unsigned code;
  fp_t step;
  fp_t value;
};

// The line search along a direction of slope -dd at step 0, where the value is v0, starting
// with first_step; phi(a) evaluates the error at step a. Calls phi the same number of times with
// the same steps in every thread when phi's values agree.
line_search_outcome search_along(fp_t first_step, fp_t v0, fp_t dd, const std::function<fp_t(fp_t)>& phi);

// The conjugate-direction rule of one iteration, from |g|^2 (gnorm), |g_prev|^2 (gnorm_prev) and
// <g, g_prev> (gdot): a restart along the gradient when the two gradients are far from
// orthogonal (Powell's test: |gdot| at least 0.7 gnorm) or when the Polak-Ribiere coefficient
// (gnorm - gdot) / gnorm_prev is not positive; otherwise d := g + beta d.
struct pr_plus_choice {
  enum rule_t { conjugate, powell_restart, nonpositive_beta } rule;
  fp_t beta;  // the coefficient; 0 after Powell's restart, which does not form it
};
pr_plus_choice pr_plus_rule(fp_t gnorm, fp_t gnorm_prev, fp_t gdot);

// Whether the accepted error value f has failed to fall below the value three accepted
// iterations back (history: the values after the last three, newest first) by more than the
// rounding of fp_t.
bool insufficient_progress(fp_t f, const fp_t (&history)[3]);

// What follows an accepted step whose line search returned code, given the progress test and
// the number of restarts in a row so far: progress sets the count back to 0; insufficient
// progress restarts (the count grows by 1 and the next iteration starts from the gradient
// direction, code gaining the direction reset) unless two restarts came right before, when the
// refinement stops (count and code unchanged).
struct restart_choice {
  bool stop;
  std::uint32_t restarts;
  unsigned code;
};
restart_choice restart_rule(bool insufficient, std::uint32_t restarts, unsigned code);

// The body of the refinement's parallel region: every thread of the region calls it inside
// the region's relay (region_relay::run).
void run_max_likelihood(max_likelihood& ml);

}  // namespace zantho
