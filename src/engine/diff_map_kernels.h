#pragma once

// Per-row kernels of the difference map's forward model over complex frames: one register of
// elements per step (four single-precision or two double-precision complex values), the last
// partial step masked, so every element is computed by the same instructions whatever the row
// length (no fused multiply-add: products first, then one addition). Object windows start
// anywhere in a row, so all loads are unaligned.

#include <immintrin.h>

#include <complex>

#include "core/types.h"
#include "engine/vector_code.h"

namespace zantho {
namespace diff_map_kernels {

namespace detail {
inline __m256 plus(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline __m256d plus(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
}  // namespace detail

// dst[i] := p[i] * w[i] for i < n.
template <typename T>
inline void product(std::complex<T>* dst, const std::complex<T>* p, const std::complex<T>* w, index_t n) {
  namespace v = vector_code::detail;
  constexpr index_t width = 32 / sizeof(std::complex<T>);
  index_t i = 0;
  for (; i + width <= n; i += width) v::store(dst + i, v::mul(v::load(p + i), v::load(w + i)));
  if (i < n) {
    const __m256i mask = v::tail_mask(dst, n - i);
    v::store(dst + i, v::mul(v::load(p + i, mask), v::load(w + i, mask)), mask);
  }
}

// a[i] := a[i] + p[i] * w[i], then c[i] := a[i], for i < n.
template <typename T>
inline void add_product_copy(std::complex<T>* a, std::complex<T>* c, const std::complex<T>* p,
                             const std::complex<T>* w, index_t n) {
  namespace v = vector_code::detail;
  constexpr index_t width = 32 / sizeof(std::complex<T>);
  index_t i = 0;
  for (; i + width <= n; i += width) {
    const auto sum = detail::plus(v::load(a + i), v::mul(v::load(p + i), v::load(w + i)));
    v::store(a + i, sum);
    v::store(c + i, sum);
  }
  if (i < n) {
    const __m256i mask = v::tail_mask(a, n - i);
    const auto sum = detail::plus(v::load(a + i, mask), v::mul(v::load(p + i, mask), v::load(w + i, mask)));
    v::store(a + i, sum, mask);
    v::store(c + i, sum, mask);
  }
}

}  // namespace diff_map_kernels
}  // namespace zantho
