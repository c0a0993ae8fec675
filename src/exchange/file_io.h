#pragma once

// The HDF5 back end: reads the measurement and initial-conditions files, writes the solution
// file. Its sources: file_io.cpp (construction, library set-up), file_io_geometry.cpp (option
// completion and scan geometry), file_io_setup.cpp (initial conditions and detectors),
// file_io_measurements.cpp (the reading regions), file_io_solution.cpp (solution writer).

#include <hdf5.h>

#include "exchange/zantho_io.h"

namespace zantho {

class file_io : public zantho_io {
 public:
  // Throws when the solution file is the measurement file.
  explicit file_io(mode_generator& g);
  ~file_io() override;

  void init_overlap_info() override;
  void read_initial_setup(measurement_vector& measurements, detector_list& detectors, gaps_list& gaps,
                          solution_vec* solution, iteration_vector& iterates) override;
  void write_solution(const solution_vec* solution, const feedback_list* dm_feedback,
                      const feedback_list* mlh_feedback) override;

  // Opens the library for this back end: error printing off on every thread (unless debug
  // bit 14), the complex and feedback_t compound types. Asserts that it is not open yet.
  void init_hdf5();
  // Closes both compound types and the library (see h5_close_library).
  void close_hdf5();

  // Compound types, valid while the library is open: complex {"r", "i"} of fp_t and
  // feedback_t {"iteration", "value"}.
  hid_t complex_type = -1;
  hid_t feedback_type = -1;
  // The command line's file arguments (owned by Args); solution_file is null when none.
  const char* measurements_file;
  const char* initial_conditions_file;
  const char* solution_file;
  bool is_initialized = false;
};

}  // namespace zantho
