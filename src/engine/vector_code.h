#pragma once

// Element-wise kernels over flat complex arrays, eight single-precision (four double-precision)
// values per AVX2 step; the last partial step uses masked loads and stores, so every element
// is computed by the same instructions. Each step rounds as the plain formula written beside
// it (products first, then one addition or subtraction, no fused multiply-add): a scalar
// remainder loop is avoided on purpose, since the compiler may vectorise such a loop into
// fused multiply-adds even with contraction switched off.
// Unaligned loads are used: on the 64-byte aligned frames of the engine they cost nothing,
// and views that start inside a buffer stay correct.

#include <immintrin.h>

#include <complex>

#include "core/types.h"

namespace zantho {
namespace vector_code {

namespace detail {
// a * b of four interleaved complex floats: [ar*br - ai*bi, ai*br + ar*bi].
inline __m256 mul(__m256 a, __m256 b) {
  const __m256 t1 = _mm256_mul_ps(a, _mm256_moveldup_ps(b));
  const __m256 t2 = _mm256_mul_ps(_mm256_permute_ps(a, 0xB1), _mm256_movehdup_ps(b));
  return _mm256_addsub_ps(t1, t2);
}
// a * conj(b): [ar*br + ai*bi, ai*br - ar*bi].
inline __m256 mul_conj(__m256 a, __m256 b) {
  const __m256 t1 = _mm256_mul_ps(a, _mm256_moveldup_ps(b));
  const __m256 t2 = _mm256_mul_ps(_mm256_permute_ps(a, 0xB1), _mm256_movehdup_ps(b));
  return _mm256_addsub_ps(t1, _mm256_xor_ps(t2, _mm256_set1_ps(-0.0f)));
}
inline __m256d mul(__m256d a, __m256d b) {
  const __m256d t1 = _mm256_mul_pd(a, _mm256_movedup_pd(b));
  const __m256d t2 = _mm256_mul_pd(_mm256_permute_pd(a, 0x5), _mm256_permute_pd(b, 0xF));
  return _mm256_addsub_pd(t1, t2);
}
inline __m256d mul_conj(__m256d a, __m256d b) {
  const __m256d t1 = _mm256_mul_pd(a, _mm256_movedup_pd(b));
  const __m256d t2 = _mm256_mul_pd(_mm256_permute_pd(a, 0x5), _mm256_permute_pd(b, 0xF));
  return _mm256_addsub_pd(t1, _mm256_xor_pd(t2, _mm256_set1_pd(-0.0)));
}

inline __m256 load(const std::complex<float>* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
inline __m256d load(const std::complex<double>* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
inline void store(std::complex<float>* p, __m256 v) { _mm256_storeu_ps(reinterpret_cast<float*>(p), v); }
inline void store(std::complex<double>* p, __m256d v) { _mm256_storeu_pd(reinterpret_cast<double*>(p), v); }
// Masks of the first `count` complex elements of a step (count below the step width).
inline __m256i tail_mask(std::complex<float>*, index_t count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(2 * count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline __m256i tail_mask(std::complex<double>*, index_t count) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(2 * count)), _mm256_setr_epi64x(0, 1, 2, 3));
}
inline __m256 load(const std::complex<float>* p, __m256i mask) {
  return _mm256_maskload_ps(reinterpret_cast<const float*>(p), mask);
}
inline __m256d load(const std::complex<double>* p, __m256i mask) {
  return _mm256_maskload_pd(reinterpret_cast<const double*>(p), mask);
}
inline void store(std::complex<float>* p, __m256 v, __m256i mask) {
  _mm256_maskstore_ps(reinterpret_cast<float*>(p), mask, v);
}
inline void store(std::complex<double>* p, __m256d v, __m256i mask) {
  _mm256_maskstore_pd(reinterpret_cast<double*>(p), mask, v);
}
inline __m256 broadcast(float s) { return _mm256_set1_ps(s); }
inline __m256d broadcast(double s) { return _mm256_set1_pd(s); }
inline __m256 times(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
inline __m256d times(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }

// a[i] := op(a[i], b[i]) for i < n, one register of elements per step.
template <typename T, typename Op>
inline void for_each_step(std::complex<T>* a, const std::complex<T>* b, index_t n, Op op) {
  constexpr index_t width = 32 / sizeof(std::complex<T>);
  index_t i = 0;
  for (; i + width <= n; i += width) store(a + i, op(load(a + i), load(b + i)));
  if (i < n) {
    const __m256i mask = tail_mask(a, n - i);
    store(a + i, op(load(a + i, mask), load(b + i, mask)), mask);
  }
}
}  // namespace detail

// a[i] := a[i] * b[i] for i < n: (ar*br - ai*bi, ai*br + ar*bi).
template <typename T>
inline void multiply(std::complex<T>* a, const std::complex<T>* b, index_t n) {
  detail::for_each_step(a, b, n, [](auto x, auto y) { return detail::mul(x, y); });
}

// a[i] := a[i] * conj(b[i]) for i < n: (ar*br + ai*bi, ai*br - ar*bi).
template <typename T>
inline void multiply_conj(std::complex<T>* a, const std::complex<T>* b, index_t n) {
  detail::for_each_step(a, b, n, [](auto x, auto y) { return detail::mul_conj(x, y); });
}

// a[i] := a[i] * s (both parts) for i < n.
template <typename T>
inline void scale(std::complex<T>* a, T s, index_t n) {
  const auto factor = detail::broadcast(s);
  detail::for_each_step(a, a, n, [factor](auto x, auto) { return detail::times(x, factor); });
}

}  // namespace vector_code
}  // namespace zantho
