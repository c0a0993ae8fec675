#include "exchange/hdf5_support.h"

#include <omp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "core/debug.h"

namespace zantho {

namespace {
herr_t print_error_stack(hid_t stack, void* stream) { return H5Eprint2(stack, static_cast<FILE*>(stream)); }

// Set by the first close that fails; the library then stays open until the process ends.
std::atomic<bool> close_failed{false};
}  // namespace

void h5_open_library() {
  // Takes effect before the library's first set-up in the process, which the first session
  // makes; later it is refused, and the first answer holds: nothing to check.
  H5dont_atexit();
  h5_checked(H5open(), "Cannot initialize HDF5 library");
}

void h5_close_library() {
  if (!close_failed) H5close();
}

bool h5_close(herr_t (*close)(hid_t), hid_t id) {
  if (close(id) >= 0) return true;
  close_failed = true;
  return false;
}

void h5_close_checked(herr_t (*close)(hid_t), hid_t id, const std::string& message) {
  errno = 0;
  if (h5_close(close, id)) return;
  throw zantho_exception(errno != 0 ? message + ": " + std::strerror(errno) : message);
}

void h5_quiet_this_thread() {
  const bool keep = debug::bit(14);
  h5_checked(H5Eset_auto2(H5E_DEFAULT, keep ? print_error_stack : nullptr, keep ? stderr : nullptr),
             "Unable to switch off automatic HDF5 error output");
}

std::vector<std::string> group_path_components(const std::string& group_path) {
  std::vector<std::string> components;
  std::string current;
  for (std::size_t i = 0; i < group_path.size(); ++i) {
    const char c = group_path[i];
    if (c == '\\') {
      if (++i < group_path.size()) current += group_path[i];
    } else if (c == '/') {
      if (!current.empty()) components.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) components.push_back(std::move(current));
  return components;
}

H5Dest::H5Dest(const std::string& file_name, const std::string& group_path, bool create, bool read_only) {
  const std::vector<std::string> components = group_path_components(group_path);
  if (create) {
    const hid_t id = H5Fcreate(file_name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (id < 0) throw zantho_exception("Unable to create file: " + file_name);
    file.set(id);
    H5Group current(H5Gopen2(file, "/", H5P_DEFAULT), "Cannot open solutions top group");
    for (const std::string& name : components) {
      if (omp_get_thread_num() == 0 && debug::bit(7))
        std::cout << "creating solutions destination group " << name << std::endl;
      current = H5Group(H5Gcreate2(current, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                        "Failed to create solutions group " + name);
    }
    group = std::move(current);
  } else {
    const hid_t id = H5Fopen(file_name.c_str(), read_only ? H5F_ACC_RDONLY : H5F_ACC_RDWR, H5P_DEFAULT);
    if (id < 0) throw zantho_exception("Unable to open file: " + file_name);
    file.set(id);
    // The path is resolved component by component, exactly as it was created.
    for (const std::string& name : components)
      group = H5Group(H5Gopen2(location(), name.c_str(), H5P_DEFAULT), "Cannot open solutions group");
  }
}

void H5Dest::close() {
  group.close("Unable to close solutions group");
  file.close("Unable to close solutions file");
}

void separate_components(const char* argument, std::string& file_name, std::string& group_path) {
  const std::string a(argument);
  file_name.clear();
  group_path.clear();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != ':') {
      file_name += a[i];
    } else if (i + 1 < a.size() && a[i + 1] == ':') {
      file_name += ':';  // a doubled colon is one colon of the file name
      ++i;
    } else if (i == 0) {
      file_name += ':';  // a leading colon belongs to the file name
    } else {
      group_path = a.substr(i + 1);
      return;
    }
  }
}

bool h5_has_attribute(hid_t location, const char* name, const char* message) {
  return h5_checked(H5Aexists(location, name), message) > 0;
}

bool h5_has_link(hid_t location, const char* name, const char* message) {
  return h5_checked(H5Lexists(location, name, H5P_DEFAULT), message) > 0;
}

std::uint64_t h5_member_count(hid_t group, const char* message) {
  H5G_info_t info;
  h5_checked(H5Gget_info(group, &info), message);
  return info.nlinks;
}

std::vector<hsize_t> h5_dims(hid_t space, int rank, const char* message) {
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (H5Sget_simple_extent_dims(space, dims.data(), nullptr) != rank) throw zantho_exception(message);
  return dims;
}

void check_complex_storage(hid_t dataset, const std::string& what) {
  const std::string message = what + " is not stored as complex numbers (a compound of numeric members \"r\" and \"i\")";
  H5Type type(H5Dget_type(dataset), message);
  if (H5Tget_class(type) != H5T_COMPOUND) throw zantho_exception(message);
  for (const char* name : {"r", "i"}) {
    const int index = H5Tget_member_index(type, name);
    if (index < 0) throw zantho_exception(message);
    const H5T_class_t member_class = H5Tget_member_class(type, static_cast<unsigned>(index));
    if (member_class != H5T_INTEGER && member_class != H5T_FLOAT) throw zantho_exception(message);
  }
}

}  // namespace zantho
