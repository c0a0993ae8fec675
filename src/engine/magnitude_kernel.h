#pragma once

// Pixel kernels of the Fourier-magnitude projection over flat frames: the summed intensity of
// the view modes, and the relaxed replacement of the amplitude along one module row,
//
//   c := r*c + (1 - r)*A*(c / (sqrt(I) + eps)),   eps = tiny_divisor,
//
// which stays bounded where the intensity vanishes: I is the modes' summed intensity, so
// |c| <= sqrt(I). A masked pixel (its lane mask of pixel_mask clear) keeps its c to the bit and
// adds nothing to the residual, whatever its A holds: a dead pixel's 0 or a saturated or hot
// pixel's huge value is no measurement to move towards. Rows are walked in groups
// of one register width (eight single-precision pixels, four double-precision ones) whose flat
// index starts at a multiple of that width and that lie wholly inside the row; the pixels
// outside such groups use exact square root and division. In single precision a group takes
// sqrt(I) as I times the approximate reciprocal square root (I itself where that product is not
// a number, as for I = 0) and the division as a product with the approximate reciprocal (about
// 12 bits each); in double precision it uses the exact operations.

#include <immintrin.h>

#include <cmath>
#include <complex>

#include "core/types.h"
#include "engine/simd.h"

namespace zantho {
namespace magnitude_kernel {

// One AVX2 register of pixels, per element type, with the amplitude and reciprocal of this
// projection and its own order of the horizontal sum.
template <typename T>
struct lanes;

template <>
struct lanes<float> : simd<float> {
  using vec = reg;
  static vec amplitude(vec i) {
    const vec s = _mm256_mul_ps(i, _mm256_rsqrt_ps(i));
    return _mm256_blendv_ps(s, i, _mm256_cmp_ps(s, s, _CMP_UNORD_Q));
  }
  static vec reciprocal(vec x) { return _mm256_rcp_ps(x); }
  static float sum(vec v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
  }
};

template <>
struct lanes<double> : simd<double> {
  using vec = reg;
  static vec amplitude(vec i) { return _mm256_sqrt_pd(i); }
  static vec reciprocal(vec x) { return _mm256_div_pd(_mm256_set1_pd(1.0), x); }
  static double sum(vec v) {
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
  }
};

// intensity[e] := |c[e]|^2 (first) or intensity[e] += |c[e]|^2, for e < n; exact squares.
template <typename T>
void add_intensity(T* intensity, const std::complex<T>* c, index_t n, bool first) {
  using L = lanes<T>;
  constexpr index_t w = L::width;
  const T* cp = reinterpret_cast<const T*>(c);
  index_t e = 0;
  for (; e + w <= n; e += w) {
    const typename L::vec sq = L::norms(L::load(cp + 2 * e), L::load(cp + 2 * e + w));
    L::store(intensity + e, first ? sq : L::add(L::load(intensity + e), sq));
  }
  for (; e < n; ++e) {
    const T sq = c[e].real() * c[e].real() + c[e].imag() * c[e].imag();
    intensity[e] = first ? sq : intensity[e] + sq;
  }
}

// One pixel with exact square root and division; returns (sqrt(I) - A)^2.
template <typename T>
T project_pixel(std::complex<T>& c, T intensity, T amplitude, T r) {
  const T s = std::sqrt(intensity);
  const T q = T(1) / (s + T(tiny_divisor));
  const T k = (T(1) - r) * amplitude;
  c = {r * c.real() + k * (c.real() * q), r * c.imag() + k * (c.imag() * q)};
  const T d = s - amplitude;
  return d * d;
}

// Pixels [begin, end) of the flat frame c, with intensities I, measured amplitudes A and lane
// masks (pixel_mask) at the same flat indices; projects the pixels that the masks count and
// returns their sum of (sqrt(I) - A)^2. The other pixels keep their c.
template <typename T>
T project_row(std::complex<T>* c, const T* intensity, const T* amplitude, const typename lanes<T>::bits* counted,
              index_t begin, index_t end, T r) {
  using L = lanes<T>;
  using vec = typename L::vec;
  constexpr index_t w = L::width;
  index_t e = begin;
  const index_t first_group = (begin + w - 1) / w * w;
  T residual = 0;
  auto scalar_pixel = [&] {
    if (counted[e]) residual += project_pixel(c[e], intensity[e], amplitude[e], r);
  };
  for (; e < end && e < first_group; ++e) scalar_pixel();
  if (e + w <= end) {
    const vec vr = L::set1(r);
    const vec vkeep = L::set1(T(1) - r);
    const vec veps = L::set1(T(tiny_divisor));
    vec acc = L::set1(T(0));
    T* cp = reinterpret_cast<T*>(c);
    for (; e + w <= end; e += w) {
      const vec m = L::load_bits(counted + e);
      const vec a = L::load(amplitude + e);
      const vec s = L::amplitude(L::load(intensity + e));
      const vec d = L::sub(s, a);
      acc = L::add(acc, L::mask_and(m, L::mul(d, d)));
      vec q0, q1, k0, k1, m0, m1;
      L::spread(L::reciprocal(L::add(s, veps)), q0, q1);
      L::spread(L::mul(vkeep, a), k0, k1);
      L::spread(m, m0, m1);
      const vec c0 = L::load(cp + 2 * e);
      const vec c1 = L::load(cp + 2 * e + w);
      L::store(cp + 2 * e, L::select(m0, L::add(L::mul(vr, c0), L::mul(k0, L::mul(c0, q0))), c0));
      L::store(cp + 2 * e + w, L::select(m1, L::add(L::mul(vr, c1), L::mul(k1, L::mul(c1, q1))), c1));
    }
    residual += L::sum(acc);
  }
  for (; e < end; ++e) scalar_pixel();
  return residual;
}

}  // namespace magnitude_kernel
}  // namespace zantho
