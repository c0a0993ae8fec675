// Whole runs of the program on small scans written by the tests: the run sequence's progress
// lines and exit status, and the failures that end a run with one "Exception: " line.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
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

// Scans whose numbers overflow the build's precision within the first iteration although every
// value's squared modulus is finite: an initial probe or object whose exit waves' intensities
// overflow. Measured amplitudes as large, at every pixel of the last position's pattern (held by
// the last process), sum their squares beyond what the residuals of the scan can hold: they are
// refused at the start.
const double huge = single_precision ? 1e19 : 8e153;
scan_fixture overflowing_patterns() {
  scan_fixture scan = small_scan();
  const std::uint32_t last = scan.num_positions() - 1;
  scan.pattern = [last](std::uint32_t flat, std::uint64_t row, std::uint64_t col) {
    return (flat == last ? huge : 1.0) * (1 + 0.1 * double((flat + 3 * row + col) % 5));
  };
  return scan;
}
scan_fixture overflowing_probe() {
  scan_fixture scan = small_scan();
  scan.probe_value = [](unsigned, unsigned, std::uint64_t row, std::uint64_t col) {
    return std::complex<double>(huge * (1 + 0.1 * double((3 * row + col) % 5)), 0);
  };
  return scan;
}
scan_fixture overflowing_object() {
  scan_fixture scan = small_scan();
  scan.object_value = [](unsigned, unsigned, unsigned, std::uint64_t, std::uint64_t) {
    return std::complex<double>(0, huge);
  };
  return scan;
}
// Nothing measured, under a flat probe and a flat object: without relaxation the measurement
// constraint turns every exit wave to zero, the first iteration's object update turns the
// object's sign exactly, and the second iteration's exit waves and object are exactly zero.
scan_fixture dark_patterns() {
  scan_fixture scan = small_scan();
  scan.pattern = [](std::uint32_t, std::uint64_t, std::uint64_t) { return 0.0; };
  scan.probe_value = [](unsigned, unsigned, std::uint64_t, std::uint64_t) { return std::complex<double>(1, 0); };
  scan.object_value = [](unsigned, unsigned, unsigned, std::uint64_t, std::uint64_t) {
    return std::complex<double>(1, 0);
  };
  return scan;
}

// The scan of dark_patterns with a second measurement group of 2 x 2 positions over an area of
// its own, under a second probe (columns 20 to 31 of a wider object) or on a second object
// (12 x 12); every pattern bright, or those of the second group dark. Dark, the second part
// goes to zero as the scan of dark_patterns does: the second object in the second iteration;
// the second probe, unregularised, in the first iteration that updates it.
scan_fixture two_part_scan(bool second_probe, bool dark) {
  scan_fixture scan = dark_patterns();
  const std::uint32_t second_group = scan.num_positions();
  fixture_group g;
  const std::uint64_t first_col = second_probe ? 20 : 0;
  for (std::uint64_t r = 0; r < 2; ++r)
    for (std::uint64_t c = 0; c < 2; ++c) g.positions.push_back({4 * r, first_col + 4 * c});
  if (second_probe) {
    scan.probes.push_back({8, 8});
    scan.objects[0].cols = 32;
    g.probe = 1;
  } else {
    scan.objects.push_back({12, 12});
    g.object = 1;
  }
  scan.groups.push_back(g);
  scan.pattern = [second_group, dark](std::uint32_t flat, std::uint64_t row, std::uint64_t col) {
    return dark && flat >= second_group ? 0.0 : 1 + 0.1 * double((flat + 3 * row + col) % 5);
  };
  return scan;
}
scan_fixture dark_second_object() { return two_part_scan(false, true); }
scan_fixture dark_second_probe() { return two_part_scan(true, true); }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A run that computed an error value that is not finite, or whose phase left a solution that is
// not finite or zero everywhere; the solution path holds an earlier file, which must stay as it
// was. Each fails alike with and without feedback records.
struct non_finite_case {
  const char* what;
  scan_fixture (*scan)();
  std::vector<std::string> options;
  std::string message;
};

const std::string huge_background = single_precision ? "3e38" : "1e308";

