// The command line under the MPI launcher with two processes: every process parses, the text
// appears once and the launcher reports the status of the processes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_texts.h"
#include "support/run_program.h"

using namespace zantho_test;

#ifdef ZANTHO_MPIRUN
TEST(cli_launcher, two_processes_print_once_and_end_with_the_right_status) {
  const std::string usage = usage_text();
  struct launcher_case {
    std::vector<std::string> args;
    const char* message;  // null: help
  };
  const launcher_case cases[] = {
      {{"--help"}, nullptr},
      {{"m"}, "Missing program arguments!"},
      {{"--no_such_option", "m", "i"}, "Unknown option error!"},
  };
  // The error text is counted, not compared whole, because the launcher may add lines of its own
  // to standard error. The word "Usage: " is counted over both streams together, so a second
  // process printing the usage text to the other stream would also be noticed.
  for (const auto& c : cases) {
    const program_result r = run_zantho_mpi(2, 1, c.args);
    SCOPED_TRACE(c.message ? c.message : "help");
    if (c.message) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(count_of(r.err, "Error: " + std::string(c.message) + "\n" + usage), 1u) << r.err;
      EXPECT_EQ(count_of(r.err + r.out, "Usage: "), 1u);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, usage);
    }
  }
  const program_result v = run_zantho_mpi(2, 1, {"--version"});
  EXPECT_EQ(v.status, 0) << v.err;
  // Only the label is counted, since the rest of the version text depends on the build.
  EXPECT_EQ(count_of(v.out, "(Version) "), 1u) << v.out;
  const program_result l = run_zantho_mpi(2, 1, {"--license"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out, license_text() + "\n");
  // The run goes on after the listing, so its status is not checked here; one heading means that
  // one process printed.
  const program_result listing = run_zantho_mpi(2, 1, {"--debug_flags=256", "m", "i"});
  EXPECT_EQ(count_of(listing.out, "Command line arguments"), 1u) << listing.out;
}
#endif
