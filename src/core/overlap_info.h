#pragma once

// Scan geometry, detectors, measurements, iterates and feedback records, and the shares of
// the scan positions and object rows that each process and thread works on.

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/area_map.h"
#include "core/matrix.h"
#include "core/types.h"

namespace zantho {

struct position_t {
  index_t row = 0;
  index_t col = 0;
};

// One scan position: one placement of one probe window on one object, with the pattern that
// one detector recorded there.
struct overlap_element {
  listidx_t detector = 0;
  listidx_t probe = 0;
  listidx_t object = 0;
  position_t position;  // object pixel under the window's first pixel
  // While the geometry is read: measurement group << 48 | index within the group (older
  // layout: the pattern number). Once the pattern is read: low 32 bits = flat index.
  std::uint64_t idx = 0;

  std::uint32_t flat_index() const { return static_cast<std::uint32_t>(idx); }
};

constexpr unsigned group_shift = 48;

// One object.
struct overlap_group {
  std::vector<overlap_element> elements;  // sorted by (row, col) once the divisions are made
  index_t nrows = 0;
  index_t ncols = 0;
  std::uint32_t nmodes = 0;
  std::uint32_t nslices = 1;
  std::set<listidx_t> probes;  // probes whose positions fall on this object
};

// One probe.
struct probe_info {
  // Per scan position of this probe: (object index, index in that object's elements when it
  // was appended). Only the number of entries is used.
  std::vector<std::pair<listidx_t, listidx_t>> element_ptrs;
  index_t nrows = 0;
  index_t ncols = 0;
  std::uint32_t nmodes = 0;
  std::set<listidx_t> objects;  // objects on which this probe's positions fall
};

struct overlap_info {
  std::vector<overlap_group> groups;
  std::vector<probe_info> pinfos;
};

// The run's geometry and its number of scan positions.
overlap_info& get_overlap_info();
std::uint32_t& num_overlap_elements();

struct pixel {
  index_t row = 0;
  index_t col = 0;
};

struct module {
  index_t nrows = 0;
  index_t ncols = 0;
  position_t position;
};

struct detector {
  index_t nrows = 0;
  index_t ncols = 0;
  std::vector<module> modules;
  std::vector<pixel> bad_pixels;
};

using detector_list = std::vector<detector>;

// One module map per detector (index = detector), owned by the list.
using gaps_list = std::vector<std::unique_ptr<area_map>>;

// One measured pattern: amplitudes with the detector's shape and its own bad pixels.
struct diffpat : matrix<fp_t> {
  std::vector<pixel> bad_pixels;
  diffpat() = default;
  explicit diffpat(matrix<fp_t>&& m) : matrix<fp_t>(std::move(m)) {}
};

// One slot per scan position of the run (index = flat index); this process's slots hold
// patterns, which the vector owns.
class measurement_vector {
 public:
  measurement_vector() = default;
  measurement_vector(const measurement_vector&) = delete;
  measurement_vector& operator=(const measurement_vector&) = delete;
  ~measurement_vector() { clear(); }

  std::size_t size() const { return slots.size(); }
  void resize(std::size_t n) { slots.resize(n, nullptr); }
  diffpat*& operator[](std::size_t i) { return slots[i]; }
  diffpat* operator[](std::size_t i) const { return slots[i]; }
  void clear() {
    for (diffpat* p : slots) delete p;
    slots.clear();
  }

 private:
  std::vector<diffpat*> slots;
};

// Per scan position (flat index): object modes x probe modes complex frames of the probe's
// size, entry object mode * probe modes + probe mode; empty for other processes' positions.
using iteration_vector = std::vector<std::vector<matrix<complex_t>>>;

// One recorded error value. Its bytes go to files and the wire as they are, so every byte,
// the padding after `iteration` in double precision included, is always defined: records are
// zero-filled on construction and copied whole.
struct feedback_t {
  std::uint32_t iteration;
  fp_t value;

  feedback_t() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
  feedback_t(std::uint32_t at_iteration, fp_t feedback_value) : feedback_t() {
    iteration = at_iteration;
    value = feedback_value;
  }
  feedback_t(const feedback_t& other) { std::memcpy(static_cast<void*>(this), &other, sizeof(*this)); }
  feedback_t& operator=(const feedback_t& other) {
    std::memmove(static_cast<void*>(this), &other, sizeof(*this));
    return *this;
  }
};
using feedback_list = std::vector<feedback_t>;

// A share of the scan positions and the object rows they touch.
struct division_info {
  // Per object: row ranges, one per rank (process division) or exactly one (thread division).
  std::vector<std::vector<range<index_t>>> row_ranges;
  // Per object: offsets into the object's sorted elements.
  std::vector<range<unsigned int>> element_ranges;
};

// Per object: the object rows that the owner (process or thread) owns exclusively.
using partition_info = std::vector<range<index_t>>;

division_info& get_proc_div_info();
division_info& get_thread_div_info(listidx_t thread);
partition_info& get_proc_part_info();
partition_info& get_thread_part_info(listidx_t thread);

// Sorts every object's positions and divides them over the processes.
void calculate_proc_divisions();
// Called by every thread of one parallel region.
void init_thread_storage();
void calculate_thread_divisions(const division_info& proc_div);
void destroy_thread_storage();

// Sharing rules between probes and objects; fills the probes/objects sets.
void calc_check_sharing(bool allow_probe_sharing, bool allow_object_sharing);
// The permissions of calc_check_sharing, named at the call.
constexpr bool probe_sharing_allowed = true;
constexpr bool object_sharing_allowed = true;
void calculate_proc_partitions();
void calculate_thread_partitions(const partition_info& proc_part);
// The layout in the run's order. On every process, outside parallel regions: the process
// divisions, their stripes (with MPI) and the process partitions.
void calculate_proc_layout();
// Then by every thread of one parallel region: its storage, division and partition.
void calculate_thread_layout();

// Size rules of the optimisation-space vector (element size in bytes where asked).
index_t calculate_prb_dim(const division_info* divinfo);
index_t calculate_prb_extent(std::size_t elem_size, const division_info* divinfo);
index_t calculate_obj_dim(const division_info* divinfo, listidx_t k, bool all_slices);
index_t calculate_obj_extent(std::size_t elem_size, const division_info* divinfo, listidx_t k, bool all_slices);
index_t calculate_optspace_dim(const division_info* divinfo, listidx_t k, bool all_slices);
index_t calculate_optspace_extent(std::size_t elem_size, const division_info* divinfo, listidx_t k, bool all_slices);

// Rounded size in elements of a block of n elements of s bytes: (64/s) * ceil(n*s/64).
inline index_t block_size(index_t n, std::size_t s) {
  const index_t per_line = buffer_alignment / s;
  const index_t bytes = checked_add(checked_mul(n, s, "block size"), buffer_alignment - 1, "block size");
  return per_line * (bytes / buffer_alignment);
}

}  // namespace zantho
