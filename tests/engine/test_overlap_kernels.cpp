// The per-pixel kernels of the overlap projection: each agrees with its formula evaluated in
// double precision, and a pixel's result is bit for bit the same however the buffer is cut
// into calls (vector steps, remainders, any offset), so that results never depend on how the
// work is split over the threads.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "core/matrix.h"
#include "engine/overlap_kernels.h"

namespace {

using namespace zantho;
namespace kern = zantho::overlap_kernels;
using cd = std::complex<double>;

constexpr double eps = std::numeric_limits<fp_t>::epsilon();

// Random complex buffers a..d and a non-negative real buffer r, all of length n.
struct buffers {
  buffers(index_t length, unsigned seed) : n(length) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    for (auto* v : {&a, &b, &c, &d}) {
      v->resize(n);
      for (auto& x : *v) x = complex_t(fp_t(u(gen)), fp_t(u(gen)));
    }
    r.resize(n);
    for (auto& x : r) x = fp_t(std::fabs(u(gen)) * 2);
  }
  index_t n;
  std::vector<complex_t> a, b, c, d;
  std::vector<fp_t> r;
};

cd dbl(const complex_t& z) { return cd(z.real(), z.imag()); }

void expect_close(const complex_t& got, cd want, double scale, index_t k) {
  EXPECT_NEAR(got.real(), want.real(), 8 * eps * scale) << "pixel " << k;
  EXPECT_NEAR(got.imag(), want.imag(), 8 * eps * scale) << "pixel " << k;
}

template <typename T>
bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0);
}

// Lengths that exercise whole steps, remainders and buffers shorter than one step.
const index_t lengths[] = {1, kern::vlen - 1, kern::vlen, kern::vlen + 3, 3 * kern::vlen + 5, 101};

// Runs `kernel(first, count)` over [0, n) in one call and in two calls cut at every point, on
// fresh copies of the state; every cut must leave the state bit for bit as one call does.
template <typename State>
void expect_cut_independent(const State& start, index_t n, const std::function<void(State&, index_t, index_t)>& kernel) {
  State whole = start;
  kernel(whole, 0, n);
  for (index_t cut = 1; cut < n; ++cut) {
    State parts = start;
    kernel(parts, 0, cut);
    kernel(parts, cut, n - cut);
    EXPECT_TRUE(parts == whole) << "cut at " << cut << " of " << n;
  }
}

struct frame_state {
  std::vector<complex_t> f, y, num;
  std::vector<fp_t> den;
  bool operator==(const frame_state& o) const {
    return same_bits(f, o.f) && same_bits(y, o.y) && same_bits(num, o.num) && same_bits(den, o.den);
  }
};

TEST(overlap_kernels, ProjectWritesTargetIterateAndSums) {
  for (index_t n : lengths) {
    buffers in(n, 11 + static_cast<unsigned>(n));
    frame_state s{in.a, in.b, in.d, in.r};
    kern::project(s.f.data(), s.f.data(), s.y.data(), in.c.data(), s.num.data(), s.den.data(), n);
    for (index_t k = 0; k < n; ++k) {
      const cd f = dbl(in.a[k]), y = dbl(in.b[k]), w = dbl(in.c[k]);
      const cd c = 2.0 * f - y;
      expect_close(s.f[k], c, 4, k);
      expect_close(s.y[k], y - f, 2, k);
      expect_close(s.num[k], dbl(in.d[k]) + c * std::conj(w), 8, k);
      EXPECT_NEAR(s.den[k], in.r[k] + std::norm(w), 8 * eps * 4) << k;
    }
    expect_cut_independent<frame_state>({in.a, in.b, in.d, in.r}, n, [&](frame_state& st, index_t k, index_t m) {
      kern::project(st.f.data() + k, st.f.data() + k, st.y.data() + k, in.c.data() + k, st.num.data() + k,
                    st.den.data() + k, m);
    });
  }
}

// A target apart from f gets bit for bit the target that the in-place step leaves in f,
// whether it is written past the caches (32-byte aligned) or not (any other offset), and f
// itself is left as it was.
TEST(overlap_kernels, ProjectToSeparateTargetMatchesInPlace) {
  for (index_t n : lengths) {
    buffers in(n, 31 + static_cast<unsigned>(n));
    frame_state in_place{in.a, in.b, in.d, in.r};
    kern::project(in_place.f.data(), in_place.f.data(), in_place.y.data(), in.c.data(), in_place.num.data(),
                  in_place.den.data(), n);
    for (index_t offset : {index_t(0), index_t(1)}) {
      matrix<complex_t> target = matrix<complex_t>::zeros(1, n + 1);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(target.elements) % 64, 0u);
      frame_state apart{in.a, in.b, in.d, in.r};
      kern::project(apart.f.data(), target.elements + offset, apart.y.data(), in.c.data(), apart.num.data(),
                    apart.den.data(), n);
      kern::fence_streams();
      EXPECT_TRUE(same_bits(apart.f, in.a)) << n << " offset " << offset;
      apart.f.assign(target.elements + offset, target.elements + offset + n);
      EXPECT_TRUE(apart == in_place) << n << " offset " << offset;
    }
  }
}

