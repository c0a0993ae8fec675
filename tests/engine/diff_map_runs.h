#pragma once

// Difference-map runs on simulated scans held in memory, for the tests of the difference map:
// the command line parsed in process, the phase run as the program entry runs it, and the
// comparison of two results.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "core/mpi_iter.h"
#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "engine/diff_map.h"
#include "support/parsed_options.h"
#include "support/simulated_scan.h"

namespace diff_map_test {

using namespace zantho;

using zantho_test::parse_options;

// While it lives, this process runs alone: the run's communicator is MPI_COMM_SELF (nothing
// changes without MPI).
class solo_process {
 public:
  solo_process() {
#ifdef USE_MPI
    mpi_iter::use_communicator(MPI_COMM_SELF);
#endif
  }
  ~solo_process() {
#ifdef USE_MPI
    mpi_iter::use_communicator(MPI_COMM_WORLD);
#endif
  }
  solo_process(const solo_process&) = delete;
  solo_process& operator=(const solo_process&) = delete;
};

inline feedback_list run_phase(zantho_test::simulated_scan& scan) {
  return difference_map_phase(*scan.solution, scan.measurements, scan.detectors, scan.iterates);
}

// Relative tolerance of two layouts of one run, norm-wise. The layouts add the partial sums of
// the overlap projection in different orders, so their rounding differs; in single precision
// the processor's approximate reciprocal (about 12 bits, piecewise constant) turns some of
// these differences into steps of about 5e-4 in single pixels, and every iteration carries
// them on.
constexpr double layout_tolerance = sizeof(fp_t) == 4 ? 5e-5 : 1e-12;

// |a - b| / |b| over the elements where `counts` holds (2-norm; |b| not 0).
template <typename Counts>
double relative_difference(const complex_t* a, const complex_t* b, index_t n, Counts counts) {
  double diff = 0, norm = 0;
  for (index_t i = 0; i < n; ++i) {
    if (!counts(i)) continue;
    const std::complex<double> x(a[i].real(), a[i].imag()), y(b[i].real(), b[i].imag());
    diff += std::norm(x - y);
    norm += std::norm(y);
  }
  return std::sqrt(diff / norm);
}

// The probes and this process's object rows of a result, with the rows' global numbers.
struct result_copy {
  std::vector<std::vector<std::vector<complex_t>>> probes;  // [probe][mode][pixel]
  // [object][slice][mode] rows from first_row[object] on, whole rows of the object
  std::vector<std::vector<std::vector<std::vector<complex_t>>>> objects;
  std::vector<index_t> first_row;
  feedback_list feedback;

  result_copy(const optspace_vec<complex_t, true>& solution, const feedback_list& fb, const division_info& pdiv,
              int rank)
      : feedback(fb) {
    for (const auto& modes : solution.probe_views) {
      probes.emplace_back();
      for (const auto& m : modes) probes.back().emplace_back(m.elements, m.elements + m.nelements());
    }
    for (std::size_t k = 0; k < solution.object_views.size(); ++k) {
      objects.emplace_back();
      first_row.push_back(pdiv.row_ranges[k][rank].first);
      for (const auto& modes : solution.object_views[k]) {
        objects.back().emplace_back();
        for (const auto& m : modes) objects.back().back().emplace_back(m.elements, m.elements + m.nelements());
      }
    }
  }
};

// Every probe, and the well illuminated pixels of every object row of `got`, against the same
// rows of `want` (which holds at least those rows). Pixels that almost no probe intensity
// reaches are not determined by the measurements: they carry little more than the rounding
// noise of the transforms and may differ between layouts entirely.
inline void expect_same_result(const result_copy& got, const result_copy& want, const zantho_test::simulated_scan& scan,
                               double tolerance) {
  ASSERT_EQ(got.probes.size(), want.probes.size());
  for (std::size_t p = 0; p < got.probes.size(); ++p)
    for (std::size_t m = 0; m < got.probes[p].size(); ++m)
      EXPECT_LE(relative_difference(got.probes[p][m].data(), want.probes[p][m].data(), got.probes[p][m].size(),
                                    [](index_t) { return true; }),
                tolerance)
          << "probe " << p << " mode " << m;
  ASSERT_EQ(got.objects.size(), want.objects.size());
  const overlap_info& info = get_overlap_info();
  for (std::size_t k = 0; k < got.objects.size(); ++k) {
    const index_t cols = info.groups[k].ncols, first = got.first_row[k];
    auto counts = [&](index_t i) { return scan.illuminated(k, first + i / cols, i % cols); };
    for (std::size_t s = 0; s < got.objects[k].size(); ++s)
      for (std::size_t l = 0; l < got.objects[k][s].size(); ++l) {
        const std::vector<complex_t>& g = got.objects[k][s][l];
        const std::vector<complex_t>& w = want.objects[k][s][l];
        ASSERT_GE(first, want.first_row[k]);
        const index_t offset = (first - want.first_row[k]) * cols;
        ASSERT_LE(offset + g.size(), w.size());
        EXPECT_LE(relative_difference(g.data(), w.data() + offset, g.size(), counts), tolerance)
            << "object " << k << " slice " << s << " mode " << l << " rows from " << first;
      }
  }
}

inline void expect_same_feedback(const feedback_list& got, const feedback_list& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].iteration, want[i].iteration);
    EXPECT_NEAR(double(got[i].value), double(want[i].value), tolerance * std::abs(double(want[i].value)))
        << "record " << i;
  }
}

}  // namespace diff_map_test
