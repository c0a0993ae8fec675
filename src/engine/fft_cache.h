#pragma once

// Per-thread cache of committed transform descriptors, one per distinct probe frame size,
// each unitary: forward and backward scaled by 1/sqrt(rows*cols). Built once at start-up by
// every thread of one parallel region; later regions (with the same number of threads) look
// their descriptors up by frame size.

#include <vector>

#include "core/matrix.h"
#include "core/types.h"
#include "engine/fft_descriptor.h"

namespace zantho {

// Called by every thread of a parallel region (it contains a team barrier): builds the
// calling thread's cache anew with one descriptor per distinct size of the probes' mode-0
// frames (probes indexed [probe][mode]). Throws zantho_exception on a transform failure.
void prepare_fft_handles(const std::vector<std::vector<matrix<complex_t>>>& probes);

// The calling thread's descriptor for rows x cols frames. Asking for a size that was never
// prepared, or from a thread that prepared nothing, is an assertion failure.
fft_descriptor& get_fft_handle(index_t rows, index_t cols);

}  // namespace zantho
