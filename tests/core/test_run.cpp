// Whole runs of the program on small scans written by the tests: the run sequence's progress
// lines and exit status, and the failures that end a run with one "Exception: " line.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/cli_texts.h"
#include "support/h5_fixture.h"
#include "support/run_program.h"
#include "support/scan_files.h"

using namespace zantho_test;

namespace {

// A 4 x 4 grid of positions of an 8 x 8 probe on a 20 x 20 object.
scan_fixture small_scan() { return scan_fixture::grid(20, 20, 8, 8, 4, 4, 4); }

const std::vector<std::string> no_iterations = {"--diffmap_iterations=0", "--max_mlh_iterations=0"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One "Exception: " line with this message on standard error, nothing else of the program.
void expect_exception_line(const program_result& r, const std::string& message) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "Exception: "), 1u) << r.err;
  EXPECT_NE(r.err.find("Exception: " + message), std::string::npos) << r.err;
}

constexpr bool single_precision = sizeof(FP_T) == sizeof(float);

// Just below the square root of the largest number: input up to it is accepted (its square is
// finite), but a sum of a few such squares is not.
const double root_of_largest = single_precision ? 1.8e19 : 1.3e154;

// Scans whose numbers overflow the build's precision within the first iteration: measured
// amplitudes whose squared residuals overflow, or an initial probe whose intensity overflows.
scan_fixture overflowing_patterns() {
  scan_fixture scan = small_scan();
  scan.pattern = [](std::uint32_t flat, std::uint64_t row, std::uint64_t col) {
    return root_of_largest / 2 * (1 + 0.1 * double((flat + 3 * row + col) % 5));
  };
  return scan;
}
scan_fixture overflowing_probe() {
  scan_fixture scan = small_scan();
  scan.probe_value = [](unsigned, unsigned, std::uint64_t row, std::uint64_t col) {
    return std::complex<double>(root_of_largest * (1 + 0.1 * double((3 * row + col) % 5)) / 1.4, 0);
  };
  return scan;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A run whose phase ended with values that are not finite; the solution path holds an earlier
// file, which must stay as it was.
struct non_finite_case {
  const char* what;
  scan_fixture (*scan)();
  std::vector<std::string> options;
  std::string message;
};

const non_finite_case non_finite_cases[] = {
    {"difference-map residuals overflow", overflowing_patterns,
     {"--diffmap_iterations=3", "--feedback_interval=1", "--max_mlh_iterations=0"},
     "Difference map: feedback record 0 (iteration 0) is not finite"},
    {"difference-map iterates overflow without feedback", overflowing_probe,
     {"--diffmap_iterations=3", "--feedback_interval=0", "--max_mlh_iterations=0"},
     "Difference map: the solution holds non-finite values"},
    {"refinement error overflows", overflowing_patterns,
     {"--diffmap_iterations=0", "--feedback_interval=1", "--max_mlh_iterations=3"},
     "Maximum likelihood refinement: feedback record 0 (iteration 0) is not finite"},
};

}  // namespace

TEST(run, without_iterations_writes_the_initial_setup) {
  const scan_files s("run_plain", small_scan());
  const program_result r =
      run_zantho_mpi(1, 2, no_iterations + std::vector<std::string>{"--debug_flags=72", s.meas, s.init, s.sol});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto reading = r.out.find("Reading initial setup...\n");
  const auto writing = r.out.find("Writing solution...\n");
  ASSERT_NE(reading, std::string::npos) << r.out;
  ASSERT_NE(writing, std::string::npos) << r.out;
  EXPECT_LT(reading, writing);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nI/O {28}[0-9.e-]+ seconds\n"))) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 10), "Finished.\n");
  EXPECT_EQ(count_of(r.out, "Finished."), 1u);
}

TEST(run, input_that_cannot_be_opened_ends_with_one_exception_line) {
  const std::string dir = scratch_dir("run_missing");
  const program_result r = run_zantho(no_iterations + std::vector<std::string>{dir + "/none.h5", dir + "/none2.h5"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "Exception: "), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("Exception: ", 0), 0u) << r.err;
}

