#pragma once

// The data-exchange interface: a chain of back ends. The head reads the geometry and the
// initial setup; every back end of the chain writes the solution, head first.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/overlap_info.h"
#include "core/types.h"

namespace zantho {

template <typename element_type, bool full>
class optspace_vec;
using solution_vec = optspace_vec<complex_t, true>;

class mode_generator;

class zantho_io {
 public:
  // Per measurement group of the input: its object, its number of patterns and the flat index
  // of its first pattern (running total of the earlier groups' counts).
  struct mgroup_offset_t {
    std::uint32_t object;
    std::uint32_t count;
    std::uint32_t offset;
  };

  explicit zantho_io(mode_generator& g) : generator(g) {}
  zantho_io(const zantho_io&) = delete;
  zantho_io& operator=(const zantho_io&) = delete;
  virtual ~zantho_io() = default;

  // Completes the options from the input, reads the scan geometry into the run's
  // overlap_info and resolves the multislice settings. Called once, on the head.
  virtual void init_overlap_info() = 0;
  // Fills the detectors, their gap maps, the initial probes and this process's object rows,
  // and this process's measurements and iterates. Called once, on the head.
  virtual void read_initial_setup(measurement_vector& measurements, detector_list& detectors, gaps_list& gaps,
                                  solution_vec* solution, iteration_vector& iterates) = 0;
  // Stores the solution and both feedback lists.
  virtual void write_solution(const solution_vec* solution, const feedback_list* dm_feedback,
                              const feedback_list* mlh_feedback) = 0;

  // The chain for this run's options: the TCP back end when `address` is set (followed by the
  // HDF5 back end when a solution file is named), else the HDF5 back end. Owned by the caller;
  // deleting the head deletes the whole chain.
  static zantho_io* construct_io_obj(mode_generator& g);

  // write_solution on the head, then on each following back end in chain order. A failure
  // ends the walk.
  void chained_write(const solution_vec* solution, const feedback_list* dm_feedback,
                     const feedback_list* mlh_feedback);

  // Filled by the geometry reader of the grouped input, cleared when the measurements are read.
  std::vector<mgroup_offset_t> mgroup_offsets;
  mode_generator& generator;
  std::unique_ptr<zantho_io> next;  // the back end behind this one, null for the last
};

}  // namespace zantho
