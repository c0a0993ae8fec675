// The per-thread uniform generator: deterministic for a seed, in [0, 1), jumping ahead exactly.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/pseudo_random_generator.h"

using namespace zantho;

namespace {

std::vector<double> draws(pseudo_random_generator& g, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(g.uniform());
  return v;
}

}  // namespace

TEST(pseudo_random_generator, same_seed_same_sequence) {
  pseudo_random_generator a(12345), b(12345), c(12346);
  const auto va = draws(a, 1000), vb = draws(b, 1000), vc = draws(c, 1000);
  EXPECT_EQ(va, vb);
  EXPECT_NE(va, vc);
}

TEST(pseudo_random_generator, matches_the_c_library_sequence) {
  // drand48 seeded with srand48(s) yields the same numbers as the reentrant form.
  srand48(777);
  pseudo_random_generator g(777);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g.uniform(), drand48());
}

TEST(pseudo_random_generator, uniform_in_unit_interval) {
  pseudo_random_generator g(1);
  double sum = 0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    const double u = g.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    sum += u;
  }
  EXPECT_NEAR(sum / n, 0.5, 5 * std::sqrt(1.0 / 12 / n));
}

TEST(pseudo_random_generator, clock_seeded_generators_of_one_second_agree) {
  // Retried when the clock crosses a whole second between the two constructions.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto before = static_cast<std::uint64_t>(omp_get_wtime());
    pseudo_random_generator a, b;
    const auto after = static_cast<std::uint64_t>(omp_get_wtime());
    if (before != after) continue;
    pseudo_random_generator seeded(before);
    const auto va = draws(a, 50);
    EXPECT_EQ(va, draws(b, 50));
    EXPECT_EQ(va, draws(seeded, 50));
    return;
  }
  FAIL() << "the clock crossed a second boundary on every attempt";
}

TEST(pseudo_random_generator, discard_jumps_exactly) {
  for (std::uint64_t n : {0ull, 1ull, 2ull, 3ull, 1000ull, 65537ull}) {
    pseudo_random_generator stepped(42), jumped(42);
    for (std::uint64_t i = 0; i < n; ++i) stepped.uniform();
    jumped.discard(n);
    EXPECT_EQ(draws(jumped, 10), draws(stepped, 10)) << n;
  }
  // Jumps compose: 2^40 in two halves equals one jump.
  pseudo_random_generator once(9), twice(9);
  once.discard(std::uint64_t(1) << 40);
  twice.discard(std::uint64_t(1) << 39);
  twice.discard(std::uint64_t(1) << 39);
  EXPECT_EQ(draws(once, 5), draws(twice, 5));
  // The period is 2^48: a full turn returns to the start.
  pseudo_random_generator start(5), turned(5);
  turned.discard(std::uint64_t(1) << 48);
  EXPECT_EQ(draws(turned, 5), draws(start, 5));
}
