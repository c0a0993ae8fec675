#pragma once

// Carries one wave frame across one slice gap of the multislice model, in place: forward
// transform, multiplication by the gap's propagator (its conjugate for the inverse direction),
// backward transform. The descriptor is the caller's unitary transform for the probe frame.
// Threads may propagate concurrently, each with its own frame; only the propagators are shared
// (read-only).

#include <complex>

#include "core/assertion.h"
#include "core/zantho_exception.h"
#include "engine/fft_descriptor.h"
#include "engine/multislice_support.h"
#include "engine/vector_code.h"

namespace zantho {

template <bool inverse, typename f_type>
void propagate(const fft_descriptor& h, std::complex<f_type>* wave, index_t nelements, listidx_t gap) {
  const multislice_support& msup = multislice_support::get();
  ZANTHO_ASSERT(gap < msup.prh.size());
  ZANTHO_ASSERT(msup.prh[0].nelements() == nelements);
  check_status(h.compute_forward(wave));
  if (inverse)
    vector_code::multiply_conj(wave, msup.prh[gap].elements, nelements);
  else
    vector_code::multiply(wave, msup.prh[gap].elements, nelements);
  check_status(h.compute_backward(wave));
}

}  // namespace zantho
