/*
 * Runs the difference map iterations of a reconstruction with one thread team per process. The
 * starting thread builds the projections and the difference_map, shares them with the team through
 * a region object, and reports failures and non-finite residuals after the team has ended. Within
 * an iteration each thread handles the scan positions of its own division: it forms the waves from
 * probe and object, passes them through the Fourier projection and hands the results to the
 * overlap projection, whose update closes the iteration. Every thread must set up its thread data
 * before the first iteration.
 */
#include "engine/diff_map.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "core/args.h"
#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/mpi_iter.h"
#include "core/numa_support.h"
#include "core/zantho_exception.h"
#include "engine/diff_map_kernels.h"
#include "engine/multislice_support.h"
#include "engine/slice_propagator.h"

namespace zantho {
namespace {


// Every process ends the phase alike when any of them formed a residual that is not finite.
void require_finite_residuals(std::uint32_t first_non_finite) {
  // Widened so that the variable matches MPI_UNSIGNED_LONG. The minimum picks out the earliest
  // iteration of any process, which relies on no_iteration being larger than every real iteration
  // number.
  unsigned long first = first_non_finite;
#ifdef USE_MPI
  MPI_Allreduce(MPI_IN_PLACE, &first, 1, MPI_UNSIGNED_LONG, MPI_MIN, mpi_iter::mpi_com());
#endif
  if (first != difference_map_region::no_iteration)
    throw zantho_exception("Difference map: the residual of iteration " + std::to_string(first) + " is not finite");
}

listidx_t slice_count() {
  const listidx_t ns = multislice_support::get().nslices;
  ZANTHO_ASSERT(ns > 0);
  return ns;
}

// Every scan position of the calling thread's division: visit(element).
template <typename Visit>
void for_each_own_position(Visit visit) {
  // The division is chosen by the OpenMP thread number, so this belongs inside a parallel region
  // whose team matches the divisions; outside one, only the positions of thread 0 would be
  // visited.
  const overlap_info& info = get_overlap_info();
  const division_info& tdiv = get_thread_div_info(static_cast<listidx_t>(omp_get_thread_num()));
  ZANTHO_ASSERT(tdiv.element_ranges.size() == info.groups.size());
  for (listidx_t k = 0; k < info.groups.size(); ++k) {
    const range<unsigned int> er = tdiv.element_ranges[k];
    for (unsigned int e = er.first; e < er.last; ++e) visit(info.groups[k].elements[e]);
  }
}

// Elements of one wave frame of the thread cells: the largest probe frame, rounded up to
// whole 64-byte lines so that every view's frame starts aligned.
index_t wave_stride() {
  constexpr index_t per_line = 64 / sizeof(complex_t);
  index_t largest = 0;
  for (const probe_info& p : get_overlap_info().pinfos)
    largest = std::max(largest, checked_mul(p.nrows, p.ncols, "probe frame size"));
  // With 8-byte complex elements a line holds 8 of them, so a largest frame of 100 elements gives
  // (100 + 7) / 8 * 8 = 104.
  return (largest + per_line - 1) / per_line * per_line;
}

// The most views of one scan position: object modes times probe modes.
listidx_t most_views() {
  const overlap_info& info = get_overlap_info();
  listidx_t probe_modes = 0, object_modes = 0;
  for (const probe_info& p : info.pinfos) probe_modes = std::max(probe_modes, p.nmodes);
  for (const overlap_group& g : info.groups) object_modes = std::max(object_modes, g.nmodes);
  // The two maxima may come from different positions, so this is an upper bound: 3 probe modes and
  // 2 object modes reserve 6 frames even if no position combines them.
  return probe_modes * object_modes;
}

// The verbose line: the solution-file argument as given, the phase's label and the iteration.
void print_verbose_line(bool fixed_probe, unsigned int k) {
  std::cout << (Args::solution_file ? Args::solution_file : "")
            << (fixed_probe ? ": (DM) fixed probe iteration " : ": (DM) iteration ") << k << std::endl;
}

}  // namespace

// Frames start wave_stride elements apart whatever the probe's size, so a smaller probe leaves the
// end of its frame unused. With a stride of 104, view 2 starts at element 208.
matrix<complex_t> difference_map::thread_cell::wave(listidx_t g, index_t rows, index_t cols) const {
  ZANTHO_ASSERT(rows * cols <= wave_stride && (g + 1) * wave_stride <= waves.nelements());
  return matrix<complex_t>(cols, rows, waves.elements + g * wave_stride);
}

// Allocates, for every slice, zeroed frames shaped like those of y. The outer vectors get their
// full size before the region starts, so each thread only fills the entries of its own positions,
// the same ones it handles later in iterate_positions.
difference_map::difference_map(fourier_projection& fourier, overlap_projection& overlap,
                               const measurement_vector& patterns, const iteration_vector& y)
    : fproj(fourier), oproj(overlap), measurements(patterns), xo(slice_count(), iteration_vector(y.size())) {
  ZANTHO_ASSERT(!omp_in_parallel());
  region_relay relay;
#pragma omp parallel
  relay.run([&] {
    for_each_own_position([&](const overlap_element& e) {
      const listidx_t vid = e.flat_index();
      ZANTHO_ASSERT(vid < y.size());
      for (iteration_vector& slice : xo) {
        slice[vid].reserve(y[vid].size());
        for (const matrix<complex_t>& frame : y[vid])
          slice[vid].push_back(matrix<complex_t>::zeros(frame.nrows, frame.ncols));
      }
    });
  });
  relay.rethrow();
}

// Called by every thread of the team. Thread 0 sizes the shared vector and commits the transform
// descriptor that the other threads copy; with a single slice nothing is propagated and no
// descriptor is created.
void difference_map::initThreadData() {
  const int t = omp_get_thread_num();
  const int nthreads = omp_get_num_threads();
  const multislice_support& ms = multislice_support::get();
  if (t == 0) {
    thread_data.resize(static_cast<std::size_t>(nthreads));
    thread_data[0] = std::make_unique<thread_cell>();
    if (ms.nslices > 1) {
      const index_t rows = ms.prh[0].nrows, cols = ms.prh[0].ncols;
      // Scaling both directions by 1/sqrt(N) makes a forward and a backward transform together
      // restore the input: a 128x128 frame has N = 16384 and a factor of 1/128 each way.
      const fp_t scale = fp_t(1) / std::sqrt(static_cast<fp_t>(rows * cols));
      fft_descriptor& d = thread_data[0]->descriptor;
      check_status(d.create(rows, cols));
      check_status(d.set_forward_scale(scale));
      check_status(d.set_backward_scale(scale));
      check_status(d.commit());
    }
  }
  // Without this barrier another thread could index thread_data before it is resized, or copy a
  // descriptor that is not yet committed.
  team_barrier();
  ZANTHO_ASSERT(thread_data.size() == (unsigned)omp_get_num_threads());
  if (t != 0) {
    thread_data[t] = std::make_unique<thread_cell>();
    if (ms.nslices > 1) check_status(thread_data[0]->descriptor.copy_to(thread_data[t]->descriptor));
  }
  thread_cell& cell = *thread_data[t];
  cell.wave_stride = wave_stride();
  cell.waves = matrix<complex_t>::zeros(1, checked_mul(cell.wave_stride, most_views(), "wave frames"));
}

// Carries the probe mode through the slices of one object mode. Each slice but the last leaves its
// propagated product in xo, where it serves as the incoming wave of the next slice and stays
// available to the overlap projection; the last product goes to a and c. With 3 slices, xo[0] and
// xo[1] are filled and xo[1] meets slice 2.
void difference_map::vuadddiff(const matrix<complex_t>& pmode, const slice_list<complex_t>& object,
                               matrix<complex_t>& a, matrix<complex_t>& c, index_t tr, index_t tc, listidx_t omode,
                               listidx_t vid, listidx_t vmode) {
  const index_t pnr = pmode.nrows, pnc = pmode.ncols;
  const matrix<complex_t>& o0 = object[0][omode];
  const index_t onc = o0.ncols;
  ZANTHO_ASSERT((&a != &c) && (a.ncols == c.ncols) && (a.ncols == pmode.ncols) && (a.nrows == c.nrows) &&
                (a.nrows == pmode.nrows));
  ZANTHO_ASSERT(window_inside(tc, pnc, onc) && window_inside(tr, pnr, o0.nrows));
  const listidx_t ns = static_cast<listidx_t>(xo.size());
  ZANTHO_ASSERT(object.size() == ns);
  // Uses the row length of slice 0 for every slice, which is why the assertions below require
  // equal column counts.
  auto window_row = [&](listidx_t s, index_t i) { return object[s][omode].elements + (tr + i) * onc + tc; };

  if (ns == 1) {
    for (index_t i = 0; i < pnr; ++i)
      diff_map_kernels::add_product_copy(a.elements + i * pnc, c.elements + i * pnc, pmode.elements + i * pnc,
                                         window_row(0, i), pnc);
    return;
  }

  const fft_descriptor& h = thread_data[omp_get_thread_num()]->descriptor;
  const index_t nelements = pnr * pnc;
  const complex_t* wave = pmode.elements;
  for (listidx_t s = 0; s + 1 < ns; ++s) {
    matrix<complex_t>& carried = xo[s][vid][vmode];
    ZANTHO_ASSERT(carried.nelements() == nelements);
    ZANTHO_ASSERT(object[s][omode].ncols == onc && window_inside(tr, pnr, object[s][omode].nrows));
    for (index_t i = 0; i < pnr; ++i)
      diff_map_kernels::product(carried.elements + i * pnc, wave + i * pnc, window_row(s, i), pnc);
    propagate<false, fp_t>(h, carried.elements, nelements, s);
    wave = carried.elements;
  }
  ZANTHO_ASSERT(object[ns - 1][omode].ncols == onc && window_inside(tr, pnr, object[ns - 1][omode].nrows));
  for (index_t i = 0; i < pnr; ++i)
    diff_map_kernels::add_product_copy(a.elements + i * pnc, c.elements + i * pnc, wave + i * pnc,
                                       window_row(ns - 1, i), pnc);
}

// Handles this thread's positions in object k in two passes each: every view goes through
// intensity_prep before the first one is projected. Each view keeps its own frame in the thread
// cell, so the second pass finds the waves that the first one left.
void difference_map::iterate_positions(optspace_vec<complex_t, true>& solution, iteration_vector& y, listidx_t k) {
  const overlap_info& info = get_overlap_info();
  const overlap_group& group = info.groups[k];
  const listidx_t t = static_cast<listidx_t>(omp_get_thread_num());
  const range<unsigned int> er = get_thread_div_info(t).element_ranges[k];
  if (er.empty()) return;
  // Two row origins are in play: the object views start at the process's first row, while
  // mul2subpo takes rows counted from the thread's first row. For position row 130, process row
  // 100 and thread row 120, these are 30 and 10.
  const index_t process_first_row = get_proc_div_info().row_ranges[k][mpi_iter::rank()].first;
  const index_t thread_first_row = get_thread_div_info(t).row_ranges[k][0].first;
  const slice_list<complex_t>& object = solution.object_views[k];
  const thread_cell& cell = *thread_data[t];
  const listidx_t no = group.nmodes;
  for (unsigned int idx = er.first; idx < er.last; ++idx) {
    const overlap_element& e = group.elements[idx];
    const listidx_t np = info.pinfos[e.probe].nmodes;
    if (no == 0 || np == 0) continue;
    const std::vector<matrix<complex_t>>& probe = solution.probe_views[e.probe];
    const listidx_t vid = e.flat_index();
    ZANTHO_ASSERT(y[vid].size() == std::size_t(no) * np);
    const index_t tr = e.position.row - process_first_row, tc = e.position.col;
    for (listidx_t l = 0; l < no; ++l)
      for (listidx_t m = 0; m < np; ++m) {
        // The same view number indexes y, xo and the wave frames: with np = 3, object mode 1 and
        // probe mode 2 give view 5.
        const listidx_t g = l * np + m;
        matrix<complex_t> c = cell.wave(g, probe[m].nrows, probe[m].ncols);
        vuadddiff(probe[m], object, y[vid][g], c, tr, tc, l, vid, g);
        fproj.intensity_prep(c, g);
      }
    const diffpat* pattern = measurements[vid];
    ZANTHO_ASSERT(pattern != nullptr);
    for (listidx_t l = 0; l < no; ++l)
      for (listidx_t m = 0; m < np; ++m) {
        const listidx_t g = l * np + m;
        matrix<complex_t> c = cell.wave(g, probe[m].nrows, probe[m].ncols);
        fproj(*pattern, c, e.detector, g);
        oproj.mul2subpo(probe[m], c, xo, y[vid][g], e.position.row - thread_first_row, tc, k, l, vid, g);
      }
  }
}

void difference_map::iter(optspace_vec<complex_t, true>* solution, iteration_vector& y) {
  ZANTHO_ASSERT(solution);
  const listidx_t nobjects = static_cast<listidx_t>(get_overlap_info().groups.size());
  for (listidx_t k = 0; k < nobjects; ++k) iterate_positions(*solution, y, k);
  oproj.object_probe_update(thread_data[omp_get_thread_num()]->descriptor, *solution, xo);
}

// Every thread of the team runs this body inside the relay, so its barriers must be team_barrier()
// calls and all threads must pass equally many.
void run_difference_map(difference_map_region& shared) {
  shared.relay.run([&] {
    numa::reinit_hierarchy();
    const double start = omp_get_wtime();
    fourier_projection& fproj = *shared.fproj;
    overlap_projection& oproj = *shared.oproj;
    difference_map& dm = *shared.dm;
    fproj.initThreadData();
    oproj.initThreadData();
    dm.initThreadData();
    const unsigned int iterations = arg_value<unsigned int>("diffmap_iterations");
    const unsigned int fixed_probe_iterations = arg_value<unsigned int>("dm_fixed_probe_iter");
    // Each thread counts down privately from the same value, so the whole team reaches feedback in
    // the same iteration. An interval of 3 gives feedback at k = 2, 5, 8, running on across the
    // fixed-probe phase; an interval of 0 gives none.
    unsigned int countdown = arg_value<unsigned int>("feedback_interval");
    const bool master = debug::prints();
    std::uint32_t first_non_finite = difference_map_region::no_iteration;

    auto one_iteration = [&](unsigned int k, bool fixed_probe) {
      const unsigned int verbose = arg_value<unsigned int>("verbose");
      if (debug::prints(debug::progress)) std::cout << (fixed_probe ? " DM fixed probe " : " DM ") << k << std::endl;
      if (master && verbose == 2) print_verbose_line(fixed_probe, k);
      if (countdown == 0) {
        dm.iter(shared.solution, *shared.y);
      } else if (countdown == 1) {
        countdown = arg_value<unsigned int>("feedback_interval");
        fproj.feedback(k);
        dm.iter(shared.solution, *shared.y);
        fproj.close_feedback();
        if (master && verbose == 1) print_verbose_line(fixed_probe, k);
      } else {
        --countdown;
        dm.iter(shared.solution, *shared.y);
      }
      // Only the first bad iteration is kept and the loop goes on; the error is raised after the
      // region.
      if (first_non_finite == difference_map_region::no_iteration && !fproj.residuals_finite()) first_non_finite = k;
    };

    for (unsigned int k = 0; k < fixed_probe_iterations; ++k) one_iteration(k, true);
    // Holds back the change of probe_fixed until every thread has finished its last fixed-probe
    // iteration.
    if (fixed_probe_iterations > 0) team_barrier();
#pragma omp single nowait
    // nowait drops the implicit barrier of single, which the relay would not count; the
    // team_barrier() that follows makes the new value visible to all threads before they continue.
    oproj.probe_fixed = false;
    team_barrier();
    // Fixed-probe iterations count towards the total: 100 iterations with 10 fixed leave k = 10 to
    // 99 here.
    for (unsigned int k = fixed_probe_iterations; k < iterations; ++k) one_iteration(k, false);

#pragma omp critical(difference_map_residuals)
    shared.first_non_finite_residual = std::min(shared.first_non_finite_residual, first_non_finite);
    fproj.cumulate_feedback();
    if (debug::prints(debug::timings))
      std::cout << "Difference map iteration time  " << omp_get_wtime() - start << " seconds" << std::endl;
  });
}

feedback_list difference_map_phase(optspace_vec<complex_t, true>& solution, measurement_vector& measurements,
                                   const detector_list& detectors, iteration_vector& y) {
  ZANTHO_ASSERT(!omp_in_parallel());
  if (debug::prints(debug::progress))
    std::cout << "Starting difference map, " << arg_value<unsigned int>("diffmap_iterations") << " iterations..."
              << std::endl;
  fourier_projection fproj(measurements, detectors, arg_value<fp_t>("pfft_relaxation"));
  overlap_projection oproj(arg_value<fp_t>("probe_regularization"));
  difference_map dm(fproj, oproj, measurements, y);
  difference_map_region shared;
  shared.solution = &solution;
  shared.y = &y;
  shared.fproj = &fproj;
  shared.oproj = &oproj;
  shared.dm = &dm;
#pragma omp parallel
  run_difference_map(shared);
  // An exception may not leave an OpenMP parallel region, so a stored failure is thrown only now,
  // ahead of the residual check.
  shared.relay.rethrow();
  require_finite_residuals(shared.first_non_finite_residual);
  return std::move(fproj.get_feedback());
}

}  // namespace zantho
