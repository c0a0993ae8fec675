// The refinement's region driver on a small simulated scan, on every process of the run: its
// feedback and stop rules, the support constraints on the probe gradient, and the search for the
// slice distance.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/divisions.h"
#include "core/globals.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"
#include "engine/fft_cache.h"
#include "engine/fft_descriptor.h"
#include "engine/multislice_support.h"
#include "engine/propagator_support.h"
#include "engine/support_constraint.h"
#include "mlh/max_likelihood.h"
#include "refinement_runs.h"
#include "support/failure_message.h"

using namespace zantho;
using namespace zantho_test;

namespace {

// Runs the whole refinement region on the scan; returns the feedback list.
feedback_list refine(simulated_scan& scan) {
  refinement_engine ml(scan);
  region_relay relay;
#pragma omp parallel
  relay.run([&] { run_max_likelihood(*ml); });
  relay.rethrow();
  return std::move(ml->get_feedback());
}

// The negative gradient at the scan's start (after the engine's set-up).
ml_vector negative_gradient(simulated_scan& scan) {
  ml_vector gradient;
  gradient.init_structure(*scan.solution);
  refinement_engine ml(scan);
  ml.region([&] {
    ml->fval(*scan.solution);
    fp_t gdot, gnorm;
    ml->neggrad(*scan.solution, gradient, gdot, gnorm);
  });
  return gradient;
}

double scaled(double raw) { return raw * double(Globals::inv_valid_pixels); }

// The error of the scan's solution under the model's slice distances, evaluated afresh by another
// engine, scaled as the feedback records are.
double error_of_solution(simulated_scan& scan) {
  double value = 0;
  refinement_engine ml(scan);
  ml.region([&] {
    const fp_t v = ml->fval(*scan.solution);
    if (omp_get_thread_num() == 0) value = double(v * Globals::inv_valid_pixels);
  });
  return value;
}

matrix<complex_t> detector_plane(const matrix<complex_t>& wave) {
  matrix<complex_t> f = matrix<complex_t>::zeros(wave.nrows, wave.ncols);
  f.assignElements(wave);
  forward_propagate(f);
  return f;
}

// The largest modulus of a detector-plane frame over the columns outside the signal disc (the
// columns that the signal table names, wrapping around the row when start > end).
double largest_outside_signal(const matrix<complex_t>& f, const support_table& table) {
  double largest = 0;
  for (index_t r = 0; r < f.nrows; ++r)
    for (index_t c = 0; c < f.ncols; ++c) {
      const support_element_t e = table[r];
      const bool named =
          e.start < e.end ? (c >= e.start && c < e.end) : (e.start > e.end && (c >= e.start || c < e.end));
      if (named) largest = std::max(largest, double(std::abs(f(r, c))));
    }
  return largest;
}

class refinement_driver : public ::testing::Test {
 protected:
  void TearDown() override { reset_options(); }
};

}  // namespace

TEST_F(refinement_driver, one_iteration_records_it_and_the_final_value) {
  parse_options({"--max_mlh_iterations=1", "--feedback_interval=1"});
  simulated_scan scan(refinement_spec());
  scan.set_up(2);
  const double start = scaled(scan.reference_error(scan.spec().perturbation, 0));
  const feedback_list feedback = refine(scan);
  ASSERT_EQ(feedback.size(), 2u);
  EXPECT_EQ(feedback[0].iteration, 0u);
  EXPECT_EQ(feedback[1].iteration, 1u);
  EXPECT_EQ(feedback[0].value, feedback[1].value);
  EXPECT_LT(feedback[0].value, start);
}

TEST_F(refinement_driver, stop_value_ends_the_refinement_at_once) {
  parse_options({"--max_mlh_iterations=20", "--feedback_interval=1", "--mlh_stop_at=1e6"});
  simulated_scan scan(refinement_spec());
  scan.set_up(2);
  const feedback_list feedback = refine(scan);
  ASSERT_EQ(feedback.size(), 2u);
  EXPECT_EQ(feedback[1].iteration, 0u);  // the final record names the iteration that stopped
  EXPECT_EQ(feedback[0].value, feedback[1].value);
}

