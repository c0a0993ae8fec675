// Set-up and tear-down of the refinement: iterate buffers, slice waves, modelled intensities,
// per-thread records, reduction locks and fetch lists, the slot lines of the scalar reductions
// and the projection of the initial probes onto the signal support.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "core/args.h"
#include "core/assertion.h"
#include "core/globals.h"
#include "core/mpi_iter.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"
#include "engine/detector_frames.h"
#include "engine/multislice_support.h"
#include "engine/propagator_support.h"
#include "mlh/max_likelihood.h"
#include "mlh/ml_common.h"

namespace zantho {
namespace {

// Every thread zeroes its share of the buffer (alignment gaps included).
void clear_share(ml_vector& v) {
  index_t first, last;
  get_thread_range(first, last, v.extent);
  if (last > first) std::memset(static_cast<void*>(v.elements + first), 0, (last - first) * sizeof(complex_t));
}

// The slice count the refinement models: the multislice model's (1 before it is set up).
listidx_t model_slices() { return std::max<listidx_t>(1, multislice_support::get().nslices); }

// A frame of rows x cols with its own uninitialised 64-byte aligned buffer.
template <typename T>
matrix<T> uninitialised_frame(index_t rows, index_t cols) {
  // The matrix constructor takes the columns first, the reverse of this function's own parameters.
  return matrix<T>(cols, rows, matrix<T>::alloc(checked_mul(rows, cols, "frame size")), true);
}

// The largest number of values one MPI call of the refinement sums: the probe part and every
// block of held object rows.
void check_mpi_counts(const ml_vector& v) {
  auto check = [](index_t values) {
    // MPI counts are of type int. A complex element counts as two values, so a block of 32768 x
    // 32768 elements has 2^31 values, one more than INT_MAX, and is refused.
    if (values > index_t(INT_MAX))
      throw zantho_exception("optimisation vector too large for one MPI reduction: " + std::to_string(values) +
                             " values");
  };
  check(2 * v.prb_extent());
  for (const auto& slices : v.object_views)
    for (const auto& modes : slices)
      for (const auto& view : modes) check(2 * view.nelements());
}

}  // namespace

// Builds the shared state on a single thread; whatever belongs to a thread of the team is left to
// initThreadData. The object takes over solution, which has to come from new because the
// destructor may delete it, while patterns, frames, maps and iterations must outlive the object
// where they are kept by reference or pointer.
max_likelihood::max_likelihood(ml_vector* solution, const measurement_vector& patterns, const detector_list& frames,
                               const gaps_list& gap_maps, iteration_vector& iterations)
    : first_iterate(solution), measurements(patterns), detectors(frames), gaps(gap_maps) {
  ZANTHO_ASSERT(omp_get_num_threads() == 1);
  ZANTHO_ASSERT(solution != nullptr);
  const fp_t bg = arg_value<fp_t>("background_correction");
  // Has to come before the maximum below: std::max(tiny_divisor, bg) returns its first argument
  // when bg is not a number, which would hide the bad argument.
  if (!std::isfinite(bg))
    throw zantho_exception("background_correction is not a finite number: " + std::to_string(double(bg)));
  background_addend = std::max(tiny_divisor, bg);

  check_detector_frames(detectors);
  check_pattern_bad_pixels(measurements);
  check_mpi_counts(*solution);

  gradient_accumulator.init_structure(*solution);
  g.init_structure(*solution);
  d.init_structure(*solution);
  // Held by a unique_ptr until the last statement, because the checks below can throw and a
  // destructor does not run for an object whose constructor failed.
  auto second = std::make_unique<ml_vector>();
  second->init_structure(*solution);

  // The record of thread 0 exists from here on; initThreadData keeps it and adds those of the
  // other threads.
  thread_data.push_back(std::make_unique<mlh_thread_data_t>());
  model_intensity.resize(measurements.size());

  const std::vector<bad_pixel_union> bad(detectors.begin(), detectors.end());
  for (const bad_pixel_union& b : bad) detector_bad_pixels.push_back(b.detector_share());
  pattern_bad_pixels.resize(measurements.size());

  // The scan positions of this process must come with their patterns and iterates.
  const overlap_info& info = get_overlap_info();
  const division_info& pdiv = get_proc_div_info();
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const range<unsigned int> elems = pdiv.element_ranges[o];
    for (unsigned int i = elems.first; i < elems.last; ++i) {
      const overlap_element& e = info.groups[o].elements[i];
      const std::uint32_t idx = e.flat_index();
      ZANTHO_ASSERT(idx < measurements.size() && measurements[idx] != nullptr);
      ZANTHO_ASSERT(idx < iterations.size());
      ZANTHO_ASSERT(e.detector < gaps.size() && gaps[e.detector] != nullptr);
      const probe_info& p = info.pinfos[e.probe];
      // Pattern and wave pixels are paired by flat index, so equal pixel counts would not be
      // enough: both dimensions must agree.
      if (measurements[idx]->nrows != p.nrows || measurements[idx]->ncols != p.ncols)
        throw zantho_exception("measurement " + std::to_string(idx) + " differs in size from probe " +
                               std::to_string(e.probe));
      pattern_bad_pixels[idx] = bad[e.detector].pattern_share(measurements[idx]->bad_pixels);
    }
  }