const non_finite_case non_finite_cases[] = {
    {"difference-map intensities overflow", overflowing_probe,
     {"--diffmap_iterations=3", "--max_mlh_iterations=0"},
     "Difference map: the residual of iteration 0 is not finite"},
    {"difference-map intensities overflow under a huge object", overflowing_object,
     {"--diffmap_iterations=1", "--max_mlh_iterations=0"},
     "Difference map: the residual of iteration 0 is not finite"},
    {"difference map leaves the object zero everywhere", dark_patterns,
     {"--diffmap_iterations=2", "--dm_fixed_probe_iter=2", "--pfft_relaxation=0", "--max_mlh_iterations=0"},
     "Difference map: object 0 is zero everywhere"},
    {"difference map leaves the second of two objects under one probe zero everywhere", dark_second_object,
     {"--diffmap_iterations=2", "--dm_fixed_probe_iter=2", "--pfft_relaxation=0", "--max_mlh_iterations=0"},
     "Difference map: object 1 is zero everywhere"},
    {"difference map leaves the second of two probes on one object zero everywhere", dark_second_probe,
     {"--diffmap_iterations=3", "--dm_fixed_probe_iter=2", "--pfft_relaxation=0", "--probe_regularization=0",
      "--max_mlh_iterations=0"},
     "Difference map: probe 1 is zero everywhere"},
    {"refinement error overflows with a huge background addend", small_scan,
     {"--diffmap_iterations=2", "--max_mlh_iterations=3", "--background_correction=" + huge_background},
     "Maximum likelihood refinement: the error value of iteration 0 is not finite"},
};

const char* const feedback_settings[] = {"--feedback_interval=0", "--feedback_interval=1"};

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
    const scan_files s(std::string("run_non_finite_") + std::to_string(&c - non_finite_cases), c.scan());
    for (const char* feedback : feedback_settings) {
      SCOPED_TRACE(std::string(c.what) + ", " + feedback);
      std::ofstream(s.sol) << "an earlier result";
      const program_result r =
          run_zantho_mpi(1, 2, c.options + std::vector<std::string>{feedback, s.meas, s.init, s.sol});
      expect_exception_line(r, c.message + "\n");
      EXPECT_TRUE(contents(s.sol) == "an earlier result") << "the solution path was written";
    }
  }
}

// The phases' checks take the probes and the objects each from their own list: a scan with more
// objects than probes, or more probes than objects, ends both phases without a refusal.
TEST(run, phases_with_unequal_probe_and_object_counts_pass_their_end_checks) {
  for (const bool second_probe : {false, true}) {
    SCOPED_TRACE(second_probe ? "two probes, one object" : "one probe, two objects");
    const scan_files s(std::string("run_two_parts_") + (second_probe ? "probes" : "objects"),
                       two_part_scan(second_probe, false));
    const program_result r = run_zantho_mpi(
        1, 2, {"--diffmap_iterations=3", "--dm_fixed_probe_iter=2", "--max_mlh_iterations=2", s.meas, s.init, s.sol});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::ifstream(s.sol).good()) << "no solution was written";
  }
}

namespace {

// small_scan with values of 1 in every pattern but one value at pixel (3, 4) of pattern 5.
scan_fixture one_bright_pixel(h5_layout layout, double value) {
  scan_fixture scan = small_scan();
  scan.layout = layout;
  scan.pattern = [value](std::uint32_t flat, std::uint64_t row, std::uint64_t col) {
    return flat == 5 && row == 3 && col == 4 ? value : 1.0;
  };
  return scan;
}

// The largest sum of squares of a pattern's amplitudes in the 16 positions of small_scan,
// max / (4 x 16), and the bright values around it: pattern 5 holds 63 values of 1 besides.
const double square_sum_limit = std::numeric_limits<FP_T>::max() / 64;
const double just_inside = std::sqrt(square_sum_limit - 63) * (1 - 1e-5);
const double just_outside = std::sqrt(square_sum_limit) * (1 + 1e-5);
// One value whose square is finite, far beyond the limit: without the limit the difference
// map ends with its object zero everywhere.
const double squarable = single_precision ? 1.8e19 : 1.3e154;

const std::vector<std::string> difference_map_and_refinement[] = {
    {"--diffmap_iterations=30", "--max_mlh_iterations=0"},
    {"--diffmap_iterations=30", "--max_mlh_iterations=5"},
};

}  // namespace

