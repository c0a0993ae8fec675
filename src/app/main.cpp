// The run driver: starts the process layer, parses the command line, builds the shared data
// model in a fixed order, runs the reconstruction phases, hands the result to the back ends and
// tears everything down. Every step of the run is one small function below, in run order.
#include <omp.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "core/args.h"
#include "core/debug.h"
#include "core/divisions.h"
#include "core/finite_result.h"
#include "core/globals.h"
#include "core/mpi_iter.h"
#include "core/numa_support.h"
#include "core/optspace_vec.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"
#include "engine/diff_map.h"
#include "engine/fft_cache.h"
#include "engine/multislice_support.h"
#include "engine/probe_normalization.h"
#include "engine/propagator_support.h"
#include "engine/support_constraint.h"
#include "exchange/mode_generator.h"
#include "exchange/zantho_io.h"
#include "mlh/max_likelihood.h"

namespace zantho {
namespace {

// Total thread count of the run: threads per process x processes.
std::uint32_t num_cores = 0;


// What the driver owns for the whole run. On the error path the members are released in
// reverse order of declaration; a complete run releases them in the order of tear_down.
struct run_records {
  mode_generator generator;       // lent to every back end
  std::unique_ptr<zantho_io> io;  // head of the back-end chain
  std::unique_ptr<solution_vec> solution;
  measurement_vector measurements;
  detector_list detectors;
  gaps_list gaps;
  iteration_vector iterates;
  feedback_list dm_feedback;
  feedback_list mlh_feedback;
};

// Wall-clock readings around the file traffic that the I/O time line reports.
struct io_clock {
  double before_geometry = 0, after_geometry = 0, before_output = 0, after_output = 0;
};

// Lifts the core-file size limit (debug bit 23); a refusal is reported, not an error.
void enable_core_dumps() {
  if (!debug::bit(debug::core_dumps)) return;
  if (debug::prints()) std::cout << "Enabling core dumps... " << std::flush;
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  const bool ok = setrlimit(RLIMIT_CORE, &unlimited) == 0;
  if (debug::prints()) std::cout << (ok ? "ok\n" : "failed!\n") << std::flush;
}

// First region: every thread of the default team places itself in the NUMA hierarchy; the
// run's core count follows from the team size. Like every region of the driver it relays a
// failure (memory exhaustion is the only one possible here) to this thread.
void start_thread_team() {
  region_relay relay;
#pragma omp parallel
  relay.run([] {
    numa::init_hierarchy();
#pragma omp single nowait
    num_cores = static_cast<std::uint32_t>(omp_get_num_threads()) * static_cast<std::uint32_t>(mpi_iter::size());
    team_barrier();
  });
  relay.rethrow();
}

// The back-end chain; its head completes the options from the input and reads the geometry.
void read_geometry(run_records& r, io_clock& clock) {
  clock.before_geometry = omp_get_wtime();
  r.io.reset(zantho_io::construct_io_obj(r.generator));
  r.io->init_overlap_info();
  clock.after_geometry = omp_get_wtime();
}

// The run's propagator from the completed options and the geometry; the listings of the
// propagation settings.
void set_up_propagation() {
  init_propagator();
  print_propagator_options();
  multislice_support::print_options();
}

// The sharing rules of probes and objects, and a scan position for every thread of the run.
void check_layout_input() {
  calc_check_sharing(probe_sharing_allowed, object_sharing_allowed);
  check_positions_for_cores(num_cores);
}

// The process division, its stripes and partitions; then the second region gives every thread
// its division and partition.
void divide_work() {
  calculate_proc_layout();
  region_relay relay;
#pragma omp parallel
  relay.run([] { calculate_thread_layout(); });
  relay.rethrow();
}

// This process's solution vector: every probe and the object rows of this process, zero-filled;
// the third region clears it once more, each thread its own share in thread order.
std::unique_ptr<solution_vec> build_solution() {
  auto solution = std::make_unique<solution_vec>();
  solution->init_structure(&get_proc_div_info(), static_cast<listidx_t>(mpi_iter::rank()));
  solution_vec* v = solution.get();
#pragma omp parallel
  {
    index_t start, end;
    get_thread_range(start, end, v->extent);
    std::memset(static_cast<void*>(v->elements + start), 0, (end - start) * sizeof(complex_t));
#pragma omp single nowait
    v->dist = 0;
  }
  return solution;
}

// Detectors, gap maps, initial probes and object rows, this process's measurements and iterates.
void read_initial_setup(run_records& r) {
  if (debug::prints(debug::progress)) std::cout << "Reading initial setup..." << std::endl;
  r.io->read_initial_setup(r.measurements, r.detectors, r.gaps, r.solution.get(), r.iterates);
}

// The signal and probe support tables for the probe frame sizes of the solution.
void prepare_supports(const solution_vec& solution) {
  prepare_support_constraint(support_type_t::signal, arg_value<fp_t>("signal_radius"),
                             arg_value<fp_t>("signal_center_row"), arg_value<fp_t>("signal_center_column"),
                             solution.probe_views);
  prepare_support_constraint(support_type_t::probe, arg_value<fp_t>("probe_radius"), fp_t(0.5), fp_t(0.5),
                             solution.probe_views);
}

// Fourth region: every thread builds its transform descriptors for the probe frame sizes.
void prepare_transforms(const solution_vec& solution) {
  region_relay relay;
#pragma omp parallel
  relay.run([&] { prepare_fft_handles(solution.probe_views); });
  relay.rethrow();
}

// A phase's feedback records (rank 0, debug bit 13, when feedback is enabled).
void print_feedback(const char* heading, const feedback_list& feedback) {
  if (!debug::prints(debug::feedback) || arg_value<unsigned int>("feedback_interval") == 0) return;
  std::cout << heading;
  for (std::size_t i = 0; i < feedback.size(); ++i)
    std::cout << i << ": id=" << feedback[i].iteration << ", value=" << static_cast<double>(feedback[i].value)
              << '\n';
  std::cout.flush();
}

// Difference-map phase, when diffmap_iterations is not 0: the two projections and the
// difference map live for the phase only; its residual records are kept for the output. A
// residual that is not finite, or a phase that left a value that is not finite or a probe or
// object zero everywhere, ends the run before anything is written.
void run_difference_map_phase(run_records& r) {
  if (arg_value<unsigned int>("diffmap_iterations") == 0) return;
  r.dm_feedback = difference_map_phase(*r.solution, r.measurements, r.detectors, r.iterates);
  print_feedback("Sum of squared residuals:\n", r.dm_feedback);
  check_finite_result("Difference map", *r.solution, r.dm_feedback);
}

// Refinement phase, when max_mlh_iterations is not 0: the refinement takes the solution over as
// one of its two iterate buffers; afterwards the buffer that holds the current iterate is the
// solution (taken before the engine is destroyed, also when the region failed) and the
// refinement's feedback list is kept. An error value that is not finite ends the region;
// values that are not finite, or a probe or object zero everywhere, end the run as after the
// difference map.
void refine(run_records& r) {
  const unsigned int iterations = arg_value<unsigned int>("max_mlh_iterations");
  if (iterations == 0) return;
  if (debug::prints(debug::progress))
    std::cout << "Starting maximum likelihood optimization, max " << iterations << " iterations..." << std::endl;
  max_likelihood ml(r.solution.get(), r.measurements, r.detectors, r.gaps, r.iterates);
  region_relay relay;
#pragma omp parallel
  relay.run([&] { run_max_likelihood(ml); });
  solution_vec* current = ml.get_solution();
  if (current != r.solution.get()) {
    r.solution.release();  // the refinement frees it with the other iterate buffer
    r.solution.reset(current);
  }
  relay.rethrow();
  r.mlh_feedback = std::move(ml.get_feedback());
  print_feedback("Max likelihood function value feedback:\n", r.mlh_feedback);
  check_finite_result("Maximum likelihood refinement", *r.solution, r.mlh_feedback);
}

// The solution and both feedback lists to every back end of the chain, head first.
void write_solution(run_records& r, io_clock& clock) {
  if (debug::prints(debug::progress)) std::cout << "Writing solution..." << std::endl;
  clock.before_output = omp_get_wtime();
  r.io->chained_write(r.solution.get(), &r.dm_feedback, &r.mlh_feedback);
  clock.after_output = omp_get_wtime();
  if (debug::prints(debug::timings))
    debug::timing_line("I/O",
                       (clock.after_output - clock.before_output) + (clock.after_geometry - clock.before_geometry),
                       " seconds");
}

// The orderly end of a complete run, in this order: solution, gap maps, thread storage,
// options, record lists, back ends (the mode generator goes with the records).
void tear_down(run_records& r) {
  r.solution.reset();
  r.gaps.clear();
  destroy_thread_storage();
  Args::cleanup();
  r.dm_feedback.clear();
  r.mlh_feedback.clear();
  r.detectors.clear();
  r.iterates.clear();
  r.measurements.clear();
  r.io.reset();
}

void print_finished() {
  if (debug::prints(debug::progress)) std::cout << "Finished." << std::endl;
}

// Steps of the run after the process layer has started; any failure leaves by exception.
void run(int argc, char** argv) {
  Args::parse(argc, argv);
  mpi_iter::debug_output();
  enable_core_dumps();
  start_thread_team();

  run_records r;
  io_clock clock;
  read_geometry(r, clock);
  set_up_propagation();
  check_layout_input();
  divide_work();
  r.solution = build_solution();
  read_initial_setup(r);
  Globals::init(r.measurements, r.detectors);
  prepare_supports(*r.solution);
  multislice_support::init();
  probe_normalization_init(*r.solution);
  prepare_transforms(*r.solution);
  run_difference_map_phase(r);
  refine(r);
  write_solution(r, clock);
  tear_down(r);
}

// One line per failing process, then the end of all processes.
void report_failure(const char* message) {
  // One write, so that a launcher's own lines cannot land inside it.
  std::cerr << (std::string("Exception: ") + message + "\n") << std::flush;
#ifdef USE_MPI
  MPI_Abort(MPI_COMM_WORLD, 1);
#endif
}

}  // namespace
}  // namespace zantho

int main(int argc, char** argv) {
  using namespace zantho;
  std::cout.precision(15);
  omp_set_dynamic(0);
  mpi_iter::init(&argc, &argv);
  int status = 0;
  try {
    run(argc, argv);
  } catch (const std::exception& e) {
    report_failure(e.what());
    status = 1;
  }
  print_finished();
  mpi_iter::finalize();
  return status;
}
