// The command line through the real program: usage text, usage errors, version and licence,
// the argument listing, with one process and (MPI builds) under the launcher with two.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/cli_texts.h"
#include "support/run_program.h"
#include "support/scan_files.h"

using zantho_test::program_result;
using zantho_test::run_zantho;
using zantho_test::run_zantho_processes;
using zantho_test::usage_text;
using zantho_test::license_text;
using zantho_test::count_of;

namespace {

// One argument list and how the program must end: a usage error (message on standard error
// followed by the usage text, status 1), or help (usage text on standard output, status 0).
struct usage_case {
  std::vector<std::string> args;
  const char* message;  // null: help
};

const std::vector<usage_case> usage_cases = {
    {{"--help"}, nullptr},
    {{"--help", "--no_such_option"}, nullptr},
    {{"m", "i", "--help", "extra", "args"}, nullptr},
    {{}, "Missing program arguments!"},
    {{"m"}, "Missing program arguments!"},
    {{"--address=", "m"}, "Missing program arguments!"},
    {{"m", "i", "s", "x"}, "Too many program arguments!"},
    {{"--address=tcp@127.0.0.1#9000", "s", "t"}, "Too many program arguments!"},
    {{"--no_such_option", "m", "i"}, "Unknown option error!"},
    {{"--no_such_option", "--help"}, "Unknown option error!"},
    {{"-x", "m", "i"}, "Unknown option error!"},
    {{"--help=1"}, "Unknown option error!"},
    {{"--version=1"}, "Unknown option error!"},
    {{"--license=0"}, "Unknown option error!"},
    {{"--help=0", "m", "i"}, "Unknown option error!"},
    {{"--probe=2", "m", "i"}, "Unknown option error!"},  // ambiguous abbreviation
    {{"m", "i", "--diffmap_iterations"}, "Missing options value error!"},
    {{"--diffmap_iterations"}, "Missing options value error!"},
};

std::string describe(const std::vector<std::string>& args) {
  std::string s = "zantho";
  for (const auto& a : args) s += " '" + a + "'";
  return s;
}

}  // namespace

TEST(cli, usage_text_and_usage_errors) {
  const std::string usage = usage_text();
  for (const auto& c : usage_cases) {
    const program_result r = run_zantho(c.args);
    SCOPED_TRACE(describe(c.args));
    if (c.message) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: " + std::string(c.message) + "\n" + usage);
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, usage);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(cli, version_and_license) {
  const program_result v = run_zantho({"--version", "--no_such_option"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  std::istringstream lines(v.out);
  std::string line;
  for (const char* prefix : {"(Version) zantho ", "(Compiler) ", "(Options) ", "(Linkage) "}) {
    ASSERT_TRUE(std::getline(lines, line)) << v.out;
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  }
  EXPECT_FALSE(std::getline(lines, line)) << v.out;

  const program_result l = run_zantho({"m", "--license"});
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.err, "");
  EXPECT_EQ(l.out, license_text() + "\n");
}

TEST(cli, argument_listing) {
  // The run goes on after the listing; only the listing is examined here.
  const program_result r = run_zantho({"--debug_flags=256", "--pfft_relaxation=0.3", "--propagator=fresnel", "--",
                                       "meas.h5", "init.h5:/a::b"});
  const std::string head =
      "Command line arguments\n"
      "Arguments:\n"
      "  measurements_file        = meas.h5\n"
      "  initial_conditions_file  = init.h5:/a::b\n"
      "  solution_file            = none\n"
      "Information Options:\n"
      "  feedback_interval        = 0\n"
      "  debug_flags              = 256\n"
      "  verbose                  = 0\n"
      "  compress                 = 5\n"
      "  address                  = \n"
      "Reconstruction Options:\n"
      "  diffmap_iterations       = 300\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_NE(r.out.find("\n  pfft_relaxation          = 0.3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  probe_regularization     = 0.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  propagator               = fresnel\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  probe_normalization      = 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "Command line arguments"), 1u);
}