TEST_F(refinement_driver, feedback_interval_records_every_kth_accepted_iteration) {
  parse_options({"--max_mlh_iterations=7", "--feedback_interval=3"});
  simulated_scan scan(refinement_spec());
  scan.set_up(2);
  const feedback_list feedback = refine(scan);
  ASSERT_EQ(feedback.size(), 3u);
  EXPECT_EQ(feedback[0].iteration, 2u);
  EXPECT_EQ(feedback[1].iteration, 5u);
  EXPECT_EQ(feedback[2].iteration, 7u);
  EXPECT_LT(feedback[1].value, feedback[0].value);
}

// With the probe support in force the probe gradient lives inside the probe disc.
TEST_F(refinement_driver, probe_support_keeps_the_probe_gradient_inside_the_disc) {
  parse_options({"--probe_radius=0.7"});
  simulated_scan scan(refinement_spec());
  scan.set_up(3);
  ASSERT_TRUE(support_constraint_active(support_type_t::probe));
  const index_t n = scan.spec().probe_size;
  const support_table& table = get_row_support(support_type_t::probe, n, n);
  const ml_vector gradient = negative_gradient(scan);
  const matrix<complex_t>& probe_gradient = gradient.probe_views[0][0];
  double outside = 0, inside = 0;
  for (index_t r = 0; r < n; ++r)
    for (index_t c = 0; c < n; ++c) {
      double& largest = c >= table[r].start && c < table[r].end ? inside : outside;
      largest = std::max(largest, double(std::abs(probe_gradient(r, c))));
    }
  EXPECT_GT(inside, 0);
  EXPECT_EQ(outside, 0);
}

// With the signal support in force the probes and the probe gradient carry nothing outside the
// signal disc of the detector plane.
TEST_F(refinement_driver, signal_support_clears_the_probes_and_their_gradient_outside_the_disc) {
  parse_options({"--signal_radius=0.6", "--signal_center_row=0.4"});
  simulated_scan scan(refinement_spec());
  scan.set_up(3);
  ASSERT_TRUE(support_constraint_active(support_type_t::signal));
  const index_t n = scan.spec().probe_size;
  const support_table& table = get_row_support(support_type_t::signal, n, n);
  const double before = largest_outside_signal(detector_plane(scan.solution->probe_views[0][0]), table);
  const ml_vector gradient = negative_gradient(scan);
  const double scale = single_precision ? 1e-5 : 1e-13;
  EXPECT_GT(before, 100 * scale);
  for (const matrix<complex_t>& mode : scan.solution->probe_views[0])
    EXPECT_LT(largest_outside_signal(detector_plane(mode), table), scale);
  for (const matrix<complex_t>& mode : gradient.probe_views[0]) {
    EXPECT_LT(largest_outside_signal(detector_plane(mode), table), scale);
    EXPECT_GT(largest_outside_signal(detector_plane(mode), support_table(n, support_element_t{0, n})), 0);
  }
}

// The run's model starts from a wrong slice distance; adjusting it between iterations moves it
// towards the distance the patterns were recorded with (the slices absorb part of the
// difference).
TEST_F(refinement_driver, distance_adjustment_moves_towards_the_slice_distance) {
  scan_spec spec = refinement_spec();
  spec.slices = 2;
  spec.perturbation = 0.005;
  spec.pixel_size = 2e-8;
  spec.slice_distance = 2e-5;
  spec.model_distance = 1.6e-5;
  std::vector<double> final_distance;
  for (const char* interval : {"--mlh_distadj_interval=0", "--mlh_distadj_interval=1"}) {
    parse_options({"--max_mlh_iterations=12", interval});
    simulated_scan scan(spec);
    scan.set_up(2);
    refine(scan);
    final_distance.push_back(multislice_support::get().dvec.at(0));
  }
  EXPECT_EQ(final_distance[0], fp_t(spec.model_distance));
  EXPECT_LT(std::fabs(final_distance[1] - spec.slice_distance), 0.8 * (spec.slice_distance - spec.model_distance));
}

