// The propagation set-up through the program: listings of a multislice near-field run, and
// settings that end the run with the "Exception: " line and status 1.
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

class propagation_cli : public ::testing::Test {
 protected:
  void SetUp() override { files.write(scan_fixture::grid(16, 16, 8, 8, 3, 3, 4)); }
  program_result run(std::vector<std::string> options) {
    // With no iterations of either kind the run covers little more than its set-up, which is what
    // these tests look at. The two file names follow the options.
    options.insert(options.end(), {"--diffmap_iterations=0", "--max_mlh_iterations=0", files.meas, files.init});
    return run_zantho(options);
  }
  const scan_files files{"propagation_cli"};
};

}  // namespace

TEST_F(propagation_cli, multislice_near_field_run_lists_its_settings) {
  // The flags are a bit mask passed as a decimal number: bits 8 and 22 give 256 + 4194304 =
  // 4194560.
  const program_result r = run({"--debug_flags=" + std::to_string((1u << 8) | (1u << 22)), "--propagator=nearfield",
                                "--detector_distance=1", "--wavelength=1", "--drow=1.5", "--slice_distances=0.5:1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("(MS) number of slices: 3\n"), std::string::npos) << r.out;
  // Only drow is passed, so dcol = 1.5 in both blocks shows the fallback, and two distances show
  // up as 3 slices. The blocks are searched as one string, which also fixes their order and
  // spacing.
  EXPECT_NE(r.out.find("Propagator Options:\n"
                       "  propagator        = nearfield\n"
                       "  detector distance = 1\n"
                       "  wavelength        = 1\n"
                       "  drow              = 1.5\n"
                       "  dcol              = 1.5\n"
                       "Multislice Options:\n"
                       "  nslices    = 3\n"
                       "  wavelength = 1\n"
                       "  drow       = 1.5\n"
                       "  dcol       = 1.5\n"
                       "  distances  = 0.5 1\n"),
            std::string::npos)
      << r.out;
}

TEST_F(propagation_cli, unusable_settings_end_the_run) {
  struct {
    std::vector<std::string> options;
    // The text without the "Exception: " prefix and the line end, which the loop adds. The
    // trailing space after the list of propagators is part of the message.
    const char* message;
  } cases[] = {
      {{"--propagator=Fresnel"}, "Unknown propagator Fresnel, try one of: fft fresnel nearfield "},
      {{"--propagator=fresnel", "--wavelength=1e-10", "--drow=1e-6"},
       "fresnel/nearfield propagator needs a positive detector_distance"},
      {{"--slice_distances=1e-6:2e-6", "--num_slices=2"}, "num_slices inconsistent with slice_distances"},
      {{"--slice_distances=1e-6", "--drow=1e-8"}, "missing or nonpositive wavelength argument"},
      {{"--slice_distances=0.5", "--wavelength=1", "--drow=0.1"},
       "multislice wave numbers not finite for these wavelength, drow and dcol values (evanescent frequencies)"},
  };
  for (const auto& c : cases) {
    const program_result r = run(c.options);
    EXPECT_EQ(r.status, 1) << c.message;
    // The line end is compared too, so extra text after the message fails. If standard error has
    // no line end at all, npos + 1 wraps to 0, first_line returns an empty string and the
    // comparison fails as well.
    EXPECT_EQ(first_line(r.err), std::string("Exception: ") + c.message + "\n");
  }
}
