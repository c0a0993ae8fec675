#pragma once

// Finiteness of numeric data: the index of the first element that is NaN or infinite.

#include <cmath>
#include <complex>
#include <cstddef>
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

// Refuses values read from the input that are not finite: "Non-finite value in " and `what`.
template <typename T>
void require_finite(const matrix<T>& values, const std::string& what) {
  if (first_non_finite(values.elements, values.nelements()) != values.nelements())
    throw zantho_exception("Non-finite value in " + what);
}

}  // namespace zantho