// The final record belongs to the solution the refinement leaves, whatever the last step was: a
// distance adjustment that rejects its trials, or distance optimisation switched on after the
// last iteration, which gives every gap the common distance.
TEST_F(refinement_driver, final_record_is_the_error_of_the_solution) {
  struct row {
    const char* what;
    std::uint32_t slices;
    std::vector<double> distances;
    std::vector<std::string> options;
  };
  const row rows[] = {
      {"three slices, a distance adjustment after every iteration", 3, {},
       {"--max_mlh_iterations=4", "--feedback_interval=1", "--mlh_distadj_interval=1"}},
      {"two slices, a distance adjustment after every second iteration", 2, {},
       {"--max_mlh_iterations=6", "--feedback_interval=1", "--mlh_distadj_interval=2"}},
      {"three slices at unequal distances, optimisation switched on at the end", 3, {1e-6, 3e-6},
       {"--max_mlh_iterations=1", "--feedback_interval=1", "--mlh_distopt_interval=1"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    parse_options(r.options);
    scan_spec spec = refinement_spec();
    spec.slices = r.slices;
    spec.model_distances = r.distances;
    simulated_scan scan(spec);
    scan.set_up(2);
    const feedback_list feedback = refine(scan);
    ASSERT_GE(feedback.size(), 2u);
    const double solution = error_of_solution(scan);
    EXPECT_NEAR(double(feedback.back().value), solution, (single_precision ? 1e-5 : 1e-12) * solution);
  }
}

// With one slice there is no distance to optimise: the interval of the optimisation changes
// nothing, and an iteration that fails ends the refinement as it does without it. From the truth
// the refinement soon stops, for lack of progress.
TEST_F(refinement_driver, one_slice_ignores_the_distance_optimisation_interval) {
  std::vector<feedback_list> runs;
  for (const char* interval : {"--mlh_distopt_interval=0", "--mlh_distopt_interval=1", "--mlh_distopt_interval=2",
                               "--mlh_distopt_interval=3"}) {
    parse_options({"--max_mlh_iterations=60", "--feedback_interval=1", interval});
    scan_spec spec = refinement_spec();
    spec.perturbation = 0;
    simulated_scan scan(spec);
    scan.set_up(1);
    runs.push_back(refine(scan));
  }
  ASSERT_FALSE(runs[0].empty());
  ASSERT_LT(runs[0].back().iteration, 60u);
  for (std::size_t k = 1; k < runs.size(); ++k) {
    SCOPED_TRACE("interval " + std::to_string(k));
    ASSERT_EQ(runs[k].size(), runs[0].size());
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
      EXPECT_EQ(runs[k][i].iteration, runs[0][i].iteration);
      EXPECT_EQ(runs[k][i].value, runs[0][i].value);
    }
  }
}

// A search that fails after its reset ends the refinement at the iterate it started from: the
// value left for the final record is that iterate's, not the last rejected trial's.
TEST_F(refinement_driver, failed_search_leaves_the_value_of_the_iterate) {
  parse_options({});
  simulated_scan scan(refinement_spec());
  scan.set_up(2);
  double at_iterate = 0, left = 0;
  bool stopped = false;
  {
    refinement_engine ml(scan);
    ml.region([&] {
      mlh_thread_data_t& r = ml->data();
      ml->iter();  // the gradient at the start, which points towards the truth, and one step
      team_barrier();
      // The iterate moves to the other side of the truth, where that gradient points away from it.
      if (omp_get_thread_num() == 0) scan.fill(*r.x, -scan.spec().perturbation, 0);
      const fp_t v = ml->fval(*r.x);
      r.flags = ml_evaluate | ml_reset_direction;
      const bool stop = ml->iter();
      if (omp_get_thread_num() == 0) {
        at_iterate = double(v);
        left = double(r.fvalue);
        stopped = stop;
      }
    });
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(left, at_iterate);
}

// Rounds of the distance adjustment on a scan recorded with a much smaller slice distance than
// the model starts from, so that the rounds search both ways and try distances near and below 0.
// A round applies only a distance above 0 whose error is not above the round's start, and it
// leaves either that distance's error or a request to evaluate it.
TEST_F(refinement_driver, distance_adjustment_applies_only_accepted_distances_above_zero) {
  parse_options({});
  scan_spec spec = refinement_spec();
  spec.slices = 2;
  spec.slice_distance = 2e-7;
  spec.model_distance = 2e-6;
  simulated_scan scan(spec);
  scan.set_up(2);
  struct round_t {
    double start, applied, left, fresh;
    bool evaluate;
  };
  std::vector<round_t> rounds;
  {
    refinement_engine ml(scan);
    ml.region([&] {
      mlh_thread_data_t& r = ml->data();
      fp_t start = ml->fval(*r.x);
      for (int k = 0; k < 8; ++k) {
        r.flags = 0;
        ml->enable_distadj(true);
        ml->distance_adjustment();
        ml->enable_distadj(false);
        team_barrier();
        const round_t out{double(start), double(multislice_support::get().dvec.at(0)), double(r.fvalue), 0,
                          (r.flags & ml_evaluate) != 0};
        start = ml->fval(*r.x);
        if (omp_get_thread_num() == 0) {
          rounds.push_back(out);
          rounds.back().fresh = double(start);
        }
      }
    });
  }
  const double tolerance = single_precision ? 1e-5 : 1e-12;
  bool kept_a_distance = false;
  for (std::size_t k = 0; k < rounds.size(); ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    const round_t& r = rounds[k];
    EXPECT_GT(r.applied, 0);
    EXPECT_LE(r.fresh, r.start * (1 + tolerance));
    if (!r.evaluate) { EXPECT_NEAR(r.left, r.fresh, tolerance * r.fresh); }
    kept_a_distance = kept_a_distance || r.evaluate;
  }
  EXPECT_TRUE(kept_a_distance);  // some round found nothing better and asked for the evaluation
}

// With the distance a free coordinate every other interval (its derivative moves the iterate
// 1e-7 off before each search, so single records may rise a little), the refinement still
// lowers the error well.
TEST_F(refinement_driver, refinement_with_distance_optimisation_lowers_the_error) {
  parse_options({"--max_mlh_iterations=12", "--feedback_interval=1", "--mlh_distopt_interval=2"});
  scan_spec spec = refinement_spec();
  spec.slices = 2;
  spec.pixel_size = 2e-8;
  spec.slice_distance = 2e-5;
  spec.model_distance = 1.8e-5;
  simulated_scan scan(spec);
  scan.set_up(2);
  const double start = scaled(scan.reference_error(spec.perturbation, 0, spec.model_distance));
  const feedback_list feedback = refine(scan);
  ASSERT_GE(feedback.size(), 2u);
  EXPECT_LT(feedback.back().value, 0.3 * start);
  for (const feedback_t& f : feedback) EXPECT_TRUE(std::isfinite(f.value));
  const fp_t distance = multislice_support::get().dvec.at(0);
  EXPECT_TRUE(std::isfinite(distance) && distance > 0);
}

// An iterate whose error value is NaN or infinite (a probe element that is NaN or infinite, or
// whose intensities overflow), or whose gradient's squared norm overflows (a probe element of
// about max^0.3: the error value grows as its square, the squared norm as its fourth power),
// ends the refinement on every process alike, before any line search.
TEST_F(refinement_driver, an_error_value_or_gradient_that_is_not_finite_ends_the_refinement) {
  const std::string error_value = "Maximum likelihood refinement: the error value of iteration 0 is not finite";
  const std::string gradient =
      "Maximum likelihood refinement: the squared norm of the gradient of iteration 0 is not finite";
  const struct {
    fp_t probe_element;
    const std::string& message;
  } cases[] = {
      {std::numeric_limits<fp_t>::quiet_NaN(), error_value},
      {std::numeric_limits<fp_t>::infinity(), error_value},
      {-std::numeric_limits<fp_t>::infinity(), error_value},
      {sizeof(fp_t) == 4 ? fp_t(1e30) : fp_t(1e200), error_value},
      {std::pow(std::numeric_limits<fp_t>::max(), fp_t(0.3)), gradient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe_element);
    parse_options({"--max_mlh_iterations=3"});
    simulated_scan scan(refinement_spec());
    scan.set_up(2);
    scan.solution->probe_views[0][0](3, 4) = complex_t(c.probe_element, 0);
    EXPECT_EQ(message_of([&] { refine(scan); }), c.message);
    reset_options();
  }
}

TEST_F(refinement_driver, set_up_refuses_a_background_that_is_not_a_number_and_mismatched_patterns) {
  parse_options({});
  simulated_scan scan(refinement_spec());
  scan.set_up(2);
  for (const fp_t bad : {std::numeric_limits<fp_t>::quiet_NaN(), std::numeric_limits<fp_t>::infinity(),
                         -std::numeric_limits<fp_t>::infinity()}) {
    arg_value<fp_t>("background_correction") = bad;
    EXPECT_THROW(max_likelihood(scan.solution.get(), scan.measurements, scan.detectors, scan.gaps, scan.iterates),
                 zantho_exception)
        << bad;
  }
  arg_value<fp_t>("background_correction") = fp_t(0.5);
  EXPECT_EQ(
      max_likelihood(scan.solution.get(), scan.measurements, scan.detectors, scan.gaps, scan.iterates).background(),
      fp_t(0.5));
  arg_value<fp_t>("background_correction") = fp_t(-1);
  EXPECT_EQ(
      max_likelihood(scan.solution.get(), scan.measurements, scan.detectors, scan.gaps, scan.iterates).background(),
      tiny_divisor);
  // A pattern of this process of another size than its probe's frame.
  for (std::size_t i = 0; i < scan.measurements.size(); ++i) {
    diffpat*& p = scan.measurements[i];
    if (!p) continue;
    diffpat* wider = new diffpat(matrix<fp_t>::zeros(p->nrows, p->ncols + 1));
    delete p;
    p = wider;
    break;
  }
  EXPECT_THROW(max_likelihood(scan.solution.get(), scan.measurements, scan.detectors, scan.gaps, scan.iterates),
               zantho_exception);
}

// A transform that fails on one thread of every process during the first error evaluation: the
// region ends on every thread (no one waits at a barrier for it) and keeps the failure's message.
TEST_F(refinement_driver, failure_on_one_thread_ends_the_region) {
  parse_options({"--max_mlh_iterations=3"});
  scan_spec spec = refinement_spec();
  spec.slices = 2;
  simulated_scan scan(spec);
  const int nthreads = 3;
  scan.set_up(nthreads);
  // The last position of the last thread gets a wave frame 8 bytes off the alignment that the
  // transform library needs: the frame of its first slice's wave, which is carried across the
  // slice gap in place.
  const division_info& tdiv = get_thread_div_info(nthreads - 1);
  ASSERT_FALSE(tdiv.element_ranges[0].empty());
  const listidx_t idx = get_overlap_info().groups[0].elements[tdiv.element_ranges[0].last - 1].flat_index();
  matrix<complex_t>& frame = scan.iterates[idx][0];
  char* buffer = reinterpret_cast<char*>(matrix<complex_t>::alloc(frame.nelements() + 8));
  matrix<complex_t> shifted(frame.ncols, frame.nrows, reinterpret_cast<complex_t*>(buffer + 8));
  std::swap(frame, shifted);
  std::string message;
  {
    refinement_engine ml(scan);
    region_relay relay;
#pragma omp parallel
    relay.run([&] { run_max_likelihood(*ml); });
    message = message_of([&] { relay.rethrow(); });
  }
  std::swap(frame, shifted);
  std::free(buffer);
  EXPECT_EQ(message, fft_error_message(fft_misaligned_frame));
}