  // Entry 0 is the caller's own iteration vector, and further slices get buffers of the same
  // shapes with undefined contents. With three slices, slice_waves has three pointers and
  // own_slice_waves owns two of the vectors. Moving the unique_ptr leaves the address stored just
  // before it valid.
  slice_waves.push_back(&iterations);
  for (listidx_t s = 1; s < model_slices(); ++s) {
    auto waves = std::make_unique<iteration_vector>(iterations.size());
    for (std::size_t idx = 0; idx < iterations.size(); ++idx)
      for (const matrix<complex_t>& m : iterations[idx])
        (*waves)[idx].push_back(uninitialised_frame<complex_t>(m.nrows, m.ncols));
    slice_waves.push_back(waves.get());
    own_slice_waves.push_back(std::move(waves));
  }

#ifdef USE_MPI
  // A null request counts as complete in MPI wait and test calls, so slots without a started
  // operation do no harm there.
  requests.assign(gradient_sum_calls(), MPI_REQUEST_NULL);
#endif
  // A negative index selects the accumulator of the process, others the local gradient of that
  // thread. The functions capture this, so the object must stay at its address.
  reduction_args.vector_of = [this](int t) -> ml_vector& {
    return t < 0 ? gradient_accumulator : thread_data[static_cast<std::size_t>(t)]->local_gradient;
  };
  reduction_args.fetches_of = [this](int t) -> rseq_fetch_list_t& {
    return thread_data[static_cast<std::size_t>(t)]->fetches;
  };
  reduction_args.locks = &reservations;
  second_iterate = second.release();
}

// Frees the iterate that is not the solution and leaves the other one to the caller. If thread 0
// ended on the second iterate, the vector given to the constructor is the one deleted, so the
// caller must fetch the result with get_solution before destruction and drop the old pointer.
max_likelihood::~max_likelihood() {
  delete (get_solution() == first_iterate ? second_iterate : first_iterate);
  destroy_rseq_reservation_list(reservations);
}

// Before initThreadData has set thread 0's current point this is the vector given to the
// constructor; later it follows that pointer.
ml_vector* max_likelihood::get_solution() const {
  return thread_data.empty() || thread_data[0]->x == nullptr ? first_iterate : thread_data[0]->x;
}

// Indexed by the OpenMP thread number, so it needs a team no larger than the one that ran
// initThreadData.
mlh_thread_data_t& max_likelihood::data() { return *thread_data[static_cast<std::size_t>(omp_get_thread_num())]; }

// Must be called by every thread of the parallel region, since it contains barriers and splits the
// clearing among them. Shared containers are resized by the lead thread between barriers, and each
// thread then fills its own entry.
void max_likelihood::initThreadData() {
  const int t = omp_get_thread_num();
  const int nthreads = omp_get_num_threads();
  const listidx_t rank = static_cast<listidx_t>(mpi_iter::rank());

  clear_share(g);
  clear_share(*second_iterate);
  clear_share(gradient_accumulator);
  if (ml::lead_thread()) {
    g.dist = 0;
    second_iterate->dist = 0;
    gradient_accumulator.dist = 0;
    thread_data.resize(static_cast<std::size_t>(nthreads));
  }
  // No thread may store its record before the resize is finished, as the resize can move the
  // vector's storage.
  team_barrier();
  ZANTHO_ASSERT(thread_data.size() == (unsigned)omp_get_num_threads());

  if (t != 0) thread_data[static_cast<std::size_t>(t)] = std::make_unique<mlh_thread_data_t>();
  mlh_thread_data_t& td = data();
  td.x = first_iterate;
  td.trial = second_iterate;
  allocate_model_intensity();
  allocate_work_frames(td);

  td.optimize_distance = false;
  td.adjust_distance = false;
  td.distance_increasing = true;
  td.adjust_step = fp_t(4e-6f);

  if (ml::lead_thread()) scalar_slots.assign(static_cast<std::size_t>(nthreads), scalar_line{{0, 0}, 0});
  // reduce_scalar writes into and loops over this vector, so its size must be settled before any
  // thread goes on.
  team_barrier();
  if (ml::lead_thread()) pair_slots.assign(static_cast<std::size_t>(nthreads), pair_line{{{0, 0}, {0, 0}}, 0});
  team_barrier();

  const division_info& tdiv = get_thread_div_info(static_cast<listidx_t>(t));
  // The fetch list set up further down is built from this gradient, so its structure has to exist
  // first.
  td.local_gradient.init_structure(&tdiv, 0);
  td.step = ml::initial_step;
  // The first iteration starts with all four requests set and no usable history: the stored error
  // values are the largest number.
  td.flags = ml_evaluate | ml_gradient | ml_reset_direction | ml_reset_step;
  td.restarts = 0;
  td.fvalue = ml::largest;
  std::fill(std::begin(td.fvalue_history), std::end(td.fvalue_history), ml::largest);
  if (model_slices() > 1) {
    const matrix<double>& kz = multislice_support::get().kz;
    td.distance_propagator = uninitialised_frame<complex_t>(kz.nrows, kz.ncols);
  }

  init_rseq_locks(reservations, gradient_accumulator);
  init_rseq_fetches(td.fetches, td.local_gradient, get_proc_div_info(), rank, tdiv);
  team_barrier();

  // Changes the starting probes in place. It comes after the barrier because the whole team works
  // on the one shared iterate.
  project_probes_on_signal_support(*first_iterate);
}