TEST(overlap_kernels, AccumulateAddsProductWithConjugateAndSquaredModulus) {
  for (index_t n : lengths) {
    buffers in(n, 23 + static_cast<unsigned>(n));
    frame_state s{{}, {}, in.d, in.r};
    kern::accumulate(in.a.data(), in.b.data(), s.num.data(), s.den.data(), n);
    for (index_t k = 0; k < n; ++k) {
      expect_close(s.num[k], dbl(in.d[k]) + dbl(in.a[k]) * std::conj(dbl(in.b[k])), 4, k);
      EXPECT_NEAR(s.den[k], in.r[k] + std::norm(dbl(in.b[k])), 8 * eps * 4) << k;
    }
    expect_cut_independent<frame_state>({{}, {}, in.d, in.r}, n, [&](frame_state& st, index_t k, index_t m) {
      kern::accumulate(in.a.data() + k, in.b.data() + k, st.num.data() + k, st.den.data() + k, m);
    });
  }
}

TEST(overlap_kernels, DivideByWindowInvertsTheWindow) {
  for (index_t n : lengths) {
    buffers in(n, 5 + static_cast<unsigned>(n));
    in.b[0] = 0;  // a zero window pixel gives 0, not a division by zero
    frame_state s{std::vector<complex_t>(n), {}, {}, {}};
    kern::divide_by_window(in.a.data(), in.b.data(), s.f.data(), n);
    for (index_t k = 0; k < n; ++k) {
      const cd o = dbl(in.b[k]);
      const cd want = dbl(in.a[k]) * std::conj(o) / (std::norm(o) + double(tiny_divisor));
      expect_close(s.f[k], want, 8 * std::abs(want) + 1, k);
    }
    EXPECT_EQ(s.f[0], complex_t(0));
    expect_cut_independent<frame_state>(s, n, [&](frame_state& st, index_t k, index_t m) {
      kern::divide_by_window(in.a.data() + k, in.b.data() + k, st.f.data() + k, m);
    });
  }
}

// The object formula over st's elements [k, k + m), clamped or not.
void object_formula(bool clamp, frame_state& st, index_t k, index_t m, fp_t addend) {
  if (clamp)
    kern::object_formula<true>(st.num.data() + k, st.den.data() + k, st.f.data() + k, m, addend);
  else
    kern::object_formula<false>(st.num.data() + k, st.den.data() + k, st.f.data() + k, m, addend);
}

// The object formula in double precision (|N| without overflow: std::abs is hypot).
cd expected_object(bool clamp, cd num, double d, double addend) {
  const double a = std::abs(num);
  if (clamp && a == 0) return 0;
  if (clamp && a > d) return num / a;
  return num / (d + addend);
}

TEST(overlap_kernels, ObjectFormulaClampsToTheUnitDisc) {
  const fp_t addend = std::numeric_limits<fp_t>::min();
  for (index_t n : lengths) {
    buffers in(n, 31 + static_cast<unsigned>(n));
    // Every case of the clamp: |N| > D, |N| <= D, N = 0 with D = 0, N = 0 with D > 0.
    for (index_t k = 0; k < n; ++k) {
      if (k % 4 == 0) in.r[k] = std::abs(in.a[k]) / 3;
      if (k % 7 == 1) in.a[k] = 0, in.r[k] = 0;
      if (k % 7 == 3) in.a[k] = 0;
    }
    for (bool clamp : {true, false}) {
      auto run = [&](frame_state& st, index_t k, index_t m) { object_formula(clamp, st, k, m, addend); };
      frame_state s{in.b, {}, in.a, in.r};
      run(s, 0, n);
      for (index_t k = 0; k < n; ++k) {
        const cd num = dbl(in.a[k]);
        const double a = std::abs(num);
        const cd want = expected_object(clamp, num, in.r[k], addend);
        expect_close(s.f[k], want, 4 * std::abs(want), k);
        if (clamp) {
          EXPECT_LE(std::abs(dbl(s.f[k])), 1 + 2 * eps) << k;
        }
        if (a == 0) {
          EXPECT_EQ(s.f[k], complex_t(0)) << k;
        }
        EXPECT_EQ(s.num[k], complex_t(0));
        EXPECT_EQ(s.den[k], 0);
      }
      expect_cut_independent<frame_state>({in.b, {}, in.a, in.r}, n, run);
    }
  }
}

