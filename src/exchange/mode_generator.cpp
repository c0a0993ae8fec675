/*
 * Makes extra modes by multiplying each element of mode 0 by a small random complex factor. Every
 * OpenMP thread draws from its own generator, created on first use and kept in a list that the
 * critical section modegen guards. A call fixes its thread's generator once and then draws outside
 * the lock. A common seed has to be set before the draws it is meant to govern.
 */
#include "exchange/mode_generator.h"

#include <omp.h>

#include "core/assertion.h"
#include "core/pseudo_random_generator.h"

namespace zantho {

mode_generator::mode_generator() = default;
mode_generator::~mode_generator() = default;

std::uint64_t mode_generator::clock_seed() { return static_cast<std::uint64_t>(omp_get_wtime()); }

// Replaces the generator objects, which ends the references that thread_generator handed out, so
// no thread may be generating modes meanwhile. Generators created later take common_seed.
void mode_generator::seed(std::uint64_t seed) {
#pragma omp critical(modegen)
  {
    has_seed = true;
    common_seed = seed;
    for (auto& g : generators) g = std::make_unique<pseudo_random_generator>(seed);
  }
}

pseudo_random_generator& mode_generator::thread_generator() {
  const auto t = static_cast<std::size_t>(omp_get_thread_num());
  pseudo_random_generator* g;
#pragma omp critical(modegen)
  {
    // Fills every slot up to t: if thread 3 comes first, slots 0 to 3 are created.
    while (generators.size() <= t)
      generators.push_back(has_seed ? std::make_unique<pseudo_random_generator>(common_seed)
                                    : std::make_unique<pseudo_random_generator>());
    g = generators[t].get();
  }
  // The return stands outside the critical section, since OpenMP forbids leaving such a block by a
  // jump.
  return *g;
}

void mode_generator::operator()(std::vector<matrix<complex_t>>& modes, listidx_t m) {
  (*this)(modes, m, 0, modes.at(0).nrows);
}

void mode_generator::operator()(std::vector<matrix<complex_t>>& modes, listidx_t m, index_t first_row,
                                index_t total_rows) {
  pseudo_random_generator& g = thread_generator();
  const matrix<complex_t>& source = modes.at(0);
  matrix<complex_t>& target = modes.at(m);
  // Mode 0 is the source, so generating it would overwrite the values being read.
  ZANTHO_ASSERT(m != 0);
  ZANTHO_ASSERT(target.nrows == source.nrows && target.ncols == source.ncols);
  ZANTHO_ASSERT(first_row <= total_rows && source.nrows <= total_rows - first_row);
  // Computed in single precision in both builds.
  const fp_t scale = 0.01f / static_cast<float>(modes.size());
  const index_t n = source.nelements();
  // Two draws belong to each element, in row order. For a 10 x 4 mode of which rows 3 to 5 are
  // held, 24 draws are skipped here, 24 used in the loop and 32 skipped after it: 80 in all, as
  // for the whole mode.
  g.discard(2 * first_row * source.ncols);
  for (index_t e = 0; e < n; ++e) {
    const fp_t u1 = static_cast<fp_t>(g.uniform());
    const fp_t u2 = static_cast<fp_t>(g.uniform());
    const fp_t a = source.elements[e].real(), b = source.elements[e].imag();
    target.elements[e] = complex_t((u2 * a - u1 * b) * scale, (u2 * b + u1 * a) * scale);
  }
  g.discard(2 * (total_rows - first_row - source.nrows) * source.ncols);
}

}  // namespace zantho