// Each thread allocates the frames of its own scan positions. This needs no lock as long as the
// threads' element ranges do not overlap, since the outer vector got its full size in the
// constructor.
void max_likelihood::allocate_model_intensity() {
  const overlap_info& info = get_overlap_info();
  const division_info& tdiv = get_thread_div_info(static_cast<listidx_t>(omp_get_thread_num()));
  for (std::size_t o = 0; o < info.groups.size(); ++o) {
    const range<unsigned int> elems = tdiv.element_ranges[o];
    for (unsigned int i = elems.first; i < elems.last; ++i) {
      const std::uint32_t idx = info.groups[o].elements[i].flat_index();
      const diffpat& pattern = *measurements[idx];
      model_intensity[idx] = uninitialised_frame<fp_t>(pattern.nrows, pattern.ncols);
    }
  }
}

// One flat row per buffer, long enough for the largest probe: with probes of 256 x 256 and 512 x
// 512 the length is 262144. Only the first mode of a probe is measured, so its modes must share
// one size.
void max_likelihood::allocate_work_frames(mlh_thread_data_t& td) {
  index_t largest = 0;
  for (const std::vector<matrix<complex_t>>& modes : first_iterate->probe_views)
    if (!modes.empty()) largest = std::max(largest, modes[0].nelements());
  td.work_wave = uninitialised_frame<complex_t>(1, largest);
  td.work_intensity = uninitialised_frame<fp_t>(1, largest);
  td.counted = pixel_mask(largest);
}

// Every thread of the region takes part: thread 0 carries each probe mode to the detector plane
// and back, the threads clear their shares of the rows in between.
void max_likelihood::project_probes_on_signal_support(ml_vector& v) {
  if (!support_constraint_active(support_type_t::signal)) return;
  for (auto& modes : v.probe_views) {
    const index_t rows = modes[0].nrows, cols = modes[0].ncols;
    const support_table& table = get_row_support(support_type_t::signal, rows, cols);
    ZANTHO_ASSERT(table.size() == rows);
    for (matrix<complex_t>& mode : modes) {
      if (ml::lead_thread()) forward_propagate(mode);
      // The rows may be cleared only after the lead thread's transform is complete; the barrier
      // after the loop likewise keeps the back transform from starting on rows not yet cleared.
      team_barrier();
      index_t first, last;
      get_thread_range(first, last, rows);
      for (index_t r = first; r < last; ++r) ml::clear_signal_columns(mode.elements + r * cols, table[r], cols);
      team_barrier();
      if (ml::lead_thread()) back_propagate(mode);
      // Without this a thread could return after the last mode while the lead thread is still
      // transforming it.
      team_barrier();
    }
  }
}

// Sums one value per thread and gives the same result to all of them, because each adds the same
// slots in the same order. Every thread must make the same sequence of calls.
fp_t max_likelihood::reduce_scalar(fp_t v) {
  scalar_line& line = scalar_slots[static_cast<std::size_t>(omp_get_thread_num())];
  const int i = line.index;
  line.slot[i] = v;
  // Alternating between two slots makes one barrier per call enough. A fast thread may enter the
  // next call while others still add up slot 0, but it writes slot 1; it cannot get back to slot 0
  // before the barrier of that next call, which the slow threads reach after finishing their sums.
  line.index = i ^ 1;
  team_barrier();
  fp_t sum = 0;
  for (const scalar_line& l : scalar_slots) sum = sum + l.slot[i];
  return sum;
}

// Works like reduce_scalar with two sums for one barrier. It has its own lines and index, so calls
// of the two functions can be mixed as long as all threads mix them alike.
void max_likelihood::reduce_pair(fp_t v0, fp_t v1, fp_t& s0, fp_t& s1) {
  pair_line& line = pair_slots[static_cast<std::size_t>(omp_get_thread_num())];
  const int i = line.index;
  line.slot[i][0] = v0;
  line.slot[i][1] = v1;
  line.index = i ^ 1;
  team_barrier();
  s0 = 0;
  s1 = 0;
  for (const pair_line& l : pair_slots) {
    s0 = s0 + l.slot[i][0];
    s1 = s1 + l.slot[i][1];
  }
}

}  // namespace zantho
