/*
 * Flags each probe and object that holds a non-zero element in this process, merges the flags of
 * all processes with a logical OR, and reports the first probe and the first object whose flag is
 * still zero.
 */
#include "core/zero_parts.h"

#ifdef USE_MPI
#include <mpi.h>
#endif

#include <vector>

#include "core/mpi_iter.h"

namespace zantho {
namespace {

bool any_nonzero(const std::vector<matrix<complex_t>>& modes) {
  for (const matrix<complex_t>& m : modes)
    for (index_t e = 0; e < m.nelements(); ++e)
      if (m[e] != complex_t(0)) return true;
  return false;
}

// The result is relative to first, so an object index needs no correction for the probes stored
// before it; an empty range returns count, which is 0.
std::size_t first_zero(const std::vector<int>& nonzero, std::size_t first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!nonzero[first + i]) return i;
  return count;
}

}  // namespace

zero_parts find_zero_parts(const optspace_vec<complex_t, true>& solution) {
  const std::size_t nprobes = solution.probe_views.size(), nobjects = solution.object_views.size();
  // Whether each probe, then each object, holds a non-zero element here.
  std::vector<int> nonzero(nprobes + nobjects, 0);
  for (std::size_t p = 0; p < nprobes; ++p) nonzero[p] = any_nonzero(solution.probe_views[p]);
  for (std::size_t o = 0; o < nobjects; ++o)
    for (const auto& modes : solution.object_views[o])
      if (any_nonzero(modes)) nonzero[nprobes + o] = 1;
#ifdef USE_MPI
  MPI_Allreduce(MPI_IN_PLACE, nonzero.data(), int(nonzero.size()), MPI_INT, MPI_LOR, mpi_iter::mpi_com());
#endif
  return {first_zero(nonzero, 0, nprobes), first_zero(nonzero, nprobes, nobjects)};
}

}  // namespace zantho
