#pragma once

// What the HDF5 back end shares between its readers and its writer: the memory type of each
// element type, owners that close HDF5 handles, checked calls that turn a failing library call
// into a zantho_exception, the file[:group] argument split and the destination of a file.

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/types.h"
#include "core/zantho_exception.h"

namespace zantho {

// The HDF5 memory type of an element type.
template <typename T>
struct hdf5_trait;
template <>
struct hdf5_trait<float> {
  static hid_t type() { return H5T_NATIVE_FLOAT; }
};
template <>
struct hdf5_trait<double> {
  static hid_t type() { return H5T_NATIVE_DOUBLE; }
};
template <>
struct hdf5_trait<unsigned long> {
  static hid_t type() { return H5T_NATIVE_UINT64; }
};
template <>
struct hdf5_trait<unsigned int> {
  static hid_t type() { return H5T_NATIVE_UINT; }
};
template <>
struct hdf5_trait<int> {
  static hid_t type() { return H5T_NATIVE_INT; }
};
static_assert(std::is_same<index_t, unsigned long>::value, "index_t is read as native unsigned 64-bit");

// The library, open while this lives. Opening tells the library not to shut itself down at
// process exit; closing shuts it down, unless a close failed while it was open: a file whose
// close failed stays behind in the library as a broken entry that the shut-down would trip
// over, so the library is then left as it is until the process ends.
class h5_library {
 public:
  // Throws "Cannot initialize HDF5 library".
  h5_library();
  ~h5_library();
  h5_library(const h5_library&) = delete;
  h5_library& operator=(const h5_library&) = delete;
};

// Sets the calling thread's automatic error printing (a per-thread setting of the thread-safe
// library): off, or with debug bit 14 the library's own printing of its error stack. Throws
// "Unable to switch off automatic HDF5 error output" on failure.
void h5_quiet_this_thread();

// One checked call: an identifier, status, count or truth value below 0 means that the call
// failed; the failure becomes a zantho_exception with the message.
template <typename T>
T h5_checked(T result, const char* message) {
  static_assert(std::is_signed<T>::value, "HDF5 results that signal failure are signed");
  if (result < 0) throw zantho_exception(message);
  return result;
}
template <typename T>
T h5_checked(T result, const std::string& message) {
  return h5_checked(result, message.c_str());
}

// Closes an identifier and tells whether the library reported success. A failure is
// remembered until the process ends (see h5_library).
bool h5_close(herr_t (*close)(hid_t), hid_t id);
// Closes an identifier; a failure throws the message, followed by the system's reason when
// the library left one (a full disk: "No space left on device").
void h5_close_checked(herr_t (*close)(hid_t), hid_t id, const std::string& message);

// Owner of one HDF5 identifier (negative: none). Move-only, so an identifier is closed exactly
// once. Where a file is written, close() is the last step of every object: closing a dataset
// writes its cached chunks and closing a file its metadata, so a close that fails is data that
// did not reach the file. The destructor closes quietly: it runs on the clean-up of a path that
// fails already. Children are closed before their parents (a dataset before its group, a
// group before its file).
template <herr_t (*Close)(hid_t)>
class H5Obj {
 public:
  H5Obj() = default;
  // Adopts an identifier; a failed call's negative result stays "none".
  explicit H5Obj(hid_t identifier) : id(identifier) {}
  // Adopts the result of a call, which must have succeeded, else throws message.
  H5Obj(hid_t identifier, const char* message) : id(h5_checked(identifier, message)) {}
  H5Obj(hid_t identifier, const std::string& message) : H5Obj(identifier, message.c_str()) {}
  H5Obj(const H5Obj&) = delete;
  H5Obj& operator=(const H5Obj&) = delete;
  H5Obj(H5Obj&& other) noexcept : id(other.id) { other.id = -1; }
  H5Obj& operator=(H5Obj&& other) noexcept {
    if (this != &other) {
      discard();
      id = other.id;
      other.id = -1;
    }
    return *this;
  }
  ~H5Obj() { discard(); }

