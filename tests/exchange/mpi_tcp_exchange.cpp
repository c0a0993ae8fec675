// The TCP back end on 1 to 4 processes, in process: rank 0 talks to the scripted peer, the
// other processes get the geometry, the probes, their object rows and their patterns from it
// (patterns of other processes read on their request), and at the end rank 0 sends the whole
// objects gathered from every process's partition rows.
//
// Without iterations the peer must get back what it sent, bit for bit, and the generated modes
// that one process would draw for the run's seed, whatever the process layout.
#include <gtest/gtest.h>
#ifdef USE_MPI
#include <mpi.h>
#endif

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/mpi_iter.h"
#include "exchange/mode_seeds.h"
#include "scan_peer.h"
#include "tcp_test.h"

using namespace zantho;
using namespace zantho_test;

namespace {

constexpr unsigned wanted_modes = 3;

std::uint64_t sum_over_processes(std::uint64_t v) {
#ifdef USE_MPI
  MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_UINT64_T, MPI_SUM, mpi_iter::mpi_com());
#endif
  return v;
}

std::uint64_t broadcast(std::uint64_t v) {
#ifdef USE_MPI
  MPI_Bcast(&v, 1, MPI_UINT64_T, 0, mpi_iter::mpi_com());
#endif
  return v;
}

class exchange : public tcp_test {
 protected:
  void SetUp() override {
    parse({"--probe_modes=3", "--object_modes=3", "--feedback_interval=5"});
    int solver_end = -1;
    if (mpi_iter::rank() == 0) peer = std::make_unique<fake_peer>(scan_script(peer_scan()) + after_start, solver_end);
    back_end = std::make_unique<tcp_io>(generator, unique_fd(solver_end));
    first_seed = broadcast(mode_generator::clock_seed());
    read_all();
    last_seed = broadcast(mode_generator::clock_seed());
  }

  // Rank 0: what the peer got back.
  peer_result result() {
    back_end->write_solution(solution.get(), &dm, &mlh);
    back_end.reset();
    return mpi_iter::rank() == 0 ? parse_result(peer->received()) : peer_result();
  }

  std::string after_start;  // what the peer sends after its script
  std::uint64_t first_seed = 0, last_seed = 0;
  feedback_list dm{{0, fp_t(0.5)}, {5, fp_t(0.25)}};
  feedback_list mlh{{1, fp_t(0.125)}};
};

TEST_F(exchange, every_pattern_reaches_its_owner) {
  std::uint64_t filled = 0;
  const overlap_info& info = get_overlap_info();
  const division_info& div = get_proc_div_info();
  for (std::size_t o = 0; o < info.groups.size(); ++o)
    for (unsigned e = div.element_ranges[o].first; e < div.element_ranges[o].last; ++e) {
      const overlap_element& el = info.groups[o].elements[e];
      const std::uint32_t flat = el.flat_index();
      const diffpat* p = measurements[flat];
      ASSERT_NE(p, nullptr);
      const bool second = el.idx >> 48;
      for (index_t k = 0; k < p->nelements(); ++k) {
        // Pixels that are never used hold 0.
        const fp_t sent = unused_pixel(flat, k / 8, k % 8) ? 0 : fp_t(pattern_value(flat, k / 8, k % 8));
        ASSERT_NEAR(p->elements[k], second ? std::sqrt(sent) : sent, 1e-6 * sent) << flat;
      }
      EXPECT_EQ(p->bad_pixels.size(), flat == 13 ? 2u : flat == 14 ? 1u : 0u);
      ASSERT_EQ(iterates[flat].size(), 3u * 3u);
      ++filled;
    }
  std::uint64_t slots = 0;
  for (std::size_t f = 0; f < measurements.size(); ++f) slots += measurements[f] != nullptr;
  EXPECT_EQ(slots, filled);
  EXPECT_EQ(sum_over_processes(filled), 16u);
}

// The modes one process draws for a seed from mode 0 .. used - 1 of the sent values.
std::vector<matrix<complex_t>> reference_modes(const std::vector<std::vector<complex_t>>& sent, index_t rows,
                                               index_t cols, std::uint64_t list_seed) {
  std::vector<matrix<complex_t>> modes;
  for (unsigned m = 0; m < wanted_modes; ++m) modes.push_back(matrix<complex_t>::zeros(rows, cols));
  for (std::size_t m = 0; m < sent.size(); ++m)
    std::memcpy(static_cast<void*>(modes[m].elements), sent[m].data(), sent[m].size() * sizeof(complex_t));
  mode_generator g;
  g.seed(list_seed);
  for (unsigned m = unsigned(sent.size()); m < wanted_modes; ++m) g(modes, m);
  return modes;
}

