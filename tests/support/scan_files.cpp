/*
 * Prepares the input files of a scan in a scratch directory and reads back the error that the scan
 * tool prints. scan_files takes its data from a fixture in memory, while simulated_files runs the
 * tool to write them. Both only name the solution file, which a later program run has to create.
 * object_error needs the truth file from simulated_files.
 */
#include "support/scan_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "support/run_program.h"

namespace zantho_test {

// dir is declared first and so initialized first; the paths built from it depend on that.
scan_files::scan_files(const std::string& name)
    : dir(scratch_dir(name)), meas(dir + "/meas.h5"), init(dir + "/init.h5"), sol(dir + "/sol.h5") {}

scan_files::scan_files(const std::string& name, const scan_fixture& scan) : scan_files(name) { write(scan); }

void scan_files::write(const scan_fixture& scan) const {
  scan.write_measurements(meas);
  scan.write_initial_conditions(init);
}

simulated_files::simulated_files(const std::string& name, const std::vector<std::string>& options)
    : dir(scratch_dir(name)),
      meas(dir + "/measurements.h5"),
      init(dir + "/initial.h5"),
      sol(dir + "/solution.h5"),
      truth(dir + "/truth.h5") {
  std::vector<std::string> argv = {ZANTHO_SCAN_BINARY, "simulate"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(dir);
  const program_result r = run_program(argv);
  EXPECT_EQ(r.status, 0) << r.err;
}

double object_error(const simulated_files& files, const std::string& solution, const std::string& reference) {
  std::vector<std::string> argv{ZANTHO_SCAN_BINARY, "compare", files.truth, solution};
  if (!reference.empty()) argv.push_back(reference);
  const program_result r = run_program(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  const double none = std::numeric_limits<double>::quiet_NaN();
  // The number is taken after the last colon: output ending in ": 0.25" gives 0.25. No colon, or
  // no number after it, gives NaN.
  const std::size_t colon = r.out.rfind(':');
  if (colon == std::string::npos) return none;
  const char* text = r.out.c_str() + colon + 1;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end == text ? none : value;
}

}  // namespace zantho_test
