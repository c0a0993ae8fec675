#pragma once

// One AVX2 register of reals as a type: the element-wise operations and the moves between
// the interleaved parts of complex numbers that the engine's pixel kernels are written in,
// for float and for double. Loads and stores are unaligned (streaming stores excepted); every
// operation rounds as its scalar counterpart (no fused multiply-add, no approximate reciprocal).

#include <immintrin.h>

#include <cstdint>

#include "core/types.h"

namespace zantho {

template <typename T>
struct simd;

// Whether a register may be streamed to p (the streaming stores need 32-byte alignment).
inline bool stream_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 32 == 0; }

template <>
struct simd<float> {
  using reg = __m256;
  using bits = std::uint32_t;          // one lane's mask: every bit set or none
  static constexpr index_t width = 8;  // reals per register
  static reg load(const float* p) { return _mm256_loadu_ps(p); }
  // Lane masks from memory, for mask_and.
  static reg load_bits(const bits* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
  static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
  // Past the caches to memory; p 32-byte aligned.
  static void stream(float* p, reg v) { _mm256_stream_ps(p, v); }
  static reg set1(float x) { return _mm256_set1_ps(x); }
  static reg zero() { return _mm256_setzero_ps(); }
  static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
  static reg div(reg a, reg b) { return _mm256_div_ps(a, b); }
  static reg sqrt(reg a) { return _mm256_sqrt_ps(a); }
  static reg abs(reg a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  static reg neg(reg a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  static reg gt(reg a, reg b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static reg max(reg a, reg b) { return _mm256_max_ps(a, b); }
  static bool any(reg mask) { return _mm256_movemask_ps(mask) != 0; }
  static reg select(reg mask, reg yes, reg no) { return _mm256_blendv_ps(no, yes, mask); }
  static reg mask_and(reg mask, reg v) { return _mm256_and_ps(mask, v); }
  static reg addsub(reg a, reg b) { return _mm256_addsub_ps(a, b); }
  // [re, im] -> [im, re] in every complex lane pair.
  static reg swap_pairs(reg v) { return _mm256_permute_ps(v, 0xB1); }
  static reg dup_re(reg v) { return _mm256_moveldup_ps(v); }
  static reg dup_im(reg v) { return _mm256_movehdup_ps(v); }
  // re*re + im*im of the complex elements of a (first half) and b (second half), in order.
  static reg norms(reg a, reg b) {
    const reg h = _mm256_hadd_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(h), 0xD8));
  }
  // Each real of d twice: the first half of d into lo, the second into hi.
  static void spread(reg d, reg& lo, reg& hi) {
    lo = _mm256_permutevar8x32_ps(d, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
    hi = _mm256_permutevar8x32_ps(d, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
  }
  static float hsum(reg v) {
    alignas(32) float t[8];
    _mm256_store_ps(t, v);
    return ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
  }
};

template <>
struct simd<double> {
  using reg = __m256d;
  using bits = std::uint64_t;
  static constexpr index_t width = 4;
  static reg load(const double* p) { return _mm256_loadu_pd(p); }
  static reg load_bits(const bits* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
  static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
  static void stream(double* p, reg v) { _mm256_stream_pd(p, v); }
  static reg set1(double x) { return _mm256_set1_pd(x); }
  static reg zero() { return _mm256_setzero_pd(); }
  static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_pd(a, b); }
  static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
  static reg div(reg a, reg b) { return _mm256_div_pd(a, b); }
  static reg sqrt(reg a) { return _mm256_sqrt_pd(a); }
  static reg abs(reg a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  static reg neg(reg a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  static reg gt(reg a, reg b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static reg max(reg a, reg b) { return _mm256_max_pd(a, b); }
  static bool any(reg mask) { return _mm256_movemask_pd(mask) != 0; }
  static reg select(reg mask, reg yes, reg no) { return _mm256_blendv_pd(no, yes, mask); }
  static reg mask_and(reg mask, reg v) { return _mm256_and_pd(mask, v); }
  static reg addsub(reg a, reg b) { return _mm256_addsub_pd(a, b); }
  static reg swap_pairs(reg v) { return _mm256_permute_pd(v, 0x5); }
  static reg dup_re(reg v) { return _mm256_movedup_pd(v); }
  static reg dup_im(reg v) { return _mm256_permute_pd(v, 0xF); }
  static reg norms(reg a, reg b) {
    const reg h = _mm256_hadd_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b));
    return _mm256_permute4x64_pd(h, 0xD8);
  }
  static void spread(reg d, reg& lo, reg& hi) {
    lo = _mm256_permute4x64_pd(d, 0x50);
    hi = _mm256_permute4x64_pd(d, 0xFA);
  }
  static double hsum(reg v) {
    alignas(32) double t[4];
    _mm256_store_pd(t, v);
    return (t[0] + t[1]) + (t[2] + t[3]);
  }
};

}  // namespace zantho
