#pragma once

// A per-thread uniform random generator: the C library's reentrant 48-bit linear congruential
// generator. Each object keeps its whole state, so one thread may use it without locks.

#include <cstdint>
#include <cstdlib>

namespace zantho {

class pseudo_random_generator {
 public:
  // Seeded with the whole seconds of the OpenMP wall clock: generators created within the same
  // second produce the same sequence.
  pseudo_random_generator();
  // Seeded with the low 32 bits of seed, as the C library's seeding does.
  explicit pseudo_random_generator(std::uint64_t seed);

  // The next number of the sequence, uniform in [0, 1).
  double uniform();

  // Advances the sequence by n numbers as if uniform() were called n times, in O(log n) steps.
  void discard(std::uint64_t n);

 private:
  drand48_data state;
};

}  // namespace zantho
