/*
 * Checks how an optspace_vec lays out its blocks in one buffer: probes first, then objects by
 * slice and mode, each block rounded up to whole 64-byte lines. A geometry_builder describes
 * probes, objects and scan rows and is installed before init_structure, which takes its sizes from
 * that geometry and its rows from a division, or copies the shape of another vector. extent counts
 * elements with padding and dim those without it, so both are checked. The bool template argument
 * chooses between all slices of an object and a single accumulated one.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <complex>
#include <cstdint>

#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "core/zantho_exception.h"
#include "support/geometry_builder.h"

using namespace zantho;
using zantho_test::geometry_builder;

namespace {

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

// A division (one entry per object) giving index 0 these rows.
division_info rows_of(std::vector<range<index_t>> rows) {
  division_info d;
  // The inner braces make a list of one range, the entry for index 0, which the tests pass to
  // init_structure.
  for (auto r : rows) d.row_ranges.push_back({r});
  d.element_ranges.resize(rows.size());
  return d;
}

// Every view of a vector in buffer order, probes first.
template <typename V, typename F>
void for_each_view(const V& v, F f) {
  for (const auto& modes : v.probe_views)
    for (const auto& m : modes) f(m);
  for (const auto& slices : v.object_views)
    for (const auto& modes : slices)
      for (const auto& m : modes) f(m);
}

// Views are aligned, ascend without overlap, own nothing and stay inside the buffer.
template <typename V>
void expect_sound_layout(const V& v) {
  const auto* finger = v.elements;
  for_each_view(v, [&](const auto& m) {
    EXPECT_FALSE(m.owner);
    EXPECT_TRUE(aligned(m.elements));
    // A gap between two views is padding and allowed; a start before the end of the previous view
    // would be an overlap.
    EXPECT_LE(finger, m.elements);
    finger = m.elements + m.nelements();
  });
  EXPECT_LE(finger, v.elements + v.extent);
}

}  // namespace

TEST(block_size, rounds_each_block_to_whole_cache_lines) {
  struct {
    index_t n;
    std::size_t s;
    index_t expected;
  } cases[] = {
      {100, 8, 104},  // 10 x 10 complex float: 800 bytes -> 832
      {30, 4, 32},    // 3 x 10 float: 120 bytes -> 128
      {100, 16, 100}, // 10 x 10 complex double: 1600 bytes, already whole lines
      {30, 8, 32},    {1, 16, 4}, {0, 8, 0}, {16, 4, 16}, {17, 4, 32},
  };
  for (const auto& c : cases) EXPECT_EQ(block_size(c.n, c.s), c.expected) << c.n << " x " << c.s;
  // The first count overflows already as a byte size: (2^62 - 1) * 8 is above 2^64. The second
  // gives 2^64 - 8 bytes, which still fits, but the next multiple of 64 is 2^64.
  EXPECT_THROW(block_size(~index_t(0) / 4, 8), zantho_exception);
  EXPECT_THROW(block_size(~index_t(0) / 8, 8), zantho_exception);  // rounding up overflows
}

TEST(optspace_vec, probe_of_two_modes_in_complex_single_precision) {
  geometry_builder g;
  const auto p = g.probe(10, 10, 2);
  const auto o = g.object(20, 12);
  g.rows(o, p, {0, 5, 10});
  g.install();
  // One object with an empty row range, so that the vector consists of the probe alone.
  const division_info none = rows_of({{}});
  optspace_vec<std::complex<float>, true> v;
  v.init_structure(&none, 0);
  // One mode is 100 elements of 8 bytes and takes 13 lines, or 104 elements; two modes make 208,
  // while dim counts the 200 real ones.
  EXPECT_EQ(v.prb_extent(), 208u);
  EXPECT_EQ(v.extent, 208u);
  EXPECT_EQ(v.dim, 200u);
  EXPECT_EQ(v.obj_extent(), 0u);
  ASSERT_EQ(v.probe_views.size(), 1u);
  ASSERT_EQ(v.probe_views[0].size(), 2u);
  EXPECT_EQ(v.probe_views[0][0].elements, v.elements);
  EXPECT_EQ(v.probe_views[0][1].elements, v.elements + 104);
  EXPECT_EQ(v.probe_views[0][1].nrows, 10u);
  EXPECT_EQ(v.probe_views[0][1].ncols, 10u);
  ASSERT_EQ(v.object_views.size(), 1u);
  EXPECT_TRUE(v.object_views[0].empty());  // no rows of the object for this index
  expect_sound_layout(v);
}

TEST(optspace_vec, float_accumulator_block_of_three_rows) {
  geometry_builder g;
  const auto p = g.probe(2, 4);
  const auto o = g.object(10, 10, 1, 4);
  g.rows(o, p, {0, 1, 3, 8});
  g.install();
  const division_info d = rows_of({{5, 8}});
  optspace_vec<float, false> v;
  v.init_structure(&d, 0);
  EXPECT_EQ(v.prb_extent(), 16u);  // 8 floats rounded to one line
  EXPECT_EQ(v.obj_extent(), 32u);  // 3 x 10 floats: 120 bytes -> 32 elements
  EXPECT_EQ(v.dim, 8u + 30u);
  ASSERT_EQ(v.object_views[0].size(), 1u);  // one slice although the object has four
  EXPECT_EQ(v.object_views[0][0][0].nrows, 3u);
  EXPECT_EQ(v.object_views[0][0][0].elements, v.obj_space);
  expect_sound_layout(v);
}

TEST(optspace_vec, slices_and_modes_of_full_and_accumulator_vectors) {
  geometry_builder g;
  const auto p = g.probe(4, 8, 3);
  const auto a = g.object(16, 12, 2, 4);
  const auto b = g.object(9, 7, 1, 1);
  g.rows(a, p, {0, 4, 8, 12}).rows(b, p, {0, 5});
  g.install();
  // The second object gets the empty range {0, 0} and must have no slices, although it has scan
  // rows.
  const division_info d = rows_of({{4, 12}, {0, 0}});

  optspace_vec<complex_t, false> acc;
  acc.init_structure(&d, 0);
  ASSERT_EQ(acc.object_views[0].size(), 1u);
  EXPECT_EQ(acc.object_views[0][0].size(), 2u);
  EXPECT_TRUE(acc.object_views[1].empty());

  optspace_vec<complex_t, true> full;
  full.init_structure(&d, 0);
  ASSERT_EQ(full.object_views[0].size(), 4u);
  for (const auto& modes : full.object_views[0]) {
    ASSERT_EQ(modes.size(), 2u);
    for (const auto& m : modes) {
      EXPECT_EQ(m.nrows, 8u);
      EXPECT_EQ(m.ncols, 12u);
    }
  }
  const index_t s = sizeof(complex_t);
  EXPECT_EQ(full.prb_extent(), 3 * block_size(32, s));
  // Four slices of two modes make eight blocks of 8 rows by 12 columns.
  EXPECT_EQ(full.obj_extent(), 8 * block_size(96, s));
  EXPECT_EQ(full.dim, 3u * 32 + 8u * 96);
  EXPECT_EQ(full.extent, calculate_optspace_extent(s, &d, 0, true));
  EXPECT_EQ(full.dim, calculate_optspace_dim(&d, 0, true));
  expect_sound_layout(full);
  for (index_t i = 0; i < full.extent; ++i) ASSERT_EQ(full.elements[i], complex_t(0));
  EXPECT_EQ(full.dist, 0);
}

TEST(optspace_vec, whole_objects_without_a_division) {
  geometry_builder g;
  const auto p = g.probe(2, 2);
  const auto o = g.object(5, 3, 2, 3);
  g.rows(o, p, {0, 3});
  g.install();
  // A null division stands for whole objects: 5 * 3 elements, times 2 modes and 3 slices, or one
  // slice for the accumulator.
  EXPECT_EQ(calculate_obj_dim(nullptr, 0, true), 5u * 3 * 2 * 3);
  EXPECT_EQ(calculate_obj_dim(nullptr, 0, false), 5u * 3 * 2);
  EXPECT_EQ(calculate_obj_extent(4, nullptr, 0, false), 2 * block_size(15, 4));
}

TEST(optspace_vec, rebuilding_replaces_buffer_and_views) {
  geometry_builder g;
  const auto p = g.probe(4, 4);
  const auto a = g.object(40, 8, 1, 2);
  const auto b = g.object(20, 8);
  g.rows(a, p, {0, 10, 20, 36}).rows(b, p, {0, 16});
  g.install();
  const division_info first = rows_of({{0, 30}, {}});
  // The rows move from the first object to the second, so the old views of the first must vanish.
  const division_info second = rows_of({{}, {4, 20}});
  optspace_vec<complex_t, true> v;
  v.init_structure(&first, 0);
  v.elements[v.extent - 1] = complex_t(1, 1);
  // A distance other than 0 lets the later check tell a reset from a value that was just never
  // set.
  v.dist = 3;
  v.init_structure(&second, 0);
  EXPECT_TRUE(v.object_views[0].empty());
  ASSERT_EQ(v.object_views[1].size(), 1u);
  EXPECT_EQ(v.object_views[1][0][0].nrows, 16u);
  EXPECT_EQ(v.extent, block_size(16, sizeof(complex_t)) + block_size(16 * 8, sizeof(complex_t)));
  for (index_t i = 0; i < v.extent; ++i) ASSERT_EQ(v.elements[i], complex_t(0));
  EXPECT_EQ(v.dist, 0);
  expect_sound_layout(v);
}

TEST(optspace_vec, blueprint_gives_same_shape_and_offsets) {
  geometry_builder g;
  const auto p = g.probe(5, 6, 2);
  const auto a = g.object(30, 9, 2, 3);
  const auto b = g.object(12, 5);
  g.rows(a, p, {0, 10, 25}).rows(b, p, {0, 7});
  g.install();
  const division_info d = rows_of({{3, 17}, {0, 12}});
  optspace_vec<complex_t, true> src;
  src.init_structure(&d, 0);
  src.elements[0] = complex_t(2, 0);
  src.dist = 1;
  optspace_vec<complex_t, true> copy;
  copy.init_structure(src);
  EXPECT_EQ(copy.extent, src.extent);
  EXPECT_EQ(copy.dim, src.dim);
  EXPECT_EQ(copy.prb_extent(), src.prb_extent());
  EXPECT_EQ(copy.dist, 0);
  EXPECT_EQ(copy.elements[0], complex_t(0));  // shape only, zero-filled
  std::vector<std::ptrdiff_t> src_offsets, copy_offsets;
  // The buffers lie at different addresses, so offsets from each buffer's own start are compared.
  for_each_view(src, [&](const auto& m) { src_offsets.push_back(m.elements - src.elements); });
  for_each_view(copy, [&](const auto& m) { copy_offsets.push_back(m.elements - copy.elements); });
  EXPECT_EQ(copy_offsets, src_offsets);
  expect_sound_layout(copy);

  optspace_vec<complex_t, true> uninitialised;
  EXPECT_DEATH(copy.init_structure(uninitialised), "obj_space && elements");
}

TEST(optspace_vec, assignment_is_collective_over_the_team) {
  geometry_builder g;
  const auto p = g.probe(7, 5, 3);  // odd sizes: shares of different lengths
  const auto o = g.object(23, 11, 2, 2);
  g.rows(o, p, {0, 8, 16});
  g.install();
  const division_info d = rows_of({{1, 22}});
  optspace_vec<complex_t, true> src, dst;
  src.init_structure(&d, 0);
  dst.init_structure(src);
  for (int threads = 1; threads <= 5; ++threads) {
    // The real part tells the elements apart and the imaginary part the rounds, so an element left
    // from the previous team size counts as a mismatch.
    for (index_t i = 0; i < src.extent; ++i) src.elements[i] = complex_t(fp_t(i), fp_t(threads));
    src.dist = fp_t(threads);
    // Each thread counts in its own copy and the reduction adds them up, so the check happens
    // once, outside the region.
    int mismatches = 0;
#pragma omp parallel num_threads(threads) reduction(+ : mismatches)
    {
      // All threads of the team must make this call, as they share the copying; the comparison
      // after it relies on no thread returning before the whole copy is done.
      dst = src;
      // Right after the call every thread sees every share and dist copied.
      for (index_t i = 0; i < dst.extent; ++i) mismatches += dst.elements[i] != src.elements[i];
      mismatches += dst.dist != src.dist;
    }
    EXPECT_EQ(mismatches, 0) << threads << " threads";
  }
  optspace_vec<complex_t, true> other;
  // Ten rows instead of 21 give a smaller extent, which the assignment refuses.
  const division_info smaller = rows_of({{0, 10}});
  other.init_structure(&smaller, 0);
  EXPECT_DEATH(other = src, "lhs.extent == extent");
}

TEST(optspace_vec, sizes_that_overflow_are_refused) {
  geometry_builder g;
  const auto p = g.probe(4, 4);
  // 2^40 rows of 2^30 columns are 2^70 elements, too many for a 64-bit index.
  const auto o = g.object(index_t(1) << 40, index_t(1) << 30);
  g.rows(o, p, {0});
  g.install();
  const division_info d = rows_of({{0, index_t(1) << 40}});
  optspace_vec<complex_t, true> v;
  EXPECT_THROW(v.init_structure(&d, 0), zantho_exception);
  // The refusal comes before any buffer is attached.
  EXPECT_EQ(v.elements, nullptr);
}

TEST(optspace_vec, huge_buffer_reports_allocation_failure) {
  geometry_builder g;
  const auto p = g.probe(1 << 20, 1 << 20, 64);  // 2^46 complex elements: no machine has them
  const auto o = g.object(4, 4);
  g.rows(o, p, {0});
  g.install();
  const division_info d = rows_of({{0, 4}});
  optspace_vec<complex_t, true> v;
  try {
    // These sizes still fit in 64 bits, so the arithmetic passes and the failure comes from the
    // allocation; the message tells it from an overflow, which raises the same exception type.
    v.init_structure(&d, 0);
    FAIL() << "allocation of 2^46 elements succeeded";
  } catch (const zantho_exception& e) {
    EXPECT_STREQ(e.what(), "memory allocation failed");
  }
}
