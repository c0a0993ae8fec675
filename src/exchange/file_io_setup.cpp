// The initial setup of the HDF5 back end: initial probes and this process's object rows from
// the initial-conditions file (missing modes generated, missing slices copied), the detectors
// with their module maps and bad pixels, and this process's measurements.
#ifdef USE_MPI
#include <mpi.h>
#endif

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

#include "core/area_map.h"
#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/finite_values.h"
#include "core/mpi_iter.h"
#include "core/optspace_vec.h"
#include "core/thread_support.h"
#include "engine/multislice_support.h"
#include "exchange/file_io.h"
#include "exchange/h5_session.h"
#include "exchange/hdf5_support.h"
#include "exchange/measurement_reading.h"
#include "exchange/mode_generator.h"
#include "exchange/mode_seeds.h"
#include "exchange/nonzero_start.h"

namespace zantho {
namespace {

// Most modes or slices a probe or object dataset may hold.
constexpr hsize_t max_stored = 127;


// The read count of a used and a stored count, and the count to generate.
struct counts {
  // The two counts add up to the used one. With 5 used and 3 stored, 3 are read and 2 generated;
  // with 3 used and 5 stored, 3 are read, none generated, and the surplus in the file is ignored.
  // The comparison comes before the subtraction because the difference is unsigned and would wrap.
  listidx_t read, generated;
  counts(listidx_t used, hsize_t stored)
      : read(listidx_t(std::min<hsize_t>(used, stored))), generated(used > stored ? listidx_t(used - stored) : 0) {}
};

void read_probe(const h5_session& session, hid_t probes, listidx_t i, std::vector<matrix<complex_t>>& modes,
                mode_generator& generator, std::uint64_t seed) {
  const probe_info& p = get_overlap_info().pinfos[i];
  const std::string name = "probe_" + std::to_string(i);
  H5Dataset set(H5Dopen2(probes, name.c_str(), H5P_DEFAULT), "Unable to open probe");
  H5Space space(H5Dget_space(set), "Unable to retrieve data space");
  const int rank = h5_checked(H5Sget_simple_extent_ndims(space), "Unable to read number of probe dataspace dimensions");
  hsize_t stored = 1, rows = 0, cols = 0;  // (modes,) rows, cols
  if (rank == 2) {
    const std::vector<hsize_t> dims = h5_dims(space, 2, "Dimension error");
    rows = dims[0];
    cols = dims[1];
  } else if (rank == 3) {
    const std::vector<hsize_t> dims = h5_dims(space, 3, "Probe dataspace dimension error");
    stored = dims[0];
    rows = dims[1];
    cols = dims[2];
  } else {
    throw zantho_exception("Probe dataspace wrong number of dimensions");
  }
  // With at least one mode stored, mode 0 comes from the file, so generated modes only ever follow
  // modes that were read.
  if (stored < 1 || stored > max_stored) throw zantho_exception("Probe mode dimension out of bounds");
  if (rows != p.nrows || cols != p.ncols) throw zantho_exception("Probe matrix dimensions inconsistent");
  check_complex_storage(set, name);

  const counts n(listidx_t(modes.size()), stored);
  if (debug::prints(debug::modes))
    std::cout << "probe " << i << ":\n    modes read from file: " << n.read << "\n    modes generated     : " << n.generated
              << std::endl;
  if (rank == 3) {
    // The memory space is a plain matrix although the file selection has three dimensions; HDF5
    // asks only that both select the same number of elements. One memory space therefore serves
    // every mode, and only the file selection moves.
    const hsize_t mem_dims[2] = {rows, cols};
    H5Space mem(H5Screate_simple(2, mem_dims, nullptr), "Unable to create probe mode memory data space");
    for (listidx_t m = 0; m < n.read; ++m) {
      const hsize_t start[3] = {m, 0, 0}, count[3] = {1, rows, cols};
      h5_checked(H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr),
                 "Unable to select probe mode elements");
      h5_checked(H5Dread(set, session.complex_type(), mem, space, H5P_DEFAULT, modes[m].elements),
                 "Unable to read probe mode data");
    }
  } else {
    h5_checked(H5Dread(set, session.complex_type(), H5S_ALL, H5S_ALL, H5P_DEFAULT, modes[0].elements),
               "Unable to read probe");
  }
  // Only modes from the file are checked here, and before the generator is handed the list that
  // contains them.
  for (listidx_t m = 0; m < n.read; ++m)
    require_finite_square(modes[m], "initial probe " + std::to_string(i) + " mode " + std::to_string(m) +
                                        " (dataset " + h5_path(set) + ")");
  // The seed is made from the run's shared seed and this probe's list number, and set only when
  // something is left to generate.
  if (n.generated) generator.seed(mode_list_seed(seed, probe_mode_list(i)));
  for (listidx_t m = n.read; m < modes.size(); ++m) generator(modes, m);
}

// Reads only the given half-open row range of object i, the part this process holds, into matrices
// that start at rows.first. Modes missing from a stored slice are generated, then missing slices
// are added from the finished ones. Surplus modes and slices in the file are ignored.
void read_object(const h5_session& session, hid_t objects, listidx_t i, range<index_t> rows,
                 slice_list<complex_t>& slices, mode_generator& generator, std::uint64_t seed) {
  const overlap_info& info = get_overlap_info();
  const overlap_group& group = info.groups[i];
  const std::string name = "object_" + std::to_string(i);
  H5Dataset set(H5Dopen2(objects, name.c_str(), H5P_DEFAULT), "Unable to open object");
  H5Space space(H5Dget_space(set), "Unable to retrieve data space");
  const int rank = h5_checked(H5Sget_simple_extent_ndims(space), "Unable to read number of object dataspace dimensions");
  if (rank < 2 || rank > 4) throw zantho_exception("Object dataspace wrong number of dimensions");
  const std::vector<hsize_t> dims = h5_dims(space, rank, "Object dataspace dimension error");
  hsize_t shape[4] = {1, 1, 1, 1};  // slices, modes, rows, cols
  // Aligns the dimensions to the right, so that absent leading ones stay 1. A dataset of (2, 500,
  // 400) gives shape (1, 2, 500, 400): one slice with two modes of 500 by 400.
  std::copy(dims.begin(), dims.end(), shape + 4 - rank);
  if (shape[0] < 1 || shape[0] > max_stored) throw zantho_exception("Object slice dimension out of bounds");
  if (shape[1] < 1 || shape[1] > max_stored) throw zantho_exception("Object mode dimension out of bounds");
  // The dataset must have the size of the whole object, not of the rows held here, since
  // rows.first below is a row number in the whole object.
  if (shape[2] != group.nrows || shape[3] != group.ncols) throw zantho_exception("Object matrix dimensions inconsistent");
  check_complex_storage(set, name);

  ZANTHO_ASSERT(slices.size() == group.nslices);
  const counts modes(group.nmodes, shape[1]), nslices(group.nslices, shape[0]);
  if (debug::prints(debug::modes))
    std::cout << "object " << i << "\n    modes read from file : " << modes.read
              << "\n    modes generated      : " << modes.generated << std::endl;
  if (debug::prints(debug::object_slices))
    std::cout << "object " << i << "\n    slices read from file: " << nslices.read
              << "\n    slices generated     : " << nslices.generated << std::endl;

  const index_t nrows = rows.last - rows.first;
  // Serves both as the memory shape and as the hyperslab count, with leading entries dropped to
  // suit the dataset's rank. For rows 100 to 150 of an object with 400 columns and a rank 3
  // dataset, both are (1, 50, 400).
  const hsize_t full_mem[4] = {1, 1, nrows, group.ncols};
  H5Space mem(H5Screate_simple(rank, full_mem + 4 - rank, nullptr), "Unable to create object memory data space");
  for (listidx_t s = 0; s < nslices.read; ++s) {
    for (listidx_t m = 0; m < modes.read; ++m) {
      if (debug::traces(debug::hdf5_traffic))
        std::cout << "Rank " << mpi_iter::rank() << " reading object " << i << "/s" << s << "m" << m << " rows "
                  << rows.first << "-" << rows.last << std::endl;
      // For lower ranks the leading entries are skipped when this is passed on. That loses
      // nothing: a dropped dimension has size 1, so its index s or m is 0 in every pass.
      const hsize_t start[4] = {s, m, rows.first, 0};
      h5_checked(H5Sselect_hyperslab(space, H5S_SELECT_SET, start + 4 - rank, nullptr, full_mem + 4 - rank, nullptr),
                 "Unable to select object elements");
      h5_checked(H5Dread(set, session.complex_type(), mem, space, H5P_DEFAULT, slices[s][m].elements),
                 "Unable to read object data");
      require_finite_square(slices[s][m], "initial object " + std::to_string(i) + " slice " + std::to_string(s) +
                                               " mode " + std::to_string(m) + " (dataset " + h5_path(set) + ")");
    }
    // Each slice has its own list number, counted with the number of probes. Seeding here keeps
    // the values from depending on which objects this process handled before; the processes hold
    // different rows and may skip whole objects.
    if (modes.generated) generator.seed(mode_list_seed(seed, object_mode_list(info.pinfos.size(), i, s)));
    // The generator also gets the first row held and the row count of the whole object, because
    // the matrices here cover only part of it.
    for (listidx_t m = modes.read; m < group.nmodes; ++m) generator(slices[s], m, rows.first, group.nrows);
  }
  // Must come after the loop: by now the slices below nslices.read have all their modes, whether
  // read or generated.
  if (nslices.generated) multislice_support::add_slices(slices, nslices.read, nslices.generated);
}

// A scalar unsigned 64-bit attribute that holds exactly one value.
std::uint64_t read_size_attribute(hid_t location, const char* name, const char* open_message,
                                  const char* read_message) {
  H5Attr attr(H5Aopen(location, name, H5P_DEFAULT), open_message);
  H5Space space(H5Aget_space(attr), read_message);
  // The read below has room for a single value, so an array attribute has to be refused before it.
  if (H5Sget_simple_extent_npoints(space) != 1) throw zantho_exception(read_message);
  std::uint64_t value = 0;
  h5_read_attribute(attr, H5T_NATIVE_UINT64, &value, read_message);
  return value;
}

// The messages of one measurement-file layout for the members of a detector group.
struct detector_messages {
  // Both tables below fill these fields by position, so a new or moved field needs the same change
  // in each table.
  const char *open_group, *open_rows, *read_rows, *open_cols, *read_cols;
  const char *open_modules, *open_modules_space, *modules_dims, *read_modules;
};
const detector_messages older_messages = {"Unable to open detector group", "Unable to open attribute",
                                          "Unable to read attribute", "Unable to open attribute",
                                          "Unable to read attribute", "Unable to open modules group",
                                          "Unable to open modules data space", "Dimension error",
                                          "Unable to read modules"};
const detector_messages grouped_messages = {"Unable to open detectors group",
                                            "Unable to open detector rows attribute",
                                            "Unable to read detector rows attribute",
                                            "Unable to open detector columns attribute",
                                            "Unable to read detector columns attribute",
                                            "Unable to open detector modules data",
                                            "Unable to open detector modules data space",
                                            "Detector modules dimension error",
                                            "Unable to read detector modules"};

// Reads detector d (group `name` in `detectors`) and builds its module map.
std::unique_ptr<area_map> read_detector(hid_t detectors, listidx_t d, const std::string& name,
                                        const detector_messages& msg, detector& det) {
  H5Group group(H5Gopen2(detectors, name.c_str(), H5P_DEFAULT), msg.open_group);
  // The frame size comes first because the module and bad pixel checks below are made against it.
  det.nrows = read_size_attribute(group, "rows", msg.open_rows, msg.read_rows);
  det.ncols = read_size_attribute(group, "columns", msg.open_cols, msg.read_cols);

  if (debug::prints(debug::hdf5_traffic)) std::cout << "  modules" << std::endl;
  const std::string where = "Detector " + std::to_string(d) + ": ";
  {
    H5Dataset set(H5Dopen2(group, "modules", H5P_DEFAULT), msg.open_modules);
    H5Space space(H5Dget_space(set), msg.open_modules_space);
    const std::vector<hsize_t> dims = h5_dims(space, 2, msg.modules_dims);
    if (dims[0] < 1 || dims[1] != 4)
      throw zantho_exception(where + "modules must be at least one row of (rows, columns, first row, first column)");
    // Has to precede the allocation, so that the length found in the file is held against the
    // detector's size before it sizes any memory.
    check_list_length(set, dims[0], "module", 1, det.nrows, det.ncols, "detector");  // a module has a pixel
    std::vector<std::uint64_t> rows(checked_mul(dims[0], 4, "module list size"));
    h5_read_dataset(set, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, rows.data(), msg.read_modules);
    det.modules.resize(dims[0]);
    // The list is flat, four numbers to a module, so module 1 takes entries 4 to 7. The row (200,
    // 300, 0, 310) is a module of 200 rows and 300 columns whose first pixel is at row 0, column
    // 310.
    for (std::size_t k = 0; k < det.modules.size(); ++k) {
      module& mod = det.modules[k];
      mod.nrows = rows[4 * k];
      mod.ncols = rows[4 * k + 1];
      mod.position = {rows[4 * k + 2], rows[4 * k + 3]};
    }
  }
  // The map takes columns before rows, here and in insert, the reverse of the order in the file
  // and in module.
  auto map = std::make_unique<area_map>(det.ncols, det.nrows);
  for (const module& mod : det.modules) {
    if (mod.nrows == 0 || mod.ncols == 0) throw zantho_exception(where + "module with zero rows or columns");
    if (!window_inside(mod.position.row, mod.nrows, det.nrows) || !window_inside(mod.position.col, mod.ncols, det.ncols))
      throw zantho_exception(where + "module outside the detector frame");
    map->insert(mod.position.col, mod.position.row, mod.ncols, mod.nrows);
  }
  if (debug::prints(debug::detector_layout)) {
    std::cout << "Detector " << d << std::endl;
    map->print(std::cout);
  }

  if (debug::prints(debug::hdf5_traffic)) std::cout << "  bad_pixels" << std::endl;
  // The dataset is optional; without it the detector's bad pixel list is left as it was.
  if (h5_has_link(group, "bad_pixels", "Unable to retrieve bad pixel dataspace")) {
    H5Dataset set(H5Dopen2(group, "bad_pixels", H5P_DEFAULT), "Unable to retrieve bad pixel dataspace");
    H5Space space(H5Dget_space(set), "Unable to retrieve bad pixel dataspace");
    const std::vector<hsize_t> dims = h5_dims(space, 2, "bad pixels dimension error");
    if (dims[1] != 2) throw zantho_exception("bad pixels dimension error");
    check_list_length(set, dims[0], "bad pixel", 1, det.nrows, det.ncols, "detector");
    // An empty list is valid and needs no read.
    if (dims[0] > 0) {
      det.bad_pixels.resize(dims[0]);
      // The integers go straight into the vector's elements, two for each row of the dataset, so
      // the element type must remain exactly two unsigned 64-bit integers without padding.
      h5_read_dataset(set, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, det.bad_pixels.data(), "Unable to read bad pixels");
    }
    // Needs the finished map, so it cannot move ahead of the module loop.
    check_bad_pixels(det.bad_pixels, det.nrows, det.ncols, *map, "Detector bad pixel");
  }
  return map;
}

}  // namespace

