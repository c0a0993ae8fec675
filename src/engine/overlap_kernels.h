#pragma once

// Per-pixel kernels of the overlap projection and of probe normalisation, vectorised for
// 256-bit units: vlen complex elements (two registers) per step, a scalar loop for the rest.
//
// A remainder shorter than one step runs through the same vector step on a zero-padded
// scratch copy, so every pixel goes through the same instructions wherever it lies: its
// result does not depend on how a row or a buffer is split over the threads. Divisions and
// square roots are the correctly rounded ones (no approximate reciprocals), so the clamp keeps
// |O| <= 1 to the last bit.

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "core/types.h"
#include "engine/simd.h"

namespace zantho {
namespace overlap_kernels {

// Complex elements per vector step (two registers): 8 in single, 4 in double precision.
// Probe frames must be at least this wide.
constexpr index_t vlen = 32 / sizeof(fp_t);

using V = simd<fp_t>;
using reg = V::reg;
// Reals per register (half a step of vlen complex elements).
constexpr index_t reals_per_reg = 32 / sizeof(fp_t);

// a * conj(b) for the complex elements of two registers: [ar*br + ai*bi, ai*br - ar*bi].
inline reg mul_conj(reg a, reg b) {
  const reg x = V::mul(a, V::dup_re(b));                 // [ar*br, ai*br]
  const reg y = V::mul(V::swap_pairs(a), V::dup_im(b));  // [ai*bi, ar*bi]
  return V::addsub(x, V::neg(y));
}

// |o|^2 of every complex element of a register, in both of its lanes.
inline reg norm_pairs(reg o) {
  const reg sq = V::mul(o, o);
  return V::add(sq, V::swap_pairs(sq));
}

inline fp_t* reals(complex_t* p) { return reinterpret_cast<fp_t*>(p); }
inline const fp_t* reals(const complex_t* p) { return reinterpret_cast<const fp_t*>(p); }

// Scratch of one step: the first m elements of a buffer, zero-padded to vlen.
template <typename T>
struct step_scratch {
  alignas(64) T v[vlen];
  step_scratch(const T* src, index_t m) {
    for (index_t i = 0; i < vlen; ++i) v[i] = i < m ? src[i] : T(0);
  }
  void copy_back(T* dst, index_t m) const {
    for (index_t i = 0; i < m; ++i) dst[i] = v[i];
  }
  fp_t* r() { return reals(v); }
};

// One step of vlen complex elements (c, w, num: 2 vlen reals; den: vlen reals):
// num += c * conj(w), den += |w|^2.
inline void accumulate_step(const fp_t* c, const fp_t* w, fp_t* num, fp_t* den) {
  const reg w0 = V::load(w), w1 = V::load(w + reals_per_reg);
  V::store(num, V::add(V::load(num), mul_conj(V::load(c), w0)));
  V::store(num + reals_per_reg, V::add(V::load(num + reals_per_reg), mul_conj(V::load(c + reals_per_reg), w1)));
  V::store(den, V::add(V::load(den), V::norms(w0, w1)));
}

// num[k] += c[k] * conj(w[k]); den[k] += |w[k]|^2 for k < n.
inline void accumulate(const complex_t* c, const complex_t* w, complex_t* num, fp_t* den, index_t n) {
  index_t k = 0;
  for (; k + vlen <= n; k += vlen) accumulate_step(reals(c + k), reals(w + k), reals(num + k), den + k);
  if (k < n) {
    const index_t m = n - k;
    step_scratch<complex_t> sc(c + k, m), sw(w + k, m), sn(num + k, m);
    step_scratch<fp_t> sd(den + k, m);
    accumulate_step(sc.r(), sw.r(), sn.r(), sd.v);
    sn.copy_back(num + k, m);
    sd.copy_back(den + k, m);
  }
}

template <bool streaming>
inline void project_step(const fp_t* f, fp_t* target, fp_t* y, const fp_t* w, fp_t* num, fp_t* den) {
  for (index_t h = 0; h < 2 * reals_per_reg; h += reals_per_reg) {
    const reg fv = V::load(f + h), yv = V::load(y + h);
    const reg cv = V::sub(V::add(fv, fv), yv);
    if (streaming)
      V::stream(target + h, cv);
    else
      V::store(target + h, cv);
    V::store(y + h, V::sub(yv, fv));
    V::store(num + h, V::add(V::load(num + h), mul_conj(cv, V::load(w + h))));
  }
  V::store(den, V::add(V::load(den), V::norms(V::load(w), V::load(w + reals_per_reg))));
}

// The overlap step of one view row: the target c = 2f - y goes to `target` (which may be f
// itself), the iterate becomes y - f, and num += c * conj(w), den += |w|^2. A target row that
// starts on a 32-byte boundary is written past the caches (it is read again only after the
// whole scan has been walked), except for a remainder shorter than one step; the caller
// fences the streaming stores before other threads read the target.
inline void project(const complex_t* f, complex_t* target, complex_t* y, const complex_t* w, complex_t* num, fp_t* den,
                    index_t n) {
  const bool streaming = stream_aligned(target);
  index_t k = 0;
  if (streaming)
    for (; k + vlen <= n; k += vlen)
      project_step<true>(reals(f + k), reals(target + k), reals(y + k), reals(w + k), reals(num + k), den + k);
  else
    for (; k + vlen <= n; k += vlen)
      project_step<false>(reals(f + k), reals(target + k), reals(y + k), reals(w + k), reals(num + k), den + k);
  if (k < n) {
    const index_t m = n - k;
    step_scratch<complex_t> sf(f + k, m), sy(y + k, m), sw(w + k, m), sn(num + k, m);
    step_scratch<fp_t> sd(den + k, m);
    project_step<false>(sf.r(), sf.r(), sy.r(), sw.r(), sn.r(), sd.v);
    sf.copy_back(target + k, m);
    sy.copy_back(y + k, m);
    sn.copy_back(num + k, m);
    sd.copy_back(den + k, m);
  }
}

// Orders the streaming stores of the calling thread before its later stores (and so before
// the barrier after which other threads read them).
inline void fence_streams() { _mm_sfence(); }

inline void divide_step(const fp_t* x, const fp_t* o, fp_t* out) {
  const reg tiny = V::set1(tiny_divisor);
  for (index_t h = 0; h < 2 * reals_per_reg; h += reals_per_reg) {
    const reg ov = V::load(o + h);
    V::store(out + h, V::div(mul_conj(V::load(x + h), ov), V::add(norm_pairs(ov), tiny)));
  }
}

// out[k] = x[k] * conj(o[k]) / (|o[k]|^2 + tiny_divisor): a wave divided by an object window.
inline void divide_by_window(const complex_t* x, const complex_t* o, complex_t* out, index_t n) {
  index_t k = 0;
  for (; k + vlen <= n; k += vlen) divide_step(reals(x + k), reals(o + k), reals(out + k));
  if (k < n) {
    const index_t m = n - k;
    step_scratch<complex_t> sx(x + k, m), so(o + k, m), su(out + k, m);
    divide_step(sx.r(), so.r(), su.r());
    su.copy_back(out + k, m);
  }
}

// The clamped object value of the complex elements of a register, given their squared moduli:
// with a = |N|, 0 where a is 0, N / a where a > D, else N / (D + addend).
inline reg clamped_object(reg nv, reg squared, reg d, reg add) {
  const reg a = V::sqrt(squared);
  const reg divisor = V::select(V::gt(a, d), a, V::add(d, add));
  return V::mask_and(V::gt(a, V::zero()), V::div(nv, divisor));
}

// A numerator whose squared modulus overflows (|N| above the square root of the largest value)
// has its clamped value formed from N and D scaled by this power of two, under which |N|^2 is
// finite: the comparison of a with D and the quotient are those of the unscaled values, and the
// addend can be left out, as such a D is either below a or so large that D + addend = D.
inline fp_t overflow_scale() {
  static const fp_t s = std::ldexp(fp_t(1), -3 * std::numeric_limits<fp_t>::max_exponent / 4);
  return s;
}

// NaN where the denominator D has overflowed (the division would give a 0 that no object has),
// else o.
inline reg not_past_overflow(reg d, reg o) {
  const reg overflowed = V::gt(d, V::set1(std::numeric_limits<fp_t>::max()));
  return V::any(overflowed) ? V::select(overflowed, V::set1(std::numeric_limits<fp_t>::quiet_NaN()), o) : o;
}

template <bool clamp>
inline void object_step(fp_t* num, fp_t* den, fp_t* obj, fp_t addend) {
  const reg add = V::set1(addend), z = V::zero();
  reg d[2];
  V::spread(V::load(den), d[0], d[1]);
  for (index_t h = 0; h < 2; ++h) {
    fp_t* const np = num + h * reals_per_reg;
    const reg nv = V::load(np);
    if (clamp) {
      const reg squared = norm_pairs(nv);
      reg o = clamped_object(nv, squared, d[h], add);
      const reg overflow = V::gt(squared, V::set1(std::numeric_limits<fp_t>::max()));
      if (V::any(overflow)) {
        const reg s = V::set1(overflow_scale()), scaled = V::mul(nv, s);
        o = V::select(overflow, clamped_object(scaled, norm_pairs(scaled), V::mul(d[h], s), z), o);
      }
      V::store(obj + h * reals_per_reg, not_past_overflow(d[h], o));
    } else {
      V::store(obj + h * reals_per_reg, not_past_overflow(d[h], V::div(nv, V::add(d[h], add))));
    }
    V::store(np, z);
  }
  V::store(den, z);
}

// The object formula on n elements, which then clears num and den.
// clamp (no probe normalisation): with a = |N|, a <= 0 gives 0, a > D gives N / a (unit
// modulus), else N / (D + addend), so |O| <= 1; a is formed without overflow where |N|^2
// overflows. Without clamp: O = N / (D + addend). Either gives NaN where D is infinite.
template <bool clamp>
inline void object_formula(complex_t* num, fp_t* den, complex_t* obj, index_t n, fp_t addend) {
  index_t k = 0;
  for (; k + vlen <= n; k += vlen) object_step<clamp>(reals(num + k), den + k, reals(obj + k), addend);
  if (k < n) {
    const index_t m = n - k;
    step_scratch<complex_t> sn(num + k, m), so(obj + k, m);
    step_scratch<fp_t> sd(den + k, m);
    object_step<clamp>(sn.r(), sd.v, so.r(), addend);
    sn.copy_back(num + k, m);
    sd.copy_back(den + k, m);
    so.copy_back(obj + k, m);
  }
}

// Returns the new values' |Re| + |Im| as a register of partial sums.
inline reg probe_step(fp_t* num, fp_t* den, fp_t* prb, fp_t b, fp_t addend) {
  const reg bv = V::set1(b), kv = V::set1(1 - b), add = V::set1(addend), z = V::zero();
  reg d[2];
  V::spread(V::load(den), d[0], d[1]);
  reg l1 = z;
  for (index_t h = 0; h < 2; ++h) {
    const index_t q = h * reals_per_reg;
    const reg p = V::add(V::mul(kv, V::div(V::load(num + q), V::add(d[h], add))), V::mul(bv, V::load(prb + q)));
    V::store(prb + q, p);
    l1 = V::add(l1, V::abs(p));
    V::store(num + q, z);
  }
  V::store(den, z);
  return l1;
}

// The probe formula on n elements: P := (1 - b) * N / (D + addend) + b * P, then N := 0,
// D := 0. Returns the L1 sum |Re P| + |Im P| of the new values.
inline fp_t probe_formula(complex_t* num, fp_t* den, complex_t* prb, index_t n, fp_t b, fp_t addend) {
  reg l1 = V::zero();
  index_t k = 0;
  for (; k + vlen <= n; k += vlen) l1 = V::add(l1, probe_step(reals(num + k), den + k, reals(prb + k), b, addend));
  if (k < n) {
    const index_t m = n - k;
    step_scratch<complex_t> sn(num + k, m), sp(prb + k, m);
    step_scratch<fp_t> sd(den + k, m);
    l1 = V::add(l1, probe_step(sn.r(), sd.v, sp.r(), b, addend));  // padding adds |0|
    sn.copy_back(num + k, m);
    sd.copy_back(den + k, m);
    sp.copy_back(prb + k, m);
  }
  return V::hsum(l1);
}

// Sum of |x[k]| over n reals.
inline fp_t l1_sum(const fp_t* x, index_t n) {
  reg acc = V::zero();
  index_t k = 0;
  for (; k + reals_per_reg <= n; k += reals_per_reg) acc = V::add(acc, V::abs(V::load(x + k)));
  fp_t sum = V::hsum(acc);
  for (; k < n; ++k) sum += std::fabs(x[k]);
  return sum;
}

// x[k] *= f over n reals (one rounding per element on either path).
inline void scale(fp_t* x, index_t n, fp_t f) {
  const reg fv = V::set1(f);
  index_t k = 0;
  for (; k + reals_per_reg <= n; k += reals_per_reg) V::store(x + k, V::mul(V::load(x + k), fv));
  for (; k < n; ++k) x[k] *= f;
}

}  // namespace overlap_kernels
}  // namespace zantho
