#pragma once

// The HDF5 back end: reads the measurement and initial-conditions files, writes the solution
// file. Its sources: file_io.cpp (construction), h5_session.cpp (library set-up),
// file_io_geometry.cpp (option completion and scan geometry), file_io_setup.cpp (initial
// conditions and detectors), file_io_measurements.cpp (the reading regions),
// file_io_solution.cpp (solution writer).

#include <memory>
#include <string>

#include "exchange/h5_session.h"
#include "exchange/zantho_io.h"

namespace zantho {

class staged_file;

class file_io : public zantho_io {
 public:
  // Checks the paths before any input is read, on every process: throws when the measurement
  // or the initial-conditions file leads to something that exists but is no regular file
  // (opening a pipe would block), when the solution file is the measurement file, and on rank
  // 0 when the solution file name is empty or stage_solution fails there.
  explicit file_io(mode_generator& g);
  ~file_io() override;

  void init_overlap_info() override;
  void read_initial_setup(measurement_vector& measurements, detector_list& detectors, gaps_list& gaps,
                          solution_vec* solution, iteration_vector& iterates) override;
  void write_solution(const solution_vec* solution, const feedback_list* dm_feedback,
                      const feedback_list* mlh_feedback) override;

  // Opens the measurement file for reading; throws "Unable to open measurements file: <path>".
  H5File open_measurements() const;

  // The library session of the readers: opened by init_overlap_info, closed when
  // read_initial_setup leaves (or with the back end). The writer holds a session of its own.
  std::unique_ptr<h5_session> hdf5;
  bool is_initialized() const { return hdf5 != nullptr; }

  // The temporary file of a solution to be published at file_name (rank 0): refuses a path
  // that leads to anything but a regular file, and a symbolic link that leads to no file
  // (dangling, or a loop), then creates the file beside the file that the path leads to.
  // Throws with the system's reason when that is not possible.
  static std::unique_ptr<staged_file> stage_solution(const std::string& file_name);

  // The command line's file arguments (owned by Args); solution_file is null when none.
  const char* measurements_file;
  const char* initial_conditions_file;
  const char* solution_file;
};

}  // namespace zantho
