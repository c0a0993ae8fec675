/*
 * Counts the elements of the optimisation-space vector: its probe part, its object part and their
 * sum. sum_probes and sum_objects walk the shared overlap record, which must be filled first, and
 * pass the size of each block through a function. The identity gives the dimension, block_size the
 * extent with alignment gaps. The extents must match the way optspace_vec::init_structure advances
 * through its buffer, which asserts that it ends exactly there.
 */
#include "core/overlap_info.h"

#include <omp.h>

#include <iostream>

#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/mpi_iter.h"

namespace zantho {
namespace {

overlap_info the_overlap_info;
std::uint32_t n_overlap_elements = 0;

// Hands the value back unchanged, so it can wrap a return expression; the critical section keeps
// lines of different threads apart.
index_t report(const char* what, index_t value) {
  if (debug::traces(debug::data_layout)) {
#pragma omp critical(cout)
    std::cout << "rank " << mpi_iter::rank() << " thread " << omp_get_thread_num() << what << value << std::endl;
  }
  return value;
}

// Blocks (one per mode and slice) of an object's rows that a vector holds.
index_t object_blocks(const overlap_group& group, bool all_slices) {
  // An object of 2 modes and 3 slices has 6 blocks with all slices, and 2 without.
  return checked_mul(group.nmodes, all_slices ? group.nslices : 1, "object blocks");
}

// The object rows that entry k of a division gives (whole objects without a division), and
// whether there are any. Without a division every object must have a scan position.
bool object_rows(const overlap_group& group, const division_info* divinfo, std::size_t o, listidx_t k,
                 index_t& nrows) {
  if (!divinfo) {
    ZANTHO_ASSERT(group.elements.size());
    nrows = group.nrows;
    return true;
  }
  ZANTHO_ASSERT(o < divinfo->row_ranges.size());
  ZANTHO_ASSERT(k < divinfo->row_ranges[o].size());
  const range<index_t> rows = divinfo->row_ranges[o][k];
  nrows = rows.size();
  return !rows.empty();
}

// Sum over the objects of (rows held x columns) elements, each block as `block` counts it.
template <typename BlockSize>
index_t sum_objects(const division_info* divinfo, listidx_t k, bool all_slices, BlockSize block) {
  const overlap_info& info = get_overlap_info();
  if (divinfo) ZANTHO_ASSERT(divinfo->row_ranges.size() == info.groups.size());
  index_t sum = 0;
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const overlap_group& group = info.groups[o];
    index_t nrows;
    // An object without rows here adds nothing, just as init_structure creates no views for it.
    if (!object_rows(group, divinfo, o, k, nrows)) continue;
    // Padding is applied to one block before multiplying, because each block is aligned by itself.
    // If 9 elements are padded to 16, two modes take 32, whereas padding all 18 at once could give
    // 24.
    const index_t one = block(checked_mul(nrows, group.ncols, "object block"));
    sum = checked_add(sum, checked_mul(one, object_blocks(group, all_slices), "object part"), "object part");
  }
  return sum;
}

template <typename BlockSize>
index_t sum_probes(const division_info* divinfo, BlockSize block) {
  // Probes are not divided: a vector holds every mode of each probe whole, so the caller must pass
  // null.
  ZANTHO_ASSERT(!divinfo);
  index_t sum = 0;
  for (const probe_info& pinfo : get_overlap_info().pinfos) {
    ZANTHO_ASSERT(pinfo.element_ptrs.size());
    const index_t one = block(checked_mul(pinfo.nrows, pinfo.ncols, "probe block"));
    sum = checked_add(sum, checked_mul(one, pinfo.nmodes, "probe part"), "probe part");
  }
  return sum;
}

}  // namespace

// Returns the one shared record by reference: changes through it affect every later size
// calculation, and no lock guards it.
overlap_info& get_overlap_info() { return the_overlap_info; }
std::uint32_t& num_overlap_elements() { return n_overlap_elements; }

index_t calculate_prb_dim(const division_info* divinfo) {
  return report(" probes dimension = ", sum_probes(divinfo, [](index_t n) { return n; }));
}

index_t calculate_prb_extent(std::size_t elem_size, const division_info* divinfo) {
  return report(" probes extent = ", sum_probes(divinfo, [=](index_t n) { return block_size(n, elem_size); }));
}

index_t calculate_obj_dim(const division_info* divinfo, listidx_t k, bool all_slices) {
  return report(" objects dimension = ", sum_objects(divinfo, k, all_slices, [](index_t n) { return n; }));
}

index_t calculate_obj_extent(std::size_t elem_size, const division_info* divinfo, listidx_t k, bool all_slices) {
  return report(" objects extent = ",
                sum_objects(divinfo, k, all_slices, [=](index_t n) { return block_size(n, elem_size); }));
}

// The division and k select object rows only; the probe part is the same for every k.
index_t calculate_optspace_dim(const division_info* divinfo, listidx_t k, bool all_slices) {
  return checked_add(calculate_prb_dim(nullptr), calculate_obj_dim(divinfo, k, all_slices), "vector dimension");
}

// elem_size is the size of one element in bytes, which decides how many elements of padding a
// block needs. Extents for different element types can therefore differ even where the dimensions
// agree.
index_t calculate_optspace_extent(std::size_t elem_size, const division_info* divinfo, listidx_t k,
                                  bool all_slices) {
  return checked_add(calculate_prb_extent(elem_size, nullptr),
                     calculate_obj_extent(elem_size, divinfo, k, all_slices), "vector extent");
}

}  // namespace zantho