// Numerators beyond the square root of the largest value, whose squared modulus overflows,
// among ordinary ones: the clamp still gives N / |N| where |N| > D and N / D where D >= |N|
// (not the 0 of a division by an infinite |N|). A denominator that overflowed gives NaN, not
// the 0 of a division by infinity, so that the iterations fail where their numbers left the
// precision.
TEST(overlap_kernels, ObjectFormulaOfNumeratorsWhoseSquareOverflows) {
  using limits = std::numeric_limits<fp_t>;
  const fp_t root = std::sqrt(limits::max());
  const fp_t addend = limits::min();
  for (index_t n : lengths) {
    buffers in(n, 61 + static_cast<unsigned>(n));
    for (index_t k = 0; k < n; ++k) {
      if (k % 3 == 0) in.a[k] = complex_t(fp_t(1.5) * root, fp_t(-0.25) * root);   // |N|^2 overflows
      if (k % 3 == 1 && k % 2 == 0) in.a[k] = complex_t(0, fp_t(-4) * root);        // so does this one
      if (k % 6 == 3) in.r[k] = fp_t(8) * root;                                     // D >= |N|
      if (k % 5 == 2) in.r[k] = limits::infinity();                                  // an overflowed D
    }
    for (bool clamp : {true, false}) {
      auto run = [&](frame_state& st, index_t k, index_t m) { object_formula(clamp, st, k, m, addend); };
      frame_state s{in.b, {}, in.a, in.r};
      run(s, 0, n);
      for (index_t k = 0; k < n; ++k) {
        SCOPED_TRACE(testing::Message() << "clamp " << clamp << ", pixel " << k);
        if (std::isinf(in.r[k])) {
          EXPECT_TRUE(std::isnan(s.f[k].real()) && std::isnan(s.f[k].imag())) << s.f[k];
          continue;
        }
        const cd want = expected_object(clamp, dbl(in.a[k]), in.r[k], addend);
        expect_close(s.f[k], want, 4 * std::abs(want), k);
        ASSERT_TRUE(std::isfinite(s.f[k].real()) && std::isfinite(s.f[k].imag()));
        if (clamp) {
          EXPECT_LE(std::abs(dbl(s.f[k])), 1 + 2 * eps);
        }
      }
      expect_cut_independent<frame_state>({in.b, {}, in.a, in.r}, n, run);
    }
  }
}

TEST(overlap_kernels, ProbeFormulaRegularisesAndSumsTheNewProbe) {
  const fp_t b = fp_t(0.1);
  for (index_t n : lengths) {
    buffers in(n, 41 + static_cast<unsigned>(n));
    in.a[0] = 0, in.r[0] = 0;  // outside the support: the probe shrinks to b*P
    frame_state s{in.b, {}, in.a, in.r};
    const fp_t l1 = kern::probe_formula(s.num.data(), s.den.data(), s.f.data(), n, b, tiny_divisor);
    double expected_l1 = 0;
    for (index_t k = 0; k < n; ++k) {
      const cd want = (1 - double(b)) * dbl(in.a[k]) / (double(in.r[k]) + tiny_divisor) + double(b) * dbl(in.b[k]);
      expect_close(s.f[k], want, 8 * std::abs(want) + 1, k);
      expected_l1 += std::fabs(s.f[k].real()) + std::fabs(s.f[k].imag());
      EXPECT_EQ(s.num[k], complex_t(0));
      EXPECT_EQ(s.den[k], 0);
    }
    EXPECT_EQ(s.f[0], b * in.b[0]);
    EXPECT_NEAR(l1, expected_l1, 4 * eps * expected_l1);
    expect_cut_independent<frame_state>({in.b, {}, in.a, in.r}, n, [&](frame_state& st, index_t k, index_t m) {
      kern::probe_formula(st.num.data() + k, st.den.data() + k, st.f.data() + k, m, b, tiny_divisor);
    });
  }
}

TEST(overlap_kernels, ScaleAndL1SumOverReals) {
  for (index_t n : lengths) {
    buffers in(n, 53 + static_cast<unsigned>(n));
    std::vector<fp_t> x(2 * n);
    std::memcpy(x.data(), in.a.data(), 2 * n * sizeof(fp_t));
    double expected = 0;
    for (fp_t v : x) expected += std::fabs(v);
    EXPECT_NEAR(kern::l1_sum(x.data(), 2 * n), expected, 4 * eps * expected);
    std::vector<fp_t> y = x;
    kern::scale(y.data() + 1, 2 * n - 1, fp_t(0.75));
    EXPECT_EQ(y[0], x[0]);
    for (index_t k = 1; k < 2 * n; ++k) EXPECT_EQ(y[k], x[k] * fp_t(0.75)) << k;
  }
}

}  // namespace
