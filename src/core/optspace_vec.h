#pragma once

// The optimisation-space vector: every mode of every probe, then the object rows that one
// process (or thread) holds, in one zero-filled 64-byte aligned buffer. Every block (one probe
// mode, or one mode of one object slice) starts on a 64-byte boundary; matrix views give each
// block its two-dimensional shape. One extra real coordinate, `dist`, carries the common slice
// distance. With `full` false the vector holds one slice per object (accumulators).

#include <omp.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/matrix.h"
#include "core/overlap_info.h"
#include "core/thread_support.h"
#include "core/types.h"

namespace zantho {

template <typename element_type, bool full>
class optspace_vec {
 public:
  element_type* elements = nullptr;   // the buffer, owned
  element_type* obj_space = nullptr;  // first element of the object part
  index_t extent = 0;                 // elements of the buffer, alignment gaps included
  index_t dim = 0;                    // meaningful elements, alignment gaps excluded
  std::vector<std::vector<matrix<element_type>>> probe_views;  // [probe][mode]
  std::vector<slice_list<element_type>> object_views;          // [object][slice][mode]
  fp_t dist = 0;

  optspace_vec() = default;
  optspace_vec(const optspace_vec&) = delete;
  optspace_vec(optspace_vec&& other) noexcept
      : elements(std::exchange(other.elements, nullptr)),
        obj_space(std::exchange(other.obj_space, nullptr)),
        extent(std::exchange(other.extent, 0)),
        dim(std::exchange(other.dim, 0)),
        probe_views(std::move(other.probe_views)),
        object_views(std::move(other.object_views)),
        dist(other.dist) {}
  ~optspace_vec() { release(); }

  element_type* prb_elements() const {
    ZANTHO_ASSERT(elements);
    return elements;
  }
  index_t prb_extent() const {
    ZANTHO_ASSERT(obj_space && elements);
    return static_cast<index_t>(obj_space - elements);
  }
  index_t obj_extent() const { return extent - prb_extent(); }

  // Lays the vector out for the rows that entry k of the division's per-object row lists
  // describes (the MPI rank for a process division, 0 for a thread division).
  void init_structure(const division_info* divinfo, listidx_t k) {
    release();
    constexpr std::size_t s = sizeof(element_type);
    const index_t prb_ext = calculate_prb_extent(s, nullptr);
    const index_t new_extent = checked_add(prb_ext, calculate_obj_extent(s, divinfo, k, full), "vector extent");
    const index_t prb_dim = calculate_prb_dim(nullptr);
    const index_t new_dim = checked_add(prb_dim, calculate_obj_dim(divinfo, k, full), "vector dimension");
    allocate_zeroed(new_extent, new_dim);

    const overlap_info& info = get_overlap_info();
    element_type* finger = elements;
    probe_views.resize(info.pinfos.size());
    for (std::size_t p = 0; p < info.pinfos.size(); ++p) {
      const probe_info& pinfo = info.pinfos[p];
      for (std::uint32_t m = 0; m < pinfo.nmodes; ++m) {
        probe_views[p].emplace_back(pinfo.ncols, pinfo.nrows, finger, false);
        finger += block_size(checked_mul(pinfo.nrows, pinfo.ncols), s);
      }
    }
    obj_space = finger;

    ZANTHO_ASSERT(divinfo->row_ranges.size() == info.groups.size());
    object_views.resize(info.groups.size());
    for (std::size_t o = 0; o < info.groups.size(); ++o) {
      const overlap_group& group = info.groups[o];
      const range<index_t> rows = divinfo->row_ranges[o][k];
      if (rows.empty()) continue;
      const std::uint32_t nslices = full ? group.nslices : 1;
      const index_t nrows = rows.last - rows.first;
      object_views[o].resize(nslices);
      for (std::uint32_t sl = 0; sl < nslices; ++sl) {
        for (std::uint32_t m = 0; m < group.nmodes; ++m) {
          object_views[o][sl].emplace_back(group.ncols, nrows, finger, false);
          finger += block_size(checked_mul(nrows, group.ncols), s);
        }
      }
    }
    ZANTHO_ASSERT(finger == elements + extent);
  }

  // Lays the vector out with the shape of another vector, zero-filled.
  void init_structure(const optspace_vec& blueprint) {
    release();
    allocate_zeroed(blueprint.extent, blueprint.dim);
    obj_space = elements + blueprint.prb_extent();

    element_type* finger = elements;
    probe_views.resize(blueprint.probe_views.size());
    for (std::size_t p = 0; p < blueprint.probe_views.size(); ++p)
      for (const auto& m : blueprint.probe_views[p]) finger = copy_view(m, blueprint, probe_views[p], finger);
    ZANTHO_ASSERT(finger <= obj_space);

    object_views.resize(blueprint.object_views.size());
    for (std::size_t o = 0; o < blueprint.object_views.size(); ++o) {
      const slice_list<element_type>& slices = blueprint.object_views[o];
      object_views[o].resize(slices.size());
      for (std::size_t sl = 0; sl < slices.size(); ++sl)
        for (const auto& m : slices[sl]) finger = copy_view(m, blueprint, object_views[o][sl], finger);
    }
    ZANTHO_ASSERT(finger <= elements + blueprint.extent);
    ZANTHO_ASSERT(prb_extent() == blueprint.prb_extent());
    ZANTHO_ASSERT(obj_extent() == blueprint.obj_extent());
  }

  // Copies the elements and `dist` of a vector of the same layout. Collective: every thread of
  // the calling parallel region must call it (outside a region the caller is a team of one).
  optspace_vec& operator=(const optspace_vec& lhs) {
    ZANTHO_ASSERT(lhs.extent == extent);
    if (this != &lhs && extent) {
      index_t start, end;
      get_thread_range(start, end, extent);
      if (end > start)
        std::memcpy(static_cast<void*>(elements + start), lhs.elements + start, (end - start) * sizeof(element_type));
    }
#pragma omp single nowait
    dist = lhs.dist;
    team_barrier();
    return *this;
  }

 private:
  // A zero-filled buffer; on failure the vector stays empty.
  void allocate_zeroed(index_t new_extent, index_t new_dim) {
    elements = matrix<element_type>::alloc(new_extent);
    std::memset(static_cast<void*>(elements), 0, new_extent * sizeof(element_type));
    extent = new_extent;
    dim = new_dim;
    dist = 0;
  }

  // Appends to `views` a view at the offset that view m has in the blueprint's buffer.
  element_type* copy_view(const matrix<element_type>& m, const optspace_vec& blueprint,
                          std::vector<matrix<element_type>>& views, element_type* finger) {
    views.emplace_back(m.ncols, m.nrows, elements + (m.elements - blueprint.elements), false);
    const matrix<element_type>& v = views.back();
    ZANTHO_ASSERT(finger <= v.elements);
    return v.elements + v.nelements();
  }

  void release() {
    std::free(elements);
    elements = nullptr;
    obj_space = nullptr;
    extent = dim = 0;
    probe_views.clear();
    object_views.clear();
  }
};

}  // namespace zantho
