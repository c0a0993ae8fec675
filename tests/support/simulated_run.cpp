/*
 * Brings the program's global layout and tables to the state that iterations expect, for a scan
 * built in memory. lay_out_run comes first, because it fixes the team size that the parallel
 * region in prepare_run_tables then uses.
 */
#include "support/simulated_run.h"

#include <omp.h>

#include "core/args.h"
#include "core/numa_support.h"
#include "core/overlap_info.h"
#include "core/thread_support.h"
#include "engine/fft_cache.h"
#include "engine/support_constraint.h"

namespace zantho_test {

using namespace zantho;

void lay_out_run(int nthreads) {
  calc_check_sharing(probe_sharing_allowed, object_sharing_allowed);
  calculate_proc_layout();
  // Without dynamic adjustment the runtime does not shrink the team on its own, so later regions
  // keep nthreads.
  omp_set_dynamic(0);
  omp_set_num_threads(nthreads);
  // An exception must not leave an OpenMP region; the relay carries it out to rethrow.
  region_relay relay;
#pragma omp parallel
  relay.run([] {
    numa::init_hierarchy();
    calculate_thread_layout();
  });
  relay.rethrow();
}

void prepare_run_tables(const optspace_vec<complex_t, true>& solution) {
  prepare_support_constraint(support_type_t::signal, arg_value<fp_t>("signal_radius"),
                             arg_value<fp_t>("signal_center_row"), arg_value<fp_t>("signal_center_column"),
                             solution.probe_views);
  // The probe support is centred at the fixed fraction 0.5 in both directions, unlike the signal
  // support, whose centre comes from options.
  prepare_support_constraint(support_type_t::probe, arg_value<fp_t>("probe_radius"), fp_t(0.5), fp_t(0.5),
                             solution.probe_views);
  region_relay relay;
#pragma omp parallel
  relay.run([&] { prepare_fft_handles(solution.probe_views); });
  relay.rethrow();
}

}  // namespace zantho_test