TEST(run, a_pattern_whose_squares_sum_beyond_the_limit_of_the_scan_is_refused_at_the_start) {
  for (h5_layout layout : {h5_layout::older, h5_layout::grouped}) {
    const std::string source = layout == h5_layout::older ? "(dataset /measurements/measurement_5/diff_pat)"
                                                          : "(dataset /measurement/n0/data, slab 5)";
    for (double value : {squarable, just_outside}) {
      const scan_files s("run_square_sum_" + std::to_string(int(layout)) + (value == squarable ? "_far" : "_near"),
                         one_bright_pixel(layout, value));
      for (const std::vector<std::string>& iterations : difference_map_and_refinement) {
        SCOPED_TRACE(source + ", " + std::to_string(value) + ", " + iterations[1]);
        const program_result r = run_zantho_mpi(1, 2, iterations + std::vector<std::string>{s.meas, s.init, s.sol});
        expect_exception_line(r, "Measured values too large in diffraction pattern 5 at row 3, column 4 " + source +
                                     ": the pattern's squared amplitudes sum to ");
        EXPECT_NE(r.err.find(" the largest " + std::string(single_precision ? "float" : "double") +
                             " value over 4 x 16 scan positions"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::ifstream(s.sol).good()) << "a solution was written";
      }
    }
  }
}

TEST(run, the_last_processs_pattern_beyond_the_limit_is_refused_before_any_phase) {
#ifdef ZANTHO_MPIRUN
  const int processes = 3;
#else
  const int processes = 1;
#endif
  const scan_files s("run_square_sum_last_pattern", overflowing_patterns());
  const std::vector<std::string> phases[] = {{"--diffmap_iterations=3", "--max_mlh_iterations=0"},
                                             {"--diffmap_iterations=0", "--max_mlh_iterations=3"}};
  for (const std::vector<std::string>& iterations : phases) {
    SCOPED_TRACE(iterations[0]);
    const program_result r =
        run_zantho_processes(processes, 2, iterations + std::vector<std::string>{s.meas, s.init, s.sol});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Exception: Measured values too large in diffraction pattern 15 at row "), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::ifstream(s.sol).good()) << "a solution was written";
  }
}

// Just inside the limit the difference map runs to a finite result. The refinement's squared
// gradient norm grows as the fourth power of the amplitudes and overflows there: the run
// reports it and writes nothing, where the refinement used to give up silently and the run
// ended with status 0.
TEST(run, a_pattern_whose_squares_sum_just_inside_the_limit_runs_the_difference_map_and_fails_the_refinement) {
  for (h5_layout layout : {h5_layout::older, h5_layout::grouped}) {
    const scan_files s("run_square_sum_inside_" + std::to_string(int(layout)), one_bright_pixel(layout, just_inside));
    for (const std::vector<std::string>& iterations : difference_map_and_refinement) {
      SCOPED_TRACE(std::to_string(int(layout)) + ", " + iterations[1]);
      std::remove(s.sol.c_str());
      const program_result r = run_zantho_mpi(1, 2, iterations + std::vector<std::string>{s.meas, s.init, s.sol});
      if (iterations[1] == "--max_mlh_iterations=0") {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::ifstream(s.sol).good()) << "no solution was written";
      } else {
        expect_exception_line(
            r, "Maximum likelihood refinement: the squared norm of the gradient of iteration 0 is not finite\n");
        EXPECT_FALSE(std::ifstream(s.sol).good()) << "a solution was written";
      }
    }
  }
}

#ifdef ZANTHO_MPIRUN
// Every process reaches the same decision: whichever lines the abort lets through carry the
// same message, and no process is left waiting.
TEST(run, a_non_finite_phase_fails_on_every_process_alike) {
  for (const non_finite_case& c : non_finite_cases) {
    SCOPED_TRACE(c.what);
    const scan_files s(std::string("run_non_finite_processes_") + std::to_string(&c - non_finite_cases), c.scan());
    const program_result r =
        run_zantho_mpi(3, 2, c.options + std::vector<std::string>{"--feedback_interval=0", s.meas, s.init, s.sol});
    EXPECT_NE(r.status, 0);
    const std::size_t lines = count_of(r.err, "Exception: ");
    EXPECT_GE(lines, 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "Exception: " + c.message + "\n"), lines) << r.err;
    EXPECT_FALSE(std::ifstream(s.sol).good()) << "a solution was written";
  }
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
