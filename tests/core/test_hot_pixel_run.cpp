// Whole runs on a scan simulated by zantho_scan whose detector of 2 x 2 modules and whose
// patterns have bad pixels holding the 0 of dead pixels or huge values, as saturated and hot
// pixels of counting detectors read (a 16-bit counter's 65535, a 32-bit counter's 4294967295),
// under a million photons. Listed as bad, those pixels keep their model in the difference map's
// replacement and are left out of its residual and of the refinement's error and gradient: a
// run follows the run on the same scan whose bad pixels hold another value, and the
// refinement's values stay positive and run their course.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/feedback_listing.h"
#include "support/run_program.h"
#include "support/scan_files.h"

using namespace zantho_test;

namespace {

constexpr bool single_precision = sizeof(FP_T) == sizeof(float);

// 9 x 9 positions of 32 x 32 frames 4 pixels apart on a 64 x 64 object; 4 bad pixels of the
// detector and 2 of every pattern (the same pixels whatever they hold).
simulated_files scan_with_bad_pixels_holding(const std::string& value) {
  return simulated_files("hot_pixel_run_" + value,
                         {"--probe", "32", "--object", "64", "--step", "4", "--photons", "1e6", "--modules", "2",
                          "--gap", "2", "--detector-bad-pixels", "4", "--pattern-bad-pixels", "2",
                          "--bad-pixel-value", value});
}

// Feedback (bit 13) and the refinement's results (bit 11).
const std::string listings = "--debug_flags=" + std::to_string((1 << 11) | (1 << 13));

struct run_listings {
  std::vector<feedback_record> dm, mlh;
};

run_listings run(const simulated_files& files, int processes, int threads, const std::vector<std::string>& options) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"--feedback_interval=1", listings, files.meas, files.init, files.sol});
  const program_result r = run_zantho_processes(processes, threads, args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("stop value reached"), std::string::npos) << r.out;
  return {listing(r.out, dm_listing), listing(r.out, mlh_listing)};
}

// Every refinement record positive, one per iteration and the final one: the refinement ran
// all its iterations.
void expect_full_positive_refinement(const std::vector<feedback_record>& mlh, unsigned iterations) {
  ASSERT_EQ(mlh.size(), iterations + 1);
  for (unsigned j = 0; j <= iterations; ++j) {
    EXPECT_EQ(mlh[j].id, j);
    EXPECT_GT(mlh[j].value, 0) << "iteration " << j;
  }
}

void expect_close(const std::vector<feedback_record>& got, const std::vector<feedback_record>& want, double tolerance,
                  const char* phase) {
  ASSERT_EQ(got.size(), want.size()) << phase;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << phase;
    EXPECT_NEAR(got[i].value, want[i].value, tolerance * want[i].value) << phase << " record " << i;
  }
}

}  // namespace

// The refinement alone, from the initial conditions, on one thread: bad pixels holding nothing
// or a saturated counter's value give the same values to the last bit.
TEST(hot_pixel_run, the_refinement_does_not_see_what_bad_pixels_hold) {
  const std::vector<std::string> refinement = {"--diffmap_iterations=0", "--max_mlh_iterations=10"};
  const run_listings reference = run(scan_with_bad_pixels_holding("0"), 1, 1, refinement);
  expect_full_positive_refinement(reference.mlh, 10);
  for (const char* value : {"65535", "4294967295"}) {
    SCOPED_TRACE(std::string("bad pixels holding ") + value);
    const run_listings hot = run(scan_with_bad_pixels_holding(value), 1, 1, refinement);
    ASSERT_EQ(hot.mlh.size(), reference.mlh.size());
    for (std::size_t j = 0; j < hot.mlh.size(); ++j) EXPECT_EQ(hot.mlh[j].value, reference.mlh[j].value) << j;
  }
}

// Difference map, then refinement. A masked pixel keeps its wave in the difference map whatever
// it holds, so bad pixels holding a dead pixel's 0 or a hot one's value steer the run as
// modest ones do, to rounding. Under MPI on two processes.
TEST(hot_pixel_run, bad_pixels_steer_the_run_alike_whatever_they_hold) {
#ifdef ZANTHO_MPIRUN
  const int processes = 2;
#else
  const int processes = 1;
#endif
  const unsigned iterations = 5;
  const std::vector<std::string> phases = {"--diffmap_iterations=30",
                                           "--max_mlh_iterations=" + std::to_string(iterations)};
  const run_listings reference = run(scan_with_bad_pixels_holding("1000"), processes, 2, phases);
  ASSERT_EQ(reference.dm.size(), 30u);
  expect_full_positive_refinement(reference.mlh, iterations);
  for (const char* value : {"0", "65535", "4294967295"}) {
    SCOPED_TRACE(std::string("bad pixels holding ") + value);
    const run_listings hot = run(scan_with_bad_pixels_holding(value), processes, 2, phases);
    expect_close(hot.dm, reference.dm, single_precision ? 1e-5 : 1e-12, "difference map");
    expect_full_positive_refinement(hot.mlh, iterations);
    expect_close(hot.mlh, reference.mlh, single_precision ? 1e-4 : 1e-12, "refinement");
  }
}
