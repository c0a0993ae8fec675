#pragma once

// Frames of the Fourier-magnitude projection tests: the transforms of a frame size and a wave's
// detector plane.

#include <omp.h>

#include <complex>
#include <vector>

#include "core/matrix.h"
#include "engine/fft_cache.h"
#include "engine/propagator_support.h"
#include "support/frames.h"

namespace fourier_test {

using namespace zantho;
using frame = matrix<complex_t>;
using cd = std::complex<double>;

// Every thread of a team of `threads` prepares its transforms for rows x cols frames.
inline void prepare_transforms(index_t rows, index_t cols, int threads) {
  std::vector<std::vector<frame>> probes(1);
  probes[0].push_back(frame::zeros(rows, cols));
#pragma omp parallel num_threads(threads)
  prepare_fft_handles(probes);
}

// A copy of the wave carried to the detector plane.
inline frame detector_plane(const frame& wave) {
  frame f = zantho_test::copy_of(wave);
  forward_propagate(f);
  return f;
}

}  // namespace fourier_test