// Every process draws a seed from its own clock, then rank 0's replaces it. The broadcast is
// collective: all processes must call this, and at the same point, or those that do will wait.
std::uint64_t shared_mode_seed() {
  std::uint64_t seed = mode_generator::clock_seed();
#ifdef USE_MPI
  MPI_Bcast(&seed, 1, MPI_UINT64_T, 0, mpi_iter::mpi_com());
#endif
  return seed;
}

// Loads the starting solution first and checks it, then opens the measurement file, whose
// detectors must be complete before the measurements are read against them. A failure at any step
// leaves by exception.
void file_io::read_initial_setup(measurement_vector& measurements, detector_list& detectors, gaps_list& gaps,
                                 solution_vec* solution, iteration_vector& iterates) {
  ZANTHO_ASSERT(is_initialized());
  ZANTHO_ASSERT(solution);
  // The readers' session ends with the setup, however it leaves.
  const std::unique_ptr<h5_session> session = std::move(hdf5);
  const overlap_info& info = get_overlap_info();
  const int rank = mpi_iter::rank();
  const std::uint64_t seed = shared_mode_seed();

  {
    std::string file_name, group_path;
    separate_components(initial_conditions_file, file_name, group_path);
    if (file_name.empty()) throw zantho_exception("Empty initial conditions file path");
    H5Dest init(file_name, group_path, H5Dest::open_existing, H5Dest::for_reading);

    if (debug::prints(debug::hdf5_traffic)) std::cout << "Reading initial probes..." << std::endl;
    {
      H5Group probes(H5Gopen2(init.location(), "probes", H5P_DEFAULT), "Unable to open probes group");
      for (listidx_t i = 0; i < info.pinfos.size(); ++i)
        read_probe(*session, probes, i, solution->probe_views[i], generator, seed);
    }

    if (debug::prints(debug::hdf5_traffic)) std::cout << "Reading initial objects..." << std::endl;
    H5Group objects(H5Gopen2(init.location(), "objects", H5P_DEFAULT), "Unable to open objects group");
    const division_info& div = get_proc_div_info();
    for (listidx_t i = 0; i < info.groups.size(); ++i) {
      const range<index_t> rows = div.row_ranges[i][std::size_t(rank)];
      // A range that ends at 0 is empty and marks an object of which this process holds no rows;
      // write_object_rows makes the same test.
      if (rows.last == 0) continue;
      read_object(*session, objects, i, rows, solution->object_views[i], generator, seed);
    }
  }
  // Waits until the probes and objects are complete, generated parts included, and stops an
  // unusable start before the measurement file is opened.
  require_nonzero_start(*solution);

  const std::uint32_t npoints = num_overlap_elements();
  measurements.resize(npoints);
  iterates.resize(npoints);
  if (debug::prints(debug::hdf5_traffic)) std::cout << "  npoints " << npoints << std::endl;

  H5File file = open_measurements();
  // The layout follows from the format attribute: without it the file is of the older kind, and
  // with it only the value 2 is accepted. The choice decides the group names, the detector names
  // and the messages used below.
  bool grouped = false;
  if (h5_has_attribute(file, "format", "Unable to read attribute")) {
    H5Attr attr(H5Aopen(file, "format", H5P_DEFAULT), "Unable to read attribute");
    H5Space space(H5Aget_space(attr), "Unable to read attribute");
    if (H5Sget_simple_extent_npoints(space) != 1) throw zantho_exception("Unable to read attribute");
    int format = 0;
    h5_read_attribute(attr, H5T_NATIVE_INT, &format, "Unable to read attribute");
    if (debug::prints(debug::hdf5_traffic)) std::cout << "Measurement file format: " << format << std::endl;
    if (format != 2) throw zantho_exception("Unsupported measurement file format");
    grouped = true;
  } else if (debug::prints(debug::hdf5_traffic)) {
    std::cout << "Measurement file format: old" << std::endl << "Reading detector specifications..." << std::endl;
  }

  {
    H5Group group(H5Gopen2(file, grouped ? "detector" : "detectors", H5P_DEFAULT), "Unable to open detectors group");
    // Every member of the group counts as a detector, and the names must run from 0 without a gap.
    // Three members in the newer layout must be n0, n1 and n2; with n3 in place of n2, opening n2
    // fails.
    const std::uint64_t ndetectors = h5_member_count(group, "Unable to retrieve number of detectors");
    detectors.resize(ndetectors);
    gaps.reserve(ndetectors);
    for (listidx_t d = 0; d < ndetectors; ++d) {
      const std::string name = (grouped ? "n" : "detector_") + std::to_string(d);
      if (debug::prints(debug::hdf5_traffic)) std::cout << (grouped ? "Reading detector " : "") << name << std::endl;
      // Appending in step with d keeps gaps[d] the map of detectors[d].
      gaps.push_back(read_detector(group, d, name, grouped ? grouped_messages : older_messages, detectors[d]));
    }
  }

  if (!grouped && debug::prints(debug::hdf5_traffic))
    std::cout << "Reading " << npoints << " measurements..." << std::endl;
  if (grouped && debug::prints(debug::hdf5_traffic)) std::cout << "Reading measurements" << std::endl;
  H5Group group(H5Gopen2(file, grouped ? "measurement" : "measurements", H5P_DEFAULT), "Measurements group not found");
  measurement_reading shared{measurements, detectors, gaps, iterates, get_overlap_info(), group, mgroup_offsets};
  region_relay relay;
  read_measurements(shared, grouped, relay);
  if (grouped) {
    // The offsets are not needed after the read; clear alone would keep their memory allocated.
    mgroup_offsets.clear();
    mgroup_offsets.shrink_to_fit();
  }
  if (debug::traces(debug::hdf5_traffic) && shared.negatives_clamped)
    std::cout << "Rank " << rank << ": " << shared.negatives_clamped << " negative measured values set to 0"
              << std::endl;
  if (debug::prints(debug::hdf5_traffic))
    std::cout << "Finished file I/O" << (relay.failed() ? " (Exception occurred)." : ".") << std::endl;
  // A failure recorded by the relay while measurements were read is thrown only here, after the
  // log lines above, and the explicit closes below are then skipped.
  relay.rethrow();

  // The group goes first, since by default HDF5 keeps a file open while an object in it is still
  // open.
  group.close();
  file.close();
}

}  // namespace zantho
