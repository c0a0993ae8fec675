/*
 * Checks the choice of propagator, the validation of its settings, the transfer function it builds
 * and the transforms that use it. A test first calls set_up, which parses options, installs a
 * geometry and prepares the transforms; init_propagator then reads that global state and fills
 * what get_active_propagator returns. Forward and back propagation run only after this set-up.
 * Expected values come from formulas written out here or from bare transforms, so they do not
 * depend on the propagation code under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/args.h"
#include "engine/fft_cache.h"
#include "engine/propagator_support.h"
#include "support/failure_message.h"
#include "support/frames.h"
#include "support/geometry_builder.h"
#include "support/parsed_options.h"

using namespace zantho;
using zantho_test::copy_of;
using zantho_test::max_difference;
using zantho_test::message_of;
using zantho_test::parse_options;
using zantho_test::random_frame;

namespace {

// Error allowed per element, by the width of fp_t; tests scale it, so 8 * tolerance is 1.6e-4 in
// single and 8e-12 in double precision.
const double tolerance = sizeof(fp_t) == 4 ? 2e-5 : 1e-12;

struct frame_shape {
  index_t rows, cols;
};

class propagator : public ::testing::Test {
 protected:
  // Options, a geometry of one probe per shape, and the transforms of these shapes.
  void set_up(const std::vector<std::string>& options, const std::vector<frame_shape>& probes) {
    parse_options(options);
    zantho_test::geometry_builder g;
    std::vector<std::vector<matrix<complex_t>>> views;
    for (const auto& s : probes) {
      g.probe(s.rows, s.cols);
      // The frames live in a member, so the memory behind the views outlasts set_up. A test that
      // calls set_up repeatedly appends to the list.
      buffers.push_back(matrix<complex_t>::zeros(s.rows, s.cols));
      views.push_back({buffers.back().view()});
    }
    g.install();
    prepare_fft_handles(views);
  }
  // Options are global; without the reset those of one test would reach the next.
  void TearDown() override { zantho_test::reset_options(); }

  std::string init_message() { return message_of(init_propagator); }

  std::vector<matrix<complex_t>> buffers;
};

// Conjugates the first argument and sums in double, so that accumulation adds little rounding in
// single precision. b must have at least as many elements as a.
std::complex<double> inner(const matrix<complex_t>& a, const matrix<complex_t>& b) {
  std::complex<double> s = 0;
  for (index_t i = 0; i < a.nelements(); ++i) s += std::conj(std::complex<double>(a[i])) * std::complex<double>(b[i]);
  return s;
}

}  // namespace

TEST(propagator_names, convert_both_ways_and_refuse_unknown_names) {
  EXPECT_EQ(propagator_id_for("fft"), propagator_id_t::fft);
  EXPECT_EQ(propagator_id_for("fresnel"), propagator_id_t::fresnel);
  EXPECT_EQ(propagator_id_for("nearfield"), propagator_id_t::nearfield);
  EXPECT_EQ(propagator_name_for(propagator_id_t::fft), "fft");
  EXPECT_EQ(propagator_name_for(propagator_id_t::fresnel), "fresnel");
  EXPECT_EQ(propagator_name_for(propagator_id_t::nearfield), "nearfield");
  EXPECT_EQ(sizeof(propagator_id_t), 1u);
  // Names must match exactly: a capital, an empty name, a trailing blank and a mere ending of a
  // name are refused, and the message repeats the input unchanged.
  for (const std::string bad : {"Fresnel", "", "fft ", "near"})
    EXPECT_EQ(message_of([&] { propagator_id_for(bad); }),
              "Unknown propagator " + bad + ", try one of: fft fresnel nearfield ");
  EXPECT_DEATH(propagator_name_for(static_cast<propagator_id_t>(3)), "found != nullptr");
}

TEST_F(propagator, fft_needs_no_settings) {
  // No option names a propagator, so this also pins fft as the default, and two probe shapes are
  // accepted with it.
  set_up({}, {{8, 8}, {4, 6}});
  init_propagator();
  EXPECT_EQ(get_active_propagator().id, propagator_id_t::fft);
}

TEST_F(propagator, unknown_name_stops_the_set_up) {
  set_up({"--propagator=Fresnel"}, {{8, 8}});
  EXPECT_EQ(init_message(), "Unknown propagator Fresnel, try one of: fft fresnel nearfield ");
}

TEST_F(propagator, settings_are_checked_in_order_and_refuse_non_numbers) {
  struct row {
    const char* kind;
    double distance, wavelength, drow, dcol;
    const char* message;
  };
  const std::string no_distance = "fresnel/nearfield propagator needs a positive detector_distance";
  const std::string no_wavelength = "fresnel/nearfield propagator needs a positive wavelength";
  const std::string no_steps = "fresnel/nearfield propagator needs positive row and column distances (drow, dcol)";
  const double nan = std::nan(""), inf = HUGE_VAL;
  // The first row breaks every setting and reports the distance, the fourth from its end of valid
  // distance reports the steps: distance is checked before wavelength, wavelength before steps.
  // The last two rows succeed because one finite positive step is enough, even beside a NaN.
  const row rows[] = {
      {"fresnel", 0, 0, 0, 0, no_distance.c_str()},
      {"nearfield", -1, 1, 1, 1, no_distance.c_str()},
      {"fresnel", nan, 1, 1, 1, no_distance.c_str()},
      {"nearfield", inf, 1, 1, 1, no_distance.c_str()},
      {"fresnel", 1, 0, 0, 0, no_wavelength.c_str()},
      {"nearfield", 1, nan, 1, 1, no_wavelength.c_str()},
      {"fresnel", 1, inf, 1, 1, no_wavelength.c_str()},
      {"fresnel", 1, 1, 0, -2, no_steps.c_str()},
      {"nearfield", 1, 1, nan, nan, no_steps.c_str()},
      {"fresnel", 1, 1, inf, -inf, no_steps.c_str()},
      {"fresnel", 1, 1e-10, 1e-6, 0, ""},
      {"nearfield", 1, 1e-10, nan, 1e-6, ""},
  };
  for (const auto& r : rows) {
    set_up({std::string("--propagator=") + r.kind}, {{8, 8}});
    // Written into the arguments after parsing, so that NaN, infinite and negative values reach
    // init_propagator whatever the command-line parser makes of them.
    arg_value<fp_t>("detector_distance") = fp_t(r.distance);
    arg_value<fp_t>("wavelength") = fp_t(r.wavelength);
    arg_value<fp_t>("drow") = fp_t(r.drow);
    arg_value<fp_t>("dcol") = fp_t(r.dcol);
    EXPECT_EQ(init_message(), r.message) << r.kind << " " << r.distance << " " << r.wavelength << " " << r.drow << " "
                                         << r.dcol;
  }
}

TEST_F(propagator, one_positive_step_serves_both_directions) {
  // Only one step is given per pass; init_propagator must copy it to the missing direction.
  for (const char* step : {"--drow=2e-06", "--dcol=2e-06"}) {
    set_up({"--propagator=fresnel", "--detector_distance=5", "--wavelength=1e-10", step}, {{8, 8}});
    init_propagator();
    const auto& s = get_active_propagator().support;
    EXPECT_EQ(s.drow, fp_t(2e-6)) << step;
    EXPECT_EQ(s.dcol, fp_t(2e-6)) << step;
  }
}

TEST_F(propagator, differing_probe_sizes_only_for_fft) {
  set_up({"--propagator=nearfield", "--detector_distance=1", "--wavelength=1e-10", "--drow=1e-6"}, {{8, 8}, {8, 6}});
  EXPECT_EQ(init_message(),
            "Multiple probes of different dimensions are not yet supported with the fresnel/nearfield propagator");
  // The same shapes pass once the propagator is fft, so the refusal above is due to the kind and
  // not to the geometry.
  set_up({"--propagator=fft"}, {{8, 8}, {8, 6}});
  EXPECT_EQ(init_message(), "");
}

// Every element of the transfer function against the phase formulas, on square, non-square,
// even and odd frames; each element is written exactly once.
TEST_F(propagator, transfer_functions_follow_their_phase_formulas) {
  // Phases of a few radians, so that the comparison means something in both precisions.
  const double z = 1, lambda = 1, drow = 0.2, dcol = 0.3;
  for (const char* kind : {"fresnel", "nearfield"})
    for (const frame_shape shape : {frame_shape{8, 8}, frame_shape{6, 9}, frame_shape{5, 4}, frame_shape{7, 7}}) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(shape.rows) + "x" + std::to_string(shape.cols));
      set_up(
          {std::string("--propagator=") + kind, "--detector_distance=1", "--wavelength=1", "--drow=0.2", "--dcol=0.3"},
          {shape});
      init_propagator();
      const auto& s = get_active_propagator().support;
      // Centre indices are rounded up: 8 gives 4, 9 gives 5, 5 gives 3. Distances are counted from
      // there.
      const index_t R = shape.rows, C = shape.cols, cr = (R + 1) / 2, cc = (C + 1) / 2;
      ASSERT_EQ(s.transfer_function.nrows, R);
      ASSERT_EQ(s.transfer_function.ncols, C);
      const bool fresnel = std::string(kind) == "fresnel";
      // Counts how often the index mapping below hits an element; a count of 1 everywhere shows
      // that no table entry was skipped.
      std::vector<int> written(R * C, 0);
      for (index_t r = 0; r < R; ++r)
        for (index_t c = 0; c < C; ++c) {
          const double a = std::abs(double(r) - double(cr)), b = std::abs(double(c) - double(cc));
          double phase;
          index_t at;
          if (fresnel) {
            // The fresnel table stays in the centred layout. Corner (0,0) of the 8x8 frame has a =
            // b = 4, so the phase is pi * (0.64 + 1.44), about 6.53.
            phase = M_PI * ((drow * a) * (drow * a) + (dcol * b) * (dcol * b)) / (lambda * z);
            at = r * C + c;
          } else {
            // The squares of u and v must sum to less than 1 (lambda is 1) for a real root. The
            // 5x4 frame comes closest: a = 3 and b = 2 give 0.75 and 0.33, a sum of about 0.67.
            const double u = lambda * z / (R * C * drow) * a, v = lambda * z / (R * C * dcol) * b;
            phase = -2 * M_PI * z / (lambda * std::sqrt(1 - (u * u + v * v) * lambda * lambda));
            // The nearfield table is shifted for use between two transforms: with 8 rows the
            // centre row 4 lands at (4 + 4) % 8 = 0, with 9 rows the centre row 5 lands at 1.
            at = ((r + cr) % R) * C + (c + cc) % C;
          }
          ++written[at];
          const std::complex<double> t = s.transfer_function[at];
          const double allowed = 8 * tolerance;
          EXPECT_NEAR(t.real(), std::cos(phase), allowed) << r << "," << c;
          EXPECT_NEAR(t.imag(), std::sin(phase), allowed) << r << "," << c;
        }
      for (int w : written) EXPECT_EQ(w, 1);
    }
}

TEST_F(propagator, nearfield_zero_distance_placement) {
  // Even sizes: distance 0 in both directions at index 0; odd sizes: the centre row k + 1 of
  // R = 2k + 1 lands at row 1.
  // Neighbouring distances differ by about 0.1 rad here.
  set_up({"--propagator=nearfield", "--detector_distance=1.3", "--wavelength=1", "--drow=0.2"}, {{8, 6}});
  init_propagator();
  // At distance 0 the root is 1, leaving -2 pi z / lambda, about -8.168. std::remainder brings it
  // to -1.885, within the range of std::arg.
  const double phase0 = -2 * M_PI * double(fp_t(1.3));
  const auto& even = get_active_propagator().support.transfer_function;
  EXPECT_NEAR(std::arg(std::complex<double>(even[0])), std::remainder(phase0, 2 * M_PI), 1e-3);
  set_up({"--propagator=nearfield", "--detector_distance=1.3", "--wavelength=1", "--drow=0.2"}, {{5, 6}});
  init_propagator();
  const auto& odd = get_active_propagator().support.transfer_function;
  EXPECT_NEAR(std::arg(std::complex<double>(odd(1, 0))), std::remainder(phase0, 2 * M_PI), 1e-3);
  // Row 0 holds centred row 2, one step from the centre row 3, which turns the phase by about 0.2
  // rad. This tells the two placements apart.
  EXPECT_GT(std::abs(std::arg(std::complex<double>(odd(0, 0))) - std::remainder(phase0, 2 * M_PI)), 0.05);
}

TEST_F(propagator, evanescent_nearfield_settings_are_refused) {
  // Here lambda * z / (64 * 1e-3) is about 15.6, so one step from the centre already makes the
  // value under the root negative.
  set_up({"--propagator=nearfield", "--detector_distance=1", "--wavelength=1", "--drow=1e-3"}, {{8, 8}});
  EXPECT_EQ(init_message(),
            "fresnel/nearfield propagator: transfer function not finite for these detector_distance, wavelength, "
            "drow and dcol values");
}

// For every kind: back_propagate inverts forward_propagate and is its adjoint; forward follows
// the table of each kind.
TEST_F(propagator, forward_and_back_propagation_are_unitary_and_adjoint) {
  for (const char* kind : {"fft", "fresnel", "nearfield"})
    for (const frame_shape shape : {frame_shape{8, 8}, frame_shape{6, 10}}) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(shape.rows) + "x" + std::to_string(shape.cols));
      set_up({std::string("--propagator=") + kind, "--detector_distance=1", "--wavelength=1", "--drow=0.2"}, {shape});
      init_propagator();
      const auto x = random_frame(shape.rows, shape.cols, 1);
      const auto y = random_frame(shape.rows, shape.cols, 2);
      auto fx = copy_of(x);
      forward_propagate(fx);
      // Guards the checks below: a propagation that did nothing would pass both the adjoint and
      // the round-trip test.
      EXPECT_GT(max_difference(fx, x), 0.01);
      auto by = copy_of(y);
      back_propagate(by);
      const auto lhs = inner(fx, y), rhs = inner(x, by);
      // The inner products sum over the frame, so the allowed error grows with the number of
      // elements.
      EXPECT_LT(std::abs(lhs - rhs), 8 * tolerance * shape.rows * shape.cols);
      auto round = copy_of(fx);
      back_propagate(round);
      EXPECT_LT(max_difference(round, x), 8 * tolerance);

      // The forward table: fresnel multiplies by conj(t) before the transform, nearfield
      // in between two transforms.
      auto expected = copy_of(x);
      const fft_descriptor& h = get_fft_handle(shape.rows, shape.cols);
      const auto& t = get_active_propagator().support.transfer_function;
      const std::string k = kind;
      // The table is centred like the frame, so its conjugate applies before the transform; fft
      // skips both products and is the bare forward transform.
      if (k == "fresnel")
        for (index_t i = 0; i < expected.nelements(); ++i) expected[i] *= std::conj(t[i]);
      check_status(h.compute_forward(expected.elements));
      // The product happens in the transformed frame, and the backward transform returns the
      // result to the original domain.
      if (k == "nearfield") {
        for (index_t i = 0; i < expected.nelements(); ++i) expected[i] *= std::conj(t[i]);
        check_status(h.compute_backward(expected.elements));
      }
      EXPECT_LT(max_difference(fx, expected), 8 * tolerance);
    }
}

TEST_F(propagator, frame_of_another_size_is_an_assertion) {
  set_up({"--propagator=fresnel", "--detector_distance=1", "--wavelength=1e-10", "--drow=1e-6"}, {{8, 8}});
  init_propagator();
  auto other = matrix<complex_t>::zeros(4, 4);
  // The child process of the death test starts the program afresh instead of continuing from a
  // fork, which matters when the parent has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Either assertion may stop it: 4x4 was not prepared for transforms and does not fit the 8x8
  // table.
  EXPECT_DEATH(forward_propagate(other), "frame_size_prepared|frame_of_transfer_function");
}
