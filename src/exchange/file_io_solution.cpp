// The solution writer of the HDF5 back end. Rank 0 creates the file with everything but the
// object elements (option attributes, probes, empty object datasets, feedback); then the
// processes, one after another in rank order, write the object rows of their partitions.
// The probe and object datasets have the initial-conditions layout, so a solution file serves
// as the initial conditions of a later run.
//
// The file is written under a temporary name beside the solution path and renamed to it only
// when every process has written its rows and closed the file without a failure: the path
// never holds a partial solution, and a failed run leaves whatever was there before (often the
// run's own initial conditions). Every close and flush on the way is checked, since closing a
// dataset or the file is where cached data reach the disk.
#ifdef USE_MPI
#include <mpi.h>
#endif

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/assertion.h"
#include "core/debug.h"
#include "core/mpi_iter.h"
#include "core/mpi_pieces.h"
#include "core/optspace_vec.h"
#include "engine/multislice_support.h"
#include "engine/propagator_support.h"
#include "exchange/file_io.h"
#include "exchange/h5_session.h"
#include "exchange/hdf5_support.h"
#include "exchange/staged_file.h"

namespace zantho {
namespace {


void write_attribute(hid_t location, hid_t space, const std::string& name, hid_t type, const void* value) {
  H5Attr attr(H5Acreate2(location, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT),
              "Unable to create " + name + " attribute");
  h5_checked(H5Awrite(attr, type, value), "Cannot write " + name + " attribute");
  attr.close("Unable to close " + name + " attribute");
}

// The given options that a solution records, in the registry's order, each in its stored form.
void write_option_attributes(hid_t location) {
  H5Space scalar(H5Screate(H5S_SCALAR), "Unable to create scalar data speca");
  for (const carg_t* option : Args::reconstruction_options()) {
    if (!option->recorded_in_solution || !option->given) continue;
    const std::string& name = option->name;
    switch (option->form) {
      case stored_form::unsigned_number: {
        const unsigned int value = arg_value<unsigned int>(name.c_str());
        write_attribute(location, scalar, name, H5T_NATIVE_UINT, &value);
        break;
      }
      case stored_form::real_number: {
        const fp_t value = arg_value<fp_t>(name.c_str());
        write_attribute(location, scalar, name, hdf5_trait<fp_t>::type(), &value);
        break;
      }
      case stored_form::propagator_number: {
        const unsigned int value = static_cast<unsigned int>(get_active_propagator().id);
        write_attribute(location, scalar, name, H5T_NATIVE_UINT, &value);
        break;
      }
      case stored_form::distance_list: {
        const std::vector<fp_t>& distances = multislice_support::get().dvec;
        if (distances.empty()) break;
        const hsize_t n = distances.size();
        H5Space space(H5Screate_simple(1, &n, nullptr), "Unable to create data space for " + name + " attribute");
        write_attribute(location, space, name, hdf5_trait<fp_t>::type(), distances.data());
        break;
      }
      case stored_form::none:  // a recorded option always has a stored form
        break;
    }
  }
}

// A dataset of the given shape, created with the shuffle + deflate list and this chunk shape.
H5Dataset create_dataset(hid_t location, const std::string& name, hid_t type, hid_t dcpl,
                         const std::vector<hsize_t>& dims, const std::vector<hsize_t>& chunk, const char* space_message,
                         const char* dims_message, const char* chunk_message, const char* create_message) {
  H5Space space(H5Screate(H5S_SIMPLE), space_message);
  h5_checked(H5Sset_extent_simple(space, int(dims.size()), dims.data(), dims.data()), dims_message);
  h5_checked(H5Pset_chunk(dcpl, int(chunk.size()), chunk.data()), chunk_message);
  return H5Dataset(H5Dcreate2(location, name.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), create_message);
}

// (slices, modes, rows, cols) of an object with its leading 1s dropped as the dataset rank of
// the object's shape asks: 2 for one slice and one mode, 3 for one slice and several modes, 4
// for several slices.
int object_rank(const overlap_group& group) { return group.nslices > 1 ? 4 : group.nmodes > 1 ? 3 : 2; }

// Modes of one probe, each into its slab (m, all rows, all columns) of the dataset.
void write_probe_modes(hid_t set, hid_t complex_type, const std::vector<matrix<complex_t>>& modes) {
  const hsize_t rows = modes[0].nrows, cols = modes[0].ncols;
  H5Space space(H5Dget_space(set), "Unable to select probe mode slice");
  const hsize_t mem_dims[2] = {rows, cols};
  H5Space mem(H5Screate_simple(2, mem_dims, nullptr), "Unable to write probe mode slice");
  for (hsize_t m = 0; m < modes.size(); ++m) {
    const hsize_t start[3] = {m, 0, 0}, count[3] = {1, rows, cols};
    h5_checked(H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr),
               "Unable to select probe mode slice");
    h5_checked(H5Dwrite(set, complex_type, mem, space, H5P_DEFAULT, modes[m].elements),
               "Unable to write probe mode slice");
  }
}

void write_probes(hid_t location, hid_t complex_type, hid_t dcpl, const solution_vec& solution) {
  H5Group probes(H5Gcreate2(location, "probes", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "Cannot create probes group");
  for (std::size_t i = 0; i < solution.probe_views.size(); ++i) {
    const std::vector<matrix<complex_t>>& modes = solution.probe_views[i];
    const hsize_t rows = modes[0].nrows, cols = modes[0].ncols, n = modes.size();
    const bool one = n == 1;
    H5Dataset set = create_dataset(probes, "probe_" + std::to_string(i), complex_type, dcpl,
                                   one ? std::vector<hsize_t>{rows, cols} : std::vector<hsize_t>{n, rows, cols},
                                   one ? std::vector<hsize_t>{rows, cols} : std::vector<hsize_t>{1, rows, cols},
                                   "Cannot create probe dataspace", "Unable to set probe dimensions",
                                   "Unable to set probe chunk size", "Unable to create probe");
    if (one)
      h5_checked(H5Dwrite(set, complex_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, modes[0].elements), "Unable to write probe");
    else
      write_probe_modes(set, complex_type, modes);
    set.close("Unable to close probe");
  }
  probes.close("Unable to close probes group");
}

void create_objects(hid_t location, hid_t complex_type, hid_t dcpl) {
  H5Group objects(H5Gcreate2(location, "objects", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                  "Unable to create objects group");
  const overlap_info& info = get_overlap_info();
  for (std::size_t i = 0; i < info.groups.size(); ++i) {
    const overlap_group& group = info.groups[i];
    const int rank = object_rank(group);
    const hsize_t shape[4] = {group.nslices, group.nmodes, group.nrows, group.ncols};
    const hsize_t row[4] = {1, 1, 1, group.ncols};
    create_dataset(objects, "object_" + std::to_string(i), complex_type, dcpl,
                   std::vector<hsize_t>(shape + 4 - rank, shape + 4), std::vector<hsize_t>(row + 4 - rank, row + 4),
                   "Cannot create object data space", "Unable to set object dimensions", "Unable to set object chunk size",
                   "Unable to create object")
        .close("Unable to close object");
  }
  objects.close("Unable to close objects group");
}

struct feedback_messages {
  const char *space, *dims, *chunk, *create, *write, *close;
};

void write_feedback_list(hid_t location, const char* name, hid_t feedback_type, hid_t dcpl, const feedback_list& list,
                         const feedback_messages& msg) {
  if (list.empty()) return;
  const std::vector<feedback_t> records(list.begin(), list.end());
  const hsize_t n = records.size();
  H5Dataset set = create_dataset(location, name, feedback_type, dcpl, {n}, {n}, msg.space, msg.dims, msg.chunk, msg.create);
  h5_checked(H5Dwrite(set, feedback_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, records.data()), msg.write);
  set.close(msg.close);
}

void write_feedback(hid_t location, hid_t feedback_type, hid_t dcpl, const feedback_list& dm,
                    const feedback_list& mlh) {
  if (debug::prints(debug::hdf5_traffic)) std::cout << "Writing feedback values..." << std::endl;
  H5Group feedback(H5Gcreate2(location, "feedback", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                   "Unable to create feedback group");
  write_feedback_list(feedback, "difference_map", feedback_type, dcpl, dm,
                      {"Unable to create dm feedback data space", "Unable to set dm_feedback dimension",
                       "Unable to set dm_feedback chunk size", "Unable to create dm_feedback",
                       "Unable to write dm_feedback", "Unable to close dm_feedback"});
  write_feedback_list(feedback, "max_likelihood", feedback_type, dcpl, mlh,
                      {"Unable to create mlh feedback data space", "Unable to set mlh_feedback dimension",
                       "Unable to set mlh_feedback chunk size", "Unable to create mlh_feedback",
                       "Unable to write mlh_feedback", "Unable to close mlh_feedback"});
  feedback.close("Unable to close feedback group");
}

// Rows [own.first, own.last) of every slice and mode of object i into its dataset, from this
// process's view of the object, which starts at row held.first.
void write_own_rows(hid_t set, hid_t space, int dataset_rank, hid_t complex_type, const solution_vec& solution,
                    std::size_t i, range<index_t> held, range<index_t> own) {
  ZANTHO_ASSERT(own.first >= held.first && own.last <= held.last);
  const overlap_group& group = get_overlap_info().groups[i];
  const int rank = mpi_iter::rank();
  const hsize_t p = own.last - own.first;
  const hsize_t mem_dims[4] = {1, 1, p, group.ncols};
  H5Space mem(H5Screate_simple(dataset_rank, mem_dims + 4 - dataset_rank, nullptr),
              "Unable to create object submatrix memory space for writing");
  for (hsize_t s = 0; s < group.nslices; ++s)
    for (hsize_t m = 0; m < group.nmodes; ++m) {
      if (debug::traces(debug::hdf5_traffic))
        std::cout << "Rank " << rank << " writing object " << i << "/s" << s << "m" << m << " rows " << own.first
                  << "-" << own.first + p << std::endl;
      const hsize_t start[4] = {s, m, own.first, 0};
      h5_checked(H5Sselect_hyperslab(space, H5S_SELECT_SET, start + 4 - dataset_rank, nullptr,
                                     mem_dims + 4 - dataset_rank, nullptr),
                 "Unable to select object submatrix for writing");
      const matrix<complex_t>& view = solution.object_views[i][s][m];
      h5_checked(H5Dwrite(set, complex_type, mem, space, H5P_DEFAULT,
                          view.elements + (own.first - held.first) * view.ncols),
                 "Unable to write object submatrix");
    }
}

// The object rows of this process's partition into the datasets that rank 0 created.
void write_object_rows(hid_t location, hid_t complex_type, const solution_vec& solution) {
  const int rank = mpi_iter::rank();
  if (debug::traces(debug::hdf5_traffic)) std::cout << "Rank " << rank << " writing result objects..." << std::endl;
  H5Group objects(H5Gopen2(location, "objects", H5P_DEFAULT), "Unable to open objects group");
  const overlap_info& info = get_overlap_info();
  const division_info& div = get_proc_div_info();
  const partition_info& part = get_proc_part_info();
  for (std::size_t i = 0; i < info.groups.size(); ++i) {
    const range<index_t> held = div.row_ranges[i][std::size_t(rank)];
    if (held.last == 0) continue;
    const overlap_group& group = info.groups[i];
    const std::string name = "object_" + std::to_string(i);
    H5Dataset set(H5Dopen2(objects, name.c_str(), H5P_DEFAULT), "Unable to open object data");
    H5Space space(H5Dget_space(set), "Cannot open object data space");
    const int rank_found = H5Sget_simple_extent_ndims(space);
    if (rank_found != object_rank(group)) throw zantho_exception("Object space dimensionality mismatch");
    const std::vector<hsize_t> dims = h5_dims(space, rank_found, "Unable to read object space dimensions");
    hsize_t shape[4] = {1, 1, 1, 1};
    std::copy(dims.begin(), dims.end(), shape + 4 - rank_found);
    if (shape[0] != group.nslices || shape[1] != group.nmodes || shape[2] != group.nrows || shape[3] != group.ncols)
      throw zantho_exception("Object space dimension mismatch");
    if (!part[i].empty()) write_own_rows(set, space, rank_found, complex_type, solution, i, held, part[i]);
    set.close("Unable to close object");
  }
  objects.close("Unable to close objects group");
}

// The last step on a file that was written: its caches to the disk, then closed, group first.
void finish_file(H5Dest& dest) {
  h5_checked(H5Fflush(dest.file, H5F_SCOPE_GLOBAL), "Unable to flush solutions file");
  dest.close();
}

// Rank 0: the file with everything but the object elements.
void create_solution_file(const std::string& file_name, const std::string& group_path, const h5_session& session,
                          const solution_vec& solution, const feedback_list& dm_feedback,
                          const feedback_list& mlh_feedback) {
  H5Plist dcpl(H5Pcreate(H5P_DATASET_CREATE), "Unable to create dataset creation property list");
  h5_checked(H5Pset_shuffle(dcpl), "Cannot set shuffle property");
  h5_checked(H5Pset_deflate(dcpl, std::min(arg_value<unsigned int>("compress"), 9u)), "Cannot set deflate property");
  H5Dest dest(file_name, group_path, H5Dest::create_new, H5Dest::for_writing);
  if (debug::prints(debug::hdf5_traffic)) std::cout << "Writing reconstruction attributes..." << std::endl;
  write_option_attributes(dest.location());
  if (debug::prints(debug::hdf5_traffic)) std::cout << "Writing result probes..." << std::endl;
  write_probes(dest.location(), session.complex_type(), dcpl, solution);
  if (debug::prints(debug::hdf5_traffic)) std::cout << "Creating result object datasets..." << std::endl;
  create_objects(dest.location(), session.complex_type(), dcpl);
  if (arg_value<unsigned int>("feedback_interval") != 0)
    write_feedback(dest.location(), session.feedback_type(), dcpl, dm_feedback, mlh_feedback);
  finish_file(dest);
}

// Rank 0's text on every process.
void broadcast_from_rank_0(std::string& text) {
#ifdef USE_MPI
  unsigned long n = text.size();
  MPI_Bcast(&n, 1, MPI_UNSIGNED_LONG, 0, mpi_iter::mpi_com());
  text.resize(n);
  for_each_mpi_piece(n, [&](index_t first, int count) {
    MPI_Bcast(&text[first], count, MPI_CHAR, 0, mpi_iter::mpi_com());
  });
#else
  (void)text;
#endif
}

}  // namespace

std::unique_ptr<staged_file> file_io::stage_solution(const std::string& file_name) {
  if (leads_to_special_file(file_name)) throw zantho_exception("The solution path is not a regular file: " + file_name);
  const std::string no_file = leads_to_no_file(file_name);
  if (!no_file.empty())
    throw zantho_exception("The solution path is a symbolic link that leads to no file: " + file_name + ": " + no_file);
  return std::make_unique<staged_file>(publication_path(file_name));
}

void file_io::write_solution(const solution_vec* solution, const feedback_list* dm_feedback,
                             const feedback_list* mlh_feedback) {
  if (!solution_file) return;
  ZANTHO_ASSERT(!is_initialized());
  ZANTHO_ASSERT(solution);
  std::string file_name, group_path;
  separate_components(solution_file, file_name, group_path);
  if (file_name.empty()) throw zantho_exception("Empty solution file path");
  ZANTHO_ASSERT(dm_feedback && mlh_feedback);

  // The writer's own session; it ends once this process's rows are in the file, or when the
  // writer leaves on a failure.
  auto session = std::make_unique<h5_session>();
  const int rank = mpi_iter::rank();
  // Rank 0 owns the temporary file and publishes it at the end.
  std::unique_ptr<staged_file> file;
  std::string staged;
  if (rank == 0) {
    file = stage_solution(file_name);
    staged = file->path();
  }
  broadcast_from_rank_0(staged);
  try {
    if (rank == 0)
      create_solution_file(staged, group_path, *session, *solution, *dm_feedback, *mlh_feedback);
#ifdef USE_MPI
    // The write token: process r opens the file only after process r - 1 has closed it. A
    // process that fails ends the run (the driver aborts every process), so no process waits
    // for a token that does not come.
    MPI_Comm comm = mpi_iter::mpi_com();
    MPI_Barrier(comm);
    if (rank > 0) MPI_Recv(nullptr, 0, MPI_INT, rank - 1, rank, comm, MPI_STATUS_IGNORE);
#endif
    {
      H5Dest dest(staged, group_path, H5Dest::open_existing, H5Dest::for_writing);
      write_object_rows(dest.location(), session->complex_type(), *solution);
      finish_file(dest);
    }
    session.reset();
    sync_file(staged, "Unable to sync solutions file");
#ifdef USE_MPI
    if (rank + 1 < mpi_iter::size()) MPI_Send(nullptr, 0, MPI_INT, rank + 1, rank + 1, comm);
    MPI_Barrier(comm);
#endif
    // Every process has written its rows and closed the file without a failure.
    if (rank == 0) file->publish();
  } catch (...) {
    // Rank 0's file goes with its owner; another process that fails removes it as well, in case
    // the driver's abort ends rank 0 before it can.
    if (!file) remove_file_quietly(staged);
    throw;
  }
#ifdef USE_MPI
  // No process returns before the solution has its name.
  MPI_Barrier(mpi_iter::mpi_com());
#endif
  if (debug::prints(debug::hdf5_traffic)) std::cout << "Finished file I/O." << std::endl;
}

}  // namespace zantho
