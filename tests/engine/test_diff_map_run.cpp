// Whole runs of the program with difference-map iterations on a scan simulated by zantho_scan:
// the progress lines, the residual listing (debug bit 13), the reconstruction approaching the
// known object, and the same listing under several processes and threads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/cli_texts.h"
#include "support/feedback_listing.h"
#include "support/run_program.h"
#include "support/scan_files.h"

using namespace zantho_test;

namespace {

constexpr bool single_precision = sizeof(FP_T) == sizeof(float);

// A simulated scan of 9 x 9 positions: 32 x 32 frames 4 pixels apart on a 64 x 64 object;
// `options` are further options of zantho_scan simulate.
simulated_files nine_by_nine(const std::string& name, std::vector<std::string> options = {}) {
  options.insert(options.begin(), {"--probe", "32", "--object", "64", "--step", "4"});
  return simulated_files(name, options);
}

// Progress lines (bit 3), timings (bit 6), feedback (bit 13).
const std::string progress = "--debug_flags=" + std::to_string((1 << 3) | (1 << 6) | (1 << 13));

}  // namespace

TEST(diff_map_run, lists_falling_residuals_and_approaches_the_known_object) {
  const simulated_files files = nine_by_nine("diff_map_run");
  const program_result r =
      run_zantho({"--diffmap_iterations=60", "--dm_fixed_probe_iter=2", "--feedback_interval=20",
                  "--max_mlh_iterations=0", progress, files.meas, files.init, files.sol});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Starting difference map, 60 iterations...\n DM fixed probe 0\n DM fixed probe 1\n DM 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(count_of(r.out, " DM fixed probe "), 2u);
  EXPECT_EQ(count_of(r.out, "\n DM "), 60u);
  EXPECT_EQ(count_of(r.out, "Difference map iteration time  "), 1u);
  const std::vector<feedback_record> records = listing(r.out, dm_listing);
  ASSERT_EQ(records.size(), 3u) << r.out;
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].id, 20 * i + 19);
  EXPECT_LT(records[2].value, 0.1 * records[0].value) << r.out;
  EXPECT_LT(records[1].value, records[0].value) << r.out;
  // The listing closes the phase, before the solution is written.
  EXPECT_LT(r.out.find(dm_listing), r.out.find("Writing solution..."));
  const double before = object_error(files, files.init), after = object_error(files, files.sol);
  EXPECT_LT(after, 0.5 * before) << "before " << before;
}

// The listing with feedback enabled but no feedback iteration reached is the heading alone;
// without feedback there is no listing.
TEST(diff_map_run, listing_without_records) {
  const simulated_files files = nine_by_nine("diff_map_run_listing");
  const std::vector<std::string> common = {"--diffmap_iterations=2", "--max_mlh_iterations=0", progress, files.meas,
                                           files.init};
  std::vector<std::string> args = common;
  args.insert(args.begin(), "--feedback_interval=5");
  program_result r = run_zantho(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(dm_listing + "\nWriting solution...\n"), std::string::npos) << r.out;
  args = common;
  args.insert(args.begin(), "--feedback_interval=0");
  r = run_zantho(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Starting difference map, 2 iterations...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(dm_listing), std::string::npos) << r.out;
}

TEST(diff_map_run, no_iterations_no_phase) {
  const simulated_files files = nine_by_nine("diff_map_run_none");
  const program_result r = run_zantho({"--diffmap_iterations=0", "--max_mlh_iterations=0", "--feedback_interval=1",
                                       progress, files.meas, files.init});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Starting difference map"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" DM "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(dm_listing), std::string::npos) << r.out;
}

// The same iterations under one process of one thread and under several processes and threads:
// the sums go over other shares in another order, so the residuals agree to rounding.
TEST(diff_map_run, processes_and_threads_agree) {
  const simulated_files files = nine_by_nine("diff_map_run_layouts");
  const std::vector<std::string> args = {"--diffmap_iterations=6", "--dm_fixed_probe_iter=1", "--feedback_interval=2",
                                         "--max_mlh_iterations=0", progress, files.meas, files.init};
  const program_result one = run_zantho_mpi(1, 1, args);
  ASSERT_EQ(one.status, 0) << one.err;
  const std::vector<feedback_record> reference = listing(one.out, dm_listing);
  ASSERT_EQ(reference.size(), 3u) << one.out;
  struct layout {
    int processes, threads;
  };
#ifdef ZANTHO_MPIRUN
  const std::vector<layout> layouts = {{1, 4}, {2, 3}, {3, 2}};
#else
  const std::vector<layout> layouts = {{1, 4}};
#endif
  for (const layout& l : layouts) {
    SCOPED_TRACE(std::to_string(l.processes) + " processes of " + std::to_string(l.threads) + " threads");
    const program_result r = run_zantho_mpi(l.processes, l.threads, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, dm_listing), 1u) << r.out;  // rank 0 alone lists
    const std::vector<feedback_record> records = listing(r.out, dm_listing);
    ASSERT_EQ(records.size(), reference.size()) << r.out;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].id, reference[i].id);
      EXPECT_NEAR(records[i].value, reference[i].value, (single_precision ? 1e-4 : 1e-10) * reference[i].value) << i;
    }
  }
}

// Photon counts of a real measurement on a detector of 2 x 2 modules with gaps, bad pixels of
// the detector and of every pattern recorded as 0, in both file layouts: the dm_listing stay
// finite and fall, and the reconstruction approaches the known object.
TEST(diff_map_run, zero_valued_bad_pixels_under_photon_counts_keep_the_run_finite) {
  const std::vector<std::string> detector = {"--photons", "1e6", "--modules", "2", "--gap", "2",
                                             "--detector-bad-pixels", "5", "--pattern-bad-pixels", "2"};
  for (const char* layout : {"older", "grouped"}) {
    SCOPED_TRACE(layout);
    std::vector<std::string> options = detector;
    if (std::string(layout) == "grouped") options.push_back("--grouped");
    const simulated_files files = nine_by_nine(std::string("diff_map_run_bad_pixels_") + layout, options);
    const program_result r = run_zantho({"--diffmap_iterations=20", "--feedback_interval=1", "--max_mlh_iterations=0",
                                         progress, files.meas, files.init, files.sol});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<feedback_record> records = listing(r.out, dm_listing);
    ASSERT_EQ(records.size(), 20u) << r.out;
    for (const feedback_record& rec : records) EXPECT_TRUE(std::isfinite(rec.value)) << rec.id << ": " << rec.value;
    EXPECT_LT(records[19].value, 0.1 * records[0].value) << r.out;
    const double before = object_error(files, files.init), after = object_error(files, files.sol);
    EXPECT_LT(after, 0.5 * before) << "before " << before;
  }
}
