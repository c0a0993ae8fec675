// The TCP back end's geometry: the protocol version, probes, objects, detector and
// measurement-group counts and every group's scan positions. Rank 0 reads them from the peer
// and broadcasts them; every process checks them alike and builds its own records.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/memory_budget.h"
#include "core/mpi_iter.h"
#include "core/overlap_info.h"
#include "engine/multislice_support.h"
#include "exchange/tcp_io.h"
#include "exchange/tcp_support.h"

namespace zantho {
namespace {

constexpr std::int64_t max_list = 128;  // probes, objects, modes, slices, detectors, groups
constexpr std::int64_t max_group_size = 4000000;


bool in_list_range(std::int64_t v) { return v >= 1 && v <= max_list; }

// A probe's or object's rows or columns: not 0, and a 32-bit count.
index_t dimension(std::int64_t v, const char* zero_message, const char* what) {
  // Zero is tested first because it has a message of its own. The accepted range is 1 to
  // 4294967295; 4294967296 is refused before the conversion.
  if (v == 0) throw zantho_exception(zero_message);
  if (v < 0 || v > std::int64_t(UINT32_MAX))
    throw zantho_exception(std::string(what) + " dimension out of range: " + std::to_string(v));
  return index_t(v);
}

// Rank 0 reads the identifier and its count; counts outside 1 to 128 stop rank 0 before
// anything else is read. Every process gets the count.
std::int64_t shared_count(const tcp_io& io, const char* id, const char* message) {
  // Off rank 0 the element stays 0 until the broadcast fills it.
  std::vector<std::int64_t> count(1);
  if (mpi_iter::rank() == 0) {
    io.read_and_compare_id(id);
    count[0] = io.read_int64(std::string(id) + " count");
    if (!in_list_range(count[0])) throw zantho_exception(message);
  }
  share_from_root(count);
  return count[0];
}

// Consumes the PROBES message and sizes the global probe list from it. The count is read and
// checked first, since it decides how many field triples follow.
void read_probes(const tcp_io& io, std::vector<std::uint32_t>& sent_modes) {
  const std::int64_t n =
      shared_count(io, "PROBES", "number of probes is unsupported (should be in the range 1 to 128)");
  // The fields come back flat, three per probe: probe 1 has its rows at v[3], columns at v[4] and
  // modes at v[5].
  const std::vector<std::int64_t> v =
      shared_fields(io, "PROBES", {"rows", "cols", "modes"}, "probe", 0, std::size_t(n));
  auto& pinfos = get_overlap_info().pinfos;
  pinfos.resize(std::size_t(n));
  sent_modes.resize(std::size_t(n));
  const unsigned int option_modes = arg_value<unsigned int>("probe_modes");
  memory_budget memory(1);  // every process holds every probe whole
  for (std::size_t i = 0; i < pinfos.size(); ++i) {
    probe_info& p = pinfos[i];
    const char* zero = "encountered probe dimension value of zero";
    p.nrows = dimension(v[3 * i], zero, "probe");
    p.ncols = dimension(v[3 * i + 1], zero, "probe");
    if (!in_list_range(v[3 * i + 2]))
      throw zantho_exception("number of modes for probe is not supported (should be in the range 1 to 128)");
    // The number of modes the peer announced is kept apart from p.nmodes, because the option can
    // make the two differ.
    sent_modes[i] = std::uint32_t(v[3 * i + 2]);
    // An option of 0 leaves the peer's number in force. With 3 modes sent, probe_modes 5 gives 5
    // and probe_modes 0 gives 3.
    p.nmodes = option_modes ? option_modes : sent_modes[i];
    memory.add_probe(p, [&] { return "PROBES entry " + std::to_string(i); });
    if (debug::prints(debug::data_layout))
      std::cout << "Probe info " << i << ": " << p.nrows << " rows, " << p.ncols << " cols, " << p.nmodes << " modes"
                << std::endl;
  }
}

// Works like read_probes with four fields per object, and with slices as a second quantity that
// can be overridden. It reads the slice number of the multislice settings, so those must have been
// handled before.
void read_objects(const tcp_io& io, std::vector<std::uint32_t>& sent_modes, std::vector<std::uint32_t>& sent_slices) {
  const std::int64_t n =
      shared_count(io, "OBJECTS", "number of objects is unsupported (should be in the range 1 to 128)");
  const std::vector<std::int64_t> v =
      shared_fields(io, "OBJECTS", {"rows", "cols", "slices", "modes"}, "object", 0, std::size_t(n));
  auto& groups = get_overlap_info().groups;
  groups.resize(std::size_t(n));
  sent_modes.resize(std::size_t(n));
  sent_slices.resize(std::size_t(n));
  const unsigned int option_modes = arg_value<unsigned int>("object_modes");
  const listidx_t model_slices = multislice_support::get().nslices;
  memory_budget memory(mpi_iter::size());  // the processes divide the rows of every object
  for (std::size_t i = 0; i < groups.size(); ++i) {
    overlap_group& o = groups[i];
    const char* zero = "encountered object dimension value of zero";
    // Object i starts at v[4 * i]: for object 2 the rows, columns, slices and modes are v[8] to
    // v[11].
    o.nrows = dimension(v[4 * i], zero, "object");
    o.ncols = dimension(v[4 * i + 1], zero, "object");
    if (!in_list_range(v[4 * i + 2]))
      throw zantho_exception("number of slices for object is not supported (should be in therange 1 to 128)");
    if (!in_list_range(v[4 * i + 3]))
      throw zantho_exception("number of modes for object is not supported (should be in therange 1 to 128)");
    sent_slices[i] = std::uint32_t(v[4 * i + 2]);
    sent_modes[i] = std::uint32_t(v[4 * i + 3]);
    o.nmodes = option_modes ? option_modes : sent_modes[i];
    // A model slice number of 0 means that the object keeps the slices the peer announced. The
    // announced number is saved in sent_slices either way.
    o.nslices = model_slices ? model_slices : sent_slices[i];
    memory.add_object(o, [&] { return "OBJECTS entry " + std::to_string(i); });
    if (debug::prints(debug::data_layout))
      std::cout << "Overlap group " << i << ": " << o.nrows << " rows, " << o.ncols << " cols, " << o.nmodes
                << " modes, " << o.nslices << " slices" << std::endl;
  }
}

// Appends the scan positions of measurement group g (rows and columns in pairs).
void add_positions(std::uint64_t g, listidx_t detector, listidx_t probe, listidx_t object,
                   const std::vector<std::uint32_t>& rc) {
  // The indexes are used unchecked from here on, so the caller must have compared probe and object
  // with the list sizes.
  overlap_info& info = get_overlap_info();
  const probe_info& p = info.pinfos[probe];
  overlap_group& o = info.groups[object];
  // Each pair of rc is one position: position 3 has its row in rc[6] and its column in rc[7].
  for (std::size_t j = 0; j < rc.size() / 2; ++j) {
    const index_t row = rc[2 * j], col = rc[2 * j + 1];
    // The whole probe window has to lie inside the object, not just its starting corner, so the
    // probe's size enters the test for rows and columns.
    if (!window_inside(row, p.nrows, o.nrows) || !window_inside(col, p.ncols, o.ncols))
      throw zantho_exception("Position out of bounds");
    overlap_element e;
    e.detector = detector;
    e.probe = probe;
    e.object = object;
    e.position = {row, col};
    // Packs the group number above the position number, so group 2, position 5 becomes 2 *
    // 2^group_shift + 5. This is unique only while j stays below 2^group_shift; max_group_size
    // keeps j at 3999999 or less.
    e.idx = (g << group_shift) | j;
    // The probe's list refers to the element by its index in the object, which is the list's size
    // before the push_back. Swapping the two statements would make every reference point one
    // element too far.
    info.pinfos[probe].element_ptrs.emplace_back(object, listidx_t(o.elements.size()));
    o.elements.push_back(e);
    if (debug::prints(debug::scan_positions))
      std::cout << "Overlap element " << g << "," << j << " at " << std::hex << e.idx << std::dec << ": detector "
                << detector << ", probe " << probe << ", object " << object << ", position " << row << "," << col
                << std::endl;
  }
}

}  // namespace

// Reads the geometry in the order of the conversation: version, probes, objects, detector count,
// group count, then each group's fields and positions. Rank 0 alone talks to the peer, but every
// process must make the same sequence of shared calls, or the broadcasts would no longer match.
// Later steps check against the lists that earlier ones filled.
void tcp_io::init_overlap_info() {
  const bool root = mpi_iter::rank() == 0;
  if (root) {
    const std::int64_t version = read_version();
    if (debug::prints(debug::data_layout)) std::cout << "Communication protocol version: " << version << std::endl;
  }
  // Comes before read_objects, which takes its slice override from these settings.
  multislice_support::handle_fargs({});
  if (debug::prints(debug::listings)) {
    std::cout << "Final arguments" << std::endl;
    Args::print_reconstruction_options();
  }
  read_probes(*this, sent_probe_modes);
  read_objects(*this, sent_object_modes, sent_object_slices);

  num_detectors = std::uint32_t(
      shared_count(*this, "DETECTORS", "number of detectors is unsupported (should be in the range 1 to 128)"));
  mgroup_offsets.resize(std::size_t(shared_count(
      *this, "MGROUPS", "number of measurement groups is unsupported (should be in the range 1 to 128)")));

  const overlap_info& info = get_overlap_info();
  std::uint32_t total = 0;
  for (std::size_t g = 0; g < mgroup_offsets.size(); ++g) {
    // The identifier is consumed here for each group, whereas for probes and objects shared_count
    // has already read it.
    if (root) read_and_compare_id("MGROUP");
    const std::vector<std::int64_t> v =
        shared_fields(*this, "MGROUP", {"detector", "probe", "object", "size"}, "group", g, 1);
    // These three limits protect the indexing in add_positions. Valid indexes start at 0, so with
    // 2 probes only 0 and 1 pass.
    if (v[0] < 0 || v[0] >= std::int64_t(num_detectors)) throw zantho_exception("detector attribute out of bounds");
    if (v[1] < 0 || v[1] >= std::int64_t(info.pinfos.size())) throw zantho_exception("probe attribute out of bounds");
    if (v[2] < 0 || v[2] >= std::int64_t(info.groups.size())) throw zantho_exception("object attribute out of bounds");
    // Checked before the position buffer is allocated, which bounds it to 8000000 values of 4
    // bytes, 32 MB.
    if (v[3] < 1 || v[3] > max_group_size)
      throw zantho_exception("unsupported measurement group size (should be in the range 1 to 4*10^6)");
    const auto size = std::uint32_t(v[3]);
    // Records the object, the size and the number of positions in all earlier groups. Groups of
    // 100 and 50 positions get the offsets 0 and 100, and total ends at 150.
    mgroup_offsets[g] = {std::uint32_t(v[2]), size, total};
    if (debug::prints(debug::tcp_traffic))
      std::cout << "Measurement group " << g << " of size " << size << " in overlap group " << v[2] << " with offset "
                << total << std::endl;
    // Every process sizes the buffer from the shared group size; only rank 0 fills it from the
    // peer, and the others hold zeros until the broadcast.
    std::vector<std::uint32_t> rc(2 * std::size_t(size));
    if (root) read_uint32_blob("POSITIONS", rc.data(), {size, 2});
    share_from_root(rc);
    add_positions(g, listidx_t(v[0]), listidx_t(v[1]), listidx_t(v[2]), rc);
    total += size;  // at most 128 groups of 4*10^6 positions: far below 2^32
  }
  // The total and the flag are set last, so an exception above leaves both as they were.
  num_overlap_elements() = total;
  is_initialized = true;
}

}  // namespace zantho
