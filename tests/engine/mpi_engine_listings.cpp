// The propagator and multislice listings and the slice-count line: rank 0 writes them (with
// their debug bits), every other rank writes nothing.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "core/mpi_iter.h"
#include "engine/multislice_support.h"
#include "engine/propagator_support.h"
#include "support/geometry_builder.h"
#include "support/parsed_options.h"

using namespace zantho;
using zantho_test::parse_options;

namespace {

// The parsed options and the multislice state are global, so the fixture puts both back after each
// test and a test sees only the options it parses itself.
class listings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to agree with the precision in listed(). At the default of 6 digits a single-precision
    // 1e-10 would print as 1e-10 instead of 1.00000001335143e-10.
    std::cout.precision(15);
    zantho_test::geometry_builder g;
    g.probe(8, 8);
    g.install();
    multislice_support::get() = multislice_support();
  }
  void TearDown() override {
    zantho_test::reset_options();
    multislice_support::get() = multislice_support();
  }
  // What rank 0 writes, and nothing elsewhere.
  void expect_output(const std::string& out, const std::string& rank0) {
    EXPECT_EQ(out, mpi_iter::rank() == 0 ? rank0 : "");
  }
};

// A value as the listings write it: widened to double, 15 significant digits.
std::string listed(double v) {
  std::ostringstream os;
  os.precision(15);
  // The cast to fp_t comes first so that the expected text carries the same rounding as a stored
  // setting: 1e-10 stays 1e-10 in double precision but becomes 1.00000001335143e-10 in single.
  os << double(fp_t(v));
  return os.str();
}

}  // namespace

TEST_F(listings, fft_propagator_lists_its_name_only) {
  // 256 is 1 << 8, the debug bit that turns the option listings on.
  parse_options({"--debug_flags=256"});
  init_propagator();
  ::testing::internal::CaptureStdout();
  print_propagator_options();
  expect_output(::testing::internal::GetCapturedStdout(), "Propagator Options:\n  propagator        = fft\n");
}

TEST_F(listings, fresnel_propagator_lists_its_effective_settings) {
  // Only dcol is given; the expected listing shows drow taking the same 2e-6.
  parse_options(
      {"--debug_flags=256", "--propagator=fresnel", "--detector_distance=5", "--wavelength=1e-10", "--dcol=2e-6"});
  init_propagator();
  ::testing::internal::CaptureStdout();
  print_propagator_options();
  expect_output(::testing::internal::GetCapturedStdout(),
                "Propagator Options:\n  propagator        = fresnel\n  detector distance = 5\n"
                "  wavelength        = " +
                    listed(1e-10) + "\n  drow              = " + listed(2e-6) +
                    "\n  dcol              = " + listed(2e-6) + "\n");
}

TEST_F(listings, no_listing_without_bit_8) {
  parse_options({"--propagator=nearfield", "--detector_distance=1", "--wavelength=1", "--drow=0.2"});
  init_propagator();
  // Runs before the capture starts, so the empty-output check covers the two print calls alone.
  multislice_support::handle_fargs({});
  ::testing::internal::CaptureStdout();
  print_propagator_options();
  multislice_support::print_options();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(listings, multislice_settings_and_slice_count) {
  // Bit 8 enables the option listing and bit 22 the slice-count line. Two distances separate three
  // slices, hence nslices = 3.
  parse_options({"--debug_flags=" + std::to_string((1u << 8) | (1u << 22)), "--slice_distances=1e-6:2.5e-6",
                 "--wavelength=1e-10", "--drow=3e-8"});
  ::testing::internal::CaptureStdout();
  // Called inside the capture because the slice-count line is expected ahead of the listing that
  // print_options() writes.
  multislice_support::handle_fargs({});
  multislice_support::print_options();
  expect_output(::testing::internal::GetCapturedStdout(),
                "(MS) number of slices: 3\nMultislice Options:\n  nslices    = 3\n  wavelength = " + listed(1e-10) +
                    "\n  drow       = " + listed(3e-8) + "\n  dcol       = " + listed(3e-8) +
                    "\n  distances  = " + listed(1e-6) + " " + listed(2.5e-6) + "\n");
}

TEST_F(listings, one_slice_lists_an_empty_distance_line) {
  parse_options({"--debug_flags=256"});
  multislice_support::handle_fargs({});
  ::testing::internal::CaptureStdout();
  multislice_support::print_options();
  // Without slice distances there is one slice and no gap. Each distance brings its own leading
  // space, so the empty line ends directly after the equals sign.
  expect_output(::testing::internal::GetCapturedStdout(),
                "Multislice Options:\n  nslices    = 1\n  wavelength = 0\n  drow       = 0\n  dcol       = 0\n"
                "  distances  =\n");
}
