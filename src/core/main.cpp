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

#include "core/args.h"
#include "core/debug.h"
#include "core/divisions.h"
#include "core/mpi_iter.h"
#include "core/numa_support.h"
#include "core/optspace_vec.h"
#include "core/thread_support.h"
#include "core/zantho_exception.h"
#include "engine/fft_cache.h"
#include "engine/multislice_support.h"
#include "engine/propagator_support.h"
#include "engine/support_constraint.h"
#include "exchange/mode_generator.h"
#include "exchange/zantho_io.h"

namespace zantho {
namespace {

// Total thread count of the run: threads per process x processes.
std::uint32_t num_cores = 0;

bool on_master() { return mpi_iter::rank() == 0 && omp_get_thread_num() == 0; }

// Lifts the core-file size limit (debug bit 23); a refusal is reported, not an error.
void enable_core_dumps() {
  if (!debug::bit(23)) return;
  if (mpi_iter::rank() == 0) std::cout << "Enabling core dumps... " << std::flush;
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  const bool ok = setrlimit(RLIMIT_CORE, &unlimited) == 0;
  if (mpi_iter::rank() == 0) std::cout << (ok ? "ok\n" : "failed!\n") << std::flush;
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

using solution_vector = optspace_vec<complex_t, true>;

// The sharing rules of probes and objects, and a scan position for every thread of the run.
// The run's propagator from the completed options and the geometry; the listings of the
// propagation settings.
void set_up_propagation() {
  init_propagator();
  print_propagator_options();
  multislice_support::print_options();
}

void check_layout_input() {
  calc_check_sharing(true, true);
  check_positions_for_cores(num_cores);
}

// The process division, its stripes and partitions; then the second region gives every thread
// its division and partition.
void divide_work() {
  calculate_proc_divisions();
#ifdef USE_MPI
  mpi_iter::calculate_stripes(get_proc_div_info());
#endif
  calculate_proc_partitions();
  region_relay relay;
#pragma omp parallel
  relay.run([] {
    init_thread_storage();
    calculate_thread_divisions(get_proc_div_info());
    team_barrier();
    calculate_thread_partitions(get_proc_part_info());
  });
  relay.rethrow();
}

// This process's solution vector: every probe and the object rows of this process, zero-filled;
// the third region clears it once more, each thread its own share in thread order.
solution_vector* build_solution() {
  auto solution = std::make_unique<solution_vector>();
  solution->init_structure(&get_proc_div_info(), static_cast<listidx_t>(mpi_iter::rank()));
  solution_vector* v = solution.get();
#pragma omp parallel
  {
    index_t start, end;
    get_thread_range(start, end, v->extent);
    std::memset(static_cast<void*>(v->elements + start), 0, (end - start) * sizeof(complex_t));
#pragma omp single nowait
    v->dist = 0;
  }
  return solution.release();
}

// The signal and probe support tables for the probe frame sizes of the solution.
void prepare_supports(const solution_vector& solution) {
  prepare_support_constraint(support_type_t::signal, arg_value<fp_t>("signal_radius"),
                             arg_value<fp_t>("signal_center_row"), arg_value<fp_t>("signal_center_column"),
                             solution.probe_views);
  prepare_support_constraint(support_type_t::probe, arg_value<fp_t>("probe_radius"), fp_t(0.5), fp_t(0.5),
                             solution.probe_views);
}

// Fourth region: every thread builds its transform descriptors for the probe frame sizes.
void prepare_transforms(const solution_vector& solution) {
  region_relay relay;
#pragma omp parallel
  relay.run([&] { prepare_fft_handles(solution.probe_views); });
  relay.rethrow();
}

void tear_down(solution_vector* solution) {
  delete solution;
  destroy_thread_storage();
  Args::cleanup();
}

void print_finished() {
  if (on_master() && debug::bit(3)) std::cout << "Finished." << std::endl;
}

// The back-end chain; its head completes the options from the input and reads the scan
// geometry.
std::unique_ptr<zantho_io> read_geometry(mode_generator& generator) {
  std::unique_ptr<zantho_io> io(zantho_io::construct_io_obj(generator));
  io->init_overlap_info();
  return io;
}

// Steps of the run after the process layer has started; any failure leaves by exception.
void run(int argc, char** argv) {
  Args::parse(argc, argv);
  mpi_iter::debug_output();
  enable_core_dumps();
  start_thread_team();
  mode_generator generator;
  const std::unique_ptr<zantho_io> io = read_geometry(generator);
  set_up_propagation();
  check_layout_input();
  divide_work();
  solution_vector* solution = build_solution();
  prepare_supports(*solution);
  multislice_support::init();
  prepare_transforms(*solution);
  tear_down(solution);
}

// One line per failing process, then the end of all processes.
void report_failure(const char* message) {
  std::cerr << "Exception: " << message << std::endl;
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
  } catch (zantho_exception* relayed) {
    report_failure(relayed->what());
    delete relayed;
    status = 1;
  } catch (const std::exception& e) {
    report_failure(e.what());
    status = 1;
  }
  print_finished();
  mpi_iter::finalize();
  return status;
}
