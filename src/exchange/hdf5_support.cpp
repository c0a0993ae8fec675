#include "exchange/hdf5_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "core/assertion.h"
#include "core/debug.h"

namespace zantho {

namespace {
herr_t print_error_stack(hid_t stack, void* stream) { return H5Eprint2(stack, static_cast<FILE*>(stream)); }

// Set by the first close that fails; the library then stays open until the process ends.
std::atomic<bool> close_failed{false};
}  // namespace

h5_library::h5_library() {
  // Takes effect before the library's first set-up in the process, which the first opening
  // makes; later it is refused, and the first answer holds: nothing to check.
  H5dont_atexit();
  h5_checked(H5open(), "Cannot initialize HDF5 library");
}

h5_library::~h5_library() {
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
  const bool keep = debug::bit(debug::keep_hdf5_errors);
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
      if (debug::traces(debug::hdf5_traffic))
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

namespace {

// Stops a conversion into an integer type at the first value that it would change and records
// that. Loss of precision arises only for conversions into real types.
H5T_conv_ret_t refuse_changed_value(H5T_conv_except_t exception, hid_t, hid_t, void*, void*, void* changed) {
  if (exception == H5T_CONV_EXCEPT_PRECISION) return H5T_CONV_UNHANDLED;
  *static_cast<bool*>(changed) = true;
  return H5T_CONV_ABORT;
}

bool is_integer(hid_t type) { return H5Tget_class(type) == H5T_INTEGER; }

// The native form of a stored number type (the same values in this machine's layout).
H5Type native_form(hid_t stored, const std::string& message) {
  const H5T_class_t stored_class = H5Tget_class(stored);
  if (stored_class != H5T_INTEGER && stored_class != H5T_FLOAT) throw zantho_exception(message);
  return H5Type(H5Tget_native_type(stored, H5T_DIR_ASCEND), message);
}

std::string attribute_name(hid_t attribute) {
  const ssize_t n = H5Aget_name(attribute, 0, nullptr);
  if (n <= 0) return "(unknown)";
  std::string name(std::size_t(n) + 1, '\0');
  H5Aget_name(attribute, name.size(), &name[0]);
  name.resize(std::size_t(n));
  return name;
}

// Reads n values in the native form of their stored type with read(type, buffer) and converts
// them into the integer type mem_type. The library's conversions from a stored type of another
// byte order report changed values unreliably, those between native types reliably, hence the
// two steps. On a changed value the refusal names the stored data (stored_name()).
template <typename Read, typename Name>
void read_exactly(hid_t stored, hid_t mem_type, std::size_t n, void* values, const std::string& message, Read read,
                  Name stored_name) {
  const H5Type native = native_form(stored, message);
  const std::size_t mem_size = H5Tget_size(mem_type);
  std::vector<unsigned char> buffer(n * std::max(H5Tget_size(native), mem_size));
  h5_checked(read(native, buffer.data()), message);
  bool changed = false;
  H5Plist list(H5Pcreate(H5P_DATASET_XFER), message);
  h5_checked(H5Pset_type_conv_cb(list, refuse_changed_value, &changed), message);
  if (H5Tconvert(native, mem_type, n, buffer.data(), nullptr, list) < 0) {
    if (!changed) throw zantho_exception(message);
    const bool is_signed = H5Tget_sign(mem_type) == H5T_SGN_2;
    throw zantho_exception(stored_name() + " holds a value that is not a whole number in the range of " +
                           (is_signed ? "signed " : "unsigned ") + std::to_string(8 * mem_size) + "-bit integers");
  }
  std::memcpy(values, buffer.data(), n * mem_size);
}

}  // namespace

void h5_read_dataset(hid_t dataset, hid_t mem_type, hid_t mem_space, hid_t file_space, void* values,
                     const std::string& message) {
  if (!is_integer(mem_type)) {
    h5_checked(H5Dread(dataset, mem_type, mem_space, file_space, H5P_DEFAULT, values), message);
    return;
  }
  hssize_t n;
  if (mem_space == H5S_ALL) {
    ZANTHO_ASSERT(file_space == H5S_ALL);
    H5Space space(H5Dget_space(dataset), message);
    n = h5_checked(H5Sget_simple_extent_npoints(space), message);
  } else {
    n = h5_checked(H5Sget_simple_extent_npoints(mem_space), message);
    ZANTHO_ASSERT(H5Sget_select_npoints(mem_space) == n);  // the values fill the memory space
  }
  H5Type stored(H5Dget_type(dataset), message);
  read_exactly(
      stored, mem_type, std::size_t(n), values, message,
      [&](hid_t type, void* buffer) { return H5Dread(dataset, type, mem_space, file_space, H5P_DEFAULT, buffer); },
      [&] { return "Dataset " + h5_path(dataset); });
}

void h5_read_attribute(hid_t attribute, hid_t mem_type, void* values, const std::string& message) {
  if (!is_integer(mem_type)) {
    h5_checked(H5Aread(attribute, mem_type, values), message);
    return;
  }
  H5Space space(H5Aget_space(attribute), message);
  const hssize_t n = h5_checked(H5Sget_simple_extent_npoints(space), message);
  H5Type stored(H5Aget_type(attribute), message);
  read_exactly(
      stored, mem_type, std::size_t(n), values, message,
      [&](hid_t type, void* buffer) { return H5Aread(attribute, type, buffer); },
      [&] { return "Attribute " + attribute_name(attribute) + " of " + h5_path(attribute); });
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

std::string h5_path(hid_t id) {
  const ssize_t n = H5Iget_name(id, nullptr, 0);
  if (n <= 0) return "(unknown)";
  std::string path(std::size_t(n) + 1, '\0');
  H5Iget_name(id, &path[0], path.size());
  path.resize(std::size_t(n));
  return path;
}

}  // namespace zantho
