#include "support/simulated_run.h"

#include <omp.h>

#include <string>
#include <vector>

#include "core/args.h"
#include "core/divisions.h"
#include "core/mpi_iter.h"
#include "core/numa_support.h"
#include "core/thread_support.h"
#include "engine/fft_cache.h"
#include "engine/multislice_support.h"
#include "engine/support_constraint.h"

namespace zantho_test {

using namespace zantho;

void set_multislice_settings(std::uint32_t slices, double distance) {
  arg_value<fp_t>("wavelength") = fp_t(1e-10);
  arg_value<fp_t>("drow") = fp_t(1e-8);
  arg_value<fp_t>("dcol") = fp_t(1e-8);
  arg_value<std::string>("slice_distances") = "-";
  Args::arg("slice_distances")->given = false;
  arg_value<unsigned int>("num_slices") = slices;
  Args::arg("num_slices")->given = true;
  multislice_support& ms = multislice_support::get();
  ms.nslices = 0;
  ms.dvec.clear();
  multislice_support::handle_fargs(std::vector<fp_t>(slices - 1, fp_t(distance)));
}

void lay_out_run(int nthreads) {
  calc_check_sharing(true, true);
  calculate_proc_divisions();
#ifdef USE_MPI
  mpi_iter::calculate_stripes(get_proc_div_info());
#endif
  calculate_proc_partitions();
  omp_set_dynamic(0);
  omp_set_num_threads(nthreads);
  region_relay relay;
#pragma omp parallel
  relay.run([] {
    numa::init_hierarchy();
    init_thread_storage();
    calculate_thread_divisions(get_proc_div_info());
    team_barrier();
    calculate_thread_partitions(get_proc_part_info());
  });
  relay.rethrow();
}

void prepare_run_tables(const optspace_vec<complex_t, true>& solution) {
  prepare_support_constraint(support_type_t::signal, arg_value<fp_t>("signal_radius"),
                             arg_value<fp_t>("signal_center_row"), arg_value<fp_t>("signal_center_column"),
                             solution.probe_views);
  prepare_support_constraint(support_type_t::probe, arg_value<fp_t>("probe_radius"), fp_t(0.5), fp_t(0.5),
                             solution.probe_views);
  region_relay relay;
#pragma omp parallel
  relay.run([&] { prepare_fft_handles(solution.probe_views); });
  relay.rethrow();
}

}  // namespace zantho_test
