// The geometry reader through the program: its lines, and malformed files ending the run with
// the "Exception: " line and status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/h5_fixture.h"
#include "support/run_program.h"
#include "support/scan_files.h"

using namespace zantho_test;

namespace {

// The run's first line on standard error (a process launcher may add its own lines after it).
std::string first_line(const std::string& err) { return err.substr(0, err.find('\n') + 1); }

// Three positions 4 apart under an 8-pixel probe span 2 x 4 + 8 = 16 pixels, exactly the object's
// edge, so the undamaged scan just fits and a larger position does not.
scan_fixture small_scan(h5_layout layout) {
  scan_fixture s = scan_fixture::grid(16, 16, 8, 8, 3, 3, 4);
  s.layout = layout;
  return s;
}

class geometry_cli : public ::testing::Test {
 protected:
  program_result run(std::vector<std::string> options) {
    // The caller's options come first and the two input files last; with both iteration limits at
    // 0 no time goes into a reconstruction that these tests do not look at.
    options.insert(options.end(), {"--diffmap_iterations=0", "--max_mlh_iterations=0", files.meas, files.init});
    return run_zantho(options);
  }
  const scan_files files{"geometry_cli"};
};

}  // namespace

TEST_F(geometry_cli, prints_the_geometry_of_both_layouts) {
  for (h5_layout layout : {h5_layout::grouped, h5_layout::older}) {
    files.write(small_scan(layout));
    const program_result r = run({"--debug_flags=" + std::to_string(1u << 19)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string format = layout == h5_layout::grouped ? "2" : "0";
    EXPECT_NE(r.out.find("Measurement file format: " + format + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Probe info 0: 8 rows, 8 cols, 1 modes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Overlap group 0: 16 rows, 16 cols, 1 modes, 1slices\n"), std::string::npos) << r.out;
  }
}

TEST_F(geometry_cli, malformed_files_end_the_run_with_status_1) {
  struct {
    const char* name;
    h5_layout layout;
    // Plain function pointers, to which the lambdas below convert because they capture nothing;
    // each alters one of the two files on disk.
    void (*damage)(const std::string& meas, const std::string& init);
    const char* message;
  } cases[] = {
      {"no measurement group", h5_layout::grouped, [](const std::string& m, const std::string&) { h5_remove(m, "/measurement"); },
       "Unable to open top measurement group"},
      {"position outside", h5_layout::grouped,
       [](const std::string& m, const std::string&) {
         // All nine positions become (9, 9): 9 + 8 = 17 lies beyond the object's 16 pixels, where
         // 8 + 8 = 16 would still fit.
         h5_put_dataset(m, "/measurement/n0/positions", {9, 2}, std::vector<std::uint64_t>(18, 9));
       },
       "Position out of bounds"},
      {"no probe_0", h5_layout::older, [](const std::string&, const std::string& i) { h5_remove(i, "/probes/probe_0"); },
       "Unable to open initial conditions probe data"},
      {"propagator 256", h5_layout::older,
       [](const std::string&, const std::string& i) {
         // The low 8 bits of 256 are zero, so a value narrowed to a byte before the check would
         // pass as 0, the number of fft.
         const unsigned v = 256;
         h5_put_attribute(i, "/", "propagator", H5T_NATIVE_UINT, {}, &v);
       },
       "Unknown propagator number 256 in the propagator attribute (0 fft, 1 fresnel, 2 nearfield)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the files still carry the damage of the case before.
    files.write(small_scan(c.layout));
    c.damage(files.meas, files.init);
    const program_result r = run({});
    EXPECT_EQ(r.status, 1);
    // Without a newline in the text, find gives npos, npos + 1 wraps to 0 and first_line returns
    // an empty string, so an unterminated message fails here too.
    EXPECT_EQ(first_line(r.err), std::string("Exception: ") + c.message + "\n");
  }
  // The library's own error stack is shown with debug bit 14 only.
  files.write(small_scan(h5_layout::grouped));
  h5_remove(files.meas, "/measurement");
  const program_result quiet = run({});
  EXPECT_EQ(quiet.err.find("HDF5-DIAG"), std::string::npos);
  const program_result loud = run({"--debug_flags=16384"});
  EXPECT_EQ(loud.status, 1);
  EXPECT_NE(loud.err.find("HDF5-DIAG"), std::string::npos);
  // Searched for anywhere in the text, since the library's stack shares standard error with the
  // program's line.
  EXPECT_NE(loud.err.find("Exception: Unable to open top measurement group\n"), std::string::npos);
}

TEST_F(geometry_cli, an_address_selects_the_tcp_back_end) {
  // The form of the help text is no TCP address the back end accepts.
  const program_result r = run_zantho({"--address=tcp:127.0.0.1:5000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(first_line(r.err), "Exception: @ sign not found in tcp@address#port\n");
}
