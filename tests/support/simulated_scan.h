#pragma once

// A simulated ptychographic scan held in memory: known objects and probe (with optional probe
// modes, object modes and object slices), scan positions on a jittered grid with overlap, and
// far-field amplitudes of the exit waves under the unitary transform, summed incoherently over
// the views. set_up lays out a run of this process (its rank of the run's communicator) with a
// chosen team size and builds every record of the initial setup as the readers would: the
// solution vector (a perturbed probe and flat objects), the measurement, detector and iteration
// vectors, the run-wide pixel counts, support tables, multislice propagators, probe
// normalisation and the transform descriptors. The options must have been parsed before.

#include <complex>
#include <cstdint>
#include <vector>

#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "core/types.h"

namespace zantho_test {

struct scan_spec {
  zantho::index_t probe_size = 32;  // square probe frames and detector
  std::uint32_t probe_modes = 1;
  std::uint32_t object_modes = 1;
  std::uint32_t slices = 1;
  unsigned int objects = 1;         // objects scanned with the one probe
  unsigned int grid = 7;            // grid x grid positions per object
  zantho::index_t step = 6;         // pixels between neighbouring grid positions
  double probe_error = 0.3;         // size of the perturbation of the initial probe
  double slice_distance = 2e-6;     // gap between slices (with wavelength 1e-10, steps 1e-8)
};

class simulated_scan {
 public:
  using cplx = std::complex<double>;

  explicit simulated_scan(const scan_spec& spec);

  // The run of this process with nthreads threads per process: geometry, multislice settings,
  // layout, initial setup. May be called again (with another team size or communicator).
  void set_up(int nthreads);

  // Relative error of object k (slice s, mode l) against the truth over its well illuminated
  // pixels, after removing a linear phase ramp and the best complex factor (global phase and
  // scale): the measurements cannot tell a solution from one whose object carries a phase ramp
  // (and its probe the opposite one). The rows of every process count once. Collective over the
  // run's communicator.
  double object_error(std::size_t k = 0, std::size_t s = 0, std::size_t l = 0) const;

  // Whether object pixel (row, col) is well illuminated: the summed intensity of probe mode 0
  // over the positions reaches a tenth of its peak there.
  bool illuminated(std::size_t k, zantho::index_t row, zantho::index_t col) const {
    return truth[k].region[row * truth[k].cols + col] != 0;
  }

  const scan_spec& spec() const { return spec_; }
  std::size_t npositions() const { return positions.size(); }
  zantho::index_t object_rows(std::size_t k) const { return truth[k].rows; }
  zantho::index_t object_cols(std::size_t k) const { return truth[k].cols; }

  zantho::optspace_vec<zantho::complex_t, true> solution;
  zantho::measurement_vector measurements;
  zantho::detector_list detectors;
  zantho::iteration_vector iterates;

 private:
  struct field {
    zantho::index_t rows = 0, cols = 0;
    std::vector<cplx> values;  // row-major
    cplx& at(zantho::index_t r, zantho::index_t c) { return values[r * cols + c]; }
    const cplx& at(zantho::index_t r, zantho::index_t c) const { return values[r * cols + c]; }
  };
  struct object_truth {
    zantho::index_t rows = 0, cols = 0;
    std::vector<std::vector<field>> slices;  // [slice][mode]
    std::vector<std::uint8_t> region;        // well illuminated pixels
  };
  struct scan_position {
    std::size_t object;
    zantho::index_t row, col;
  };

  void make_truth();
  void install_geometry() const;
  void fill_solution();
  void fill_records();
  std::vector<double> amplitudes(const scan_position& p) const;

  scan_spec spec_;
  std::vector<field> probe_truth;    // [mode]
  std::vector<field> probe_initial;  // [mode]
  std::vector<object_truth> truth;   // [object]
  std::vector<scan_position> positions;  // input order = flat index
};

}  // namespace zantho_test
