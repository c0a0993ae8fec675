#pragma once

// Input files of a scan in a fresh directory of the test scratch area, for tests that run the
// programs: the files of an HDF5 fixture, or those that "zantho_scan simulate" writes.

#include <string>
#include <vector>

#include "support/h5_fixture.h"

namespace zantho_test {

// The measurement and initial-conditions files of a scan, and the name of its solution file,
// in a directory of their own.
struct scan_files {
  // The directory alone; write puts the files there.
  explicit scan_files(const std::string& name);
  // The directory and the scan's two files.
  scan_files(const std::string& name, const scan_fixture& scan);
  void write(const scan_fixture& scan) const;

  std::string dir, meas, init, sol;
};

// The files that "zantho_scan simulate" writes into a directory of their own with its
// `options` (frame and object sizes, step, layout): the measurements, the initial conditions
// (the known probe, a flat object) and the truth; and the name of a solution file beside them.
struct simulated_files {
  simulated_files(const std::string& name, const std::vector<std::string>& options);

  std::string dir, meas, init, sol, truth;
};

// The object error that "zantho_scan compare" prints for a solution (or the initial
// conditions) against the known object, or against a reference solution; not a number when
// it prints none.
double object_error(const simulated_files& files, const std::string& solution, const std::string& reference = "");

}  // namespace zantho_test
