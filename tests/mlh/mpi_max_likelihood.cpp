// The refinement on a small simulated scan, on every process of the run: the error function
// against a direct serial evaluation, the negative gradient against finite differences of that
// evaluation, and the refinement itself from a start near the truth.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/divisions.h"
#include "core/globals.h"
#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "engine/multislice_support.h"
#include "mlh/max_likelihood.h"
#include "refinement_runs.h"

using namespace zantho;
using namespace zantho_test;

namespace {

const layout_case layouts[] = {
    {"one mode, one slice", 1, 1, 1, 1},
    {"two probe and two object modes", 2, 2, 1, 1},
    {"two slices", 1, 1, 2, 1},
    {"three slices, two probe modes", 2, 1, 3, 1},
    {"two objects, two object modes", 1, 2, 1, 2},
};

// The error value and the negative gradient at the scan's start, on nthreads threads.
struct evaluation {
  double value = 0;
  double gdot = 0, gnorm = 0;
  double along_direction = 0;  // <gradient, direction>
};

evaluation evaluate_start(simulated_scan& scan) {
  evaluation out;
  ml_vector gradient;
  gradient.init_structure(*scan.solution);
  {
    refinement_engine ml(scan);
    ml.region([&] {
      const fp_t v = ml->fval(*scan.solution);
      fp_t gdot = 0, gnorm = 0;
      ml->neggrad(*scan.solution, gradient, gdot, gnorm);
      if (omp_get_thread_num() == 0) out = {double(v), double(gdot), double(gnorm), 0};
    });
  }
  out.along_direction = scan.dot_direction(gradient);
  return out;
}

// The start of the gradient tests. In single precision the residual weight 1 - A / sqrt(I) takes
// sqrt(I) from the processor's 12-bit estimate of the reciprocal square root, off by up to 3.7e-4
// of the amplitude with a bias that differs between processors; the start lies far enough from
// the truth that this stays small against the residuals, so that one tolerance holds everywhere.
scan_spec gradient_spec_of(const layout_case& c) {
  scan_spec s = spec_of(c);
  if (single_precision) s.perturbation = 0.2;
  return s;
}
constexpr double gradient_tolerance = single_precision ? 1e-2 : 1e-6;

class refinement : public ::testing::Test {
 protected:
  void TearDown() override { reset_options(); }
};

}  // namespace

TEST_F(refinement, error_function_matches_direct_evaluation) {
  for (const layout_case& c : layouts)
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      parse_options({});
      simulated_scan scan(spec_of(c));
      scan.set_up(threads);
      const double expected = scan.reference_error(scan.spec().perturbation, 0);
      const evaluation got = evaluate_start(scan);
      EXPECT_GT(expected, 0);
      EXPECT_NEAR(got.value, expected, (single_precision ? 2e-3 : 1e-10) * expected);
    }
}

TEST_F(refinement, error_function_of_the_truth_is_zero_up_to_rounding) {
  parse_options({});
  scan_spec spec = refinement_spec();
  spec.perturbation = 0;
  simulated_scan scan(spec);
  scan.set_up(2);
  const evaluation got = evaluate_start(scan);
  // Amplitudes of about 1 over some 4000 valid pixels.
  EXPECT_LT(got.value, single_precision ? 1e-3 : 1e-20);
}

// The negative gradient g of the error E satisfies dE(x + t d)/dt = -2 <g, d> (the gradient with
// respect to the conjugate of the complex unknowns).
TEST_F(refinement, negative_gradient_matches_finite_differences) {
  for (const layout_case& c : layouts)
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      parse_options({});
      simulated_scan scan(gradient_spec_of(c));
      scan.set_up(threads);
      const double a = scan.spec().perturbation, h = 1e-5;
      const double slope = (scan.reference_error(a, h) - scan.reference_error(a, -h)) / (2 * h);
      const evaluation got = evaluate_start(scan);
      EXPECT_NEAR(-2 * got.along_direction, slope, gradient_tolerance * std::fabs(slope));
      EXPECT_GT(got.gnorm, 0);
      EXPECT_EQ(got.gdot, 0);  // the previous gradient was zero
    }
}

// A scan along one row: every process holds the same object rows, one stripe shared by all of
// them, over which the gradient's rows are summed.
TEST_F(refinement, negative_gradient_over_rows_that_every_process_holds) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    parse_options({});
    scan_spec spec = gradient_spec_of(layouts[1]);
    spec.single_row = true;
    simulated_scan scan(spec);
    scan.set_up(threads);
    for (const auto& rows : get_proc_div_info().row_ranges[0]) EXPECT_EQ(rows, get_proc_div_info().row_ranges[0][0]);
    const double a = spec.perturbation, h = 1e-5;
    const double slope = (scan.reference_error(a, h) - scan.reference_error(a, -h)) / (2 * h);
    const evaluation got = evaluate_start(scan);
    EXPECT_NEAR(-2 * got.along_direction, slope, gradient_tolerance * std::fabs(slope));
  }
}

