// Whole runs that move the common distance of three object slices, by adjustment between
// iterations and by optimisation as a free coordinate: each run ends soon with status 0,
// never tries or applies a distance that is not above 0, and writes a solution that the next
// run takes as its initial conditions.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/cli_texts.h"
#include "support/run_program.h"
#include "support/scan_files.h"

using namespace zantho_test;

namespace {

// 25 positions of a 32 x 32 probe, 1e6 photons; the initial conditions hold one slice, the
// command line's distances make three.
simulated_files twenty_five(const std::string& name) {
  return simulated_files(name, {"--probe", "32", "--object", "64", "--step", "8", "--photons", "1e6"});
}

// Listings (bit 8), the line-search trace (bit 10), the slice-distance trace (bit 24).
const std::string traces = "--debug_flags=" + std::to_string((1 << 8) | (1 << 10) | (1 << 24));

// The numbers that follow `label` on the lines of out that contain it, up to the first word.
std::vector<double> numbers_after(const std::string& out, const std::string& label) {
  std::vector<double> numbers;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t at = line.find(label);
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + label.size()));
    double d;
    while (rest >> d) numbers.push_back(d);
  }
  return numbers;
}

// The distances of the adjustment's "trying <distance>: <error>" lines; a trial refused without
// an evaluation shows words in place of the error.
std::vector<double> adjustment_trials(const std::string& out) {
  std::vector<double> distances;
  std::istringstream in(out);
  std::string line;
  const std::string label = "       trying ";
  while (std::getline(in, line)) {
    if (line.compare(0, label.size(), label) != 0) continue;
    std::istringstream rest(line.substr(label.size()));
    double d, v;
    char colon;
    if (rest >> d >> colon >> v) distances.push_back(d);
  }
  return distances;
}

// Every distance that a run evaluates (the distance derivative's two points among them), sets
// or lists.
std::vector<double> distances_of(const std::string& out) {
  std::vector<double> all = adjustment_trials(out);
  for (const char* label :
       {"MLH-MS evaluating point at distance ", "MLH-MS setting aequidistance ", "aequidistance ", "  distances  =",
        "before: distance=", "after: distance="})
    for (double d : numbers_after(out, label)) all.push_back(d);
  return all;
}

struct distance_run {
  const char* name;
  std::vector<std::string> options;
};

struct layout {
  int processes, threads;
};

}  // namespace

TEST(slice_distance_runs, end_with_distances_above_0_that_the_next_run_accepts) {
  const std::vector<distance_run> runs = {
      // The adjustment's step reaches its bound (2e-5) with the centre beyond twice that.
      {"adjustment", {"--max_mlh_iterations=6", "--slice_distances=1e-4:1e-4", "--mlh_distadj_interval=1"}},
      // Optimisation from distances near 0, where long steps lead below 0.
      {"optimisation", {"--max_mlh_iterations=30", "--mlh_distopt_interval=4", "--slice_distances=2e-6:5e-6"}},
      {"both", {"--max_mlh_iterations=12", "--mlh_distopt_interval=2", "--mlh_distadj_interval=3",
                "--slice_distances=2e-6:2e-6"}},
  };
#ifdef ZANTHO_MPIRUN
  const std::vector<layout> layouts = {{1, 2}, {3, 2}};
#else
  const std::vector<layout> layouts = {{1, 2}};
#endif
  for (const distance_run& run : runs)
    for (const layout& l : layouts) {
      SCOPED_TRACE(std::string(run.name) + ", " + std::to_string(l.processes) + " processes");
      const simulated_files files = twenty_five(std::string("slice_distance_") + run.name);
      std::vector<std::string> args = {"--diffmap_iterations=0", "--wavelength=1e-10", "--drow=1e-8", traces};
      args.insert(args.end(), run.options.begin(), run.options.end());
      args.insert(args.end(), {files.meas, files.init, files.sol});
      // Seconds where the program label allows minutes: a run that loops is stopped and fails.
      const program_result r = run_zantho_processes(l.processes, l.threads, args, 60);
      ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 4000);
      // Each adjustment takes at most 24 trials.
      EXPECT_LE(count_of(r.out, "       trying "), 12u * 24u);
      const std::vector<double> tried = distances_of(r.out);
      EXPECT_FALSE(tried.empty());
      for (double d : tried) EXPECT_GT(d, 0);

      const std::string next = files.dir + "/next.h5";
      const program_result again = run_zantho_processes(
          l.processes, l.threads,
          {"--diffmap_iterations=0", "--max_mlh_iterations=2", "--debug_flags=256", files.meas, files.sol, next}, 60);
      ASSERT_EQ(again.status, 0) << again.err;
      const std::vector<double> listed = numbers_after(again.out, "  distances  =");
      ASSERT_EQ(listed.size(), 2u) << again.out;
      for (double d : listed) EXPECT_GT(d, 0);
    }
}
