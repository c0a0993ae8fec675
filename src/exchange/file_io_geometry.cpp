// The HDF5 back end's geometry reader: completes the options from the attributes of the
// initial-conditions group, hands its slice distances to the multislice model, and reads the
// probes, objects and scan positions of the measurement file (older or grouped layout).

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/finite_values.h"
#include "core/memory_budget.h"
#include "core/mpi_iter.h"
#include "core/overlap_info.h"
#include "engine/multislice_support.h"
#include "engine/propagator_support.h"
#include "exchange/file_io.h"
#include "exchange/h5_session.h"
#include "exchange/hdf5_support.h"

namespace zantho {
namespace {

// Fills the shared overlap_info with probes, objects and scan positions, checking declared sizes
// against limits and a memory budget along the way. init_overlap_info drives the work: the options
// and the slice model are completed first, because the mode and slice counts of probes and objects
// depend on them. Probes and objects come next, and only then the positions, whose probe and
// object indices are checked against the lists just read. Both measurement layouts end in
// add_position, which links a position to its object and its probe. Input that breaks a rule
// throws, which leaves overlap_info partly filled.
constexpr std::uint32_t max_modes = 128;
constexpr std::uint32_t max_slices = 128;
// A pattern id in the grouped layout is 64 bits wide, with the group number above bit group_shift
// and the pattern number below it. These two limits keep the parts from overlapping. The error
// texts further down spell them out as 65536 groups and 2^48 patterns, that is a shift of 48, and
// have to be changed together with group_shift.
constexpr std::uint64_t max_measurement_groups = std::uint64_t(1) << (64 - group_shift);
constexpr std::uint64_t max_patterns_per_group = std::uint64_t(1) << group_shift;
constexpr std::uint64_t max_positions = UINT32_MAX;  // flat indices and their count are 32-bit

// "1 mode", "2 modes".
std::string count_of(std::uint64_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The groups of the scan, and how many there are: in the grouped layout the measurement groups
// of "measurement", in the older layout the patterns of "measurements". Every probe and object
// needs a scan position, and each group scans one probe and one object, so neither list can be
// longer.
struct scan_groups {
  // Stays open as long as the struct lives, because the position readers open the individual
  // groups through it.
  H5Group top;
  std::uint64_t count = 0;
  const char* unit = "";  // what a group is, in the plural
};

// Format 2 selects the grouped layout and any other value the older one; read_format lets only 0
// and 2 through. The count returned here later bounds the probe and object tables and the loops
// over the scan, so an empty scan is refused at this point.
scan_groups open_scan_groups(hid_t file, int format) {
  scan_groups scan;
  if (format == 2) {
    scan.top = H5Group(H5Gopen2(file, "measurement", H5P_DEFAULT), "Unable to open top measurement group");
    scan.count = h5_member_count(scan.top, "Unable to retrieve number of measurement groups");
    scan.unit = "measurement groups";
    if (scan.count == 0) throw zantho_exception("No measurement groups");
    // The group number has to fit into the bits of the pattern id above group_shift; a larger one
    // would lose its top bits in the shift and repeat the id of another group.
    if (scan.count > max_measurement_groups)
      throw zantho_exception("Too many measurement groups: " + std::to_string(scan.count) + " (the limit is 65536)");
  } else {
    scan.top = H5Group(H5Gopen2(file, "measurements", H5P_DEFAULT), "Unable to open measurements group");
    scan.count = h5_member_count(scan.top, "Unable to retrieve number of measurements");
    scan.unit = "patterns";
    if (scan.count == 0) throw zantho_exception("No datasets in measurement group");
    // In this layout one group is one scan position, so the limit on positions applies directly to
    // the group count, and the narrowing to 32 bits at the end of read_older_positions loses
    // nothing.
    if (scan.count > max_positions)
      throw zantho_exception("Too many scan positions: more than " + std::to_string(max_positions));
  }
  return scan;
}

// Reads an attribute that must hold exactly one value.
void read_single(hid_t attribute, hid_t memory_type, void* value, const std::string& name) {
  // HDF5 reads an attribute as a whole, so the number of elements is checked before the read:
  // value points to room for one element, and a longer attribute would be written past it. An
  // array of length one passes as well as a scalar, since the elements are counted and not the
  // dimensions.
  H5Space space(H5Aget_space(attribute), "Unable to read " + name + " attribute");
  if (H5Sget_simple_extent_npoints(space) != 1)
    throw zantho_exception("The " + name + " attribute must hold a single value");
  h5_read_attribute(attribute, memory_type, value, "Unable to read " + name + " attribute");
}

// The option from the attribute, read in the option's stored form (a real, or an unsigned
// number that may be the propagator's number).
void complete_option(hid_t attribute, carg_t& option) {
  // The attribute is read and checked even when the option already has a value, so a malformed
  // attribute ends the run in either case. Only the assignment depends on option.given, which lets
  // a value set earlier win over the one in the file.
  const std::string& name = option.name;
  if (option.form == stored_form::real_number) {
    fp_t value;
    read_single(attribute, hdf5_trait<fp_t>::type(), &value, name);
    if (!std::isfinite(value)) throw zantho_exception("Non-finite value in " + name + " attribute");
    if (!option.given) arg_value<fp_t>(name.c_str()) = value;
  } else {
    unsigned int value;
    read_single(attribute, H5T_NATIVE_UINT, &value, name);
    if (option.form == stored_form::propagator_number) {
      // Checked before the cast, because propagator_name_for treats an id outside the three kinds
      // as an assertion failure instead of an input error. The option itself holds a name, so a
      // stored 1 becomes "fresnel".
      if (value > 2)
        throw zantho_exception("Unknown propagator number " + std::to_string(value) +
                               " in the propagator attribute (0 fft, 1 fresnel, 2 nearfield)");
      if (!option.given)
        arg_value<std::string>(name.c_str()) = propagator_name_for(static_cast<propagator_id_t>(value));
    } else if (!option.given) {
      arg_value<unsigned int>(name.c_str()) = value;
    }
  }
  // From here on a value taken from the file counts as given, just like one that was set before.
  option.given = true;
}

// Every attribute of the location whose name is the name of an option completed from files.
void complete_options(hid_t location) {
  if (debug::prints(debug::hdf5_traffic)) std::cout << "Reading reconstruction attributes..." << std::endl;
  H5O_info_t info;
  // Only the attribute count is requested, so the other fields of info must not be relied on.
  h5_checked(H5Oget_info2(location, &info, H5O_INFO_NUM_ATTRS), "Unable to retrieve attribute name");
  for (hsize_t i = 0; i < info.num_attrs; ++i) {
    H5Attr attribute(H5Aopen_by_idx(location, ".", H5_INDEX_NAME, H5_ITER_INC, i, H5P_DEFAULT, H5P_DEFAULT),
                     "Unable to retrieve attribute name");
    char name[128];
    const ssize_t length = H5Aget_name(attribute, sizeof name, name);
    // H5Aget_name returns the full length of the name even when the buffer cuts it short. The
    // buffer holds 127 characters and the terminator, so a length of 128 or more means a truncated
    // name, which could match the wrong option. Such a name is refused even if it belongs to no
    // option.
    if (length < 0 || length > 127) throw zantho_exception("Unable to retrieve attribute name");
    // An attribute whose name matches no option completed from files is skipped without an error,
    // so the group may carry other attributes.
    for (carg_t* option : Args::reconstruction_options())
      if (option->completed_from_file && option->name == name) complete_option(attribute, *option);
  }
}

// The slice distances stored with the initial conditions (empty when there are none); each
// must be a finite number above 0.
std::vector<fp_t> stored_slice_distances(hid_t location) {
  // An absent attribute and a one-dimensional attribute of length zero both give an empty list.
  std::vector<fp_t> distances;
  if (!h5_has_attribute(location, "slice_distances", "Unable to read slice_distances attribute")) return distances;
  H5Attr attribute(H5Aopen(location, "slice_distances", H5P_DEFAULT), "Unable to read slice_distances attribute");
  H5Space space(H5Aget_space(attribute), "Unable to open data space for slice_distances attribute");
  if (H5Sget_simple_extent_ndims(space) != 1)
    throw zantho_exception("Unexpected slice_distances attribute space dimensions");
  distances.resize(h5_dims(space, 1, "slice_distances attribute space dimensions read error")[0]);
  h5_read_attribute(attribute, hdf5_trait<fp_t>::type(), distances.data(), "Unable to read slice_distances attribute");
  if (first_non_finite(distances.data(), distances.size()) != distances.size())
    throw zantho_exception("Non-finite value in slice_distances attribute");
  // Infinities and NaN have been refused above with their own message, so what is caught here is
  // zero and negative distances.
  for (fp_t d : distances)
    if (!(d > 0)) throw zantho_exception("Slice distance not above 0 in slice_distances attribute");
  return distances;
}

// The (rows, cols) table of the measurement file's "probes" or "objects"; what is "probe" or
// "object". The table may have a row per group of the scan at most (and so its indices fit in
// 32 bits).
std::vector<std::array<index_t, 2>> read_shapes(hid_t file, const char* dataset_name, const std::string& what,
                                                const scan_groups& scan) {
  const std::string data = "measurement " + what + " data";
  H5Dataset dataset(H5Dopen2(file, dataset_name, H5P_DEFAULT), "Unable to open " + data);
  H5Space space(H5Dget_space(dataset), "Unable to open data space for " + data);
  if (H5Sget_simple_extent_ndims(space) != 2) throw zantho_exception("Unexpected " + data + " space dimensions");
  const std::string capital = "Measurement " + what + " data space dimensions";
  const std::vector<hsize_t> dims = h5_dims(space, 2, (capital + " read error").c_str());
  if (dims[0] < 1 || dims[1] != 2) throw zantho_exception(capital + " error");
  // This check comes before the vector is sized, so the allocation is bounded by the number of
  // groups that the scan really has and not by what the dataset declares.
  if (dims[0] > scan.count)
    throw zantho_exception("Dataset " + h5_path(dataset) + " declares " + count_of(dims[0], what) + ", more than the " +
                           std::to_string(scan.count) + " " + scan.unit + " (each scans one " + what + ")");
  // An n x 2 table in row order has the same layout as n adjacent arrays of two, so the dataset is
  // read straight into the vector. The memory type is a 64-bit unsigned integer, so index_t has to
  // stay 64 bits wide.
  std::vector<std::array<index_t, 2>> shapes(dims[0]);
  h5_read_dataset(dataset, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, shapes.data(), "Unable to read " + data);
  for (const auto& shape : shapes)
    if (shape[0] == 0 || shape[1] == 0)
      throw zantho_exception("Encountered measurement " + what + " dimension with value zero");
  return shapes;
}

// The stored extent of an initial probe or object dataset, aligned to the right: (slices,
// modes, rows, cols) with 1 where the rank leaves a dimension out.
std::array<hsize_t, 4> initial_extent(hid_t dataset, int min_rank, int max_rank, const std::string& what) {
  // A probe of rank 3 with dimensions (2, 256, 256) gives {1, 2, 256, 256}, and one of rank 2 with
  // (256, 256) gives {1, 1, 256, 256}. Callers can therefore read modes, rows and columns at fixed
  // places whatever the rank. max_rank must not exceed 4, or the copy would start before the
  // array.
  const std::string data = "initial condition " + what + " data";
  H5Space space(H5Dget_space(dataset), "Unable to open data space for " + data);
  const int rank = H5Sget_simple_extent_ndims(space);
  if (rank < min_rank || rank > max_rank) throw zantho_exception("Unexpected " + data + " space dimensions");
  const std::vector<hsize_t> dims = h5_dims(space, rank, ("Initial condition " + what + " data space dimensions read error").c_str());
  std::array<hsize_t, 4> extent = {1, 1, 1, 1};
  std::copy(dims.begin(), dims.end(), extent.end() - rank);
  return extent;
}

// Every process holds every probe whole.
void read_probes(hid_t measurements, hid_t location, const scan_groups& scan) {
  const auto shapes = read_shapes(measurements, "probes", "probe", scan);
  // The budget is built for one process here, while read_objects passes the number of processes,
  // because probes are held whole and objects are divided.
  memory_budget memory(1);
  H5Group group(H5Gopen2(location, "probes", H5P_DEFAULT), "Unable to open initial condition probes group");
  auto& pinfos = get_overlap_info().pinfos;
  pinfos.resize(shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    probe_info& probe = pinfos[i];
    probe.nrows = shapes[i][0];
    probe.ncols = shapes[i][1];
    const std::string name = "probe_" + std::to_string(i);
    H5Dataset dataset(H5Dopen2(group, name.c_str(), H5P_DEFAULT), "Unable to open initial conditions probe data");
    const auto extent = initial_extent(dataset, 2, 3, "probe");
    if (extent[1] < 1) throw zantho_exception("Initial condition probe data space dimensions error");
    if (extent[2] != probe.nrows || extent[3] != probe.ncols)
      throw zantho_exception("Measurement and initial condition probe dimension mismatch");
    check_complex_storage(dataset, "Initial condition probe data " + name);
    // A probe_modes option of 0 means the stored count. With 3 stored modes, 0 gives 3 and 5 gives
    // 5. The option may come from the initial-conditions file, so complete_options has to run
    // before this. The limit is tested on the 64-bit value, before the narrowing below could hide
    // a huge count.
    const std::uint64_t modes = arg_value<unsigned int>("probe_modes") ? arg_value<unsigned int>("probe_modes") : extent[1];
    if (modes > max_modes) throw zantho_exception("Too many probe modes (current limit is 128)");
    probe.nmodes = static_cast<std::uint32_t>(modes);
    // Called once rows, columns and modes are all set, since the probe itself is what the budget
    // is given.
    memory.add_probe(probe, [&] { return "Dataset " + h5_path(dataset); });
    if (debug::prints(debug::data_layout))
      std::cout << "Probe info " << i << ": " << probe.nrows << " rows, " << probe.ncols << " cols, " << probe.nmodes
                << " modes" << std::endl;
  }
}

// The processes divide the rows of every object between them.
void read_objects(hid_t measurements, hid_t location, const scan_groups& scan) {
  // Works like read_probes, with two differences: a stored object may have a slice dimension in
  // front of its modes, and the slice count comes from the multislice model. init_overlap_info
  // hands the stored slice distances to that model before calling this. The stored number of
  // slices only has to be at least 1; it is not compared with the model's count.
  const auto shapes = read_shapes(measurements, "objects", "object", scan);
  memory_budget memory(mpi_iter::size());
  H5Group group(H5Gopen2(location, "objects", H5P_DEFAULT), "Unable to open initial condition objects group");
  auto& groups = get_overlap_info().groups;
  groups.resize(shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    overlap_group& object = groups[i];
    object.nrows = shapes[i][0];
    object.ncols = shapes[i][1];
    const std::string name = "object_" + std::to_string(i);
    H5Dataset dataset(H5Dopen2(group, name.c_str(), H5P_DEFAULT), "Unable to open initial conditions object data");
    const auto extent = initial_extent(dataset, 2, 4, "object");
    if (extent[0] < 1) throw zantho_exception("Initial condition object data space slice dimension error");
    if (extent[1] < 1) throw zantho_exception("Initial condition object data space mode dimension error");
    if (extent[2] != object.nrows || extent[3] != object.ncols)
      throw zantho_exception("Measurement and initial condition object dimension mismatch");
    check_complex_storage(dataset, "Initial condition object data " + name);
    // As with probes, 0 takes the number of modes from the dataset and any other value replaces
    // it.
    const std::uint64_t modes = arg_value<unsigned int>("object_modes") ? arg_value<unsigned int>("object_modes") : extent[1];
    if (modes > max_modes) throw zantho_exception("Too many object modes (current limit is 128)");
    object.nmodes = static_cast<std::uint32_t>(modes);
    // The model's slice count holds; missing slices are copies of the last stored one.
    object.nslices = multislice_support::get().nslices;
    if (object.nslices > max_slices) throw zantho_exception("Too many object slices (current limit is 128)");
    memory.add_object(object, [&] { return "Dataset " + h5_path(dataset); });
    if (debug::prints(debug::data_layout))
      std::cout << "Overlap group " << i << ": " << object.nrows << " rows, " << object.ncols << " cols, "
                << object.nmodes << " modes, " << object.nslices << "slices" << std::endl;
  }
}

// A scalar index attribute (detector, probe or object) of a measurement group, below limit.
listidx_t read_index_attribute(hid_t group, const std::string& name, std::size_t limit) {
  // The attribute must have rank 0, so an array of length one is refused here, unlike in
  // read_single. Since value has to be below limit, a limit of 0 refuses every index.
  H5Attr attribute(H5Aopen(group, name.c_str(), H5P_DEFAULT), "Unable to open " + name + " attribute");
  H5Space space(H5Aget_space(attribute), "Unable to open " + name + " attribute data space");
  if (H5Sget_simple_extent_ndims(space) != 0)
    throw zantho_exception("Unexpected " + name + " attribute data space dimensionality");
  unsigned int value;
  h5_read_attribute(attribute, H5T_NATIVE_UINT, &value, "Unable to read " + name + " attribute");
  if (value >= limit) {
    std::string capital = name;
    // Turns "probe" into "Probe" for the message by shifting the first letter from lower to upper
    // case: 'p' is 112, and 112 - 97 + 65 is 80, 'P'. The name must start with a lower-case ASCII
    // letter.
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    throw zantho_exception(capital + " attribute out of bounds");
  }
  return value;
}

// The indices that a measurement group names. Once read_pattern_source has returned them, probe
// and object are valid places in pinfos and groups, so the functions below index with them
// unchecked.
struct pattern_source {
  listidx_t detector, probe, object;
};

// Needs the probe and object lists complete, because their sizes are the limits for the indices;
// before read_probes and read_objects have run, every index would be out of bounds.
pattern_source read_pattern_source(hid_t group, std::uint64_t detectors) {
  const overlap_info& info = get_overlap_info();
  pattern_source s;
  s.detector = read_index_attribute(group, "detector", detectors);
  s.probe = read_index_attribute(group, "probe", info.pinfos.size());
  s.object = read_index_attribute(group, "object", info.groups.size());
  return s;
}

// Appends one scan position to its object and its probe.
void add_position(const pattern_source& s, index_t row, index_t col, std::uint64_t idx) {
  overlap_info& info = get_overlap_info();
  overlap_element e;
  e.detector = s.detector;
  e.probe = s.probe;
  e.object = s.object;
  e.position = {row, col};
  e.idx = idx;
  auto& elements = info.groups[s.object].elements;
  // The size is taken before the element is appended, so it is the index the new element will get:
  // with 5 elements present, the probe records index 5. Swapping the two statements would make
  // every link point one too far. The link is an object and an index, not an address, so it
  // survives the growth of the vector.
  info.pinfos[s.probe].element_ptrs.emplace_back(s.object, static_cast<listidx_t>(elements.size()));
  elements.push_back(e);
}

// Both readers call this before add_position, so an element is stored only if its whole window
// passes the check on both axes of the object, not just its first pixel.
bool window_fits(const pattern_source& s, index_t row, index_t col, index_t rows, index_t cols) {
  const overlap_group& object = get_overlap_info().groups[s.object];
  return window_inside(row, rows, object.nrows) && window_inside(col, cols, object.ncols);
}

// What the patterns take at least: each pattern's frame on one process, its scan position on
// every process.
class pattern_memory {
 public:
  // Adds count patterns of rows x cols pixels that the dataset declares; `described` names them.
  template <typename Describe>
  void add(std::uint64_t count, index_t rows, index_t cols, Describe&& described) {
    // The first cast makes the whole product floating point, so large declared dimensions cannot
    // wrap around as they would in integers. With a 4-byte fp_t, a 256 x 256 pattern counts 262144
    // bytes once, plus one overlap_element for each process.
    const long double each =
        static_cast<long double>(rows) * cols * sizeof(fp_t) + static_cast<long double>(processes) * sizeof(overlap_element);
    memory.add(each * count, [&] { return described() + ": the patterns up to it and their scan positions"; });
  }

 private:
  // Must stay declared before memory: members are initialised in the order of their declaration,
  // and memory is built from this value.
  int processes = mpi_iter::size();
  memory_budget memory{processes};
};

// Detectors are only counted here; the count serves as the limit for the detector index of each
// group.
std::uint64_t count_detectors(hid_t file, const char* group_name, const char* open_message) {
  H5Group detectors(H5Gopen2(file, group_name, H5P_DEFAULT), open_message);
  return h5_member_count(detectors, "Unable to retrieve number of detectors");
}

// Grouped layout: one group "n<g>" per measurement group with its patterns' data and positions.
std::uint32_t read_grouped_positions(hid_t file, const scan_groups& scan,
                                     std::vector<zantho_io::mgroup_offset_t>& offsets) {
  // Reads the groups in numeric order by their names, n0 to n<count - 1>, so a gap in the
  // numbering fails when the missing group is opened. Each group's shape, counts and memory are
  // checked before its positions are allocated and read.
  const std::uint64_t detectors = count_detectors(file, "detector", "Unable to open detector group");
  const std::uint64_t ngroups = scan.count;
  offsets.resize(ngroups);
  std::uint64_t total = 0;
  pattern_memory memory;
  for (std::uint64_t g = 0; g < ngroups; ++g) {
    const std::string name = "n" + std::to_string(g);
    H5Group group(H5Gopen2(scan.top, name.c_str(), H5P_DEFAULT), "Unable to open measurement group " + name);
    const pattern_source s = read_pattern_source(group, detectors);
    // The reference stays valid while positions are added, since add_position appends to the lists
    // inside the probes and objects and does not resize pinfos.
    const probe_info& probe = get_overlap_info().pinfos[s.probe];

    H5Dataset data(H5Dopen2(group, "data", H5P_DEFAULT), "Unable to open measurement data");
    H5Space data_space(H5Dget_space(data), "Unable to open measurement data space");
    if (H5Sget_simple_extent_ndims(data_space) != 3)
      throw zantho_exception("Unexpected measurement data space dimensionality");
    const std::vector<hsize_t> dims = h5_dims(data_space, 3, "Measurement data space dimensions read error");
    const std::uint64_t count = dims[0];
    if (count < 1) throw zantho_exception("Empty measurement data");
    if (dims[1] != probe.nrows || dims[2] != probe.ncols)
      throw zantho_exception("Measurement data dimensions don't match probe dimensions");
    if (count > max_patterns_per_group)
      throw zantho_exception("Too many patterns in measurement group " + name + ": " + std::to_string(count) +
                             " (the limit is 2^48)");
    // Written as a subtraction so that nothing can overflow: total never exceeds max_positions, so
    // the right side cannot wrap. With a total of 4294967290 there is room for 5 more, and a group
    // of 6 is refused.
    if (count > max_positions - total)
      throw zantho_exception("Too many scan positions: more than " + std::to_string(max_positions));
    memory.add(count, dims[1], dims[2], [&] {
      return "Dataset " + h5_path(data) + " declares " + count_of(count, "pattern") + " of " + std::to_string(dims[1]) +
             " x " + std::to_string(dims[2]) + " pixels";
    });
    // The offset is the number of patterns in all earlier groups, so total must not be advanced
    // until this is stored. Groups of 100 and 50 patterns get offsets 0 and 100. The checks above
    // make both casts lossless.
    offsets[g] = {s.object, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(total)};
    if (debug::prints(debug::hdf5_traffic))
      std::cout << "Measurement group " << g << " in overlap group " << s.object << " with offset " << total
                << std::endl;

    H5Dataset positions(H5Dopen2(group, "positions", H5P_DEFAULT), "Unable to open position data");
    H5Space position_space(H5Dget_space(positions), "Unable to open position data space");
    if (H5Sget_simple_extent_ndims(position_space) != 2)
      throw zantho_exception("Unexpected position data space dimensionality");
    const std::vector<hsize_t> pdims = h5_dims(position_space, 2, "Position data space dimensions read error");
    if (pdims[0] != count || pdims[1] != 2) throw zantho_exception("Position data space dimension error");
    // One row and column pair per pattern, laid out as row, column, row, column. The count has
    // passed the position limit and the memory budget by now.
    std::vector<index_t> rc(checked_mul(count, 2, "position data size"));
    h5_read_dataset(positions, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, rc.data(), "Unable to read position data");
    total += count;

    for (std::uint64_t j = 0; j < count; ++j) {
      const index_t row = rc[2 * j], col = rc[2 * j + 1];
      // With a shift of 48, pattern 5 of group 2 gets the id 0x2000000000005. This is not the flat
      // index of the pattern, which would be the group's offset plus j.
      const std::uint64_t idx = (g << group_shift) | j;
      if (!window_fits(s, row, col, probe.nrows, probe.ncols)) throw zantho_exception("Position out of bounds");
      add_position(s, row, col, idx);
      if (debug::prints(debug::scan_positions))
        std::cout << "Overlap element " << g << "," << j << " at " << std::hex << idx << std::dec << ": detector "
                  << s.detector << ", probe " << s.probe << ", object " << s.object << ", position " << row << ","
                  << col << std::endl;
    }
  }
  return static_cast<std::uint32_t>(total);
}

// Older layout: one group "measurement_<k>" per pattern.
std::uint32_t read_older_positions(hid_t file, const scan_groups& scan) {
  // Differs from the grouped reader in that each pattern names its own detector, probe and object
  // and carries its position as an attribute. There are no groups of patterns, so mgroup_offsets
  // is not filled in this layout.
  const std::uint64_t detectors = count_detectors(file, "detectors", "Unable to open detectors group");
  const std::uint64_t n = scan.count;
  pattern_memory memory;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::string name = "measurement_" + std::to_string(k);
    H5Group group(H5Gopen2(scan.top, name.c_str(), H5P_DEFAULT), "Unable to open measurement " + name);
    const pattern_source s = read_pattern_source(group, detectors);

    H5Attr position(H5Aopen(group, "position", H5P_DEFAULT), "Unable to open position attribute");
    H5Space position_space(H5Aget_space(position), "Unable to open position attribute data space");
    if (H5Sget_simple_extent_ndims(position_space) != 1)
      throw zantho_exception("Unexpected position attribute data space dimensionality");
    if (h5_dims(position_space, 1, "Position attribute data space dimension read error")[0] != 2)
      throw zantho_exception("Position attribute data space dimension error");
    index_t rc[2];
    h5_read_attribute(position, H5T_NATIVE_UINT64, rc, "Unable to read position attribute");

    H5Dataset pattern(H5Dopen2(group, "diff_pat", H5P_DEFAULT), "Unable to open diffraction pattern data");
    H5Space pattern_space(H5Dget_space(pattern), "Unable to open diffraction pattern data space");
    if (H5Sget_simple_extent_ndims(pattern_space) != 2)
      throw zantho_exception("Unexpected diffraction pattern data space dimensionality");
    const std::vector<hsize_t> dims = h5_dims(pattern_space, 2, "Diffraction pattern data space dimension read error");
    // The window is measured with the pattern's own dimensions, before these are compared with the
    // probe's, so a pattern of the wrong size may be reported as a position out of bounds.
    if (!window_fits(s, rc[0], rc[1], dims[0], dims[1])) throw zantho_exception("Position attribute is out of bounds");
    const probe_info& probe = get_overlap_info().pinfos[s.probe];
    if (dims[0] != probe.nrows || dims[1] != probe.ncols)
      throw zantho_exception("Diffraction pattern dimensions don't match probe dimensions");
    memory.add(1, dims[0], dims[1], [&] {
      return "Dataset " + h5_path(pattern) + " declares a pattern of " + std::to_string(dims[0]) + " x " +
             std::to_string(dims[1]) + " pixels";
    });
    // The id is the plain pattern number, with no group part.
    add_position(s, rc[0], rc[1], k);
    if (debug::prints(debug::scan_positions))
      std::cout << "Overlap element " << k << " at " << k << ": detector " << s.detector << ", probe " << s.probe
                << ", object " << s.object << ", position " << rc[0] << "," << rc[1] << std::endl;
  }
  return static_cast<std::uint32_t>(n);
}

// Every probe and object needs a scan position: nothing could be reconstructed for it.
void check_every_probe_and_object_is_scanned() {
  // Relies on the links made by add_position, so it is meaningful only after all positions have
  // been read.
  const overlap_info& info = get_overlap_info();
  for (std::size_t i = 0; i < info.pinfos.size(); ++i)
    if (info.pinfos[i].element_ptrs.empty())
      throw zantho_exception("Probe " + std::to_string(i) + " has no scan position");
  for (std::size_t i = 0; i < info.groups.size(); ++i)
    if (info.groups[i].elements.empty())
      throw zantho_exception("Object " + std::to_string(i) + " has no scan position");
}

// A file without the attribute counts as format 0, the older layout. Values above 2 are reported
// as unknown, while 1 and negative numbers are reported as unsupported.
int read_format(hid_t file) {
  int format = 0;
  if (h5_has_attribute(file, "format", "Unable to read format attribute")) {
    H5Attr attribute(H5Aopen(file, "format", H5P_DEFAULT), "Unable to read format attribute");
    read_single(attribute, H5T_NATIVE_INT, &format, "format");
  }
  if (debug::prints(debug::data_layout)) std::cout << "Measurement file format: " << format << std::endl;
  if (format > 2) throw zantho_exception("Unknown measurement file format");
  if (format != 0 && format != 2) throw zantho_exception("Unsupported measurement file format");
  return format;
}

}  // namespace

// The session is opened before the first HDF5 call and is kept in the member, so it outlives this
// function. The assertion refuses a second call while that session is still open.
void file_io::init_overlap_info() {
  ZANTHO_ASSERT(!is_initialized());
  hdf5 = std::make_unique<h5_session>();
  H5File measurements = open_measurements();
  const int format = read_format(measurements);
  // Opened before the initial conditions because its count limits how many probes and objects may
  // be declared.
  const scan_groups scan = open_scan_groups(measurements, format);

  std::string file_name, group_path;
  separate_components(initial_conditions_file, file_name, group_path);
  if (file_name.empty()) throw zantho_exception("Empty initial conditions file path");
  {
    // The block closes the initial-conditions file before the scan positions are read. Inside it
    // the order matters: options first, then the slice model, then the probes and objects that use
    // both.
    H5Dest initial(file_name, group_path, H5Dest::open_existing, H5Dest::for_reading);
    complete_options(initial.location());
    multislice_support::handle_fargs(stored_slice_distances(initial.location()));
    h5_checked(H5Eclear2(H5E_DEFAULT), "Unable to clear error stack");
    if (debug::prints(debug::listings)) {
      std::cout << "Initial condition file arguments" << std::endl;
      Args::print_reconstruction_options();
    }
    read_probes(measurements, initial.location(), scan);
    read_objects(measurements, initial.location(), scan);
  }

  // The condition has to match the one in open_scan_groups, since each reader expects scan.top to
  // be the top group of its own layout.
  num_overlap_elements() = format == 2 ? read_grouped_positions(measurements, scan, mgroup_offsets)
                                       : read_older_positions(measurements, scan);
  check_every_probe_and_object_is_scanned();
}

}  // namespace zantho
