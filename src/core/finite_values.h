#pragma once

// Finiteness of numeric data: the index of the first element that is NaN or infinite, or whose
// squared modulus (|x|^2, which the engines form from every measured amplitude and every probe
// and object element) is not finite in the element's own precision; the largest sum of squares
// of one pattern's amplitudes that the iterations can carry.

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "core/matrix.h"
#include "core/types.h"
#include "core/zantho_exception.h"

namespace zantho {

// Number of elements `n` when every one is finite, else the index of the first that is not.
template <typename T>
std::size_t first_non_finite(const T* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) return i;
  return n;
}

// A complex element counts as finite when both its parts are.
template <typename T>
std::size_t first_non_finite(const std::complex<T>* values, std::size_t n) {
  return first_non_finite(reinterpret_cast<const T*>(values), 2 * n) / 2;
}

// x * x, and re * re + im * im, in the element's precision.
template <typename T>
T squared_modulus(T x) {
  return x * x;
}
template <typename T>
T squared_modulus(const std::complex<T>& z) {
  return z.real() * z.real() + z.imag() * z.imag();
}

// Number of elements `n` when every one has a finite squared modulus, else the index of the
// first that has not (NaN and infinities included).
template <typename T>
std::size_t first_without_finite_square(const T* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(squared_modulus(values[i]))) return i;
  return n;
}

// Refuses values read from the input whose squared modulus is not finite: "Non-finite value in "
// and `what` when one is NaN or infinite, else "Value with a non-finite squared modulus in " and
// `what`.
template <typename T>
void require_finite_square(const matrix<T>& values, const std::string& what) {
  const std::size_t i = first_without_finite_square(values.elements, values.nelements());
  if (i == values.nelements()) return;
  if (first_non_finite(values.elements + i, 1) == 0) throw zantho_exception("Non-finite value in " + what);
  throw zantho_exception("Value with a non-finite squared modulus in " + what);
}

// The largest sum of squares S of one diffraction pattern's amplitudes that the iterations carry
// in precision T over a scan of `positions` positions: max(T) / (4 x positions). The probe is
// shared by all positions, so it must carry S itself (the propagation keeps sums of squares and
// the object's modulus is at most 1); every position's exit wave can then reach S on the
// detector, its squared amplitude residuals (sqrt(I) - A)^2 sum to up to (sqrt(S) + sqrt(S))^2
// = 4 S there, and the residuals of all positions are added into one value.
template <typename T>
double largest_pattern_square_sum(std::uint64_t positions) {
  return double(std::numeric_limits<T>::max()) / (4 * double(positions));
}

}  // namespace zantho