// Bad pixels listed several times, by the detector, by the pattern or by both, and bad pixels in
// the gap between the modules: the valid-pixel count, the error and its gradient take each pixel
// once, as the direct evaluation over the valid pixels does.
TEST_F(refinement, repeated_bad_pixels_count_once) {
  for (const layout_case& c : {layouts[0], layouts[2]})
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      parse_options({});
      scan_spec spec = gradient_spec_of(c);
      spec.repeated_bad_pixels = true;
      simulated_scan scan(spec);
      scan.set_up(threads);
      EXPECT_EQ(Globals::n_valid_pixels, scan.valid_pixels());
      const double a = spec.perturbation, h = 1e-5;
      const double expected = scan.reference_error(a, 0);
      const double slope = (scan.reference_error(a, h) - scan.reference_error(a, -h)) / (2 * h);
      const evaluation got = evaluate_start(scan);
      EXPECT_NEAR(got.value, expected, (single_precision ? 2e-3 : 1e-10) * expected);
      EXPECT_NEAR(-2 * got.along_direction, slope, gradient_tolerance * std::fabs(slope));
    }
}

// Saturated and hot pixels hold huge amplitudes; listed as bad, they are left out: the error and
// its gradient are those of bad pixels that read like working ones, and match the direct
// evaluation over the valid pixels.
TEST_F(refinement, huge_values_at_bad_pixels_change_neither_error_nor_gradient) {
  for (const layout_case& c : {layouts[0], layouts[2]})
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      parse_options({});
      const scan_spec working = gradient_spec_of(c);
      simulated_scan reference_scan(working);
      reference_scan.set_up(threads);
      const double expected = reference_scan.reference_error(working.perturbation, 0);
      const evaluation reference = evaluate_start(reference_scan);
      // No signal, a 16-bit counter's saturation, a 32-bit counter's, and far beyond.
      for (double value : {0.0, 65535.0, 4294967295.0, 1e30}) {
        SCOPED_TRACE("bad pixels holding " + std::to_string(value));
        scan_spec hot = working;
        hot.bad_pixel_value = value;
        simulated_scan scan(hot);
        scan.set_up(threads);
        const evaluation got = evaluate_start(scan);
        EXPECT_NEAR(got.value, expected, (single_precision ? 2e-3 : 1e-10) * expected);
        EXPECT_NEAR(got.value, reference.value, (single_precision ? 1e-6 : 1e-14) * reference.value);
        EXPECT_NEAR(got.gnorm, reference.gnorm, (single_precision ? 1e-5 : 1e-12) * reference.gnorm);
        EXPECT_NEAR(got.along_direction, reference.along_direction,
                    (single_precision ? 1e-5 : 1e-12) * std::fabs(reference.along_direction));
      }
    }
}

TEST_F(refinement, distance_derivative_matches_finite_differences) {
  parse_options({});
  scan_spec spec = spec_of(layouts[2]);
  simulated_scan scan(spec);
  scan.set_up(2);
  // The central difference of the refinement itself: 1e-7 (single precision) on either side.
  const double a = spec.perturbation, d = double(fp_t(spec.slice_distance)), h = double(1e-7f);
  const double derivative = (scan.reference_error(a, 0, d + h) - scan.reference_error(a, 0, d - h)) / (2 * h);
  const auto [component, dist_after] = distance_gradient_at_start(scan);
  const double expected = -derivative * double(Globals::inv_pixels) * 0.05;
  EXPECT_NEAR(component, expected, (single_precision ? 0.3 : 1e-6) * std::fabs(expected));
  // The derivative is taken around the model's distance and leaves the iterate 1e-7 beyond it.
  EXPECT_NEAR(std::fabs(dist_after - d), h, 1e-3 * h);
}

