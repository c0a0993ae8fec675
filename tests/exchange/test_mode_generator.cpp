/*
 * Checks how a mode_generator fills one mode of a list from mode 0 and pseudo-random draws. The
 * helpers build lists whose mode 0 is known, and the tests compare filled modes with a reference
 * generator, with another generator or with another split of the rows. A generator keeps its place
 * in the sequence between calls, so the order of seed and fill calls decides the expected values.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <vector>

#include "core/pseudo_random_generator.h"
#include "exchange/mode_generator.h"

using namespace zantho;

namespace {

using mode_list = std::vector<matrix<complex_t>>;

// n modes of rows x cols, mode 0 filled with distinct non-zero values, the others zero.
mode_list modes_of(listidx_t n, index_t rows, index_t cols) {
  mode_list modes;
  for (listidx_t m = 0; m < n; ++m) modes.push_back(matrix<complex_t>::zeros(rows, cols));
  // Element 0 is 1 + 0.5i and element 7 is 1.875 + 0i; the real part grows by 1/8 per element, so
  // no two are equal.
  for (index_t e = 0; e < rows * cols; ++e)
    modes[0][e] = complex_t(fp_t(1) + fp_t(e) / 8, fp_t(0.5) - fp_t(e % 5) / 4);
  return modes;
}

// A view of rows [first, first + count) of every mode.
mode_list rows_of(const mode_list& modes, index_t first, index_t count) {
  mode_list part;
  // This constructor takes the column count first, unlike zeros. Rows are contiguous, so row first
  // begins first * ncols elements in.
  for (const auto& m : modes) part.emplace_back(m.ncols, count, m.elements + first * m.ncols);
  return part;
}

}  // namespace

TEST(mode_generator, each_element_is_mode_0_times_its_own_draw_times_the_scale) {
  const std::uint64_t seed = 12345;
  mode_list modes = modes_of(4, 3, 5);
  mode_generator generate;
  generate.seed(seed);
  generate(modes, 2);
  // The same draws, imaginary part first; the scale 0.01 / 4 in single precision.
  pseudo_random_generator reference(seed);
  // Dividing in float matters when fp_t is double: 0.01 / 4 in double differs in the last digits
  // and would fail the exact comparison.
  const fp_t scale = 0.01f / 4.0f;
  for (index_t e = 0; e < 15; ++e) {
    // Declarators are initialised left to right, which fixes u1 as the earlier draw.
    const fp_t u1 = fp_t(reference.uniform()), u2 = fp_t(reference.uniform());
    const complex_t a = modes[0][e];
    EXPECT_EQ(modes[2][e], complex_t((u2 * a.real() - u1 * a.imag()) * scale, (u2 * a.imag() + u1 * a.real()) * scale));
    // Two draws of at most 1 give a factor of at most sqrt(2) * 0.0025; the last factor leaves
    // room for rounding.
    EXPECT_LE(std::abs(modes[2][e]), fp_t(0.0025 * std::sqrt(2.0) * 1.0000001) * std::abs(a));
    EXPECT_EQ(modes[1][e], complex_t(0));  // other modes untouched
    EXPECT_EQ(modes[3][e], complex_t(0));
  }
}

TEST(mode_generator, zero_mode_0_gives_zero_and_later_modes_continue_the_sequence) {
  mode_list zero = modes_of(3, 2, 2);
  for (index_t e = 0; e < 4; ++e) zero[0][e] = 0;
  // A non-zero start shows that the result is written, not merely left at zero.
  zero[2][0] = complex_t(7);
  mode_generator generate;
  generate(zero, 2);
  for (index_t e = 0; e < 4; ++e) EXPECT_EQ(zero[2][e], complex_t(0));

  // Modes 1 and 2 of one list use consecutive draws, not the same ones.
  mode_list modes = modes_of(3, 2, 2);
  generate.seed(9);
  generate(modes, 1);
  generate(modes, 2);
  EXPECT_NE(modes[1][0], modes[2][0]);
}

TEST(mode_generator, same_seed_same_modes_and_reseeding_restarts) {
  mode_list a = modes_of(2, 4, 4), b = modes_of(2, 4, 4);
  // Two separate objects, so drawing from one must not advance the other.
  mode_generator first, second;
  first.seed(77);
  second.seed(77);
  first(a, 1);
  second(b, 1);
  for (index_t e = 0; e < 16; ++e) EXPECT_EQ(a[1][e], b[1][e]);
  first.seed(77);  // restarts the generator that already drew
  mode_list c = modes_of(2, 4, 4);
  first(c, 1);
  for (index_t e = 0; e < 16; ++e) EXPECT_EQ(a[1][e], c[1][e]);
}

TEST(mode_generator, generators_created_within_one_second_agree) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Neither generator is seeded explicitly; equal clock readings around both place them in the
    // same second.
    const std::uint64_t before = mode_generator::clock_seed();
    mode_list a = modes_of(2, 3, 3), b = modes_of(2, 3, 3);
    mode_generator first, second;
    first(a, 1);
    second(b, 1);
    if (mode_generator::clock_seed() != before) continue;  // a second boundary fell in between
    for (index_t e = 0; e < 9; ++e) EXPECT_EQ(a[1][e], b[1][e]);
    return;
  }
}

TEST(mode_generator, rows_held_in_parts_get_the_values_of_the_whole_mode) {
  const index_t rows = 7, cols = 5;
  mode_list whole = modes_of(3, rows, cols);
  mode_generator generate;
  generate.seed(2024);
  generate(whole, 1);
  generate(whole, 2);

  // Three "processes" holding rows [0, 2), [2, 6) and [5, 7) (shared row 5).
  for (const auto& part : {std::pair<index_t, index_t>{0, 2}, {2, 4}, {5, 2}}) {
    mode_list own = modes_of(3, rows, cols);
    mode_list held = rows_of(own, part.first, part.second);
    mode_generator other;
    other.seed(2024);
    // Passing the full row count lets a part skip draws for rows it lacks: with 7 x 5 elements and
    // two draws each, mode 2 starts after 70 draws, however few rows are held.
    other(held, 1, part.first, rows);
    other(held, 2, part.first, rows);
    for (listidx_t m = 1; m < 3; ++m)
      for (index_t r = 0; r < part.second; ++r)
        for (index_t c = 0; c < cols; ++c)
          EXPECT_EQ(held[m](r, c), whole[m](part.first + r, c)) << "mode " << m << " row " << part.first + r;
  }
}

TEST(mode_generator, every_thread_draws_from_its_own_generator) {
  mode_generator generate;
  generate.seed(5);
  const int threads = 3;
  // With dynamic adjustment the team could be smaller than three, leaving some lists unfilled.
  omp_set_dynamic(0);
  std::vector<mode_list> lists;
  for (int t = 0; t < threads; ++t) lists.push_back(modes_of(2, 8, 8));
#pragma omp parallel num_threads(threads)
  generate(lists[omp_get_thread_num()], 1);
  // Each thread's generator starts from the seed, whatever the others drew.
  for (int t = 1; t < threads; ++t)
    for (index_t e = 0; e < 64; ++e) EXPECT_EQ(lists[t][1][e], lists[0][1][e]);
}
