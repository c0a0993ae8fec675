/*
 * Wraps a pair of in-place FFTW plans, one per direction, together with the frame lengths and
 * scales. The lengths are set first, commit makes the plans under a process-wide lock, and compute
 * checks that state before it runs a plan and applies the scale. Copies share one plan pair
 * through a shared pointer, so copying a descriptor plans nothing, while scales and state belong
 * to each descriptor.
 */
#include "engine/fft_descriptor.h"

#include <fftw3.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/zantho_exception.h"
#include "engine/fftw_api.h"
#include "engine/vector_code.h"

namespace zantho {
namespace {

using api = fftw_api<fp_t>;
// The cast in library_frame relies on both types being a plain pair of reals of the same size.
static_assert(sizeof(api::complex) == sizeof(complex_t), "complex layouts differ");

api::complex* library_frame(complex_t* frame) { return reinterpret_cast<api::complex*>(frame); }

// The library's planner (plan creation and destruction) is not thread-safe. The lock is never
// destroyed, so plans freed during static destruction at program exit can still take it.
std::mutex& planner_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// A scratch frame for planning, freed on every path.
struct scratch_frame {
  explicit scratch_frame(index_t n) {
    void* p = nullptr;
    // On failure elements stays null, which commit reports as a memory error; freeing null does
    // nothing.
    if (posix_memalign(&p, buffer_alignment, n * sizeof(complex_t)) == 0) elements = static_cast<complex_t*>(p);
  }
  ~scratch_frame() { std::free(elements); }
  complex_t* elements = nullptr;
};

}  // namespace

// The two plans of one frame size, made on a 64-byte aligned scratch frame (so they apply to
// every frame with the library's default alignment) and destroyed with the last descriptor
// that shares them.
struct fft_descriptor::plan_pair {
  api::plan forward = nullptr;
  api::plan backward = nullptr;