// Switching the distance optimisation on with unequal gaps: every gap takes the common (last)
// distance and the error is to be evaluated again; the negative gradient is then the derivative of
// the error that the free distance gives, up to the derivative's offset of 1e-7 (the gradient
// crosses the gaps at the model's distance, the error at the offset one).
TEST_F(refinement, distance_optimisation_starts_with_every_gap_at_the_common_distance) {
  parse_options({});
  scan_spec spec = refinement_spec();
  spec.slices = 3;
  spec.model_distances = {1e-6, 3e-6};
  simulated_scan scan(spec);
  scan.set_up(2);
  ml_vector gradient;
  gradient.init_structure(*scan.solution);
  bool evaluate = false;
  double dist_after = 0;
  {
    refinement_engine ml(scan);
    ml.region([&] {
      mlh_thread_data_t& r = ml->data();
      r.flags = 0;
      ml->enable_distopt(true);
      const bool pending = (r.flags & ml_evaluate) != 0;
      ml->fval(*scan.solution);
      fp_t gdot = 0, gnorm = 0;
      ml->neggrad(*scan.solution, gradient, gdot, gnorm);
      if (omp_get_thread_num() == 0) {
        evaluate = pending;
        dist_after = scan.solution->dist;
      }
    });
  }
  EXPECT_TRUE(evaluate);
  EXPECT_EQ(multislice_support::get().dvec, std::vector<fp_t>(2, fp_t(3e-6)));
  const double a = spec.perturbation, h = 1e-5;
  const double slope = (scan.reference_error(a, h, dist_after) - scan.reference_error(a, -h, dist_after)) / (2 * h);
  EXPECT_NEAR(-2 * scan.dot_direction(gradient), slope, 0.2 * std::fabs(slope));
}

TEST_F(refinement, refinement_lowers_the_error_and_approaches_the_truth) {
  for (const layout_case& c : {layouts[0], layouts[2]}) {
    SCOPED_TRACE(c.name);
    parse_options({"--max_mlh_iterations=25", "--feedback_interval=1"});
    scan_spec spec = spec_of(c);
    simulated_scan scan(spec);
    scan.set_up(3);
    const double start_error = scan.reference_error(spec.perturbation, 0);
    const double object_start = scan.object_error(*scan.solution), probe_start = scan.probe_error(*scan.solution);
    feedback_list feedback;
    {
      refinement_engine ml(scan);
      region_relay relay;
#pragma omp parallel
      relay.run([&] { run_max_likelihood(*ml); });
      relay.rethrow();
      feedback = std::move(ml->get_feedback());
    }
    ASSERT_GE(feedback.size(), 3u);
    const double first = double(feedback.front().value) / double(Globals::inv_valid_pixels);
    EXPECT_LT(first, start_error);
    for (std::size_t i = 1; i + 1 < feedback.size(); ++i) {
      EXPECT_EQ(feedback[i].iteration, i);
      EXPECT_LT(feedback[i].value, feedback[i - 1].value) << "iteration " << i;
    }
    EXPECT_LT(double(feedback.back().value), 0.05 * start_error * double(Globals::inv_valid_pixels));
    // Several slices share the object's structure between them: slice 0 alone approaches the
    // truth more slowly.
    EXPECT_LT(scan.object_error(*scan.solution), (c.slices == 1 ? 0.5 : 0.7) * object_start);
    EXPECT_LT(scan.probe_error(*scan.solution), 0.5 * probe_start);
  }
}

TEST_F(refinement, refinement_agrees_between_team_sizes) {
  std::vector<feedback_list> results;
  for (int threads : {1, 4}) {
    parse_options({"--max_mlh_iterations=6", "--feedback_interval=1"});
    simulated_scan scan(spec_of(layouts[1]));
    scan.set_up(threads);
    refinement_engine ml(scan);
    region_relay relay;
#pragma omp parallel
    relay.run([&] { run_max_likelihood(*ml); });
    relay.rethrow();
    results.push_back(std::move(ml->get_feedback()));
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  // The threads' gradients are summed in the order the threads claim the sequences, so the runs
  // differ by rounding, which the iterations amplify; in single precision the line searches of
  // later iterations may take different branches.
  const std::size_t compared = single_precision ? 3 : results[0].size();
  for (std::size_t i = 0; i < compared; ++i) {
    EXPECT_EQ(results[0][i].iteration, results[1][i].iteration);
    EXPECT_NEAR(results[0][i].value, results[1][i].value, (single_precision ? 1e-2 : 1e-9) * results[0][i].value);
  }
}

// One barrier per reduction: a thread that runs ahead writes the other slot of its line.
TEST_F(refinement, scalar_reductions_in_a_row_sum_every_thread_once) {
  parse_options({});
  simulated_scan scan(refinement_spec());
  scan.set_up(4);
  std::atomic<int> wrong{0};
  {
    refinement_engine ml(scan);
    ml.region([&] {
      const int t = omp_get_thread_num(), n = omp_get_num_threads();
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        const fp_t one = ml->reduce_scalar(fp_t(t + i));
        fp_t first = 0, second = 0;
        ml->reduce_pair(fp_t(t), fp_t(i * t), first, second);
        if (one != fp_t(n * i + n * (n - 1) / 2) || first != fp_t(n * (n - 1) / 2) ||
            second != fp_t(i * (n * (n - 1) / 2)))
          ++wrong;
      }
    });
  }
  EXPECT_EQ(wrong.load(), 0);
}