TEST(run, the_error_path_still_reports_finished_without_the_process_layer) {
  // Without MPI the error path goes on to the common end: "Finished." with bit 3, status 1.
#ifndef ZANTHO_MPIRUN
  const std::string dir = scratch_dir("run_missing_finished");
  const program_result r = run_zantho({"--debug_flags=8", dir + "/none.h5", dir + "/none2.h5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(r.out.size() < 10 ? 0 : r.out.size() - 10), "Finished.\n") << r.out;
#else
  GTEST_SKIP() << "with MPI the error path aborts all processes";
#endif
}

TEST(run, one_core_per_position_at_most) {
  // 4 positions: 4 threads run, 5 are refused before anything is divided.
  const scan_files s("run_cores", scan_fixture::grid(12, 12, 8, 8, 2, 2, 4));
  const auto args = no_iterations + std::vector<std::string>{s.meas, s.init};
  const program_result fits = run_zantho_mpi(1, 4, args);
  EXPECT_EQ(fits.status, 0) << fits.err;
  const program_result too_many = run_zantho_mpi(1, 5, args);
  expect_exception_line(too_many,
                        "Not enough diffraction patterns to make use of all threads (waste of compute resources: "
                        "reduce the number of threads or processes)\n");
}

TEST(run, a_scan_without_valid_pixels_is_refused) {
  scan_fixture scan = scan_fixture::grid(12, 12, 8, 8, 2, 2, 4);
  for (std::uint64_t r = 0; r < 8; ++r)
    for (std::uint64_t c = 0; c < 8; ++c) scan.detectors[0].bad_pixels.push_back({r, c});
  const scan_files s("run_no_valid_pixels", scan);
  const program_result r = run_zantho_mpi(1, 2, no_iterations + std::vector<std::string>{s.meas, s.init});
  expect_exception_line(r, "The measurements hold no valid detector pixel");
}

TEST(run, a_phase_that_leaves_non_finite_values_fails_and_writes_no_solution) {
  for (const non_finite_case& c : non_finite_cases) {
    SCOPED_TRACE(c.what);
    const scan_files s(std::string("run_non_finite_") + std::to_string(&c - non_finite_cases), c.scan());
    std::ofstream(s.sol) << "an earlier result";
    const program_result r = run_zantho_mpi(1, 2, c.options + std::vector<std::string>{s.meas, s.init, s.sol});
    expect_exception_line(r, c.message + "\n");
    EXPECT_TRUE(contents(s.sol) == "an earlier result") << "the solution path was written";
  }
}

#ifdef ZANTHO_MPIRUN
// Every process reaches the same decision: whichever line the abort lets through names the
// same first non-finite record.
TEST(run, a_non_finite_phase_fails_on_every_process_alike) {
  const non_finite_case& c = non_finite_cases[0];
  const scan_files s("run_non_finite_processes", c.scan());
  const program_result r = run_zantho_mpi(3, 1, c.options + std::vector<std::string>{s.meas, s.init, s.sol});
  EXPECT_NE(r.status, 0);
  const std::size_t lines = count_of(r.err, "Exception: ");
  EXPECT_GE(lines, 1u) << r.err;
  EXPECT_EQ(count_of(r.err, "Exception: " + c.message + "\n"), lines) << r.err;
}

TEST(run, two_processes_end_once) {
  const scan_files s("run_two_processes_ok", small_scan());
  const program_result r =
      run_zantho_mpi(2, 2, no_iterations + std::vector<std::string>{"--debug_flags=8", s.meas, s.init, s.sol});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "Reading initial setup..."), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "Finished."), 1u) << r.out;
}

TEST(run, a_failure_on_two_processes_aborts_the_run) {
  // Every process fails; the first abort ends the run with a non-zero status.
  const std::string dir = scratch_dir("run_two_processes");
  const program_result failed = run_zantho_mpi(2, 1, {dir + "/none.h5", dir + "/none2.h5"});
  EXPECT_NE(failed.status, 0);
  EXPECT_GE(count_of(failed.err, "Exception: "), 1u) << failed.err;
  EXPECT_LE(count_of(failed.err, "Exception: "), 2u) << failed.err;
}
#endif