std::vector<complex_t> as_built(const received_block& b) {
  std::vector<complex_t> v;
  for (const auto& z : b.values) v.emplace_back(fp_t(z.real()), fp_t(z.imag()));
  return v;
}

// Whether the received modes equal the reference of some seed in [first, last].
template <typename Sent>
bool generated_as_one_process(const std::vector<received_block>& got, index_t rows, index_t cols, Sent sent_values,
                              unsigned nsent, std::uint64_t list, std::uint64_t first, std::uint64_t last) {
  std::vector<std::vector<complex_t>> sent(nsent);
  for (unsigned m = 0; m < nsent; ++m)
    for (index_t k = 0; k < rows * cols; ++k) {
      const std::complex<double> z = sent_values(m, k / cols, k % cols);
      sent[m].emplace_back(fp_t(z.real()), fp_t(z.imag()));
    }
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    const auto modes = reference_modes(sent, rows, cols, mode_list_seed(seed, list));
    bool same = true;
    for (unsigned m = 0; m < wanted_modes; ++m)
      same = same && std::memcmp(as_built(got[m]).data(), modes[m].elements, rows * cols * sizeof(complex_t)) == 0;
    if (same) return true;
  }
  return false;
}

TEST_F(exchange, the_peer_gets_back_what_it_sent) {
  const peer_result r = result();
  if (mpi_iter::rank() != 0) return;
  EXPECT_EQ(r.single_precision, sizeof(fp_t) == 4);
  ASSERT_EQ(r.probes.size(), 2u);
  ASSERT_EQ(r.objects.size(), 2u);
  // Probe 0 sent 2 modes, probe 1 one; object 0 two modes of its first slice (the second slice
  // is dropped), object 1 one mode.
  EXPECT_TRUE(generated_as_one_process(
      r.probes[0], 8, 8, [](unsigned m, index_t row, index_t c) { return probe_value(0, m, row, c); }, 2,
      probe_mode_list(0), first_seed, last_seed));
  EXPECT_TRUE(generated_as_one_process(
      r.probes[1], 8, 8, [](unsigned m, index_t row, index_t c) { return probe_value(1, m, row, c); }, 1,
      probe_mode_list(1), first_seed, last_seed));
  EXPECT_EQ(r.objects[0].slices, 1u);
  EXPECT_EQ(r.objects[0].modes, 3u);
  ASSERT_EQ(r.objects[0].blocks.size(), 3u);
  EXPECT_EQ(r.objects[0].blocks[0].rows, 16u);
  EXPECT_EQ(r.objects[0].blocks[0].cols, 20u);
  EXPECT_TRUE(generated_as_one_process(
      r.objects[0].blocks, 16, 20, [](unsigned m, index_t row, index_t c) { return object_value(0, 0, m, row, c); }, 2,
      object_mode_list(2, 0, 0), first_seed, last_seed));
  EXPECT_TRUE(generated_as_one_process(
      r.objects[1].blocks, 12, 12, [](unsigned m, index_t row, index_t c) { return object_value(1, 0, m, row, c); }, 1,
      object_mode_list(2, 1, 0), first_seed, last_seed));

  ASSERT_EQ(r.dm_feedback.size(), 2u);
  EXPECT_EQ(r.dm_feedback[1].iteration, 5u);
  EXPECT_EQ(r.dm_feedback[1].value, 0.25);
  ASSERT_EQ(r.mlh_feedback.size(), 1u);
  EXPECT_EQ(r.mlh_feedback[0].value, 0.125);
}

// A peer that sends bytes after "START ": they are ignored, and the whole result reaches the
// peer, followed by an orderly end of the conversation.
class exchange_with_bytes_after_start : public exchange {
 protected:
  void SetUp() override {
    after_start = "\n\n";
    exchange::SetUp();
  }
};

TEST_F(exchange_with_bytes_after_start, the_whole_result_reaches_the_peer) {
  const peer_result r = result();
  if (mpi_iter::rank() != 0) return;
  EXPECT_TRUE(peer->orderly_end());
  ASSERT_EQ(r.objects.size(), 2u);
  ASSERT_EQ(r.objects[1].blocks.size(), 3u);
  // The first mode of the last object, as the peer sent it.
  const std::vector<complex_t> got = as_built(r.objects[1].blocks[0]);
  ASSERT_EQ(got.size(), 12u * 12u);
  for (std::size_t k = 0; k < got.size(); ++k) {
    const std::complex<double> z = object_value(1, 0, 0, k / 12, k % 12);
    ASSERT_EQ(got[k], complex_t(fp_t(z.real()), fp_t(z.imag()))) << k;
  }
  EXPECT_EQ(r.mlh_feedback.size(), 1u);
}

}  // namespace
