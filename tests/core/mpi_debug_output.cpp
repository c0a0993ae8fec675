// The debug flags by name, and who writes debug output in a run of several processes with a team
// of threads each: the lines of the run come from one thread of the whole run, traces from every
// thread that has one.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <utility>

#include "core/debug.h"
#include "core/mpi_iter.h"

using namespace zantho;

namespace {

constexpr int team_size = 3;

// The threads of the whole run (every process's team of team_size) for which pred() holds.
template <typename Pred>
int threads_where(Pred pred) {
  int count = 0;
#pragma omp parallel num_threads(team_size) reduction(+ : count)
  count += pred() ? 1 : 0;
#ifdef USE_MPI
  MPI_Allreduce(MPI_IN_PLACE, &count, 1, MPI_INT, MPI_SUM, mpi_iter::mpi_com());
#endif
  return count;
}

}  // namespace

TEST(debug_output, each_flag_value_switches_on_its_named_bit_alone) {
  // The bit numbers that users combine into --debug_flags, beside the names the code tests.
  const std::pair<unsigned, debug::bit_id> table[] = {
      {1, debug::object_probe_updates}, {3, debug::progress},             {6, debug::timings},
      {7, debug::hdf5_traffic},         {8, debug::listings},             {9, debug::mpi_thread_level},
      {10, debug::refinement_trace},    {11, debug::refinement_progress}, {12, debug::detector_layout},
      {13, debug::feedback},            {14, debug::keep_hdf5_errors},    {15, debug::modes},
      {16, debug::reduction_layout},    {18, debug::numa_placement},      {19, debug::data_layout},
      {20, debug::scan_positions},      {21, debug::mpi_stripes},         {22, debug::object_slices},
      {23, debug::core_dumps},          {24, debug::slice_distances},     {25, debug::support_masks},
      {26, debug::tcp_traffic},         {27, debug::probe_normalization},
  };
  for (const auto& [n, name] : table) {
    debug::level(std::uint64_t(1) << n);
    for (const auto& [other_n, other] : table) EXPECT_EQ(debug::bit(other), other == name) << n << " " << other_n;
  }
  debug::level(0);
}

TEST(debug_output, one_thread_of_the_run_prints_and_it_is_thread_0_of_rank_0) {
  EXPECT_EQ(threads_where([] { return debug::prints(); }), 1);
  EXPECT_EQ(threads_where([] { return debug::prints() && mpi_iter::rank() == 0 && omp_get_thread_num() == 0; }), 1);
}

TEST(debug_output, a_set_bit_prints_once_and_traces_on_every_thread) {
  const int all_threads = team_size * mpi_iter::size();
  debug::level(std::uint64_t(1) << debug::tcp_traffic);
  EXPECT_EQ(threads_where([] { return debug::prints(debug::tcp_traffic); }), 1);
  EXPECT_EQ(threads_where([] { return debug::traces(debug::tcp_traffic); }), all_threads);
  EXPECT_EQ(threads_where([] { return debug::prints(debug::hdf5_traffic); }), 0);
  EXPECT_EQ(threads_where([] { return debug::traces(debug::hdf5_traffic); }), 0);
  debug::level(0);
}
