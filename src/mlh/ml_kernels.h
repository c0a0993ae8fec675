#pragma once

// Pixel and vector kernels of the refinement over flat frames and flat real arrays. Products
// are formed before sums and no multiply-add is fused; complex rows run one AVX2 register per
// step with a masked last step, so every element of a row goes through the same instructions.
// The single-precision residual kernels take sqrt(I) as I times the approximate reciprocal
// square root (I itself where that product is not a number, as for I = 0) and divide by the
// approximate reciprocal (about 12 bits each); in double precision both are exact.

#include <immintrin.h>

#include <cmath>
#include <complex>
#include <limits>

#include "core/assertion.h"
#include "core/types.h"
#include "engine/magnitude_kernel.h"
#include "engine/pixel_mask.h"
#include "engine/simd.h"
#include "engine/vector_code.h"

namespace zantho {
namespace ml_kernels {

using magnitude_kernel::lanes;
using L = lanes<fp_t>;
using vec = L::vec;
constexpr index_t width = L::width;  // fp_t values per register

namespace detail {
using namespace vector_code::detail;
inline __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
inline __m256d sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
// max(floor, w) that keeps a not-a-number w (the instruction returns its second operand then).
inline __m256 at_least(__m256 w, __m256 floor) { return _mm256_max_ps(floor, w); }
inline __m256d at_least(__m256d w, __m256d floor) { return _mm256_max_pd(floor, w); }

// Runs step(i, mask_or_null) over the complex elements [0, n) of a row in register steps.
template <typename Step>
inline void complex_steps(index_t n, Step step) {
  constexpr index_t w = 32 / sizeof(complex_t);
  index_t i = 0;
  for (; i + w <= n; i += w) step(i, false, __m256i());
  if (i < n) step(i, true, tail_mask(static_cast<complex_t*>(nullptr), n - i));
}

template <typename V>
inline V load_c(const complex_t* p, bool masked, __m256i m) {
  return masked ? load(p, m) : load(p);
}
template <typename V>
inline void store_c(complex_t* p, V v, bool masked, __m256i m) {
  if (masked)
    store(p, v, m);
  else
    store(p, v);
}
}  // namespace detail

using cvec = decltype(vector_code::detail::load(static_cast<const complex_t*>(nullptr)));

// out[i] := a[i] * b[i], i < n.
inline void multiply_into(complex_t* out, const complex_t* a, const complex_t* b, index_t n) {
  using namespace detail;
  complex_steps(n, [&](index_t i, bool masked, __m256i m) {
    store_c(out + i, mul(load_c<cvec>(a + i, masked, m), load_c<cvec>(b + i, masked, m)), masked, m);
  });
}

// One slice of the back-propagation: lg[i] -= g[i] * conj(psi[i]), then g[i] := g[i] * conj(t[i]).
inline void slice_gradient_step(complex_t* lg, complex_t* g, const complex_t* psi, const complex_t* t, index_t n) {
  using namespace detail;
  complex_steps(n, [&](index_t i, bool masked, __m256i m) {
    const cvec gv = load_c<cvec>(g + i, masked, m);
    const cvec pv = load_c<cvec>(psi + i, masked, m);
    store_c(lg + i, sub(load_c<cvec>(lg + i, masked, m), mul_conj(gv, pv)), masked, m);
    store_c(g + i, mul_conj(gv, load_c<cvec>(t + i, masked, m)), masked, m);
  });
}

// The first slice and the probe: lp[i] -= g[i] * conj(t[i]) and lo[i] -= g[i] * conj(q[i]).
inline void probe_object_gradient_step(complex_t* lp, complex_t* lo, const complex_t* g, const complex_t* t,
                                       const complex_t* q, index_t n) {
  using namespace detail;
  complex_steps(n, [&](index_t i, bool masked, __m256i m) {
    const cvec gv = load_c<cvec>(g + i, masked, m);
    store_c(lp + i, sub(load_c<cvec>(lp + i, masked, m), mul_conj(gv, load_c<cvec>(t + i, masked, m))), masked, m);
    store_c(lo + i, sub(load_c<cvec>(lo + i, masked, m), mul_conj(gv, load_c<cvec>(q + i, masked, m))), masked, m);
  });
}

// The number of leading flat indices of an n-pixel frame that the block kernels take: whole
// blocks of eight from the frame's start.
inline index_t block_part(index_t n) { return n / 8 * 8; }

// One pass over the detector-plane wave w of one view (an n-pixel frame in the thread's work
// storage): w is copied into the view's persistent frame and |w|^2 added to the intensity sum
// of the views, re^2 + im^2 in the block part, the square of the complex modulus in the rest.
// The sum goes into `sum` (first: := |w|^2, else +=); for the last view it also goes to
// `intensity`. The persistent frame and `intensity` are written whole and never read here:
// they take streaming stores, which spare the memory reads that ordinary stores of lines not
// in cache cost; a fence after the pass orders them before whatever the thread stores next.
// Every pointer is 32-byte aligned.
inline void store_wave_and_intensity(complex_t* frame, fp_t* intensity, fp_t* sum, const complex_t* w, index_t n,
                                     bool first, bool last) {
  ZANTHO_ASSERT(stream_aligned(frame) && stream_aligned(w) && stream_aligned(sum) &&
                (!last || stream_aligned(intensity)));
  const index_t nb = block_part(n);
  const fp_t* wp = reinterpret_cast<const fp_t*>(w);
  fp_t* fp = reinterpret_cast<fp_t*>(frame);
  for (index_t k = 0; k < nb; k += width) {
    const vec a = L::load(wp + 2 * k), b = L::load(wp + 2 * k + width);
    L::stream(fp + 2 * k, a);
    L::stream(fp + 2 * k + width, b);
    const vec sq = L::norms(a, b);
    const vec s = first ? sq : L::add(L::load(sum + k), sq);
    L::store(sum + k, s);
    if (last) L::stream(intensity + k, s);
  }
  for (index_t k = nb; k < n; ++k) {
    frame[k] = w[k];
    const fp_t a = std::abs(w[k]);
    sum[k] = first ? a * a : sum[k] + a * a;
    if (last) intensity[k] = sum[k];
  }
  _mm_sfence();
}

// The squared amplitude residual (bg + sqrt(I) - A)^2 of one pixel, exact square root.
inline fp_t residual_square(fp_t intensity, fp_t amplitude, fp_t bg) {
  const fp_t r = (bg + std::sqrt(intensity)) - amplitude;
  return r * r;
}

// Sum of (bg + sqrt(I) - A)^2 over the flat indices [k0, k0 + n) that the lane masks count
// (pixel_mask; the others add nothing, whatever they hold): the pixels before the first
// multiple of eight and after the last one are added one by one (exact square root) into one
// scalar, head first; the blocks of eight between go into eight lane sums (lane j the indices
// = j mod 8), which are added as ((l4 + l5) + (l6 + l7)) + ((l0 + l1) + (l2 + l3)) + scalar.
inline fp_t module_row_sum(const fp_t* intensity, const fp_t* amplitude, const pixel_mask::bits* counted,
                           index_t k0, index_t n, fp_t bg) {
  const index_t e0 = k0 + n;
  const index_t up = (k0 + 7) / 8 * 8;
  const index_t k1 = up < e0 ? up : e0;
  const index_t k2 = e0 / 8 * 8;
  fp_t scalar = 0;
  auto add_pixel = [&](index_t k) {
    if (counted[k]) scalar += residual_square(intensity[k], amplitude[k], bg);
  };
  for (index_t k = k0; k < k1; ++k) add_pixel(k);
  for (index_t k = (k1 > k2 ? k1 : k2); k < e0; ++k) add_pixel(k);
  if (k2 <= k1) return scalar;
  constexpr index_t regs = 8 / width;  // registers per block of eight
  vec lane[regs];
  for (index_t j = 0; j < regs; ++j) lane[j] = L::set1(0);
  const vec vbg = L::set1(bg);
  for (index_t k = k1; k < k2; k += 8)
    for (index_t j = 0; j < regs; ++j) {
      const index_t p = k + j * width;
      const vec r = L::sub(L::add(vbg, L::amplitude(L::load(intensity + p))), L::load(amplitude + p));
      lane[j] = L::add(lane[j], L::mask_and(L::load_bits(counted + p), L::mul(r, r)));
    }
  alignas(32) fp_t l[8];
  for (index_t j = 0; j < regs; ++j) L::store(l + j * width, lane[j]);
  return (((l[4] + l[5]) + (l[6] + l[7])) + ((l[0] + l[1]) + (l[2] + l[3]))) + scalar;
}

// The residual weight of one pixel, 1 - A / (bg + sqrt(I)), bounded below by the lowest finite
// value so that a vanishing intensity (where the wave itself vanishes) gives a zero gradient
// instead of 0 * infinity.
inline fp_t residual_weight(fp_t intensity, fp_t amplitude, fp_t bg) {
  const fp_t w = fp_t(1) - amplitude / (bg + std::sqrt(intensity));
  return std::isnan(w) ? w : std::fmax(w, std::numeric_limits<fp_t>::lowest());
}

// out[k] := g[k] * w(k) over an n-pixel frame, both parts multiplied by the real weight (out
// may be g).
inline void apply_residual_weight(complex_t* out, const complex_t* g, const fp_t* intensity, const fp_t* amplitude,
                                  index_t n, fp_t bg) {
  const index_t nb = block_part(n);
  const vec one = L::set1(1), vbg = L::set1(bg), lowest = L::set1(std::numeric_limits<fp_t>::lowest());
  const fp_t* gp = reinterpret_cast<const fp_t*>(g);
  fp_t* op = reinterpret_cast<fp_t*>(out);
  for (index_t k = 0; k < nb; k += width) {
    const vec s = L::amplitude(L::load(intensity + k));
    vec w = L::sub(one, L::mul(L::load(amplitude + k), L::reciprocal(L::add(vbg, s))));
    w = detail::at_least(w, lowest);
    vec w0, w1;
    L::spread(w, w0, w1);
    L::store(op + 2 * k, L::mul(L::load(gp + 2 * k), w0));
    L::store(op + 2 * k + width, L::mul(L::load(gp + 2 * k + width), w1));
  }
  for (index_t k = nb; k < n; ++k) out[k] = g[k] * residual_weight(intensity[k], amplitude[k], bg);
}

// Real kernels over fp_t arrays of n values (the float views of complex vectors).

// out := a d + x.
inline void scaled_add(fp_t* out, const fp_t* d, const fp_t* x, fp_t a, index_t n) {
  const vec va = L::set1(a);
  index_t i = 0;
  for (; i + width <= n; i += width) L::store(out + i, L::add(L::mul(va, L::load(d + i)), L::load(x + i)));
  for (; i < n; ++i) out[i] = a * d[i] + x[i];
}

// d := beta d + g; returns the sum of g d (the updated d).
inline fp_t update_direction(fp_t* d, const fp_t* g, fp_t beta, index_t n) {
  const vec vb = L::set1(beta);
  vec acc0 = L::set1(0), acc1 = L::set1(0);
  index_t i = 0;
  for (; i + 2 * width <= n; i += 2 * width) {
    const vec g0 = L::load(g + i), g1 = L::load(g + i + width);
    const vec d0 = L::add(L::mul(vb, L::load(d + i)), g0);
    const vec d1 = L::add(L::mul(vb, L::load(d + i + width)), g1);
    L::store(d + i, d0);
    L::store(d + i + width, d1);
    acc0 = L::add(acc0, L::mul(g0, d0));
    acc1 = L::add(acc1, L::mul(g1, d1));
  }
  fp_t s = L::sum(L::add(acc0, acc1));
  for (; i < n; ++i) {
    d[i] = beta * d[i] + g[i];
    s += g[i] * d[i];
  }
  return s;
}

// g := a, a := 0; adds the sums of a a and a g_prev to s1 and s2.
inline void take_gradient(fp_t* g, fp_t* a, index_t n, fp_t& s1, fp_t& s2) {
  const vec zero = L::set1(0);
  vec n0 = zero, n1 = zero, p0 = zero, p1 = zero;
  index_t i = 0;
  for (; i + 2 * width <= n; i += 2 * width) {
    const vec a0 = L::load(a + i), a1 = L::load(a + i + width);
    const vec g0 = L::load(g + i), g1 = L::load(g + i + width);
    L::store(g + i, a0);
    L::store(g + i + width, a1);
    L::store(a + i, zero);
    L::store(a + i + width, zero);
    n0 = L::add(n0, L::mul(a0, a0));
    n1 = L::add(n1, L::mul(a1, a1));
    p0 = L::add(p0, L::mul(a0, g0));
    p1 = L::add(p1, L::mul(a1, g1));
  }
  fp_t t1 = L::sum(L::add(n0, n1)), t2 = L::sum(L::add(p0, p1));
  for (; i < n; ++i) {
    const fp_t p = g[i], v = a[i];
    g[i] = v;
    a[i] = 0;
    t1 += v * v;
    t2 += v * p;
  }
  s1 += t1;
  s2 += t2;
}

// g := a, a := 0.
inline void move_and_clear(fp_t* g, fp_t* a, index_t n) {
  for (index_t i = 0; i < n; ++i) {
    g[i] = a[i];
    a[i] = 0;
  }
}

}  // namespace ml_kernels
}  // namespace zantho
