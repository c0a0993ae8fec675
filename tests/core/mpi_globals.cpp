// Run-wide pixel counts over the processes and threads of a run: every scan position counted
// once whatever the layout, and runs without valid pixels refused on every process.
#include <gtest/gtest.h>
#include <omp.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "core/mpi_iter.h"
#include "core/overlap_info.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"
#include "support/geometry_builder.h"

using namespace zantho;

namespace {

detector make_detector(index_t rows, index_t cols, std::vector<module> modules, std::size_t nbad) {
  detector d;
  d.nrows = rows;
  d.ncols = cols;
  d.modules = std::move(modules);
  for (std::size_t i = 0; i < nbad; ++i) d.bad_pixels.push_back({0, i});
  return d;
}

// Scan positions on two objects recorded alternately by the detectors; position i carries
// i % 3 bad pixels of its own. Installs the geometry, lays it out over this run's processes
// and nthreads threads, and fills this process's patterns (only those).
class pixel_run {
 public:
  pixel_run(const detector_list& dets, int nthreads) : detectors(dets) {
    zantho_test::geometry_builder g;
    const listidx_t probe = g.probe(8, 8);
    const listidx_t a = g.object(64, 64), b = g.object(40, 40);
    for (index_t i = 0; i < 11; ++i) g.position(a, probe, 4 * i, (7 * i) % 50);
    for (index_t i = 0; i < 6; ++i) g.position(b, probe, 5 * i, 3 * i);
    g.install();
    npositions = static_cast<std::size_t>(g.npositions());
    for (auto& group : get_overlap_info().groups)
      for (auto& e : group.elements) e.detector = static_cast<listidx_t>(e.idx % detectors.size());

    omp_set_num_threads(nthreads);
    calculate_proc_divisions();
#pragma omp parallel
    {
      init_thread_storage();
      calculate_thread_divisions(get_proc_div_info());
    }
    measurements.resize(npositions);
    const division_info& mine = get_proc_div_info();
    for (std::size_t o = 0; o < mine.element_ranges.size(); ++o)
      for (unsigned int e = mine.element_ranges[o].first; e < mine.element_ranges[o].last; ++e) {
        const overlap_element& p = get_overlap_info().groups[o].elements[e];
        const detector& d = detectors[p.detector];
        auto* pattern = new diffpat(matrix<fp_t>::zeros(d.nrows, d.ncols));
        for (std::uint64_t k = 0; k < p.idx % 3; ++k) pattern->bad_pixels.push_back({1, k});
        measurements[p.flat_index()] = pattern;
      }
  }
  ~pixel_run() {
    destroy_thread_storage();
    get_overlap_info() = overlap_info{};
    num_overlap_elements() = 0;
  }

  // The totals counted directly over every position of the run.
  void expected(std::uint64_t& pixels, std::uint64_t& valid) const {
    pixels = valid = 0;
    for (std::size_t i = 0; i < npositions; ++i) {
      const detector& d = detectors[i % detectors.size()];
      pixels += d.nrows * d.ncols;
      for (const module& m : d.modules) valid += m.nrows * m.ncols;
      valid -= d.bad_pixels.size() + i % 3;
    }
  }

  detector_list detectors;
  measurement_vector measurements;
  std::size_t npositions = 0;
};

}  // namespace

TEST(globals, every_position_counted_once_for_any_layout) {
  const detector_list detectors = {
      // 100 x 100 with one module covering all of it and 3 bad pixels
      make_detector(100, 100, {{100, 100, {0, 0}}}, 3),
      // two modules with a gap of 4 columns between them
      make_detector(10, 20, {{10, 8, {0, 0}}, {10, 8, {0, 12}}}, 1),
  };
  for (int nthreads : {1, 2, 3}) {
    pixel_run run(detectors, nthreads);
    Globals::init(run.measurements, run.detectors);
    std::uint64_t pixels, valid;
    run.expected(pixels, valid);
    EXPECT_EQ(Globals::n_pixels, pixels) << nthreads << " threads";
    EXPECT_EQ(Globals::n_valid_pixels, valid) << nthreads << " threads";
    EXPECT_EQ(Globals::inv_pixels, fp_t(1) / fp_t(pixels));
    EXPECT_EQ(Globals::inv_valid_pixels, fp_t(1) / fp_t(valid));
  }
}

TEST(globals, runs_without_valid_pixels_are_refused_everywhere) {
  struct row {
    const char* what;
    detector det;
    const char* message;
  };
  const row rows[] = {
      {"no modules", make_detector(10, 10, {}, 0), "The measurements hold no valid detector pixel"},
      {"more bad pixels than module pixels", make_detector(10, 10, {{1, 1, {0, 0}}}, 3),
       "The measurements hold no valid detector pixel"},
      {"empty detector", make_detector(0, 0, {}, 0), "The measurements hold no detector pixel"},
  };
  for (const row& r : rows) {
    pixel_run run({r.det}, 2);
    std::string message;
    try {
      Globals::init(run.measurements, run.detectors);
    } catch (const zantho_exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message.rfind(r.message, 0), 0u) << r.what << ": " << message;
  }
}
