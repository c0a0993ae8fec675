/*
 * Decides whether a phase's solution and feedback count as a result, and throws if they do not.
 * Each process scans its own data, a minimum over the processes merges the findings, and the
 * checks then run in order of precedence: feedback record, solution values, zero parts.
 */
#include "core/finite_result.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/finite_values.h"
#include "core/mpi_iter.h"
#include "core/zantho_exception.h"
#include "core/zero_parts.h"

namespace zantho {
namespace {

bool all_finite(const matrix<complex_t>& m) { return first_non_finite(m.elements, m.nelements()) == m.nelements(); }

bool solution_is_finite(const optspace_vec<complex_t, true>& solution) {
  for (const auto& modes : solution.probe_views)
    for (const matrix<complex_t>& m : modes)
      if (!all_finite(m)) return false;
  for (const auto& slices : solution.object_views)
    for (const auto& modes : slices)
      for (const matrix<complex_t>& m : modes)
        if (!all_finite(m)) return false;
  return std::isfinite(solution.dist);
}

}  // namespace

void check_finite_result(const char* phase, const optspace_vec<complex_t, true>& solution,
                         const feedback_list& feedback) {
  // Larger than any real index, so it loses every minimum: findings of none on one process and 7
  // on another reduce to 7.
  constexpr unsigned long long none = std::numeric_limits<unsigned long long>::max();
  std::vector<fp_t> values;
  values.reserve(feedback.size());
  for (const feedback_t& f : feedback) values.push_back(f.value);
  const std::size_t record = first_non_finite(values.data(), values.size());
  // The first non-finite record, and 0 when the solution holds a non-finite value; the smallest
  // over the processes decides.
  unsigned long long findings[2] = {record < values.size() ? record : none, solution_is_finite(solution) ? 1ull : 0ull};
#ifdef USE_MPI
  // After this every process holds the same two numbers and takes the same branch below, so they
  // all throw or none does.
  MPI_Allreduce(MPI_IN_PLACE, findings, 2, MPI_UNSIGNED_LONG_LONG, MPI_MIN, mpi_iter::mpi_com());
#endif
  if (findings[0] != none) {
    // The index may come from another process, so it is checked against this process's list before
    // it is used.
    ZANTHO_ASSERT(findings[0] < feedback.size());
    throw zantho_exception(std::string(phase) + ": feedback record " + std::to_string(findings[0]) + " (iteration " +
                           std::to_string(feedback[findings[0]].iteration) + ") is not finite");
  }
  if (findings[1] == 0) throw zantho_exception(std::string(phase) + ": the solution holds non-finite values");
  // Reached by all processes or by none, since the reduced findings decide.
  const zero_parts zero = find_zero_parts(solution);
  if (zero.probe < solution.probe_views.size())
    throw zantho_exception(std::string(phase) + ": probe " + std::to_string(zero.probe) + " is zero everywhere");
  if (zero.object < solution.object_views.size())
    throw zantho_exception(std::string(phase) + ": object " + std::to_string(zero.object) + " is zero everywhere");
}

}  // namespace zantho
