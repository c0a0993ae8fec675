/*
 * Computes the overlap step: threads add weighted waves and squared weights to private numerator
 * and denominator blocks, which are merged into process-wide sums, summed over the MPI processes
 * and divided to give new object slices and probes. initThreadData has to run in the parallel
 * region before mul2subpo fills the sums of the last slice. object_probe_update then walks the
 * slices from last to first, back_propagate preparing the sums of the slice before. The exit waves
 * serve as working storage on this walk, and the divisions clear the process sums for their next
 * use.
 */
#include "engine/overlap_projection.h"

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/mpi_iter.h"
#include "core/mpi_pieces.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"
#include "engine/overlap_kernels.h"
#include "engine/probe_normalization.h"
#include "engine/slice_propagator.h"
#include "engine/support_constraint.h"

namespace zantho {
namespace {

namespace kern = overlap_kernels;

// Addend of the object division and of the probe division under normalisation: the smallest
// normal value of the build's precision. The other divisions add tiny_divisor.
constexpr fp_t smallest_normal = std::numeric_limits<fp_t>::min();


// Every thread zeroes its share of the whole buffer (alignment gaps included).
template <typename T, bool full>
void clear_share(optspace_vec<T, full>& v) {
  index_t first, last;
  get_thread_range(first, last, v.extent);
  std::fill(v.elements + first, v.elements + last, T(0));
}

// Runs visit(numerator rows, denominator rows, elements) for every object mode of every
// stripe of rows that this process holds together with other processes (or alone), in the
// order every process of the stripe walks them.
#ifdef USE_MPI
template <typename Visit>
void for_each_stripe_block(optspace_vec<complex_t, false>& num, optspace_vec<fp_t, false>& den, Visit visit) {
  // MPI matches collectives on one communicator by the order in which its processes start them, so
  // groups, stripes and modes must be walked alike everywhere. The same walk also counts the
  // requests in initThreadData, which keeps that count in step with the calls made later.
  const overlap_info& info = get_overlap_info();
  const division_info& pdiv = get_proc_div_info();
  const int rank = mpi_iter::rank();
  auto& stripes = mpi_iter::stripes();
  ZANTHO_ASSERT(stripes.size() == info.groups.size());
  for (std::size_t k = 0; k < info.groups.size(); ++k) {
    if (num.object_views[k].empty()) continue;
    const range<index_t> rr = pdiv.row_ranges[k][rank];
    const index_t cols = info.groups[k].ncols;
    // An entry stores only where its stripe ends; the start is the end of the entry before it.
    // Entry 0 therefore serves only as the start of stripe 1.
    for (std::size_t j = 1; j < stripes[k].size(); ++j) {
      if (stripes[k][j].comm == MPI_COMM_NULL) continue;
      const index_t first = stripes[k][j - 1].end, last = stripes[k][j].end;
      ZANTHO_ASSERT(first >= rr.first);
      // Stripe rows are global while the buffers begin at this process's first row. With rr.first
      // = 100, 50 columns and a stripe of rows 120 to 129, offset is 1000 and n is 500.
      const index_t offset = (first - rr.first) * cols, n = (last - first) * cols;
      for (std::size_t l = 0; l < num.object_views[k][0].size(); ++l)
        visit(num.object_views[k][0][l].elements + offset, den.object_views[k][0][l].elements + offset, n,
              stripes[k][j].comm);
    }
  }
}
#endif

}  // namespace

void require_vector_width_probes(const overlap_info& info) {
  for (std::size_t p = 0; p < info.pinfos.size(); ++p)
    if (info.pinfos[p].ncols < kern::vlen)
      throw zantho_exception("probe " + std::to_string(p) + " is " + std::to_string(info.pinfos[p].ncols) +
                             " columns wide, fewer than the vector width of " + std::to_string(kern::vlen) +
                             " columns that the projection kernels need");
}

// Only the process-wide sums are laid out here. The thread blocks, locks and request lists depend
// on the team and are set up by initThreadData, which must run before any view is processed.
overlap_projection::overlap_projection(fp_t probe_regularization) : regularization(probe_regularization) {
  require_vector_width_probes(get_overlap_info());
  const int rank = mpi_iter::rank();
  numerator.init_structure(&get_proc_div_info(), static_cast<listidx_t>(rank));
  denominator.init_structure(&get_proc_div_info(), static_cast<listidx_t>(rank));
  if (debug::prints(debug::reduction_layout)) std::cout << "rseq_length = " << rseq_length << std::endl;
}

overlap_projection::~overlap_projection() {
  destroy_rseq_reservation_list(numerator_locks);
  destroy_rseq_reservation_list(denominator_locks);
  for (overlap_thread_data_t* td : thread_data) delete td;
}

// Every thread of the team must call this, as it contains barriers and shares out the clearing. It
// may be called again with another team size: old thread blocks are replaced.
void overlap_projection::initThreadData() {
  const int t = omp_get_thread_num();
  const int nthreads = omp_get_num_threads();
  clear_share(numerator);
  clear_share(denominator);
  if (t == 0) {
    numerator.dist = 0;
    denominator.dist = 0;
    // Blocks of threads that no longer exist are deleted before the resize drops their pointers.
    // Going from 8 threads to 4 frees entries 4 to 7; growing adds null entries.
    for (std::size_t i = nthreads; i < thread_data.size(); ++i) delete thread_data[i];
    thread_data.resize(nthreads, nullptr);
  }
  // No thread may index thread_data until thread 0 has resized it, since the resize can move the
  // array.
  team_barrier();
  ZANTHO_ASSERT(thread_data.size() == (unsigned)omp_get_num_threads());

  delete thread_data[t];
  // Cleared before the allocation, so that a failing new does not leave a dangling pointer for the
  // destructor to delete again.
  thread_data[t] = nullptr;
  auto* td = new overlap_thread_data_t;
  thread_data[t] = td;
  const division_info* tdiv = &get_thread_div_info(t);
  td->numerator.init_structure(tdiv, 0);
  td->denominator.init_structure(tdiv, 0);

  init_rseq_locks(numerator_locks, numerator);
  init_rseq_locks(denominator_locks, denominator);
  const division_info& pdiv = get_proc_div_info();
  const listidx_t rank = static_cast<listidx_t>(mpi_iter::rank());
  init_rseq_fetches(td->numerator_fetches, td->numerator, pdiv, rank, *tdiv);
  init_rseq_fetches(td->denominator_fetches, td->denominator, pdiv, rank, *tdiv);

#ifdef USE_MPI
  if (t == 0) {
    index_t stripe_calls = 0;
    for_each_stripe_block(numerator, denominator, [&](complex_t*, fp_t*, index_t n, MPI_Comm) {
      // A complex block is sent as 2n reals and a denominator block as n. With n = 1.5e9 the first
      // exceeds the int limit and takes two calls, the second takes one, so the block needs three
      // requests.
      stripe_calls += mpi_call_count(2 * n) + mpi_call_count(n);
    });
    stripe_requests.assign(stripe_calls, MPI_REQUEST_NULL);
    probe_requests.assign(mpi_call_count(2 * numerator.prb_extent()) + mpi_call_count(denominator.prb_extent()),
                          MPI_REQUEST_NULL);
  }
#endif
  // Later reductions reach into the blocks of other threads, so nobody leaves before all blocks,
  // fetch lists and request arrays exist.
  team_barrier();
}

// Forms the new target wave of one view mode in the last slice's exit wave, updates the iterate y
// and adds the view to the calling thread's own sums, which needs no lock. row is counted from the
// first row of the thread's block, not of the process's; the assertion below checks the window
// against that block.
void overlap_projection::mul2subpo(const matrix<complex_t>& pmode, const matrix<complex_t>& f, exit_wave_list& xo,
                                   matrix<complex_t>& y, index_t row, index_t col, listidx_t object, listidx_t omode,
                                   listidx_t vid, listidx_t vmode) {
  const std::size_t ns = xo.size();
  ZANTHO_ASSERT(ns >= 1);
  matrix<complex_t>& target = xo[ns - 1][vid][vmode];
  // The weight is the wave that enters the last slice: the probe mode with one slice, otherwise
  // the wave stored for the slice before.
  const matrix<complex_t>& w = ns == 1 ? pmode : xo[ns - 2][vid][vmode];
  overlap_thread_data_t& td = *thread_data[omp_get_thread_num()];
  matrix<complex_t>& num = td.numerator.object_views[object][0][omode];
  matrix<fp_t>& den = td.denominator.object_views[object][0][omode];
  const index_t pnr = f.nrows, pnc = f.ncols;
  ZANTHO_ASSERT(pnc >= kern::vlen);
  ZANTHO_ASSERT(y.nrows == pnr && y.ncols == pnc && w.nrows == pnr && w.ncols == pnc);
  ZANTHO_ASSERT(target.nrows == pnr && target.ncols == pnc);
  ZANTHO_ASSERT(window_inside(row, pnr, num.nrows) && window_inside(col, pnc, num.ncols));
  for (index_t i = 0; i < pnr; ++i) {
    const index_t o = (row + i) * num.ncols + col;
    kern::project(f.elements + i * pnc, target.elements + i * pnc, y.elements + i * pnc, w.elements + i * pnc,
                  num.elements + o, den.elements + o, pnc);
  }
  // One fence after the last row covers the streaming stores of the whole view.
  kern::fence_streams();
}

rseq_args_t<complex_t, false> overlap_projection::numerator_args() {
  rseq_args_t<complex_t, false> args;
  // A negative index selects the process-wide vector, others the block of that thread. The
  // callbacks capture this object and the lock pointer refers to a member, so the arguments must
  // not outlive it.
  args.vector_of = [this](int i) -> optspace_vec<complex_t, false>& {
    return i < 0 ? numerator : thread_data[i]->numerator;
  };
  args.fetches_of = [this](int i) -> rseq_fetch_list_t& { return thread_data[i]->numerator_fetches; };
  args.locks = &numerator_locks;
  return args;
}

rseq_args_t<fp_t, false> overlap_projection::denominator_args() {
  rseq_args_t<fp_t, false> args;
  args.vector_of = [this](int i) -> optspace_vec<fp_t, false>& {
    return i < 0 ? denominator : thread_data[i]->denominator;
  };
  args.fetches_of = [this](int i) -> rseq_fetch_list_t& { return thread_data[i]->denominator_fetches; };
  args.locks = &denominator_locks;
  return args;
}

// Run by one thread, after both thread reductions have filled the process sums. All sums are
// started before any is waited for, so the stripes can progress together; the buffers must stay
// untouched until the wait returns.
void overlap_projection::sum_object_stripes() {
#ifdef USE_MPI
  std::size_t rqi = 0;
  for_each_stripe_block(numerator, denominator, [&](complex_t* num, fp_t* den, index_t n, MPI_Comm comm) {
    start_sum_in_pieces(num, 2 * n, mpi_fp_type(), sizeof(fp_t), comm, stripe_requests.data(), rqi);
    start_sum_in_pieces(den, n, mpi_fp_type(), sizeof(fp_t), comm, stripe_requests.data(), rqi);
  });
  ZANTHO_ASSERT(rqi == stripe_requests.size());
  wait_all_in_pieces(stripe_requests.data(), rqi);
#endif
}

// Each thread divides its own element range of every mode, so no locks are needed. The sums hold
// one slice at a time, hence index 0 there and index slice in the solution. With clamping, N = 3
// and D = 2 give 1, while N = 1 and D = 2 give about 0.5.
void overlap_projection::update_object_slice(optspace_vec<complex_t, true>& solution, listidx_t slice) {
  const bool clamp = !probe_normalization_active();
  for (std::size_t k = 0; k < numerator.object_views.size(); ++k) {
    auto& modes = numerator.object_views[k];
    if (modes.empty()) continue;
    index_t first, last;
    get_thread_range(first, last, modes[0][0].nelements());
    for (std::size_t l = 0; l < modes[0].size(); ++l) {
      complex_t* num = modes[0][l].elements + first;
      fp_t* den = denominator.object_views[k][0][l].elements + first;
      complex_t* obj = solution.object_views[k][slice][l].elements + first;
      if (clamp)
        kern::object_formula<true>(num, den, obj, last - first, smallest_normal);
      else
        kern::object_formula<false>(num, den, obj, last - first, smallest_normal);
    }
  }
}

// Divides the target behind the given slice by the freshly updated object, carries it back to the
// slice before and adds it to that slice's sums. It overwrites xo[s - 1], which was the weight of
// slice s and is no longer needed, while xo[s - 2] still holds the incoming wave used as the next
// weight. Needs slice >= 1.
void overlap_projection::back_propagate(const fft_descriptor& descriptor, optspace_vec<complex_t, true>& solution,
                                        exit_wave_list& xo, listidx_t slice) {
  const overlap_info& info = get_overlap_info();
  const int t = omp_get_thread_num();
  const division_info& tdiv = get_thread_div_info(t);
  const division_info& pdiv = get_proc_div_info();
  const int rank = mpi_iter::rank();
  overlap_thread_data_t& td = *thread_data[t];
  const listidx_t s = slice;
  for (std::size_t k = 0; k < info.groups.size(); ++k) {
    const range<index_t> tr = tdiv.row_ranges[k][0];
    if (tr.empty()) continue;
    // Two row origins are in play: the object starts at the process's first row, the sums at the
    // thread's. For position row 120, process start 100 and thread start 110, the window begins at
    // object row 20 and at sum row 10.
    const index_t pfirst = pdiv.row_ranges[k][rank].first;
    const range<unsigned int> er = tdiv.element_ranges[k];
    const listidx_t no = info.groups[k].nmodes;
    for (unsigned int e = er.first; e < er.last; ++e) {
      const overlap_element& el = info.groups[k].elements[e];
      const probe_info& pinfo = info.pinfos[el.probe];
      const listidx_t np = pinfo.nmodes, vid = el.flat_index();
      const index_t pnr = pinfo.nrows, pnc = pinfo.ncols;
      for (listidx_t l = 0; l < no; ++l) {
        const matrix<complex_t>& obj = solution.object_views[k][s][l];
        matrix<complex_t>& num = td.numerator.object_views[k][0][l];
        matrix<fp_t>& den = td.denominator.object_views[k][0][l];
        ZANTHO_ASSERT(window_inside(el.position.row - pfirst, pnr, obj.nrows) &&
                      window_inside(el.position.col, pnc, obj.ncols));
        ZANTHO_ASSERT(window_inside(el.position.row - tr.first, pnr, num.nrows));
        for (listidx_t m = 0; m < np; ++m) {
          // View modes are numbered with the probe mode running fastest: with np = 3, object mode
          // 1 and probe mode 2 give view mode 5.
          const listidx_t g = l * np + m;
          const matrix<complex_t>& src = xo[s][vid][g];
          matrix<complex_t>& dst = xo[s - 1][vid][g];
          ZANTHO_ASSERT(src.nrows == pnr && src.ncols == pnc && dst.nrows == pnr && dst.ncols == pnc);
          for (index_t i = 0; i < pnr; ++i)
            kern::divide_by_window(src.elements + i * pnc,
                                   obj.elements + (el.position.row - pfirst + i) * obj.ncols + el.position.col,
                                   dst.elements + i * pnc, pnc);
          // Works in place on the quotient just stored; gap s - 1 is the one between slices s - 1
          // and s.
          propagate<true, fp_t>(descriptor, dst.elements, pnr * pnc, s - 1);
          const matrix<complex_t>& w = s - 1 == 0 ? solution.probe_views[el.probe][m] : xo[s - 2][vid][g];
          for (index_t i = 0; i < pnr; ++i) {
            const index_t o = (el.position.row - tr.first + i) * num.ncols + el.position.col;
            kern::accumulate(dst.elements + i * pnc, w.elements + i * pnc, num.elements + o, den.elements + o, pnc);
          }
        }
      }
    }
  }
}

// Exchanges the roles of object and probe: the target of the first slice is weighted with the
// object window, and the views and object modes that share a probe mode add to the same sums. It
// must follow the update of slice 0, whose new object it reads.
void overlap_projection::accumulate_probe_sums(optspace_vec<complex_t, true>& solution, exit_wave_list& xo) {
  const overlap_info& info = get_overlap_info();
  const int t = omp_get_thread_num();
  const division_info& tdiv = get_thread_div_info(t);
  const division_info& pdiv = get_proc_div_info();
  const int rank = mpi_iter::rank();
  overlap_thread_data_t& td = *thread_data[t];
  for (std::size_t k = 0; k < info.groups.size(); ++k) {
    const range<unsigned int> er = tdiv.element_ranges[k];
    if (er.empty()) continue;
    const index_t pfirst = pdiv.row_ranges[k][rank].first;
    const listidx_t no = info.groups[k].nmodes;
    for (unsigned int e = er.first; e < er.last; ++e) {
      const overlap_element& el = info.groups[k].elements[e];
      const probe_info& pinfo = info.pinfos[el.probe];
      const listidx_t np = pinfo.nmodes, vid = el.flat_index();
      const index_t pnr = pinfo.nrows, pnc = pinfo.ncols;
      const auto& support = get_row_support(support_type_t::probe, pnr, pnc);
      ZANTHO_ASSERT(support.size() == pnr);
      const index_t r = el.position.row - pfirst, c = el.position.col;
      for (listidx_t l = 0; l < no; ++l) {
        const matrix<complex_t>& obj = solution.object_views[k][0][l];
        ZANTHO_ASSERT(window_inside(r, pnr, obj.nrows) && window_inside(c, pnc, obj.ncols));
        for (listidx_t m = 0; m < np; ++m) {
          const matrix<complex_t>& target = xo[0][vid][l * np + m];
          matrix<complex_t>& num = td.numerator.probe_views[el.probe][m];
          matrix<fp_t>& den = td.denominator.probe_views[el.probe][m];
          for (index_t j = 0; j < pnr; ++j) {
            const index_t start = support[j].start, end = support[j].end;
            // Pixels outside the probe support gather nothing, so N and D stay 0 there and
            // update_probes leaves b times the old probe value.
            if (end <= start) continue;
            ZANTHO_ASSERT(end <= pnc);
            const index_t p = j * pnc + start;
            kern::accumulate(target.elements + p, obj.elements + (r + j) * obj.ncols + c + start, num.elements + p,
                             den.elements + p, end - start);
          }
        }
      }
    }
  }
}

// Probes are shared by all processes, so their sums go over the full communicator rather than over
// stripes. The probe part of each vector is passed as one contiguous buffer, cut only where the
// int limit requires it.
void overlap_projection::sum_probes_over_processes() {
#ifdef USE_MPI
  std::size_t rqi = 0;
  start_sum_in_pieces(numerator.prb_elements(), 2 * numerator.prb_extent(), mpi_fp_type(), sizeof(fp_t),
                      mpi_iter::mpi_com(), probe_requests.data(), rqi);
  start_sum_in_pieces(denominator.prb_elements(), denominator.prb_extent(), mpi_fp_type(), sizeof(fp_t),
                      mpi_iter::mpi_com(), probe_requests.data(), rqi);
  ZANTHO_ASSERT(rqi == probe_requests.size());
  wait_all_in_pieces(probe_requests.data(), rqi);
#endif
}

// New and old probe are blended with weight b: for b = 0.25, N = 4, D = 2 and P = 1 the result is
// 0.75 * 2 + 0.25 * 1 = 1.75. Under normalisation the threads also collect the L1 sum of the new
// values for each probe.
void overlap_projection::update_probes(optspace_vec<complex_t, true>& solution) {
  const bool normalize = probe_normalization_active();
  const fp_t b = regularization;
  for (std::size_t p = 0; p < numerator.probe_views.size(); ++p) {
    for (std::size_t m = 0; m < numerator.probe_views[p].size(); ++m) {
      matrix<complex_t>& num = numerator.probe_views[p][m];
      fp_t* den = denominator.probe_views[p][m].elements;
      complex_t* prb = solution.probe_views[p][m].elements;
      index_t first, last;
      if (!normalize) {
        get_thread_range(first, last, num.nelements());
        kern::probe_formula(num.elements + first, den + first, prb + first, last - first, b, tiny_divisor);
      } else {
        get_thread_range(first, last, num.nrows);
        const index_t c = num.ncols;
        const fp_t l1 = kern::probe_formula(num.elements + first * c, den + first * c, prb + first * c,
                                                  (last - first) * c, b, smallest_normal);
        // The threads' partial sums over all modes of probe p meet in one shared value, so the
        // addition has to be atomic.
        atomic_accumulate(probe_normalization_part_sum(static_cast<unsigned>(p)), l1);
        team_barrier();
      }
    }
  }
  // The normalising branch has already met at a barrier after each mode; the other one needs this
  // single barrier before the new probes are read.
  if (!normalize) team_barrier();
}

void overlap_projection::object_probe_update(const fft_descriptor& descriptor, optspace_vec<complex_t, true>& solution,
                                             exit_wave_list& xo) {
  ZANTHO_ASSERT(!xo.empty());
  // The index is unsigned, so it is tested before the decrement: three slices give 2, 1, 0 and the
  // loop ends without wrapping.
  for (listidx_t s = static_cast<listidx_t>(xo.size()); s-- > 0;) {
    if (debug::prints(debug::object_probe_updates)) std::cout << "PO slice " << s + 1 << std::endl;
    do_reduction(numerator_args());
    do_reduction(denominator_args());
    if (omp_get_thread_num() == 0) sum_object_stripes();
    // The division must not start until thread 0 has received the sums from the other processes.
    team_barrier();
    update_object_slice(solution, s);
    // back_propagate reads object windows that other threads have just written, so the whole slice
    // must be finished first.
    team_barrier();
    // Slice 0 has no slice before it; going on would make the index s - 1 wrap around.
    if (s == 0) break;
    back_propagate(descriptor, solution, xo, s);
  }

  if (probe_fixed) return;
  accumulate_probe_sums(solution, xo);
  do_probe_reduction(numerator_args());
  do_probe_reduction(denominator_args());
  if (omp_get_thread_num() == 0) sum_probes_over_processes();
  team_barrier();
  update_probes(solution);
  // Relies on the barriers in update_probes: by now the L1 sums of all threads are complete.
  if (probe_normalization_active()) probe_normalization(solution);
}

}  // namespace zantho
