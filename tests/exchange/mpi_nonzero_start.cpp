// The refusal of initial conditions that are zero everywhere: a probe is decided by every
// process alone (each holds it whole), an object over the rows of all processes together, so
// that every process takes the same decision and none waits for the others.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/mpi_iter.h"
#include "exchange/nonzero_start.h"
#include "support/failure_message.h"
#include "support/geometry_builder.h"

using namespace zantho;

namespace {

constexpr index_t object_rows = 12;

// One probe of two modes; object 0 (two slices of two modes) cut into one band of rows per
// process; object 1 held by process 0 alone. Every element 1 + i to begin with.
struct start {
  start() {
    zantho_test::geometry_builder g;
    const listidx_t probe = g.probe(8, 8, 2);
    const listidx_t banded = g.object(object_rows, 12, 2, 2);
    const listidx_t first_only = g.object(8, 8);
    g.position(banded, probe, 0, 0).position(banded, probe, 4, 4).position(first_only, probe, 0, 0);
    g.install();
    const auto n = index_t(mpi_iter::size());
    division.row_ranges.resize(2);
    for (index_t k = 0; k < n; ++k) {
      division.row_ranges[0].push_back({k * object_rows / n, (k + 1) * object_rows / n});
      division.row_ranges[1].push_back(k == 0 ? range<index_t>{0, 8} : range<index_t>{0, 0});
    }
    division.element_ranges.resize(2);
    solution.init_structure(&division, listidx_t(mpi_iter::rank()));
    for_each_matrix([](matrix<complex_t>& m) {
      for (index_t e = 0; e < m.nelements(); ++e) m[e] = complex_t(1, 1);
    });
  }
  ~start() { get_overlap_info() = overlap_info(); }

  void for_each_matrix(const std::function<void(matrix<complex_t>&)>& f) {
    for (auto& modes : solution.probe_views)
      for (matrix<complex_t>& m : modes) f(m);
    for (auto& slices : solution.object_views)
      for (auto& modes : slices)
        for (matrix<complex_t>& m : modes) f(m);
  }

  // Every element of this process's rows of object o set to zero.
  void clear_object(std::size_t o) {
    for (auto& modes : solution.object_views[o])
      for (matrix<complex_t>& m : modes) clear(m);
  }
  // Every element of one probe mode or object view set to zero.
  static void clear(matrix<complex_t>& m) {
    for (index_t e = 0; e < m.nelements(); ++e) m[e] = complex_t(0, 0);
  }

  division_info division;
  optspace_vec<complex_t, true> solution;
};

bool last_rank() { return mpi_iter::rank() == mpi_iter::size() - 1; }

}  // namespace

TEST(nonzero_start, every_process_takes_the_same_decision) {
  struct change_case {
    const char* what;
    std::function<void(start&)> change;
    std::string message;
  };
  const change_case cases[] = {
      {"all non-zero", [](start&) {}, ""},
      {"probe mode 0 zero", [](start& s) { start::clear(s.solution.probe_views[0][0]); }, ""},
      {"both probe modes zero",
       [](start& s) {
         for (matrix<complex_t>& m : s.solution.probe_views[0]) start::clear(m);
       },
       "Initial probe 0 is zero everywhere"},
      {"the banded object zero on every process", [](start& s) { s.clear_object(0); },
       "Initial object 0 is zero everywhere"},
      {"the banded object non-zero in one element of the last process's rows",
       [](start& s) {
         s.clear_object(0);
         if (last_rank()) s.solution.object_views[0][1][0](0, 11) = complex_t(0, 1e-30f);
       },
       ""},
      {"the banded object non-zero in the last mode of the last slice of process 0 only",
       [](start& s) {
         s.clear_object(0);
         if (mpi_iter::rank() == 0) s.solution.object_views[0][1][1][0] = complex_t(-2, 0);
       },
       ""},
      {"the object of process 0 zero", [](start& s) { s.clear_object(1); }, "Initial object 1 is zero everywhere"},
      {"probe and both objects zero: the probe is named",
       [](start& s) { s.for_each_matrix(start::clear); }, "Initial probe 0 is zero everywhere"},
      {"both objects zero: the first is named",
       [](start& s) {
         s.clear_object(0);
         s.clear_object(1);
       },
       "Initial object 0 is zero everywhere"},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    start s;
    c.change(s);
    EXPECT_EQ(zantho_test::message_of([&s] { require_nonzero_start(s.solution); }), c.message);
  }
}
