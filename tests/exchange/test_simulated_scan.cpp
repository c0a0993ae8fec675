// A simulated scan reconstructed through the program, from the files that zantho_scan writes
// to the solution file: the difference map approaches the known object; the older and the
// grouped layout of the same data, and one or three processes, give the same solution to
// rounding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scan_files.h"

using namespace zantho_test;

namespace {

const int iterations = 100;

// 32 x 32 frames 4 pixels apart on a 96 x 96 object, in the older or the grouped layout.
simulated_files simulated(const std::string& name, bool grouped) {
  std::vector<std::string> options = {"--probe", "32", "--object", "96", "--step", "4"};
  if (grouped) options.push_back("--grouped");
  return simulated_files(name, options);
}

// Difference map only; np processes of two threads.
program_result reconstruct(const simulated_files& s, const std::string& solution, int np) {
  const std::vector<std::string> args = {"--diffmap_iterations=" + std::to_string(iterations),
                                         "--max_mlh_iterations=0", s.meas, s.init, solution};
  return run_zantho_processes(np, 2, args, 300);
}

// Runs that differ only in rounding drift apart along the global phase and the phase ramp,
// which leave every pattern unchanged; apart from those they agree closely.
const double same_but_rounding = sizeof(FP_T) == 4 ? 1e-3 : 1e-6;

}  // namespace

TEST(simulated_scan, the_difference_map_approaches_the_known_object_in_both_layouts) {
  const simulated_files older = simulated("simulated_older", false), grouped = simulated("simulated_grouped", true);
  const double before = object_error(older, older.init);
  EXPECT_GT(before, 0.3);

  program_result r = reconstruct(older, older.sol, 1);
  ASSERT_EQ(r.status, 0) << r.err;
  const double after = object_error(older, older.sol);
  EXPECT_LT(after, 0.02) << "from " << before;

  r = reconstruct(grouped, grouped.sol, 1);
  ASSERT_EQ(r.status, 0) << r.err;
  // max_sum intensities give back the amplitudes to rounding, so the runs agree to rounding.
  EXPECT_LT(object_error(older, grouped.sol, older.sol), same_but_rounding);

#ifdef ZANTHO_MPIRUN
  r = reconstruct(older, older.dir + "/solution3.h5", 3);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(object_error(older, older.dir + "/solution3.h5", older.sol), same_but_rounding);
#endif
}
