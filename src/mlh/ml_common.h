#pragma once

// Helpers shared by the refinement's sources: its constants, the trace and symbol output of
// rank 0, thread 0, and the one-thread steps of the region.

#include <omp.h>

#include <cmath>
#include <iostream>
#include <limits>

#include "core/debug.h"
#include "core/types.h"
#include "engine/support_constraint.h"

namespace zantho {
namespace ml {

// sqrt of the machine epsilon of fp_t (3.4526698e-4 in single precision).
inline fp_t sqrt_eps() { return std::sqrt(std::numeric_limits<fp_t>::epsilon()); }
constexpr fp_t eps = std::numeric_limits<fp_t>::epsilon();
constexpr fp_t largest = std::numeric_limits<fp_t>::max();
constexpr fp_t initial_step = fp_t(0.6f);

// A line of the step-by-step trace (debug bit 10).
template <typename... Parts>
void trace_line(const Parts&... parts) {
  if (!debug::prints(debug::refinement_trace)) return;
  (std::cout << ... << parts) << '\n';
}

// A progress symbol (debug bit 11), no line end.
inline void symbol(const char* s) {
  if (debug::prints(debug::refinement_progress)) std::cout << s << std::flush;
}

// The thread that carries out the one-thread steps of the region.
inline bool lead_thread() { return omp_get_thread_num() == 0; }

// Clears the columns of one detector-plane row that a signal-support entry names: [start, end),
// or [start, cols) and [0, end) when start > end (wrapping around the row), none when equal.
inline void clear_signal_columns(complex_t* row, const support_element_t& e, index_t cols) {
  if (e.start < e.end) {
    for (index_t c = e.start; c < e.end; ++c) row[c] = 0;
  } else if (e.start > e.end) {
    for (index_t c = e.start; c < cols; ++c) row[c] = 0;
    for (index_t c = 0; c < e.end; ++c) row[c] = 0;
  }
}

}  // namespace ml
}  // namespace zantho
