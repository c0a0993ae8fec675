#pragma once

// Creates the probe and object modes that the input does not supply, from mode 0 and the
// calling thread's own random generator.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/matrix.h"
#include "core/types.h"

namespace zantho {

class pseudo_random_generator;

class mode_generator {
 public:
  mode_generator();
  ~mode_generator();
  mode_generator(const mode_generator&) = delete;
  mode_generator& operator=(const mode_generator&) = delete;

  // Fills mode m of `modes` (every mode of one probe, or of one object slice; all of the same
  // size, mode m allocated) from mode 0: element e becomes mode 0's element e times u2 + i*u1
  // times 0.01 / modes.size(), with u1 then u2 fresh uniform draws in [0, 1) per element.
  void operator()(std::vector<matrix<complex_t>>& modes, listidx_t m);

  // The same when `modes` hold only the rows [first_row, first_row + rows) of modes of
  // total_rows rows: the calling thread's generator advances as if the whole mode were
  // generated, so with a common seed (see seed) every process obtains the same value for the
  // same element whatever rows it holds.
  void operator()(std::vector<matrix<complex_t>>& modes, listidx_t m, index_t first_row, index_t total_rows);

  // From now on every thread's generator starts from this seed (existing ones restart), in
  // place of the wall clock. One seed chosen on one process and shared makes the generated
  // modes independent of the process layout.
  void seed(std::uint64_t seed);

  // The seed a generator takes from the wall clock: whole seconds of omp_get_wtime.
  static std::uint64_t clock_seed();

 private:
  pseudo_random_generator& thread_generator();

  // Indexed by OpenMP thread number; grows only, inside the critical section modegen. Each
  // state is allocated on its own so that it stays in place while the list grows.
  std::vector<std::unique_ptr<pseudo_random_generator>> generators;
  bool has_seed = false;
  std::uint64_t common_seed = 0;
};

}  // namespace zantho
