/*
 * Pins down who owns a matrix's elements after a move or a view copy, how elements are addressed,
 * and how sizes are computed without wrapping. Matrices come zero-filled from matrix::zeros, which
 * refuses an oversized product with the same exception as checked_mul. Broken preconditions end
 * the process and are caught with death tests, while sizes that do not fit raise zantho_exception.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "core/checked_size.h"
#include "core/matrix.h"
#include "core/overlap_info.h"

using namespace zantho;

TEST(matrix, zeros_are_aligned_and_zero) {
  auto m = matrix<complex_t>::zeros(7, 9);
  EXPECT_TRUE(m.owner);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.elements) % 64, 0u);
  EXPECT_EQ(m.nelements(), 63u);
  for (index_t i = 0; i < m.nelements(); ++i) EXPECT_EQ(m[i], complex_t(0));
}

TEST(matrix, move_transfers_ownership) {
  auto a = matrix<fp_t>::zeros(2, 3);
  fp_t* p = a.elements;
  matrix<fp_t> b(std::move(a));
  EXPECT_EQ(b.elements, p);
  EXPECT_TRUE(b.owner);
  EXPECT_EQ(a.elements, nullptr);
  EXPECT_FALSE(a.owner);
}

TEST(matrix, views_copy_but_owners_do_not) {
  auto a = matrix<fp_t>::zeros(2, 3);
  matrix<fp_t> v = a.view();
  matrix<fp_t> w = v;
  EXPECT_EQ(w.elements, a.elements);
  EXPECT_FALSE(w.owner);
  EXPECT_DEATH({ matrix<fp_t> copy(a); }, "other.owner");
}

TEST(matrix, element_access_is_checked) {
  auto a = matrix<fp_t>::zeros(2, 3);
  // Storage is row-major: (1, 2) with three columns is element 1 * 3 + 2 = 5.
  a(1, 2) = 5;
  EXPECT_EQ(a[5], 5);
  EXPECT_DEATH(a(2, 0), "row < nrows");
  EXPECT_DEATH(a(0, 3), "col < ncols");
}

TEST(checked_size, overflow_is_refused) {
  EXPECT_EQ(checked_mul(1ull << 31, 1ull << 31), 1ull << 62);
  EXPECT_THROW(checked_mul(1ull << 32, 1ull << 32), zantho_exception);
  EXPECT_THROW(checked_add(~0ull, 1), zantho_exception);
  EXPECT_THROW(matrix<complex_t>::zeros(1ull << 32, 1ull << 32), zantho_exception);
  EXPECT_TRUE(window_inside(2, 3, 5));
  // 3 + 3 = 6 passes the total of 5, whereas 2 + 3 ends exactly on it and is inside.
  EXPECT_FALSE(window_inside(3, 3, 5));
  EXPECT_FALSE(window_inside(~0ull - 1, 3, 5));  // would wrap as pos + len <= total
}

TEST(block_size, rounds_to_cache_lines) {
  EXPECT_EQ(block_size(100, 8), 104u);  // complex float 10x10
  EXPECT_EQ(block_size(30, 4), 32u);    // float 3x10
  EXPECT_EQ(block_size(100, 16), 100u);
  EXPECT_EQ(block_size(1, 16), 4u);
}

TEST(feedback_t, every_byte_is_defined) {
  feedback_t f(3, fp_t(0.5));
  feedback_t g = f;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&g);
  // Looks at the padding between the 4-byte iteration and value, which exists if fp_t is 8 bytes
  // wide; with a 4-byte fp_t the loop has nothing to visit.
  for (std::size_t i = sizeof(std::uint32_t); i < offsetof(feedback_t, value); ++i) EXPECT_EQ(b[i], 0);
  EXPECT_EQ(g.iteration, 3u);
  EXPECT_EQ(g.value, fp_t(0.5));
}