  // Takes the planner lock itself, so the last reference to a pair must never be dropped by a
  // thread that already holds the lock: the mutex is not recursive and the thread would deadlock.
  ~plan_pair() {
    std::lock_guard<std::mutex> guard(planner_lock());
    if (forward) api::destroy(forward);
    if (backward) api::destroy(backward);
  }
};

std::string fft_error_message(long status) {
  switch (status) {
    case fft_success:
      return "no error";
    case fft_invalid_lengths:
      return "invalid transform lengths (zero, or a frame too large for the transform library)";
    case fft_invalid_scale:
      return "invalid transform scale (not a finite number)";
    case fft_not_created:
      return "transform descriptor has no lengths";
    case fft_not_committed:
      return "transform descriptor not committed";
    case fft_planning_failed:
      return "transform library failed to plan the transform";
    case fft_misaligned_frame:
      return "transform frame missing or not aligned for the transform library";
    case fft_memory_error:
      return "memory allocation failed";
    default:
      return "unknown transform status " + std::to_string(status);
  }
}

void check_status(long status) {
  if (status != fft_success) throw zantho_exception(fft_error_message(status));
}

fft_descriptor::fft_descriptor(fft_descriptor&& other) noexcept { *this = std::move(other); }

fft_descriptor& fft_descriptor::operator=(fft_descriptor&& other) noexcept {
  if (this != &other) {
    plans = std::move(other.plans);
    nrows = other.nrows;
    ncols = other.ncols;
    fscale = other.fscale;
    bscale = other.bscale;
    is_committed = other.is_committed;
    // The moved-from descriptor has lost its plans; clearing its lengths and committed flag as
    // well makes a later compute return a status instead of following a null pointer.
    other.free();
  }
  return *this;
}

long fft_descriptor::create(index_t rows, index_t cols) {
  // Freeing first means that a rejected size leaves an empty descriptor, not the previous one.
  free();
  // FFTW takes the lengths as int, so each must fit on its own; the check below covers their
  // product in bytes, so that nrows * ncols cannot wrap later.
  if (rows == 0 || cols == 0 || rows > INT_MAX || cols > INT_MAX) return fft_invalid_lengths;
  index_t bytes;
  if (__builtin_mul_overflow(rows, cols, &bytes) || __builtin_mul_overflow(bytes, sizeof(complex_t), &bytes))
    return fft_invalid_lengths;
  nrows = rows;
  ncols = cols;
  return fft_success;
}

long fft_descriptor::set_forward_scale(fp_t scale) {
  if (!created()) return fft_not_created;
  if (!std::isfinite(scale)) return fft_invalid_scale;
  fscale = scale;
  // The plans do not depend on the scale and are kept; only the flag drops, and the next commit
  // raises it again without planning.
  is_committed = false;
  return fft_success;
}

long fft_descriptor::set_backward_scale(fp_t scale) {
  if (!created()) return fft_not_created;
  if (!std::isfinite(scale)) return fft_invalid_scale;
  bscale = scale;
  is_committed = false;
  return fft_success;
}

long fft_descriptor::commit() {
  if (!created()) return fft_not_created;
  if (!plans) {
    scratch_frame scratch(nrows * ncols);
    if (!scratch.elements) return fft_memory_error;
    // Declared outside the locked block, so that on a failed plan its destructor runs after the
    // guard has released the lock.
    auto made = std::make_shared<plan_pair>();
    {
      std::lock_guard<std::mutex> guard(planner_lock());
      api::complex* frame = library_frame(scratch.elements);
      const int r = static_cast<int>(nrows);
      const int c = static_cast<int>(ncols);
      // FFTW_MEASURE overwrites the frame while it times candidate transforms, hence the scratch
      // frame. Input and output are the same array here, so the plans are valid for in-place
      // execution only.
      made->forward = api::make(r, c, frame, FFTW_FORWARD, FFTW_MEASURE);
      made->backward = api::make(r, c, frame, FFTW_BACKWARD, FFTW_MEASURE);
    }
    if (!made->forward || !made->backward) return fft_planning_failed;  // `made` destroys what it got
    plans = std::move(made);
  }
  is_committed = true;
  return fft_success;
}

long fft_descriptor::copy_to(fft_descriptor& target) const {
  // Must come before target.free(), which would otherwise drop this descriptor's own plans. The
  // two checks below also precede it, so a refused copy leaves the target untouched.
  if (&target == this) return fft_success;
  if (!created()) return fft_not_created;
  if (!is_committed) return fft_not_committed;
  target.free();
  target.plans = plans;
  target.nrows = nrows;
  target.ncols = ncols;
  target.fscale = fscale;
  target.bscale = bscale;
  target.is_committed = true;
  return fft_success;
}

long fft_descriptor::compute_forward(complex_t* frame) const { return compute(frame, true); }

long fft_descriptor::compute_backward(complex_t* frame) const { return compute(frame, false); }

// Checks run from the descriptor to the frame, and nothing is written unless all pass. FFTW
// requires a new frame to have the alignment class the plan was made with, which is 0 for the
// scratch frame. Null is tested separately because its address would also count as aligned.
long fft_descriptor::compute(complex_t* frame, bool forward) const {
  if (!created()) return fft_not_created;
  if (!is_committed) return fft_not_committed;
  api::complex* f = library_frame(frame);
  if (frame == nullptr || api::alignment_of(f) != 0) return fft_misaligned_frame;
  api::execute(forward ? plans->forward : plans->backward, f);
  const fp_t scale = forward ? fscale : bscale;
  // A scale of exactly 1 skips the extra pass over the frame.
  if (scale != fp_t(1)) vector_code::scale(frame, scale, nrows * ncols);
  return fft_success;
}

void fft_descriptor::free() noexcept {
  plans.reset();
  nrows = ncols = 0;
  fscale = bscale = 1;
  is_committed = false;
}

}  // namespace zantho
