/*
 * Checks how the settings of a multislice run are resolved from options and input, how the wave
 * numbers kz and the gap propagators prh are built from them, and how propagation, a change of
 * distance and added slices behave. The settings live in one global object,
 * multislice_support::get(), which the fixture resets around each test. Where propagators are
 * needed, a test first resolves the options, then installs a probe geometry and then calls init,
 * which combines the settings with the frame size. Reported errors are compared as text, while
 * broken preconditions are death tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/args.h"
#include "engine/fft_descriptor.h"
#include "engine/multislice_support.h"
#include "engine/slice_propagator.h"
#include "support/frames.h"
#include "support/failure_message.h"
#include "support/geometry_builder.h"
#include "support/parsed_options.h"
#include "support/unitary_descriptor.h"

using namespace zantho;
using zantho_test::max_difference;
using zantho_test::message_of;
using zantho_test::parse_options;
using zantho_test::random_frame;
using zantho_test::unitary_descriptor;

namespace {

// Allowed error for values of order 1, chosen by the precision fp_t is built with. The tests
// multiply it by the size of the expected value, so it acts as a relative bound there.
const double tolerance = sizeof(fp_t) == 4 ? 2e-5 : 1e-12;

class multislice : public ::testing::Test {
 protected:
  void SetUp() override { multislice_support::get() = multislice_support(); }
  void TearDown() override {
    // The parsed options outlive a test just as the settings object does, so both are put back;
    // otherwise a later test would see options it did not pass.
    zantho_test::reset_options();
    multislice_support::get() = multislice_support();
  }
  // Options and the resolution of the slice settings; the error text, or "" on success.
  std::string resolve(const std::vector<std::string>& options, std::vector<fp_t> input) {
    // Starting from a fresh object lets one test call this several times without a step or
    // distance of the previous call showing up in the next result.
    multislice_support::get() = multislice_support();
    parse_options(options);
    return message_of([&] { multislice_support::handle_fargs(std::move(input)); });
  }
  // Probes of the given sizes as the run's geometry.
  void probes(const std::vector<std::pair<index_t, index_t>>& sizes) {
    // Must run before multislice_support::init, which takes the frame size from the installed
    // geometry and refuses probes of unequal size.
    zantho_test::geometry_builder g;
    for (const auto& s : sizes) g.probe(s.first, s.second);
    g.install();
  }
};

}  // namespace

TEST_F(multislice, slice_count_and_distances_from_options_and_input) {
  const std::string steps_msg = "missing or nonpositive discretisation steps in row and column direction";
  const std::string wave_msg = "missing or nonpositive wavelength argument";
  // Only drow is given, since dcol then takes the same value.
  const std::string physics[] = {"--wavelength=1e-10", "--drow=1e-8"};
  // Rows that expect an error stop after that member. The rest are then value-initialised and are
  // not read, because the loop moves on once the error text has matched.
  struct row {
    std::vector<std::string> options;
    std::vector<fp_t> input;
    std::string error;
    listidx_t nslices;
    std::vector<fp_t> dvec;
    std::string slice_distances;  // the option afterwards
    bool distances_given;
  };
  auto with_physics = [&](std::vector<std::string> o) {
    o.insert(o.end(), std::begin(physics), std::end(physics));
    return o;
  };
  const fp_t nan = fp_t(std::nan(""));
  const fp_t inf = std::numeric_limits<fp_t>::infinity();
  // N slices have N - 1 gaps. Two distances therefore give 3 slices; with num_slices=3, the input
  // {1, 2, 3, 4, 5} supplies 1 and 2 and the rest is ignored, while {1} is too short. Distances in
  // the option win over those from the input, as the row with input {5} shows. The last rows fix
  // the order of the checks: with both wavelength and steps missing, the wavelength is reported.
  const std::vector<row> rows = {
      {with_physics({"--slice_distances=1e-6:2e-6"}), {}, "", 3, {fp_t(1e-6), fp_t(2e-6)}, "1e-6:2e-6", true},
      {with_physics({"--slice_distances=1e-6:2e-6", "--num_slices=3"}),
       {5},
       "",
       3,
       {fp_t(1e-6), fp_t(2e-6)},
       "1e-6:2e-6",
       true},
      {with_physics({"--slice_distances=1e-6:2e-6", "--num_slices=2"}),
       {},
       "num_slices inconsistent with slice_distances"},
      {with_physics({"--slice_distances=1e-6;2e-6"}),
       {},
       "bad list item separator in argument slice_distances (should be : (colon))"},
      {with_physics({"--slice_distances=1e-6:-2e-6"}), {}, "nonpositive number in argument slice_distances"},
      {with_physics({"--slice_distances=1e-6:0"}), {}, "nonpositive number in argument slice_distances"},
      {with_physics({"--slice_distances=1e-6:"}), {}, "bad number in argument slice_distances"},
      {with_physics({"--slice_distances=abc"}), {}, "bad number in argument slice_distances"},
      {with_physics({"--num_slices=3"}), {1, 2, 3, 4, 5}, "", 3, {1, 2}, "1:2", true},
      {with_physics({"--num_slices=3"}), {1}, "missing slice distances"},
      {{}, {}, "", 1, {}, "-", true},
      {{"--num_slices=1"}, {1, 2}, "", 1, {}, "-", false},
      {with_physics({}), {fp_t(0.5), fp_t(2.5e-5)}, "", 3, {fp_t(0.5), fp_t(2.5e-5)}, "0.5:2.5e-05", true},
      {with_physics({"--num_slices=2"}), {-1}, "", 2, {-1}, "-1", true},
      {with_physics({}), {nan}, "slice distance from the input is not a finite number"},
      {with_physics({}), {fp_t(1e-6), inf}, "slice distance from the input is not a finite number"},
      {with_physics({"--num_slices=2"}), {-inf}, "slice distance from the input is not a finite number"},
      {{"--slice_distances=1e-6", "--drow=1e-8"}, {}, wave_msg},
      {{"--slice_distances=1e-6"}, {}, wave_msg},
      {{"--slice_distances=1e-6", "--wavelength=1e-10"}, {}, steps_msg},
      {{"--num_slices=2", "--wavelength=1e-10", "--dcol=-1"}, {1}, steps_msg},
      {{"--wavelength=-1e-10", "--drow=1e-8"}, {1}, wave_msg},
  };
  for (const auto& r : rows) {
    std::string trace;
    for (const auto& o : r.options) trace += o + " ";
    SCOPED_TRACE(trace + "input " + std::to_string(r.input.size()));
    // Fatal on a mismatch, because the checks below read settings that mean nothing if the
    // resolution ended differently from what the row expects.
    ASSERT_EQ(resolve(r.options, r.input), r.error);
    if (!r.error.empty()) continue;
    const auto& ms = multislice_support::get();
    EXPECT_EQ(ms.nslices, r.nslices);
    EXPECT_EQ(ms.dvec, r.dvec);
    EXPECT_EQ(arg_value<unsigned int>("num_slices"), r.nslices);
    // The resolved count is written back to the option and marked as given, even when it was
    // derived from the distances.
    EXPECT_TRUE(Args::arg("num_slices")->given);
    EXPECT_EQ(arg_value<std::string>("slice_distances"), r.slice_distances);
    EXPECT_EQ(Args::arg("slice_distances")->given, r.distances_given);
  }
}

TEST_F(multislice, one_slice_needs_no_physics_and_builds_nothing) {
  // A wavelength of 0 would be refused with two or more slices; without a gap there is nothing to
  // propagate, so it passes.
  ASSERT_EQ(resolve({"--wavelength=0"}, {}), "");
  probes({{8, 8}});
  multislice_support::init();
  const auto& ms = multislice_support::get();
  EXPECT_EQ(ms.nslices, 1u);
  EXPECT_EQ(ms.kz.nelements(), 0u);
  EXPECT_TRUE(ms.prh.empty());
}

TEST_F(multislice, steps_fall_back_to_each_other) {
  // Only one step is given here, so the other direction must take its value; the last case gives
  // both and each must keep its own.
  ASSERT_EQ(resolve({"--num_slices=2", "--wavelength=1e-10", "--dcol=3e-8"}, {1}), "");
  EXPECT_EQ(multislice_support::get().drow, fp_t(3e-8));
  EXPECT_EQ(multislice_support::get().dcol, fp_t(3e-8));
  ASSERT_EQ(resolve({"--num_slices=2", "--wavelength=1e-10", "--drow=2e-8"}, {1}), "");
  EXPECT_EQ(multislice_support::get().drow, fp_t(2e-8));
  EXPECT_EQ(multislice_support::get().dcol, fp_t(2e-8));
  ASSERT_EQ(resolve({"--num_slices=2", "--wavelength=1e-10", "--drow=2e-8", "--dcol=5e-8"}, {1}), "");
  EXPECT_EQ(multislice_support::get().drow, fp_t(2e-8));
  EXPECT_EQ(multislice_support::get().dcol, fp_t(5e-8));
  EXPECT_EQ(multislice_support::get().wavelength, fp_t(1e-10));
}

// kz against its formula on even, odd and non-square frames, each element written once, and
// every gap propagator exp(i d kz).
TEST_F(multislice, wave_numbers_and_gap_propagators_follow_their_formulas) {
  // Frequencies up to about half the cut-off, so every wave number is real.
  const double lambda = 1, drow = 1.3, dcol = 1.7;
  for (const auto& shape : std::vector<std::pair<index_t, index_t>>{{8, 8}, {6, 9}, {7, 5}, {1, 4}}) {
    const index_t R = shape.first, C = shape.second;
    SCOPED_TRACE(std::to_string(R) + "x" + std::to_string(C));
    ASSERT_EQ(resolve({"--slice_distances=0.5:2.25", "--wavelength=1", "--drow=1.3", "--dcol=1.7"}, {}), "");
    probes({shape, shape});
    multislice_support::init();
    const auto& ms = multislice_support::get();
    ASSERT_EQ(ms.kz.nrows, R);
    ASSERT_EQ(ms.kz.ncols, C);
    ASSERT_EQ(ms.prh.size(), 2u);
    // The centre rounds up for odd sizes: 8 gives 4 and 7 also gives 4.
    const index_t cr = (R + 1) / 2, cc = (C + 1) / 2;
    std::vector<int> written(R * C, 0);
    for (index_t r = 0; r < R; ++r)
      for (index_t c = 0; c < C; ++c) {
        // Row frequencies scale with dcol and column frequencies with drow. The steps differ (1.3
        // and 1.7), so swapping them would fail even on the square frame.
        const double y = std::abs(double(r) - double(cr)) * lambda / (R * dcol);
        const double x = std::abs(double(c) - double(cc)) * lambda / (C * drow);
        const double kz = 2 * M_PI / lambda * std::sqrt(1 - x * x - y * y);
        // Moves the centre to index 0, with wrap-around. For R = 8 and cr = 4, row 4 goes to (4 +
        // 8 - 4) % 8 = 0 and row 0 goes to 4. R is added before the subtraction so that the sum
        // cannot drop below zero.
        const index_t at = ((r + R - cr % R) % R) * C + (c + C - cc % C) % C;
        ++written[at];
        EXPECT_NEAR(ms.kz[at], kz, 4 * tolerance * kz) << r << "," << c;
        for (std::size_t g = 0; g < 2; ++g) {
          const double d = g == 0 ? 0.5 : 2.25;
          // An error in kz is multiplied by d in the phase, so the bound grows with the phase d *
          // kz.
          EXPECT_NEAR(ms.prh[g][at].real(), std::cos(d * kz), 8 * tolerance * d * kz);
          EXPECT_NEAR(ms.prh[g][at].imag(), std::sin(d * kz), 8 * tolerance * d * kz);
        }
      }
    // A count of 1 everywhere shows that the index mapping is a permutation, so the loop above
    // compared the whole of kz.
    for (int w : written) EXPECT_EQ(w, 1);
    // Frequency 0 at index 0 for even and odd sizes (a single row has no distance 0).
    if (R > 1) { EXPECT_NEAR(ms.kz[0], 2 * M_PI / lambda, 1e-5); }
  }
}

TEST_F(multislice, set_up_failures) {
  ASSERT_EQ(resolve({"--slice_distances=1", "--wavelength=1", "--drow=1"}, {}), "");
  probes({{8, 8}, {8, 6}});
  EXPECT_EQ(message_of(multislice_support::init),
            "Multiple probes of different dimensions not yet supported in multislice code");
  // Sampling finer than half a wavelength: evanescent frequencies.
  ASSERT_EQ(resolve({"--slice_distances=1", "--wavelength=1", "--drow=0.1"}, {}), "");
  // With 8 columns and drow = 0.1 the largest x is 4 / (8 * 0.1) = 5, so 1 - x * x is negative and
  // the square root is not a number.
  probes({{8, 8}});
  EXPECT_EQ(message_of(multislice_support::init),
            "multislice wave numbers not finite for these wavelength, drow and dcol values (evanescent frequencies)");
  // A default object has no slice count until the options are resolved, so init must stop at its
  // assertion.
  multislice_support::get() = multislice_support();
  EXPECT_DEATH(multislice_support::init(), "nslices > 0");
}

TEST_F(multislice, slice_propagation_is_unitary_and_inverted_by_the_conjugate) {
  for (const auto& shape : std::vector<std::pair<index_t, index_t>>{{8, 8}, {6, 10}, {5, 3}}) {
    const index_t R = shape.first, C = shape.second;
    ASSERT_EQ(resolve({"--slice_distances=0.7:1.9", "--wavelength=1", "--drow=1.1"}, {}), "");
    probes({shape});
    multislice_support::init();
    const fft_descriptor h = unitary_descriptor(R, C);
    // Same seed as w below, so x is the untouched copy of the starting frame.
    const auto x = random_frame(R, C, 3);
    for (listidx_t gap : {0u, 1u}) {
      auto w = random_frame(R, C, 3);
      propagate<false>(h, w.elements, w.nelements(), gap);
      // Guards the round trip below, which a propagation that does nothing would also pass.
      EXPECT_GT(max_difference(w, x), 0.01);
      // The forward step is: transform, times prh[gap], inverse transform.
      auto expected = random_frame(R, C, 3);
      check_status(h.compute_forward(expected.elements));
      for (index_t i = 0; i < expected.nelements(); ++i) expected[i] *= multislice_support::get().prh[gap][i];
      check_status(h.compute_backward(expected.elements));
      EXPECT_LT(max_difference(w, expected), 8 * tolerance);
      // The wave numbers are real here, so each factor exp(i d kz) has modulus 1 and multiplying
      // by its conjugate undoes it.
      propagate<true>(h, w.elements, w.nelements(), gap);
      EXPECT_LT(max_difference(w, x), 8 * tolerance);
    }
    // One column more than the frame, so the element count disagrees with the propagator. The next
    // call passes R * C to get past that check and reach the one on the gap: two distances allow
    // gaps 0 and 1 only.
    auto small = matrix<complex_t>::zeros(R, C + 1);
    EXPECT_DEATH(propagate<false>(h, small.elements, small.nelements(), 0), "nelements");
    EXPECT_DEATH(propagate<false>(h, small.elements, R * C, 2), "gap < msup.prh.size()");
  }
}

TEST_F(multislice, assigned_distance_applies_to_every_gap) {
  ASSERT_EQ(resolve({"--slice_distances=0.5:1:1.5", "--wavelength=1", "--drow=1"}, {}), "");
  probes({{6, 4}});
  multislice_support::init();
  multislice_support::assign_distances(fp_t(0.75));
  const auto& ms = multislice_support::get();
  EXPECT_EQ(ms.dvec, std::vector<fp_t>(3, fp_t(0.75)));
  for (index_t i = 0; i < ms.kz.nelements(); ++i) {
    // The phase is at most 0.75 * 2 * pi, about 4.7, so the factor 10 bounds it for every element.
    EXPECT_NEAR(ms.prh[0][i].real(), std::cos(0.75 * ms.kz[i]), 8 * tolerance * 10);
    EXPECT_NEAR(ms.prh[0][i].imag(), std::sin(0.75 * ms.kz[i]), 8 * tolerance * 10);
    EXPECT_EQ(ms.prh[1][i], ms.prh[0][i]);
    EXPECT_EQ(ms.prh[2][i], ms.prh[0][i]);
  }
  for (const fp_t bad : {std::numeric_limits<fp_t>::quiet_NaN(), std::numeric_limits<fp_t>::infinity()})
    EXPECT_EQ(message_of([&] { multislice_support::assign_distances(bad); }), "slice distance is not a finite number");
}

// A distance not above 0 has no place in the model: it is refused, and the gaps keep theirs.
TEST_F(multislice, a_distance_not_above_0_is_refused_and_changes_nothing) {
  ASSERT_EQ(resolve({"--slice_distances=0.5:1", "--wavelength=1", "--drow=1"}, {}), "");
  probes({{6, 4}});
  multislice_support::init();
  const auto& ms = multislice_support::get();
  // A copy of the values, since comparing through ms would compare the propagator with itself.
  const std::vector<complex_t> gap0(ms.prh[0].elements, ms.prh[0].elements + ms.prh[0].nelements());
  for (const fp_t d : {fp_t(0), -fp_t(0), fp_t(-1e-6), fp_t(-2.5)}) {
    SCOPED_TRACE(double(d));
    EXPECT_THROW(multislice_support::assign_distances(d), zantho_exception);
    EXPECT_EQ(ms.dvec, (std::vector<fp_t>{fp_t(0.5), fp_t(1)}));
    EXPECT_EQ(std::vector<complex_t>(ms.prh[0].elements, ms.prh[0].elements + ms.prh[0].nelements()), gap0);
  }
}

TEST_F(multislice, added_slices_copy_the_last_slice_read) {
  std::vector<matrix<complex_t>> owners;
  slice_list<complex_t> slices(4);
  for (int s = 0; s < 4; ++s)
    for (int m = 0; m < 2; ++m) {
      // Each frame has its own seed, so slices start out different and can only become equal by
      // being copied.
      owners.push_back(random_frame(3, 5, unsigned(10 * s + m)));
      slices[s].push_back(owners.back().view());
    }
  slices[3].clear();  // a slice without mode matrices is left alone
  // Slices 2 and 3 are to be filled from slice 1, the one just before the first added slice.
  multislice_support::add_slices(slices, 2, 2);
  for (int m = 0; m < 2; ++m) {
    EXPECT_EQ(max_difference(slices[2][m], slices[1][m]), 0.0);
    // The values are copied into the slice's own memory; sharing the pointer would make later
    // updates of one slice change the other.
    EXPECT_NE(slices[2][m].elements, slices[1][m].elements);
    EXPECT_GT(max_difference(slices[0][m], slices[1][m]), 0.01);
  }
  EXPECT_DEATH(multislice_support::add_slices(slices, 0, 4), "from != 0");
  // Start and count must reach the end of the list: 2 + 1 = 3 falls short of the 4 slices.
  EXPECT_DEATH(multislice_support::add_slices(slices, 2, 1), "slist.size()");
  owners.push_back(random_frame(3, 5, 1));
  // Slice 2 now has three modes while the source, slice 0, has two, so they cannot be matched one
  // to one.
  slices[2].push_back(owners.back().view());
  EXPECT_DEATH(multislice_support::add_slices(slices, 1, 3), "source.size()");
}
