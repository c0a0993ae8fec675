// The check at the end of a phase: a NaN or infinity in any probe or object element, the slice
// distance or a feedback value of any process ends the phase on every process with the same
// message, which names the first non-finite feedback record before a non-finite solution; with
// every value finite, a probe or an object that is zero in the elements of every process ends
// it too.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/finite_result.h"
#include "core/mpi_iter.h"
#include "core/zantho_exception.h"
#include "support/geometry_builder.h"

using namespace zantho;

namespace {

using solution_t = optspace_vec<complex_t, true>;

const fp_t nan_value = std::numeric_limits<fp_t>::quiet_NaN();
const fp_t inf_value = std::numeric_limits<fp_t>::infinity();

// One probe of two modes and one object of two slices, all of whose rows this process holds;
// every element 1 + i.
struct phase_end {
  phase_end() {
    zantho_test::geometry_builder g;
    const listidx_t probe = g.probe(8, 8, 2);
    const listidx_t object = g.object(12, 12, 1, 2);
    g.position(object, probe, 0, 0).position(object, probe, 4, 4);
    g.install();
    division.row_ranges.push_back({range<index_t>{0, 12}});
    division.element_ranges.resize(1);
    solution.init_structure(&division, 0);
    for (auto* views : {&solution.probe_views[0], &solution.object_views[0][0], &solution.object_views[0][1]})
      for (matrix<complex_t>& m : *views)
        for (index_t e = 0; e < m.nelements(); ++e) m[e] = complex_t(1, 1);
    solution.dist = fp_t(2e-6);
    // Rank 0 holds the values, the other processes zeros, as after the difference map.
    for (std::uint32_t i = 0; i < 4; ++i)
      feedback.emplace_back(10 * i + 9, mpi_iter::rank() == 0 ? fp_t(1 + i) : fp_t(0));
  }
  ~phase_end() { get_overlap_info() = overlap_info(); }

  division_info division;
  solution_t solution;
  feedback_list feedback;
};

// The message the check throws on this process, or "" when it passes.
std::string outcome(const phase_end& p) {
  try {
    check_finite_result("Some phase", p.solution, p.feedback);
  } catch (const zantho_exception& e) {
    return e.what();
  }
  return "";
}

bool last_rank() { return mpi_iter::rank() == mpi_iter::size() - 1; }

void clear(matrix<complex_t>& m) {
  for (index_t e = 0; e < m.nelements(); ++e) m[e] = complex_t(0, -0.0);
}
void clear(std::vector<matrix<complex_t>>& modes) {
  for (matrix<complex_t>& m : modes) clear(m);
}
void clear_object(phase_end& p) {
  for (auto& modes : p.solution.object_views[0]) clear(modes);
}

}  // namespace

TEST(finite_result, any_process_with_a_non_finite_value_ends_the_phase_everywhere) {
  const std::string solution_message = "Some phase: the solution holds non-finite values";
  struct change_case {
    const char* what;
    std::function<void(phase_end&)> change;
    std::string message;
  };
  const change_case cases[] = {
      {"all finite", [](phase_end&) {}, ""},
      {"no feedback", [](phase_end& p) { p.feedback.clear(); }, ""},
      {"NaN in the last probe mode, last process",
       [](phase_end& p) {
         if (last_rank()) p.solution.probe_views[0][1][63] = complex_t(1, nan_value);
       },
       solution_message},
      {"infinity in the second object slice, process 0",
       [](phase_end& p) {
         if (mpi_iter::rank() == 0) p.solution.object_views[0][1][0](11, 0) = complex_t(-inf_value, 0);
       },
       solution_message},
      {"infinity in the first probe mode, process 0",
       [](phase_end& p) {
         if (mpi_iter::rank() == 0) p.solution.probe_views[0][0][9] = complex_t(0, inf_value);
       },
       solution_message},
      {"NaN in the first object slice, last process",
       [](phase_end& p) {
         if (last_rank()) p.solution.object_views[0][0][0](0, 7) = complex_t(nan_value, 1);
       },
       solution_message},
      {"NaN slice distance", [](phase_end& p) { p.solution.dist = nan_value; }, solution_message},
      {"infinite slice distance", [](phase_end& p) { p.solution.dist = inf_value; }, solution_message},
      {"infinite feedback on process 0 only",
       [](phase_end& p) {
         if (mpi_iter::rank() == 0) p.feedback[2].value = inf_value, p.feedback[3].value = nan_value;
       },
       "Some phase: feedback record 2 (iteration 29) is not finite"},
      {"NaN feedback on the last process, a NaN solution too",
       [](phase_end& p) {
         if (last_rank()) p.feedback[1].value = nan_value, p.solution.probe_views[0][0][0] = nan_value;
       },
       "Some phase: feedback record 1 (iteration 19) is not finite"},
      {"probe zero everywhere", [](phase_end& p) { clear(p.solution.probe_views[0]); },
       "Some phase: probe 0 is zero everywhere"},
      {"one probe mode zero", [](phase_end& p) { clear(p.solution.probe_views[0][1]); }, ""},
      {"object zero on every process", clear_object, "Some phase: object 0 is zero everywhere"},
      {"object non-zero in one element of the last process only",
       [](phase_end& p) {
         clear_object(p);
         if (last_rank()) p.solution.object_views[0][1][0](11, 11) = complex_t(0, fp_t(1e-30));
       },
       ""},
      {"probe and object zero: the probe is named",
       [](phase_end& p) {
         clear_object(p);
         clear(p.solution.probe_views[0]);
       },
       "Some phase: probe 0 is zero everywhere"},
      {"object zero and a NaN on the last process: the NaN is named",
       [](phase_end& p) {
         clear_object(p);
         if (last_rank()) p.solution.probe_views[0][0][5] = complex_t(nan_value, 0);
       },
       solution_message},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    phase_end p;
    c.change(p);
    EXPECT_EQ(outcome(p), c.message);
  }
}
