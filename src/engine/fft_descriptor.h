#pragma once

// The transform layer: two-dimensional complex transforms of rows x cols frames stored
// row-major, computed in place in the build's precision over FFTW3.
//
// A descriptor goes through create (lengths), the optional setting of a forward and a
// backward scale (applied by this layer after the transform), and commit (the plans are made
// here, on a scratch frame, so planning never touches a caller's data). A committed
// descriptor transforms any frame of its size whose address meets the library's alignment
// (every 64-byte aligned buffer does). Every operation that can fail returns a status, 0 on
// success; check_status (core/zantho_exception.h) turns any other status into a
// zantho_exception with fft_error_message's text.
//
// Planning is serialised process-wide (the library's planner is not thread-safe), so
// descriptors may be created and committed from several threads at once; it belongs to the
// set-up, never to the iterations. Computing is thread-safe: several threads may transform
// their own frames with one descriptor or with copies of it at the same time.

#include <memory>
#include <string>

#include "core/types.h"
#include "core/zantho_exception.h"  // check_status

namespace zantho {

// Statuses of the transform layer.
enum fft_status : long {
  fft_success = 0,
  fft_invalid_lengths = 1,   // a length of 0, or a frame too large for the library
  fft_invalid_scale = 2,     // a scale that is not a finite number
  fft_not_created = 3,       // operation on a descriptor that holds no lengths
  fft_not_committed = 4,     // transform with a descriptor changed or never committed
  fft_planning_failed = 5,   // the library made no plan
  fft_misaligned_frame = 6,  // null frame, or one not aligned as the library needs
  fft_memory_error = 7,      // the scratch frame for planning could not be allocated
};

// The text of a status ("no error" for 0).
std::string fft_error_message(long status);

class fft_descriptor {
 public:
  fft_descriptor() = default;
  // Move-only; a moved-from descriptor is empty (as after free).
  fft_descriptor(fft_descriptor&& other) noexcept;
  fft_descriptor& operator=(fft_descriptor&& other) noexcept;
  fft_descriptor(const fft_descriptor&) = delete;
  fft_descriptor& operator=(const fft_descriptor&) = delete;
  ~fft_descriptor() = default;  // drops the plans as free does

  // A fresh descriptor for rows x cols frames, both scales 1, not committed; whatever the
  // descriptor held before is freed.
  long create(index_t rows, index_t cols);
  // Scale of the forward (exponent sign -1) and the backward (+1) transform. Setting a scale
  // leaves the descriptor uncommitted until the next commit.
  long set_forward_scale(fp_t scale);
  long set_backward_scale(fp_t scale);
  // Makes the plans for the lengths (once; a later commit only takes the new scales).
  long commit();
  // Makes target a committed descriptor equal to this one; it shares the plans.
  long copy_to(fft_descriptor& target) const;
  // In-place transforms of one rows x cols frame, multiplied by the direction's scale.
  long compute_forward(complex_t* frame) const;
  long compute_backward(complex_t* frame) const;
  // Drops the lengths and the plans (freed once no copy uses them).
  void free() noexcept;

  bool created() const { return nrows != 0; }
  bool committed() const { return is_committed; }
  index_t rows() const { return nrows; }
  index_t cols() const { return ncols; }
  fp_t forward_scale() const { return fscale; }
  fp_t backward_scale() const { return bscale; }

 private:
  struct plan_pair;
  long compute(complex_t* frame, bool forward) const;

  std::shared_ptr<const plan_pair> plans;
  index_t nrows = 0;
  index_t ncols = 0;
  fp_t fscale = 1;
  fp_t bscale = 1;
  bool is_committed = false;
};

}  // namespace zantho
