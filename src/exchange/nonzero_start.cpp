#include "exchange/nonzero_start.h"

#ifdef USE_MPI
#include <mpi.h>
#endif

#include <string>
#include <vector>

#include "core/mpi_iter.h"
#include "core/zantho_exception.h"

namespace zantho {
namespace {

bool any_nonzero(const std::vector<matrix<complex_t>>& modes) {
  for (const matrix<complex_t>& m : modes)
    for (index_t e = 0; e < m.nelements(); ++e)
      if (m[e] != complex_t(0)) return true;
  return false;
}

}  // namespace

void require_nonzero_start(const optspace_vec<complex_t, true>& solution) {
  for (std::size_t p = 0; p < solution.probe_views.size(); ++p)
    if (!any_nonzero(solution.probe_views[p]))
      throw zantho_exception("Initial probe " + std::to_string(p) + " is zero everywhere");

  std::vector<int> nonzero(solution.object_views.size(), 0);
  for (std::size_t o = 0; o < nonzero.size(); ++o)
    for (const auto& modes : solution.object_views[o])
      if (any_nonzero(modes)) nonzero[o] = 1;
#ifdef USE_MPI
  MPI_Allreduce(MPI_IN_PLACE, nonzero.data(), int(nonzero.size()), MPI_INT, MPI_LOR, mpi_iter::mpi_com());
#endif
  for (std::size_t o = 0; o < nonzero.size(); ++o)
    if (!nonzero[o]) throw zantho_exception("Initial object " + std::to_string(o) + " is zero everywhere");
}

}  // namespace zantho
