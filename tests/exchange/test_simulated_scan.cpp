// A simulated scan reconstructed through the program, from the files that zantho_scan writes
// to the solution file: the difference map approaches the known object; the older and the
// grouped layout of the same data, and one or three processes, give the same solution to
// rounding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"

using namespace zantho_test;

namespace {

const int iterations = 100;

struct scan_files {
  std::string dir;
  explicit scan_files(const std::string& name, bool grouped) : dir(scratch_dir(name)) {
    std::vector<std::string> argv{ZANTHO_SCAN_BINARY, "simulate", "--probe", "32", "--object", "96", "--step", "4"};
    if (grouped) argv.push_back("--grouped");
    argv.push_back(dir);
    const program_result r = run_program(argv, 60);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string path(const char* name) const { return dir + "/" + name; }
};

// Difference map only; np processes of two threads.
program_result reconstruct(const scan_files& s, const std::string& solution, int np) {
  const std::vector<std::string> args = {"--diffmap_iterations=" + std::to_string(iterations),
                                         "--max_mlh_iterations=0", s.path("measurements.h5"),
                                         s.path("initial.h5"), solution};
  if (np > 1) return run_zantho_mpi(np, 2, args, 300);
  std::vector<std::string> argv{ZANTHO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, 300, {"OMP_NUM_THREADS=2"});
}

// The object error that zantho_scan compare prints (the number after the last colon): against
// the known object, or against a reference solution.
double object_error(const scan_files& s, const std::string& solution, const std::string& reference = "") {
  std::vector<std::string> argv{ZANTHO_SCAN_BINARY, "compare", s.path("truth.h5"), solution};
  if (!reference.empty()) argv.push_back(reference);
  const program_result r = run_program(argv, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t colon = r.out.rfind(':');
  return colon == std::string::npos ? 1e9 : std::strtod(r.out.c_str() + colon + 1, nullptr);
}

// Runs that differ only in rounding drift apart along the global phase and the phase ramp,
// which leave every pattern unchanged; apart from those they agree closely.
const double same_but_rounding = sizeof(FP_T) == 4 ? 1e-3 : 1e-6;

}  // namespace

TEST(simulated_scan, the_difference_map_approaches_the_known_object_in_both_layouts) {
  const scan_files older("simulated_older", false), grouped("simulated_grouped", true);
  const double before = object_error(older, older.path("initial.h5"));
  EXPECT_GT(before, 0.3);

  program_result r = reconstruct(older, older.path("solution.h5"), 1);
  ASSERT_EQ(r.status, 0) << r.err;
  const double after = object_error(older, older.path("solution.h5"));
  EXPECT_LT(after, 0.02) << "from " << before;

  r = reconstruct(grouped, grouped.path("solution.h5"), 1);
  ASSERT_EQ(r.status, 0) << r.err;
  // max_sum intensities give back the amplitudes to rounding, so the runs agree to rounding.
  EXPECT_LT(object_error(older, grouped.path("solution.h5"), older.path("solution.h5")), same_but_rounding);

#ifdef ZANTHO_MPIRUN
  r = reconstruct(older, older.path("solution3.h5"), 3);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(object_error(older, older.path("solution3.h5"), older.path("solution.h5")), same_but_rounding);
#endif
}