TEST(cli, values_not_used_whole_are_reported_and_the_run_is_the_run_of_what_was_read) {
  const zantho_test::scan_files f("values_not_used_whole", zantho_test::scan_fixture::grid(16, 16, 8, 8, 3, 3, 4));
  const std::vector<std::string> files = {f.meas, f.init};
  // Listings of every option, a difference-map run of one iteration, no refinement.
  const std::vector<std::string> as_read = {"--debug_flags=256", "--diffmap_iterations=1", "--max_mlh_iterations=0",
                                            "--pfft_relaxation=0"};
  const std::vector<std::string> as_written = {"--debug_flags=256", "--diffmap_iterations=1e3",
                                               "--max_mlh_iterations=0,5", "--pfft_relaxation=0,5",
                                               "--verbose=abc"};
  std::vector<int> layouts = {1};
#ifdef ZANTHO_MPIRUN
  layouts.push_back(2);
#endif
  for (int np : layouts) {
    SCOPED_TRACE(std::to_string(np) + " processes");
    std::vector<std::string> args = as_read;
    args.insert(args.end(), files.begin(), files.end());
    const program_result reference = run_zantho_processes(np, 2, args);
    args = as_written;
    args.insert(args.end(), files.begin(), files.end());
    const program_result r = run_zantho_processes(np, 2, args);
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, reference.out);
    const std::string warnings =
        "Warning: option diffmap_iterations: value \"1e3\" read as 1\n"
        "Warning: option max_mlh_iterations: value \"0,5\" read as 0\n"
        "Warning: option pfft_relaxation: value \"0,5\" read as 0\n"
        "Warning: option verbose: value \"abc\" not read; the option keeps its default\n";
    if (np == 1)
      EXPECT_EQ(r.err, warnings);
    else  // rank 0 alone warns; the launcher may add lines of its own
      EXPECT_EQ(count_of(r.err, "Warning: option "), 4u) << r.err;
    EXPECT_NE(r.err.find(warnings), std::string::npos) << r.err;
  }
}

TEST(cli, core_dump_request_is_reported_and_the_run_goes_on) {
  const program_result r = run_zantho({"--debug_flags=8388616", "m", "i"});  // bits 23 and 3
  const bool ok = r.out.rfind("Enabling core dumps... ok\n", 0) == 0;
  const bool refused = r.out.rfind("Enabling core dumps... failed!\n", 0) == 0;
  EXPECT_TRUE(ok || refused) << r.out;
}

// The README's rules for options, through the program: a shortened name that names one option
// is that option, an option given twice keeps its first value that can be read, and a
// dm_fixed_probe_iter larger than diffmap_iterations lengthens the difference map to that many
// iterations, all with the probe fixed.
TEST(cli, abbreviations_repeats_and_fixed_probe_iterations_decide_the_difference_map) {
  const zantho_test::scan_files f("options_of_the_readme", zantho_test::scan_fixture::grid(16, 16, 8, 8, 3, 3, 4));
  struct run_case {
    std::vector<std::string> options;
    const char* heading;
    std::size_t fixed, free;  // iterations with the probe fixed, and free ones
  };
  const run_case cases[] = {
      {{"--diffmap=2", "--diffmap_iterations=5"}, "Starting difference map, 2 iterations...\n", 1, 1},
      {{"--diffmap_iterations=abc", "--diffmap=3"}, "Starting difference map, 3 iterations...\n", 1, 2},
      {{"--diffmap_iterations=2", "--dm_fixed=4"}, "Starting difference map, 2 iterations...\n", 4, 0},
      {{"--dm_fixed_probe_iter=0", "--dm_fixed_probe_iter=3", "--diffmap_iterations=2"},
       "Starting difference map, 2 iterations...\n", 0, 2},
  };
  for (const run_case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--max_mlh=0", "--debug_flags=8", f.meas, f.init});
    SCOPED_TRACE(describe(args));
    const program_result r = run_zantho_processes(1, 2, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, c.heading), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "\n DM fixed probe "), c.fixed) << r.out;
    EXPECT_EQ(count_of(r.out, "\n DM "), c.fixed + c.free) << r.out;
  }
}
