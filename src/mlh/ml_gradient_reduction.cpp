// Assembly of the process gradient: the threads' private gradients are added into the
// accumulator, the object rows that several processes hold are summed over each stripe's
// communicator and the probe part over all processes in the background, the probe part is
// projected onto the signal support, and the accumulator becomes the new gradient.
#include <omp.h>

#include <iostream>

#include "core/assertion.h"
#include "core/mpi_iter.h"
#include "core/mpi_pieces.h"
#include "core/thread_support.h"
#include "engine/propagator_support.h"
#include "engine/support_constraint.h"
#include "mlh/max_likelihood.h"
#include "mlh/ml_common.h"

namespace zantho {

#ifdef USE_MPI
namespace {

// Runs visit(rows, n, comm) for every slice and mode of every stripe that this process holds
// together with other processes (or alone), in the order every process of the stripe walks
// them: the stripe's rows of v's view, n reals at `rows`, to be summed over comm.
template <typename Visit>
void for_each_stripe_view(ml_vector& v, Visit visit) {
  const overlap_info& info = get_overlap_info();
  const division_info& pdiv = get_proc_div_info();
  const std::size_t rank = static_cast<std::size_t>(mpi_iter::rank());
  const auto& stripes = mpi_iter::stripes();
  ZANTHO_ASSERT(stripes.size() == info.groups.size());
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const range<index_t> rr = pdiv.row_ranges[o][rank];
    if (rr.empty()) continue;
    const slice_list<complex_t>& views = v.object_views[o];
    const index_t W = views[0][0].ncols;
    for (std::size_t k = 1; k < stripes[o].size(); ++k) {
      if (stripes[o][k].comm == MPI_COMM_NULL) continue;
      const index_t first = stripes[o][k - 1].end;
      ZANTHO_ASSERT(first >= rr.first);
      const index_t n = 2 * (stripes[o][k].end - first) * W;
      for (const auto& modes : views)
        for (const matrix<complex_t>& view : modes)
          visit(view.elements + (first - rr.first) * W, n, stripes[o][k].comm);
    }
  }
}

}  // namespace

std::size_t max_likelihood::gradient_sum_calls() {
  index_t calls = mpi_call_count(2 * gradient_accumulator.prb_extent());
  for_each_stripe_view(gradient_accumulator, [&](complex_t*, index_t n, MPI_Comm) { calls += mpi_call_count(n); });
  return calls;
}
#endif

void max_likelihood::assemble_gradient(ml_vector& gradient, fp_t& gdot, fp_t& gnorm, mlh_thread_data_t& td) {
  do_reduction(reduction_args);
#ifdef USE_MPI
  std::size_t rqi = 0;
  if (ml::lead_thread()) rqi = start_stripe_sums();
#endif
  do_probe_reduction(reduction_args);
  project_gradient_probes();
#ifdef USE_MPI
  if (ml::lead_thread()) {
    start_sum_in_pieces(gradient_accumulator.prb_elements(), 2 * gradient_accumulator.prb_extent(), mpi_fp_type(),
                        sizeof(fp_t), mpi_iter::mpi_com(), requests.data(), rqi);
    ZANTHO_ASSERT(rqi == requests.size());
  }
#endif
  if (td.optimize_distance) {
    if (ml::lead_thread()) gradient_accumulator.dist = td.local_gradient.dist;
    team_barrier();
  }
#ifdef USE_MPI
  if (ml::lead_thread()) wait_all_in_pieces(requests.data(), rqi);
#endif
  team_barrier();
  if (td.optimize_distance && debug::prints(debug::slice_distances))
    std::cout << "MLH-MS negative distance gradient = " << double(gradient_accumulator.dist) << '\n';
  agcndp(gradient, gradient_accumulator, gdot, gnorm);
}

#ifdef USE_MPI
std::size_t max_likelihood::start_stripe_sums() {
  std::size_t rqi = 0;
  for_each_stripe_view(gradient_accumulator, [&](complex_t* rows, index_t n, MPI_Comm comm) {
    start_sum_in_pieces(rows, n, mpi_fp_type(), sizeof(fp_t), comm, requests.data(), rqi);
  });
  return rqi;
}
#endif

// Each thread projects its block of the accumulator's probes: to the detector plane, the
// columns outside the signal disc cleared, and back.
void max_likelihood::project_gradient_probes() {
  if (support_constraint_active(support_type_t::signal)) {
    std::vector<std::vector<matrix<complex_t>>>& probes = gradient_accumulator.probe_views;
    std::size_t first, last;
    get_thread_range(first, last, probes.size());
    for (std::size_t p = first; p < last; ++p) {
      const index_t rows = probes[p][0].nrows, cols = probes[p][0].ncols;
      const support_table& table = get_row_support(support_type_t::signal, rows, cols);
      ZANTHO_ASSERT(table.size() == rows);
      for (matrix<complex_t>& mode : probes[p]) {
        forward_propagate(mode);
        for (index_t r = 0; r < rows; ++r) ml::clear_signal_columns(mode.elements + r * cols, table[r], cols);
        back_propagate(mode);
      }
    }
  }
  team_barrier();
}

}  // namespace zantho