  operator hid_t() const { return id; }
  bool valid() const { return id >= 0; }
  // Replaces the held identifier (the old one is closed quietly).
  void set(hid_t new_id) {
    discard();
    id = new_id;
  }
  // Hands the identifier over; the owner holds nothing afterwards.
  hid_t release() {
    const hid_t released = id;
    id = -1;
    return released;
  }
  // Closes now and throws message when the library reports a failure; the owner holds nothing
  // afterwards, also when it throws.
  void close(const std::string& message = "Unable to close HDF5 object") {
    if (valid()) h5_close_checked(Close, release(), message);
  }
  // Closes now, ignoring a failure (there is nothing left to do about it on a failing path).
  void discard() noexcept {
    if (valid()) h5_close(Close, release());
  }

 private:
  hid_t id = -1;
};

using H5File = H5Obj<H5Fclose>;
using H5Group = H5Obj<H5Gclose>;
using H5Dataset = H5Obj<H5Dclose>;
using H5Space = H5Obj<H5Sclose>;
using H5Attr = H5Obj<H5Aclose>;
using H5Type = H5Obj<H5Tclose>;
using H5Plist = H5Obj<H5Pclose>;

// A destination inside a file: a group path below the root of an opened or created file.
// The path is split into components the same way in both modes: a slash separates, a
// backslash makes the next character literal, empty components are skipped.
class H5Dest {
 public:
  // create: create (truncate) the file and the group path component by component.
  // Else open the file (read-only or read-write) and open the path component by component.
  H5Dest(const std::string& file_name, const std::string& group_path, bool create, bool read_only);
  // The two flags, named at the call.
  static constexpr bool create_new = true, open_existing = false;
  static constexpr bool for_reading = true, for_writing = false;

  // Where attributes, datasets and subgroups go: the group, or the file's root group.
  hid_t location() const { return group.valid() ? hid_t(group) : hid_t(file); }

  // Closes the group, then the file; throws on a failure (see H5Obj::close).
  void close();

  H5File file;
  H5Group group;  // declared after the file: destroyed, and so closed, before it
};

// The components of a group path (see H5Dest).
std::vector<std::string> group_path_components(const std::string& group_path);

// Splits a file[:group] argument: the first colon that is not doubled and not the first
// character separates the file name from the group path; a doubled colon is one colon of the
// file name; the group path is the rest, unchanged.
void separate_components(const char* argument, std::string& file_name, std::string& group_path);

// The path of an object in its file, or of the object that holds an attribute; "(unknown)"
// when the library cannot tell.
std::string h5_path(hid_t id);

// Whether a location has an attribute / a link (group or dataset) of that name.
bool h5_has_attribute(hid_t location, const char* name, const char* message);
bool h5_has_link(hid_t location, const char* name, const char* message);

// The number of members (links) of a group.
std::uint64_t h5_member_count(hid_t group, const char* message);

// The dimensions of a simple dataspace of the given rank; message when they cannot be read.
std::vector<hsize_t> h5_dims(hid_t space, int rank, const char* message);

// Reads a dataset, whole (H5S_ALL for both spaces) or through a file selection into a memory
// space that it fills, into values of mem_type. A stored value that an integer memory type
// cannot hold as it is (negative for an unsigned type, fractional, too large, not a number) is
// refused, where the library would clip or truncate it, with "Dataset <path> holds a value
// that is not a whole number in the range of <type>". A real memory type takes what the
// library converts: a value beyond its range becomes infinite, for the caller's finiteness
// check. Any other failure throws message.
void h5_read_dataset(hid_t dataset, hid_t mem_type, hid_t mem_space, hid_t file_space, void* values,
                     const std::string& message);

// The same for all values of an attribute ("Attribute <name> of <path> holds ...").
void h5_read_attribute(hid_t attribute, hid_t mem_type, void* values, const std::string& message);

// A complex dataset must be stored as a compound with numeric members "r" and "i" (the library
// would read any other compound as zeros without a complaint). what names the data in the
// message.
void check_complex_storage(hid_t dataset, const std::string& what);

}  // namespace zantho
