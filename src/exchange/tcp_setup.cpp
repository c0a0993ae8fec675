// The TCP back end's initial setup: the initial probes (broadcast whole) and object modes (each
// process receives the rows of its division), missing modes generated and missing slices
// copied, the detectors with their module maps and bad pixels, then the measured patterns
// (tcp_measurements.cpp) and "START".
#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/area_map.h"
#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/finite_values.h"
#include "core/mpi_iter.h"
#include "core/optspace_vec.h"
#include "core/thread_support.h"
#include "engine/multislice_support.h"
#include "exchange/mode_generator.h"
#include "exchange/mode_seeds.h"
#include "exchange/nonzero_start.h"
#include "exchange/tcp_io.h"
#include "exchange/tcp_measurements.h"
#include "exchange/tcp_support.h"

namespace zantho {
namespace {


// How many of the wanted modes or slices come from the peer, how many the peer sends beyond
// them and how many are made here.
struct split {
  // The declaration order matters: members are initialised in this order, and the other two are
  // computed from `used`.
  std::uint32_t used, discarded, generated;
  // With 3 wanted and 5 sent, 3 are used, 2 discarded and 0 generated; with 5 wanted and 3 sent, 3
  // are used, 0 discarded and 2 generated.
  split(std::uint32_t wanted, std::uint32_t sent)
      : used(std::min(wanted, sent)), discarded(sent - used), generated(wanted - used) {}
};

// An owned buffer of rows x cols complex values.
matrix<complex_t> complex_buffer(index_t rows, index_t cols) {
  // The matrix constructor takes columns before rows, the reverse of this function's parameters.
  return matrix<complex_t>(cols, rows, matrix<complex_t>::alloc(checked_mul(rows, cols, "buffer size")), true);
}

// Rank 0: reads one "PMODE" or "OMODE" block into a buffer of its size.
void read_mode(const tcp_io& io, const char* id, matrix<complex_t>& into) {
  // The buffer's own size is passed as the expected dimensions, so a block of another size is
  // refused. Elements arriving in the other precision are converted.
  io.read_fp_blob(id, into.elements, into.nelements() * sizeof(complex_t), {into.nrows, into.ncols},
                  tcp_io::complex_kind);
}

// Runs on every process. The counts in `sent` must be the same everywhere, because they decide how
// often each process joins the broadcast below.
void read_probes(const tcp_io& io, solution_vec& solution, const std::vector<std::uint32_t>& sent,
                 mode_generator& generator, std::uint64_t seed) {
  if (debug::prints(debug::tcp_traffic)) std::cout << "TCP/IP: Receiving initial probes..." << std::endl;
  const overlap_info& info = get_overlap_info();
  const bool root = mpi_iter::rank() == 0;
  for (std::size_t i = 0; i < info.pinfos.size(); ++i) {
    const probe_info& p = info.pinfos[i];
    const split modes(p.nmodes, sent[i]);
    if (debug::prints(debug::modes))
      std::cout << "probe " << i << ":\n    modes used      : " << modes.used
                << "\n    modes discarded : " << modes.discarded << "\n    modes generated : " << modes.generated
                << std::endl;
    std::vector<matrix<complex_t>>& views = solution.probe_views[i];
    for (std::uint32_t m = 0; m < modes.used; ++m) {
      if (root) {
        read_mode(io, "PMODE", views[m]);
        // Checked on rank 0 before the broadcast, so a rejected mode is not passed on.
        require_finite_square(views[m], "initial probe " + std::to_string(i) + " mode " + std::to_string(m));
      }
      share_from_root(views[m].elements, views[m].nelements());
    }
    // Surplus modes must still be taken off the stream, or the next read would find a leftover
    // "PMODE" block. One scratch buffer serves them all.
    if (root && modes.discarded) {
      matrix<complex_t> dropped = complex_buffer(p.nrows, p.ncols);
      for (std::uint32_t m = 0; m < modes.discarded; ++m) read_mode(io, "PMODE", dropped);
    }
    // Missing modes are not broadcast: each process generates them itself. The seed depends only
    // on the run's seed and the probe's index, not on the rank.
    if (modes.generated) generator.seed(mode_list_seed(seed, probe_mode_list(i)));
    for (std::uint32_t m = modes.used; m < p.nmodes; ++m) generator(views, m);
  }
}

// A negative `to` means that no receiver is printed. A send to rank 2 reads "Rank 0->2 sending
// object 1/s0m0 rows 100-300", where row 300 is no longer included.
void trace_rows(const char* what, int rank, std::size_t i, std::uint32_t s, std::uint32_t m, range<index_t> rows,
                int to = -1) {
  if (!debug::traces(debug::tcp_traffic)) return;
  std::cout << "Rank " << rank;
  if (to >= 0) std::cout << "->" << to;
  std::cout << what << i << "/s" << s << "m" << m << " rows " << rows.first << "-" << rows.last << std::endl;
}

// Rank 0: one object mode read whole, its rows handed to the processes that hold them.
void deal_object_mode(const matrix<complex_t>& whole, std::size_t i, std::uint32_t s, std::uint32_t m,
                      const std::vector<range<index_t>>& ranges, matrix<complex_t>* own) {
  if (debug::traces(debug::tcp_traffic))
    std::cout << "Rank 0 reading object " << i << "/s" << s << "m" << m << std::endl;
  const index_t cols = whole.ncols;
#ifdef USE_MPI
  for (int q = 1; q < mpi_iter::size(); ++q) {
    const range<index_t> rows = ranges[std::size_t(q)];
    // A process without rows expects no message: its `own` in read_objects is null under the same
    // condition, so sends and receives pair up.
    if (rows.empty()) continue;
    trace_rows(" sending object ", 0, i, s, m, rows, q);
    // The tag is the receiver's rank, which the receiver names too. Successive modes carry the
    // same tag and are told apart only by MPI's order of messages between two processes.
    send_elements(whole.elements + rows.first * cols, (rows.last - rows.first) * cols, mpi_complex_type(), q, q);
  }
#endif
  // Rank 0 may hold no rows itself; it has still served the others by now.
  if (!own) return;
  const range<index_t> rows = ranges[0];
  trace_rows(" copy object ", 0, i, s, m, rows);
  ZANTHO_ASSERT(own->nelements() == (rows.last - rows.first) * cols);
  std::memcpy(static_cast<void*>(own->elements), whole.elements + rows.first * cols,
              own->nelements() * sizeof(complex_t));
}

// All processes walk the same loops over used slices and modes, so each receive meets rank 0's
// send. The stream order is slice by slice, with all sent modes of a slice together.
void read_objects(const tcp_io& io, solution_vec& solution, const std::vector<std::uint32_t>& sent_modes,
                  const std::vector<std::uint32_t>& sent_slices, mode_generator& generator, std::uint64_t seed) {
  if (debug::prints(debug::tcp_traffic)) std::cout << "TCP/IP: Receiving initial objects..." << std::endl;
  const overlap_info& info = get_overlap_info();
  const int rank = mpi_iter::rank();
  const division_info& div = get_proc_div_info();
  for (std::size_t i = 0; i < info.groups.size(); ++i) {
    const overlap_group& o = info.groups[i];
    const split modes(o.nmodes, sent_modes[i]), slices(o.nslices, sent_slices[i]);
    if (debug::prints(debug::modes))
      std::cout << "object " << i << "\n    modes used      : " << modes.used
                << "\n    modes discarded : " << modes.discarded << "\n    modes generated : " << modes.generated
                << std::endl;
    if (debug::prints(debug::object_slices))
      std::cout << "object " << i << "\n    slices used     : " << slices.used
                << "\n    slices discarded: " << slices.discarded << "\n    slices generated: " << slices.generated
                << std::endl;
    const std::vector<range<index_t>>& ranges = div.row_ranges[i];
    const range<index_t> mine = ranges[std::size_t(rank)];
    // Null when this process holds no rows of the object; it then neither receives, generates nor
    // copies anything for it.
    slice_list<complex_t>* views = mine.empty() ? nullptr : &solution.object_views[i];
    matrix<complex_t> whole;
    // One whole mode at a time is buffered on rank 0; each read overwrites the one before, which
    // has been dealt out or dropped by then.
    if (rank == 0) whole = complex_buffer(o.nrows, o.ncols);

    for (std::uint32_t s = 0; s < slices.used; ++s) {
      for (std::uint32_t m = 0; m < modes.used; ++m) {
        matrix<complex_t>* own = views ? &(*views)[s][m] : nullptr;
        if (rank == 0) {
          read_mode(io, "OMODE", whole);
          require_finite_square(whole, "initial object " + std::to_string(i) + " slice " + std::to_string(s) + " mode " +
                                  std::to_string(m));
          deal_object_mode(whole, i, s, m, ranges, own);
        } else if (own) {
#ifdef USE_MPI
          trace_rows(" receive object ", rank, i, s, m, mine);
          ZANTHO_ASSERT(own->nelements() == (mine.last - mine.first) * o.ncols);
          receive_elements(own->elements, own->nelements(), mpi_complex_type(), 0, rank);
#endif
        }
      }
      // Surplus modes follow the used ones within each slice, so they are skipped here and not
      // after the last slice.
      if (rank == 0)
        for (std::uint32_t m = 0; m < modes.discarded; ++m) read_mode(io, "OMODE", whole);
      if (views && modes.generated) {
        // Seeded anew for each object and slice, so the modes do not depend on how many were
        // generated before. The generator is told the first held row and the object's full height,
        // as the view covers only part of the object.
        generator.seed(mode_list_seed(seed, object_mode_list(info.pinfos.size(), i, s)));
        for (std::uint32_t m = modes.used; m < o.nmodes; ++m) generator((*views)[s], m, mine.first, o.nrows);
      }
    }
    // A surplus slice carries every sent mode, not just the used ones. With 1 slice and 2 modes
    // wanted but 2 slices and 3 modes sent, slice 0 takes 2 + 1 reads and slice 1 takes 3, which
    // empties the 6 blocks.
    if (rank == 0)
      for (std::uint32_t s = 0; s < slices.discarded; ++s)
        for (std::uint32_t m = 0; m < sent_modes[i]; ++m) read_mode(io, "OMODE", whole);
    // Comes last because the added slices are copied from existing ones, whose generated modes
    // must be in place.
    if (views && slices.generated) multislice_support::add_slices(*views, slices.used, slices.generated);
  }
}

// Rank 0 reads an unsigned 32-bit block of count x columns values; every process gets it.
std::vector<std::uint32_t> shared_table(const tcp_io& io, const char* id, std::uint64_t count, std::uint64_t columns) {
  // Every process sizes the table from the same count, which the broadcast needs.
  std::vector<std::uint32_t> values(checked_mul(count, columns, "table size"));
  if (mpi_iter::rank() == 0) io.read_uint32_blob(id, values.data(), {count, columns});
  share_from_root(values);
  return values;
}

// Only rank 0 reads, but the checks run on shared values in every process, so a bad detector makes
// all of them throw alike.
void read_detector(const tcp_io& io, std::size_t d, detector& det, gaps_list& gaps) {
  if (mpi_iter::rank() == 0) io.read_and_compare_id("DETECTOR");
  const std::vector<const char*> fields = {"rows", "cols", "module count", "bad pixel count"};
  const std::vector<std::int64_t> v = shared_fields(io, "DETECTOR", fields, "detector", d, 1);
  if (v[0] <= 0 || v[1] <= 0) throw zantho_exception("nonpositive detector dimensions");
  // Must precede the narrowing to index_t; it also keeps the pixel product below within 64 bits.
  if (v[0] > std::int64_t(UINT32_MAX) || v[1] > std::int64_t(UINT32_MAX))
    throw zantho_exception("detector dimension out of range: " + std::to_string(std::max(v[0], v[1])));
  if (v[2] < 1 || v[2] > 128) throw zantho_exception("unsupported number of modules (should be 1-128)");
  if (v[3] < 0 || v[3] > 2000000) throw zantho_exception("unsupported number of bad pixels (should be 0-2000000)");
  // A detector has no more modules and no more bad pixels than pixels.
  const std::uint64_t detector_pixels = std::uint64_t(v[0]) * std::uint64_t(v[1]);  // two 32-bit factors
  // The fixed limits alone are too wide for small detectors: 128 modules pass the test above, but
  // a 10 x 10 detector has only 100 pixels.
  for (std::size_t k : {2, 3})
    require_within_pixels(std::uint64_t(v[k]), detector_pixels, field_name("DETECTOR", fields[k], "detector", d),
                          "the detector's");
  det.nrows = index_t(v[0]);
  det.ncols = index_t(v[1]);
  // Allocation waits until the counts from the peer have been bounded.
  det.modules.resize(std::size_t(v[2]));
  det.bad_pixels.resize(std::size_t(v[3]));

  // Each table row holds a module's row count, column count, first row and first column.
  const std::vector<std::uint32_t> table = shared_table(io, "MODULES", det.modules.size(), 4);
  auto map = std::make_unique<area_map>(det.ncols, det.nrows);
  for (std::size_t k = 0; k < det.modules.size(); ++k) {
    module& mod = det.modules[k];
    mod.nrows = table[4 * k];
    mod.ncols = table[4 * k + 1];
    mod.position = {table[4 * k + 2], table[4 * k + 3]};
    // An empty module is refused, as is one that reaches past the detector's edge, before it
    // enters the map.
    if (mod.nrows == 0 || !window_inside(mod.position.row, mod.nrows, det.nrows))
      throw zantho_exception("detector module row data out of bounds");
    if (mod.ncols == 0 || !window_inside(mod.position.col, mod.ncols, det.ncols))
      throw zantho_exception("detector module column data out of bounds");
    // The map takes column before row, in position and in extent, unlike the table and is_gap.
    map->insert(mod.position.col, mod.position.row, mod.ncols, mod.nrows);
  }
  if (debug::prints(debug::detector_layout)) {
    std::cout << "Detector " << d << std::endl;
    map->print(std::cout);
  }
  // Taken before the move, which leaves `map` null. The map object itself stays where it is on the
  // heap, so the reference remains valid.
  const area_map& gap_map = *map;
  // Appending makes gaps[d] belong to detectors[d] only because the detectors are read in index
  // order into a list that starts empty.
  gaps.push_back(std::move(map));

  // With a count of zero no "BADPIX" block is read; trying to would consume the next identifier.
  if (det.bad_pixels.empty()) return;
  const std::vector<std::uint32_t> pixels = shared_table(io, "BADPIX", det.bad_pixels.size(), 2);
  for (std::size_t k = 0; k < det.bad_pixels.size(); ++k) {
    pixel& px = det.bad_pixels[k];
    px = {pixels[2 * k], pixels[2 * k + 1]};
    // The bounds test comes first so that the map is not asked about a pixel outside it.
    if (px.row >= det.nrows || px.col >= det.ncols) throw zantho_exception("bad detector pixel out of bounds");
    if (gap_map.is_gap(px.row, px.col)) throw zantho_exception("bad detector pixel within detector module gap");
  }
}

// The patterns are read with their probe's size and kept as frames of their detector: both
// must agree for every scan position.
void check_frames(const detector_list& detectors) {
  // Must run before the transfer: store_measurement relabels a pattern read at the probe's size
  // with the detector's dimensions and relies on their being equal.
  const overlap_info& info = get_overlap_info();
  for (const overlap_group& o : info.groups)
    for (const overlap_element& e : o.elements) {
      const probe_info& p = info.pinfos[e.probe];
      const detector& d = detectors[e.detector];
      if (p.nrows != d.nrows || p.ncols != d.ncols) throw zantho_exception("Detector/probe size mismatch");
    }
}

}  // namespace

// Every process calls this after the scan geometry has been received, which supplies the announced
// counts and the group offsets. The order of the steps is the order of the blocks on the wire.
void tcp_io::read_initial_setup(measurement_vector& measurements, detector_list& detectors, gaps_list& gaps,
                                solution_vec* solution, iteration_vector& iterates) {
  ZANTHO_ASSERT(is_initialized);
  ZANTHO_ASSERT(solution);
  const bool root = mpi_iter::rank() == 0;
  const std::uint64_t seed = shared_mode_seed();
  read_probes(*this, *solution, sent_probe_modes, generator, seed);
  read_objects(*this, *solution, sent_object_modes, sent_object_slices, generator, seed);
  require_nonzero_start(*solution);
  // The announced counts have served their purpose; shrinking after clearing asks for their memory
  // back as well.
  for (auto* list : {&sent_probe_modes, &sent_object_modes, &sent_object_slices}) {
    list->clear();
    list->shrink_to_fit();
  }

  const std::uint32_t npoints = num_overlap_elements();
  // Both vectors get a slot for every scan position of the run, though a process fills only its
  // own. The size must stand before the transfer, whose threads index into them concurrently.
  measurements.resize(npoints);
  iterates.resize(npoints);
  if (debug::prints(debug::tcp_traffic)) std::cout << "TCP/IP: npoints " << npoints << std::endl;

  detectors.resize(num_detectors);
  gaps.reserve(num_detectors);
  if (debug::prints(debug::tcp_traffic)) std::cout << "TCP/IP: Receiving detector data..." << std::endl;
  for (std::size_t d = 0; d < detectors.size(); ++d) read_detector(*this, d, detectors[d], gaps);
  check_frames(detectors);

  if (debug::prints(debug::tcp_traffic)) std::cout << "TCP/IP: Receiving measurement data..." << std::endl;
  // An exception must not leave an OpenMP parallel region, so the relay holds a thread's failure
  // until the region has ended.
  region_relay relay;
  {
    measurement_transfer transfer{measurements, detectors, gaps, iterates, get_overlap_info(), *this, mgroup_offsets};
    transfer_measurements(transfer, relay);
  }
  // A failed transfer has left the stream somewhere inside the patterns: "START" is not read.
  if (root && !relay.failed()) read_and_compare_id("START");
  if (debug::prints(debug::tcp_traffic))
    std::cout << "TCP/IP: Finished input" << (relay.failed() ? " (Exception occurred)." : ".") << std::endl;
  // Throws the kept failure, if there is one, on this thread; the offsets below are then left as
  // they are.
  relay.rethrow();
  mgroup_offsets.clear();
  mgroup_offsets.shrink_to_fit();
}

}  // namespace zantho
