#pragma once

#include <cstdint>
#include <string>

namespace zantho {
namespace debug {

// The debug flags: bit n (bit 0 least significant) gates what bit_id lists for it.
std::uint64_t level();
void level(std::uint64_t mask);

// The bits of the debug flags, by what each one gates. Bits 0, 2, 4, 5 and 17 gate nothing.
enum bit_id : unsigned {
  object_probe_updates = 1,  // steps of the object and probe update
  progress = 3,              // driver progress, difference-map iteration numbers, refinement values
  timings = 6,
  hdf5_traffic = 7,          // HDF5 file traffic
  listings = 8,              // arguments and options, propagator and multislice settings
  mpi_thread_level = 9,
  refinement_trace = 10,     // the refinement's step-by-step trace
  refinement_progress = 11,  // the refinement's progress symbols and results
  detector_layout = 12,      // detector modules, bad pixels and gap maps
  feedback = 13,             // feedback records and lists
  keep_hdf5_errors = 14,     // HDF5 keeps printing its error stack
  modes = 15,                // probe and object modes read and generated
  reduction_layout = 16,     // reduction-sequence extents and fetch records
  numa_placement = 18,       // NUMA hierarchy: cpu and socket of every thread
  data_layout = 19,          // format or protocol version, sizes, divisions, partitions, vector extents
  scan_positions = 20,       // one line per scan position
  mpi_stripes = 21,
  object_slices = 22,
  core_dumps = 23,           // lift the core-file size limit
  slice_distances = 24,      // slice-distance adjustment and optimisation
  support_masks = 25,
  tcp_traffic = 26,
  probe_normalization = 27,
};

// Whether bit b is set. Switches (keep_hdf5_errors, core_dumps) test it here, output through
// prints or traces.
inline bool bit(bit_id b) { return (level() >> b) & 1u; }

// Whether the calling thread writes the run's lines: thread 0 of MPI rank 0, the one such
// thread of the run.
bool prints();
// Whether the calling thread writes the run's line of bit b.
inline bool prints(bit_id b) { return bit(b) && prints(); }
// Whether the calling thread writes its own trace line of bit b: any thread of any process.
inline bool traces(bit_id b) { return bit(b); }

// A line of the timings (debug bit 6) on standard output: the label padded with blanks to 31
// characters, the value and the unit.
void timing_line(const std::string& label, double value, const char* unit);

}  // namespace debug
}  // namespace zantho
