#include "core/pseudo_random_generator.h"

#include <omp.h>

#include "core/assertion.h"

namespace zantho {

pseudo_random_generator::pseudo_random_generator()
    : pseudo_random_generator(static_cast<std::uint64_t>(omp_get_wtime())) {}

pseudo_random_generator::pseudo_random_generator(std::uint64_t seed) {
  const int status = srand48_r(static_cast<long>(seed), &state);
  ZANTHO_ASSERT(status == 0);
}

double pseudo_random_generator::uniform() {
  double r;
  const int status = drand48_r(&state, &r);
  ZANTHO_ASSERT(status == 0);
  return r;
}

// The generator steps x := (a x + c) mod 2^48. n steps at once are x := (A x + C) mod 2^48 with
// A = a^n and C = c (a^(n-1) + ... + a + 1), both built by squaring the one-step map.
void pseudo_random_generator::discard(std::uint64_t n) {
  constexpr std::uint64_t mask = (std::uint64_t(1) << 48) - 1;
  std::uint64_t step_a = state.__a, step_c = state.__c;  // the map of 2^k steps
  std::uint64_t acc_a = 1, acc_c = 0;                    // the map of the steps taken so far
  for (; n; n >>= 1) {
    if (n & 1) {
      acc_a = (acc_a * step_a) & mask;
      acc_c = (acc_c * step_a + step_c) & mask;
    }
    step_c = ((step_a + 1) * step_c) & mask;
    step_a = (step_a * step_a) & mask;
  }
  const std::uint64_t x = std::uint64_t(state.__x[2]) << 32 | std::uint64_t(state.__x[1]) << 16 | state.__x[0];
  const std::uint64_t y = (acc_a * x + acc_c) & mask;
  state.__x[0] = static_cast<unsigned short>(y);
  state.__x[1] = static_cast<unsigned short>(y >> 16);
  state.__x[2] = static_cast<unsigned short>(y >> 32);
}

}  // namespace zantho
