#pragma once

// A committed descriptor of the program's own transform layer for unitary transforms of
// rows x cols frames, for tests that drive the engine's steps by hand.

#include <cmath>

#include "core/types.h"
#include "engine/fft_descriptor.h"

namespace zantho_test {

inline zantho::fft_descriptor unitary_descriptor(zantho::index_t rows, zantho::index_t cols) {
  using zantho::fp_t;
  zantho::fft_descriptor d;
  const fp_t scale = fp_t(1) / std::sqrt(fp_t(rows * cols));
  zantho::check_status(d.create(rows, cols));
  zantho::check_status(d.set_forward_scale(scale));
  zantho::check_status(d.set_backward_scale(scale));
  zantho::check_status(d.commit());
  return d;
}

}  // namespace zantho_test
