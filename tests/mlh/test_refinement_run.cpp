// Whole runs of the program with refinement iterations on a small scan written by the test: the
// progress lines, the falling error values, the timing lines, and the same values under several
// processes and threads.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_texts.h"
#include "support/h5_fixture.h"
#include "support/run_program.h"
#include "support/scan_files.h"

using namespace zantho_test;

namespace {

constexpr bool single_precision = sizeof(FP_T) == sizeof(float);

// 5 x 5 positions of an 8 x 8 probe on a 24 x 24 object.
scan_fixture small_scan() { return scan_fixture::grid(24, 24, 8, 8, 5, 5, 4); }

// Progress lines (bit 3), timings (bit 6), the refinement's symbols and result (bit 11).
const std::string progress = "--debug_flags=" + std::to_string((1 << 3) | (1 << 6) | (1 << 11));

// The values of the "MLH <j>: <value>" lines, in order.
std::vector<double> iteration_values(const std::string& out) {
  std::vector<double> values;
  std::istringstream in(out);
  std::string line;
  for (unsigned j = 0; std::getline(in, line);) {
    const std::string head = "MLH " + std::to_string(j) + ": ";
    const std::size_t at = line.find(head);
    if (at == std::string::npos || line.find("stop value") != std::string::npos) continue;
    values.push_back(std::stod(line.substr(at + head.size())));
    ++j;
  }
  return values;
}

}  // namespace

TEST(refinement_run, reports_falling_error_values_and_its_time) {
  const scan_files files("refinement_run", small_scan());
  const program_result r = run_zantho(
      {"--diffmap_iterations=0", "--max_mlh_iterations=6", progress, files.meas, files.init, files.sol});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Starting maximum likelihood optimization, max 6 iterations...\n"), std::string::npos) << r.out;
  const std::vector<double> values = iteration_values(r.out);
  ASSERT_GE(values.size(), 2u) << r.out;
  for (std::size_t j = 1; j < values.size(); ++j) EXPECT_LT(values[j], values[j - 1]) << r.out;
  EXPECT_EQ(count_of(r.out, "result: "), 1u) << r.out;
  EXPECT_NE(r.out.find("MLH optimization time          "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    per iteration              "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    iterations                 "), std::string::npos) << r.out;
  // The refinement comes before the solution is written.
  EXPECT_LT(r.out.find("result: "), r.out.find("Writing solution..."));
}

TEST(refinement_run, no_iterations_no_refinement) {
  const scan_files files("refinement_run_none", small_scan());
  const program_result r =
      run_zantho({"--diffmap_iterations=0", "--max_mlh_iterations=0", progress, files.meas, files.init});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Starting maximum likelihood"), std::string::npos);
  EXPECT_EQ(r.out.find("MLH "), std::string::npos);
}

// The same iterations under one process of one thread and under several processes and threads:
// every sum goes over other shares in another order, so the values agree to rounding.
TEST(refinement_run, processes_and_threads_agree) {
  const scan_files files("refinement_run_layouts", small_scan());
  const std::vector<std::string> args = {"--diffmap_iterations=0", "--max_mlh_iterations=4", progress, files.meas,
                                         files.init};
  const program_result one = run_zantho_mpi(1, 1, args);
  ASSERT_EQ(one.status, 0) << one.err;
  const std::vector<double> reference = iteration_values(one.out);
  ASSERT_EQ(reference.size(), 4u) << one.out;
  struct layout {
    int processes, threads;
  };
#ifdef ZANTHO_MPIRUN
  const std::vector<layout> layouts = {{1, 3}, {2, 2}, {3, 1}, {4, 2}};
#else
  const std::vector<layout> layouts = {{1, 3}};
#endif
  for (const layout& l : layouts) {
    SCOPED_TRACE(std::to_string(l.processes) + " processes of " + std::to_string(l.threads) + " threads");
    const program_result r = run_zantho_mpi(l.processes, l.threads, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> values = iteration_values(r.out);
    ASSERT_EQ(values.size(), reference.size()) << r.out;
    // In single precision the later line searches may take other branches.
    const std::size_t compared = single_precision ? 2 : values.size();
    for (std::size_t j = 0; j < compared; ++j)
      EXPECT_NEAR(values[j], reference[j], (single_precision ? 1e-2 : 1e-9) * reference[j]) << j;
  }
}
