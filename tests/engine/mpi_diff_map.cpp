// The difference map on simulated scans held in memory, under any number of processes: a
// reconstruction that approaches the known object, the same result for every layout of the
// work (processes x threads) as a one-process one-thread reference computed in the same
// program, the iteration schedule (fixed-probe and free iterations, feedback records, the
// printed lines), a failure on one thread, and the forward model of one view against a direct
// evaluation.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/divisions.h"
#include "core/mpi_iter.h"
#include "diff_map_runs.h"
#include "engine/fft_descriptor.h"
#include "engine/fourier_projection.h"
#include "engine/multislice_support.h"
#include "engine/overlap_projection.h"
#include "support/failure_message.h"
#include "support/simulated_scan.h"

namespace {

using namespace zantho;
using namespace diff_map_test;
using zantho_test::message_of;
using zantho_test::scan_spec;
using zantho_test::simulated_scan;

class diff_map : public ::testing::Test {
 protected:
  void TearDown() override { destroy_thread_storage(); }
};

bool on_rank_0() { return mpi_iter::rank() == 0; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(diff_map, ReconstructionApproachesTheKnownObject) {
  parse_options({"--diffmap_iterations=60", "--dm_fixed_probe_iter=5", "--feedback_interval=10"});
  simulated_scan scan(scan_spec{});
  scan.set_up(3);
  const double initial_error = scan.object_error_up_to_ramp(*scan.solution);
  const feedback_list feedback = run_phase(scan);
  const double final_error = scan.object_error_up_to_ramp(*scan.solution);
  EXPECT_GT(initial_error, 0.2);
  EXPECT_LT(final_error, 0.1 * initial_error) << "initial " << initial_error;
  ASSERT_EQ(feedback.size(), 6u);
  for (std::size_t i = 0; i < feedback.size(); ++i) EXPECT_EQ(feedback[i].iteration, 10 * i + 9);
  if (!on_rank_0()) {
    for (const feedback_t& f : feedback) EXPECT_EQ(f.value, 0);  // the sums are rank 0's
    return;
  }
  EXPECT_LT(feedback.back().value, 0.05 * feedback.front().value);
  for (std::size_t i = 1; i < feedback.size(); ++i) EXPECT_LT(feedback[i].value, feedback[i - 1].value) << i;
}

struct layout_case {
  const char* name;
  scan_spec spec;
  unsigned int iterations;  // the first with the probe fixed
};

// Team sizes of the layouts compared with the reference, by the number of processes: 1 x 4,
// 1 x 3, 2 x 3, 3 x 2, 4 x 2 and 4 x 1.
std::vector<int> team_sizes(int nprocs) {
  switch (nprocs) {
    case 1: return {4, 3};
    case 2: return {3};
    case 3: return {2};
    default: return {2, 1};
  }
}

// Every process computes the one-process one-thread reference alone, then the run of all
// processes with other team sizes must give the same probes, object rows and feedback.
TEST_F(diff_map, LayoutOfTheWorkDoesNotChangeTheResult) {
  scan_spec two_objects;
  two_objects.objects = 2;
  scan_spec modes;
  modes.probe_modes = 2;
  modes.object_modes = 2;
  scan_spec slices;
  slices.slices = 2;
  slices.probe_modes = 2;
  // Multislice runs carry the rounding noise of the transforms in the unlit border of the
  // slices back into the probe frame, so their layouts part faster: fewer iterations there.
  const layout_case cases[] = {{"two objects, one mode, one slice", two_objects, 4},
                               {"two probe and object modes", modes, 4},
                               {"two slices, two probe modes", slices, 2}};
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    parse_options({"--diffmap_iterations=" + std::to_string(c.iterations), "--dm_fixed_probe_iter=1",
                   "--feedback_interval=1"});
    simulated_scan scan(c.spec);
    std::unique_ptr<result_copy> reference;
    {
      solo_process alone;
      scan.set_up(1);
      const feedback_list fb = run_phase(scan);
      reference = std::make_unique<result_copy>(*scan.solution, fb, get_proc_div_info(), 0);
      ASSERT_EQ(fb.size(), c.iterations);
    }
    for (int nthreads : team_sizes(mpi_iter::size())) {
      SCOPED_TRACE("threads " + std::to_string(nthreads));
      scan.set_up(nthreads);
      const feedback_list fb = run_phase(scan);
      expect_same_result(result_copy(*scan.solution, fb, get_proc_div_info(), mpi_iter::rank()), *reference, scan,
                         layout_tolerance);
      if (on_rank_0())
        expect_same_feedback(fb, reference->feedback, layout_tolerance);
      else
        for (const feedback_t& f : fb) EXPECT_EQ(f.value, 0);
    }
  }
}

struct schedule_case {
  const char* name;
  std::vector<std::string> options;
  std::string solution_file;
  std::vector<unsigned> records;     // iterations with a feedback record
  std::vector<std::string> lines;    // expected lines of standard output, in order
};

// The iteration schedule: which iterations run with the probe fixed, which record feedback,
// and the lines printed for them.
TEST_F(diff_map, ScheduleOfIterationsRecordsAndLines) {
  const schedule_case cases[] = {
      {"interval 3 over 10 free iterations, bit 3",
       {"--diffmap_iterations=10", "--dm_fixed_probe_iter=0", "--feedback_interval=3", "--debug_flags=8"},
       "",
       {2, 5, 8},
       {"Starting difference map, 10 iterations...", " DM 0", " DM 1", " DM 2", " DM 3", " DM 4", " DM 5", " DM 6",
        " DM 7", " DM 8", " DM 9"}},
      {"five fixed-probe iterations when three are asked for, interval 1",
       {"--diffmap_iterations=3", "--dm_fixed_probe_iter=5", "--feedback_interval=1", "--debug_flags=8"},
       "",
       {0, 1, 2, 3, 4},
       {"Starting difference map, 3 iterations...", " DM fixed probe 0", " DM fixed probe 1", " DM fixed probe 2",
        " DM fixed probe 3", " DM fixed probe 4"}},
      {"no feedback: no records and no verbose lines",
       {"--diffmap_iterations=4", "--feedback_interval=0", "--verbose=1"},
       "",
       {},
       {}},
      {"verbose 1 at the feedback iterations",
       {"--diffmap_iterations=4", "--dm_fixed_probe_iter=2", "--feedback_interval=2", "--verbose=1"},
       "out.h5:run",
       {1, 3},
       {"out.h5:run: (DM) fixed probe iteration 1", "out.h5:run: (DM) iteration 3"}},
      {"verbose 2 without a solution file",
       {"--diffmap_iterations=3", "--dm_fixed_probe_iter=1", "--verbose=2"},
       "",
       {},
       {": (DM) fixed probe iteration 0", ": (DM) iteration 1", ": (DM) iteration 2"}},
  };
  simulated_scan scan(scan_spec{16, 1, 1, 1, 1, 3, 4});
  for (const schedule_case& c : cases) {
    SCOPED_TRACE(c.name);
    parse_options(c.options, c.solution_file);
    scan.set_up(2);
    const std::vector<complex_t> probe_before(scan.solution->probe_views[0][0].elements,
                                              scan.solution->probe_views[0][0].elements + 256);
    testing::internal::CaptureStdout();
    const feedback_list fb = run_phase(scan);
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<unsigned> records;
    for (const feedback_t& f : fb) records.push_back(f.iteration);
    EXPECT_EQ(records, c.records);
    if (on_rank_0())
      EXPECT_EQ(lines_of(out), c.lines) << out;
    else
      EXPECT_EQ(out, "");
    // The probe changes only in free iterations.
    const bool free_iterations =
        arg_value<unsigned int>("diffmap_iterations") > arg_value<unsigned int>("dm_fixed_probe_iter");
    const bool probe_same =
        std::equal(probe_before.begin(), probe_before.end(), scan.solution->probe_views[0][0].elements);
    EXPECT_EQ(probe_same, !free_iterations);
  }
}

TEST_F(diff_map, TimingLineOnBitSix) {
  parse_options({"--diffmap_iterations=2", "--debug_flags=64"});
  simulated_scan scan(scan_spec{16, 1, 1, 1, 1, 3, 4});
  scan.set_up(2);
  testing::internal::CaptureStdout();
  run_phase(scan);
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
  if (!on_rank_0()) {
    EXPECT_TRUE(lines.empty());
    return;
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "Difference map iteration time  ", tail = " seconds";
  ASSERT_GT(lines[0].size(), head.size() + tail.size());
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  EXPECT_GE(std::stod(lines[0].substr(head.size())), 0.0);
}

// A transform that fails on one thread of every process, in the middle of the first iteration:
// the region ends on every thread (no one waits at a barrier for it) and keeps the failure's
// message; the phase throws it.
TEST_F(diff_map, FailureOnOneThreadEndsTheRegion) {
  parse_options({"--diffmap_iterations=3", "--dm_fixed_probe_iter=1", "--feedback_interval=1"});
  simulated_scan scan(scan_spec{16, 1, 1, 2, 1, 4, 4});
  const int nthreads = 3;
  scan.set_up(nthreads);
  fourier_projection fproj(scan.measurements, scan.detectors, fp_t(0.2));
  overlap_projection oproj(fp_t(0.1));
  difference_map dm(fproj, oproj, scan.measurements, scan.iterates);
  // The last position of the last thread gets a frame carried across the slice gap 8 bytes
  // off the alignment that the transform library needs.
  const division_info& tdiv = get_thread_div_info(nthreads - 1);
  const overlap_info& info = get_overlap_info();
  std::size_t k = info.groups.size();
  while (k-- > 0 && tdiv.element_ranges[k].empty()) {
  }
  ASSERT_LT(k, info.groups.size());
  const listidx_t vid = info.groups[k].elements[tdiv.element_ranges[k].last - 1].flat_index();
  matrix<complex_t>& frame = dm.xo.front()[vid][0];
  char* buffer = reinterpret_cast<char*>(matrix<complex_t>::alloc(frame.nelements() + 8));
  matrix<complex_t> shifted(frame.ncols, frame.nrows, reinterpret_cast<complex_t*>(buffer + 8));
  std::swap(frame, shifted);

  difference_map_region shared;
  shared.solution = scan.solution.get();
  shared.y = &scan.iterates;
  shared.fproj = &fproj;
  shared.oproj = &oproj;
  shared.dm = &dm;
#pragma omp parallel
  run_difference_map(shared);
  std::swap(frame, shifted);
  std::free(buffer);
  EXPECT_EQ(message_of([&] { shared.relay.rethrow(); }), fft_error_message(fft_misaligned_frame));
}

// The forward model of one view: with one slice the iterate grows by P * W and the working
// frame receives it; with three slices the wave is carried across both gaps.
TEST_F(diff_map, ForwardModelOfOneView) {
  for (std::uint32_t ns : {1u, 3u}) {
    SCOPED_TRACE("slices " + std::to_string(ns));
    parse_options({"--diffmap_iterations=1"});
    scan_spec spec{16, 1, 1, ns, 1, 3, 4};
    simulated_scan scan(spec);
    solo_process alone;
    scan.set_up(1);
    // Object slices with structure, so every factor shows.
    for (auto& slice : scan.solution->object_views[0])
      for (matrix<complex_t>& o : slice)
        for (index_t i = 0; i < o.nelements(); ++i)
          o[i] = complex_t(fp_t(0.8 + 0.1 * std::sin(0.3 * i)), fp_t(0.2 * std::cos(0.7 * i + ns)));
    fourier_projection fproj(scan.measurements, scan.detectors, fp_t(0.2));
    overlap_projection oproj(fp_t(0.1));
    difference_map dm(fproj, oproj, scan.measurements, scan.iterates);
    const overlap_element& e = get_overlap_info().groups[0].elements[4];
    const listidx_t vid = e.flat_index();
    matrix<complex_t>& y = scan.iterates[vid][0];
    for (index_t i = 0; i < y.nelements(); ++i) y[i] = complex_t(fp_t(0.01 * i), fp_t(-0.5));
    const std::vector<complex_t> y0(y.elements, y.elements + y.nelements());
    const matrix<complex_t>& probe = scan.solution->probe_views[0][0];
    const slice_list<complex_t>& object = scan.solution->object_views[0];
    matrix<complex_t>& c = dm.xo[ns - 1][vid][0];
#pragma omp parallel num_threads(1)
    {
      dm.initThreadData();
      dm.vuadddiff(probe, object, y, c, e.position.row, e.position.col, 0, vid, 0);
    }
    // Direct evaluation in double precision, propagating with the gap propagators.
    const index_t n = 16;
    std::vector<std::complex<double>> w(n * n);
    auto window = [&](std::uint32_t s, index_t i, index_t j) {
      const complex_t v = object[s][0](e.position.row + i, e.position.col + j);
      return std::complex<double>(v.real(), v.imag());
    };
    for (index_t i = 0; i < n; ++i)
      for (index_t j = 0; j < n; ++j) w[i * n + j] = std::complex<double>(probe(i, j).real(), probe(i, j).imag()) * window(0, i, j);
    for (std::uint32_t s = 1; s < ns; ++s) {
      // Forward unitary transform, propagator, backward unitary transform, by the definition.
      std::vector<std::complex<double>> f(n * n);
      const double two_pi = 6.283185307179586;
      for (index_t u = 0; u < n; ++u)
        for (index_t v = 0; v < n; ++v)
          for (index_t i = 0; i < n; ++i)
            for (index_t j = 0; j < n; ++j)
              f[u * n + v] += w[i * n + j] * std::polar(1.0 / n, -two_pi * double(u * i + v * j) / double(n));
      const complex_t* prh = multislice_support::get().prh[s - 1].elements;
      for (index_t k = 0; k < n * n; ++k) f[k] *= std::complex<double>(prh[k].real(), prh[k].imag());
      std::fill(w.begin(), w.end(), 0.0);
      for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < n; ++j)
          for (index_t u = 0; u < n; ++u)
            for (index_t v = 0; v < n; ++v)
              w[i * n + j] += f[u * n + v] * std::polar(1.0 / n, two_pi * double(u * i + v * j) / double(n));
      for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < n; ++j) w[i * n + j] *= window(s, i, j);
    }
    const double tolerance = sizeof(fp_t) == 4 ? 1e-5 : 1e-12;
    for (index_t k = 0; k < n * n; ++k) {
      const std::complex<double> want = std::complex<double>(y0[k].real(), y0[k].imag()) + w[k];
      ASSERT_LE(std::abs(std::complex<double>(y[k].real(), y[k].imag()) - want), tolerance) << "pixel " << k;
      ASSERT_EQ(c[k], y[k]) << "pixel " << k;
    }
  }
}

}  // namespace
