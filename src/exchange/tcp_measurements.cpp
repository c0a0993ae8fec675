// The measurement transfer region. The peer sends the patterns group by group in index order;
// every thread walks its own positions in that order, so for each pattern exactly one thread of
// the run owns it. On rank 0 the owner reads it from the stream itself; when a thread of
// another process owns it, thread 0 of rank 0 reads it on that process's request and sends it
// there. All MPI calls come from thread 0 of each process (the process layer's funnelled
// level): an owner on another process hands its request to its thread 0. After every pattern
// the processes meet at an MPI barrier, so a request's tag always names the current pattern.
#ifdef USE_MPI
#include <mpi.h>
#endif
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "core/area_map.h"
#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/mpi_iter.h"
#include "core/overlap_info.h"
#include "core/thread_support.h"
#include "exchange/measurement_reading.h"
#include "exchange/tcp_io.h"
#include "exchange/tcp_measurements.h"
#include "exchange/tcp_support.h"

namespace zantho {
namespace {

constexpr std::uint64_t index_mask = (std::uint64_t(1) << group_shift) - 1;

// One pattern on its way to its owner.
struct pending_pattern {
  listidx_t probe = 0;
  index_t rows = 0, cols = 0;
  matrix<fp_t> values;
  std::vector<std::uint32_t> bad_pixels;  // row, col pairs
};

// What one pattern's hand-out shares between the threads of a process.
struct hand_out {
  std::atomic<std::int64_t> claimed{-1};  // flat index of the pattern a thread of this process owns
  pending_pattern* request = nullptr;     // its owner's record (processes other than rank 0)
  std::uint64_t normalisation = 0;        // the current group's count N
};

void trace(const std::string& line) {
  if (!debug::traces(debug::tcp_traffic)) return;
#pragma omp critical(cout)
  std::cout << line << std::endl;
}

std::string pattern_name(std::uint32_t flat, std::uint64_t g, std::uint64_t j) {
  return std::to_string(flat) + "(" + std::to_string(g) + "/" + std::to_string(j) + ")";
}

std::string thread_prefix() {
  return "TCP/IP: Rank " + std::to_string(mpi_iter::rank()) + " thread " + std::to_string(omp_get_thread_num());
}

// This thread's positions in the order in which the peer sends their patterns.
std::vector<overlap_element*> own_positions(overlap_info& info) {
  const division_info& div = get_thread_div_info(listidx_t(omp_get_thread_num()));
  std::vector<overlap_element*> mine;
  for (std::size_t o = 0; o < div.element_ranges.size(); ++o)
    for (unsigned e = div.element_ranges[o].first; e < div.element_ranges[o].last; ++e)
      mine.push_back(&info.groups[o].elements[e]);
  std::sort(mine.begin(), mine.end(),
            [](const overlap_element* a, const overlap_element* b) { return a->idx < b->idx; });
  return mine;
}

void prepare(pending_pattern& p, const overlap_info& info, const overlap_element& e) {
  const probe_info& probe = info.pinfos[e.probe];
  p.probe = e.probe;
  p.rows = probe.nrows;
  p.cols = probe.ncols;
  p.values = matrix<fp_t>(p.cols, p.rows, matrix<fp_t>::alloc(checked_mul(p.rows, p.cols, "pattern size")), true);
  p.bad_pixels.clear();
}

#ifdef USE_MPI
int pattern_tag(std::uint64_t j) {
  void* value = nullptr;
  int found = 0;
  MPI_Comm_get_attr(mpi_iter::mpi_com(), MPI_TAG_UB, &value, &found);
  const std::uint64_t upper = found ? std::uint64_t(*static_cast<int*>(value)) : 32767;
  return int(j % (upper + 1));
}

// Thread 0 of rank 0 for a pattern that no thread of rank 0 owns: reads it for the process
// that asks for it and sends it there.
void serve_request(const measurement_transfer& t, std::uint64_t g, std::uint64_t j) {
  const int tag = pattern_tag(j);
  std::uint32_t request[2];
  MPI_Status status;
  MPI_Recv(request, 2, MPI_UINT32_T, MPI_ANY_SOURCE, tag, mpi_iter::mpi_com(), &status);
  ZANTHO_ASSERT(int(request[0]) == status.MPI_SOURCE && request[1] < t.info.pinfos.size());
  trace(thread_prefix() + " proxy for data (" + std::to_string(g) + "/" + std::to_string(j) + "), client is rank " +
        std::to_string(request[0]) + " with probe " + std::to_string(request[1]));
  const probe_info& probe = t.info.pinfos[request[1]];
  pending_pattern p;
  p.rows = probe.nrows;
  p.cols = probe.ncols;
  p.values = matrix<fp_t>(p.cols, p.rows, matrix<fp_t>::alloc(checked_mul(p.rows, p.cols, "pattern size")), true);
  t.io.read_measurement(p.rows, p.cols, p.values.elements, p.bad_pixels);
  const int client = status.MPI_SOURCE;
  send_elements(p.values.elements, p.values.nelements(), mpi_fp_type(), client, tag);
  const std::uint64_t count = p.bad_pixels.size();
  MPI_Send(&count, 1, MPI_UINT64_T, client, tag, mpi_iter::mpi_com());
  if (count) send_elements(p.bad_pixels.data(), count, MPI_UINT32_T, client, tag);
}

// Thread 0 of a process other than rank 0, for a pattern that one of its threads owns.
void fetch(pending_pattern& p, std::uint64_t j) {
  const int tag = pattern_tag(j);
  const std::uint32_t request[2] = {std::uint32_t(mpi_iter::rank()), p.probe};
  MPI_Send(request, 2, MPI_UINT32_T, 0, tag, mpi_iter::mpi_com());
  receive_elements(p.values.elements, p.values.nelements(), mpi_fp_type(), 0, tag);
  std::uint64_t count = 0;
  MPI_Recv(&count, 1, MPI_UINT64_T, 0, tag, mpi_iter::mpi_com(), MPI_STATUS_IGNORE);
  p.bad_pixels.resize(count);
  if (count) receive_elements(p.bad_pixels.data(), count, MPI_UINT32_T, 0, tag);
}
#endif

// The owner's pattern into its slot of the measurement vector, with the bad pixels checked
// against its detector's frame and module gaps.
void store_measurement(const gaps_list& gaps, const detector_list& detectors, diffpat*& slot, listidx_t dctor,
                       matrix<fp_t>& values, const std::vector<std::uint32_t>& bpv) {
  ZANTHO_ASSERT(slot == nullptr);
  ZANTHO_ASSERT(dctor < detectors.size());
  ZANTHO_ASSERT(values.elements);
  const detector& d = detectors[dctor];
  values.ncols = d.ncols;  // the caller made sure the probe's frame is the detector's
  values.nrows = d.nrows;
  slot = new diffpat(std::move(values));
  ZANTHO_ASSERT((bpv.size() & 1) == 0);
  for (std::size_t k = 0; k < bpv.size(); k += 2) {
    const pixel px{bpv[k], bpv[k + 1]};
    if (px.row >= d.nrows || px.col >= d.ncols) throw zantho_exception("bad data pixel out of bounds");
    if (gaps[dctor]->is_gap(px.row, px.col)) throw zantho_exception("bad data pixel within detector module gap");
    slot->bad_pixels.push_back(px);
  }
}

// The owner keeps pattern `flat` of its position e: bad pixels, measured values (0 at the pixels
// that are never used, amplitudes after the group's normalisation), zero-filled iterates; e
// learns its flat index.
void keep(const measurement_transfer& t, overlap_element& e, std::uint32_t flat, pending_pattern& p,
          std::uint64_t normalisation) {
  ZANTHO_ASSERT(flat < t.measurements.size());
  store_measurement(t.gaps, t.detectors, t.measurements[flat], e.detector, p.values, p.bad_pixels);
  diffpat& stored = *t.measurements[flat];
  const std::uint64_t negatives = prepare_measurement(stored, flat, "", t.detectors[e.detector], stored.bad_pixels,
                                                      *t.gaps[e.detector], normalisation, num_overlap_elements());
  if (negatives)
    trace(thread_prefix() + ": " + std::to_string(negatives) + " negative measured values of data " +
          std::to_string(flat) + " set to 0");

  const probe_info& probe = t.info.pinfos[e.probe];
  const std::size_t frames = std::size_t(t.info.groups[e.object].nmodes) * probe.nmodes;
  std::vector<matrix<complex_t>>& slot = t.iterates[flat];
  slot.clear();
  slot.reserve(frames);
  for (std::size_t k = 0; k < frames; ++k) slot.push_back(matrix<complex_t>::zeros(probe.nrows, probe.ncols));
  e.idx = (e.idx & ~std::uint64_t(0xffffffffu)) | flat;
}

void transfer(const measurement_transfer& t, hand_out& shared) {
  const bool root = mpi_iter::rank() == 0;
  const bool thread0 = omp_get_thread_num() == 0;
  std::vector<overlap_element*> mine = own_positions(t.info);
  if (mine.empty())
    throw zantho_exception(
        "Too few diffraction patterns to make use of all threads (waste of compute resources: reduce the number of "
        "threads or processes)");
  std::size_t cursor = 0;
  pending_pattern pattern;

  for (std::uint64_t g = 0; g < t.offsets.size(); ++g) {
    if (thread0) {
      std::uint64_t n = 0;
      if (root) {
        t.io.read_and_compare_id("MGDATA");
        n = std::uint64_t(
            std::max<std::int64_t>(t.io.read_int64(field_name("MGDATA", "normalisation count", "group", g)), 0));
      }
      share_from_root(n);
      shared.normalisation = n;
    }
    team_barrier();
    const std::uint64_t normalisation = shared.normalisation;

    for (std::uint64_t j = 0; j < t.offsets[g].count; ++j) {
      const std::uint32_t flat = t.offsets[g].offset + std::uint32_t(j);
      const bool owner = cursor < mine.size() && mine[cursor]->idx == ((g << group_shift) | j);
      if (owner) {
        prepare(pattern, t.info, *mine[cursor]);
        if (!root) shared.request = &pattern;
        shared.claimed.store(flat, std::memory_order_relaxed);
      }
      team_barrier();
      if (root && owner) {
        trace(thread_prefix() + ": data " + pattern_name(flat, g, j));
        t.io.read_measurement(pattern.rows, pattern.cols, pattern.values.elements, pattern.bad_pixels);
      }
      if (!root && owner) trace(thread_prefix() + ": receive data " + pattern_name(flat, g, j));
#ifdef USE_MPI
      const bool owned_here = shared.claimed.load(std::memory_order_relaxed) == flat;
      if (thread0 && root && !owned_here) serve_request(t, g, j);
      if (thread0 && !root && owned_here) fetch(*shared.request, j);
#endif
      team_barrier();
      if (owner) {
        keep(t, *mine[cursor], flat, pattern, normalisation);
        ++cursor;
      }
#ifdef USE_MPI
      if (thread0) MPI_Barrier(mpi_iter::mpi_com());
#endif
    }
  }
  ZANTHO_ASSERT(cursor == mine.size());
}

}  // namespace

void transfer_measurements(measurement_transfer& shared, region_relay& relay) {
  hand_out hand;
#pragma omp parallel
  relay.run([&] { transfer(shared, hand); });
}

}  // namespace zantho
