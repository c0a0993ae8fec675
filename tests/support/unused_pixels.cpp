/*
 * Overwrites, in place, the pixels of a measurement file's patterns that carry no used data. A
 * mask of used pixels is built once from the detector's modules and bad pixels, then copied for
 * each pattern and reduced by that pattern's own bad pixels. Pattern datasets are read whole as
 * doubles, changed in memory and written back whole. The two layouts differ in where the patterns
 * and their bad-pixel lists lie, so each has its own routine, chosen by an attribute at the file's
 * root.
 */
#include "support/unused_pixels.h"

#include <cstdint>
#include <vector>

#include "exchange/hdf5_support.h"

namespace zantho_test {
namespace {

using zantho::H5Dataset;
using zantho::H5Group;
using zantho::H5Space;

// A list that is absent comes back empty, so optional bad-pixel lists need no special case in the
// callers.
std::vector<std::uint64_t> read_u64(hid_t location, const char* name) {
  if (H5Lexists(location, name, H5P_DEFAULT) <= 0) return {};
  H5Dataset set(H5Dopen2(location, name, H5P_DEFAULT), std::string("cannot open ") + name);
  H5Space space(H5Dget_space(set), "no dataspace");
  std::vector<std::uint64_t> values(std::size_t(H5Sget_simple_extent_npoints(space)));
  zantho::h5_read_dataset(set, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, values.data(), std::string("cannot read ") + name);
  return values;
}

std::uint64_t read_size(hid_t location, const char* name) {
  std::uint64_t value = 0;
  zantho::H5Attr attr(H5Aopen(location, name, H5P_DEFAULT), std::string("cannot open ") + name);
  zantho::h5_read_attribute(attr, H5T_NATIVE_UINT64, &value, std::string("cannot read ") + name);
  return value;
}

// The pixels of a detector frame that hold used values: inside a module, not a bad pixel.
struct frame_mask {
  std::uint64_t rows = 0, cols = 0;
  std::vector<bool> used;

  explicit frame_mask(hid_t detector) : rows(read_size(detector, "rows")), cols(read_size(detector, "columns")) {
    // Modules must be marked before bad pixels are cleared, since marking sets every pixel of a
    // module.
    used.assign(rows * cols, false);
    const std::vector<std::uint64_t> modules = read_u64(detector, "modules");
    // Each module is four numbers: rows, columns, first row, first column. For example 8, 32, 10,
    // 0 marks rows 10 to 17 and columns 0 to 31.
    for (std::size_t k = 0; k + 3 < modules.size(); k += 4)
      for (std::uint64_t r = modules[k + 2]; r < modules[k + 2] + modules[k]; ++r)
        for (std::uint64_t c = modules[k + 3]; c < modules[k + 3] + modules[k + 1]; ++c) used[r * cols + c] = true;
    leave_out(read_u64(detector, "bad_pixels"));
  }
  void leave_out(const std::vector<std::uint64_t>& pixels) {
    // Pairs of (row, col): with 32 columns, (2, 5) clears element 69. A repeated pixel changes
    // nothing.
    for (std::size_t k = 0; k + 1 < pixels.size(); k += 2) used[pixels[k] * cols + pixels[k + 1]] = false;
  }
  // value at every unused pixel of frame n of values.
  void store(std::vector<double>& values, std::size_t n, double value) const {
    // Frames lie one after another in row-major order, so frame n starts at n times the pixels per
    // frame.
    for (std::size_t k = 0; k < used.size(); ++k)
      if (!used[k]) values[n * used.size() + k] = value;
  }
};

std::vector<double> read_doubles(hid_t set) {
  H5Space space(H5Dget_space(set), "no dataspace");
  std::vector<double> values(std::size_t(H5Sget_simple_extent_npoints(space)));
  zantho::h5_read_dataset(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, values.data(), "cannot read a pattern");
  return values;
}

void write_doubles(hid_t set, const std::vector<double>& values) {
  // HDF5 converts the doubles to the type the dataset was created with.
  zantho::h5_checked(H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()),
                     "cannot write a pattern");
}

void rewrite_older(hid_t file, double value) {
  H5Group detector(H5Gopen2(file, "detectors/detector_0", H5P_DEFAULT), "cannot open detector_0");
  const frame_mask detector_mask(detector);
  H5Group measurements(H5Gopen2(file, "measurements", H5P_DEFAULT), "cannot open measurements");
  const std::uint64_t n = zantho::h5_member_count(measurements, "cannot count measurements");
  for (std::uint64_t k = 0; k < n; ++k) {
    H5Group group(H5Gopen2(measurements, ("measurement_" + std::to_string(k)).c_str(), H5P_DEFAULT),
                  "cannot open a measurement");
    // A fresh copy per pattern keeps one pattern's bad pixels out of the next one's mask.
    frame_mask mask = detector_mask;
    mask.leave_out(read_u64(group, "bad_pixels"));
    H5Dataset set(H5Dopen2(group, "diff_pat", H5P_DEFAULT), "cannot open diff_pat");
    std::vector<double> values = read_doubles(set);
    mask.store(values, 0, value);
    write_doubles(set, values);
  }
}

void rewrite_grouped(hid_t file, double value) {
  H5Group detector(H5Gopen2(file, "detector/n0", H5P_DEFAULT), "cannot open detector n0");
  const frame_mask detector_mask(detector);
  H5Group measurement(H5Gopen2(file, "measurement", H5P_DEFAULT), "cannot open measurement");
  const std::uint64_t groups = zantho::h5_member_count(measurement, "cannot count measurement groups");
  for (std::uint64_t g = 0; g < groups; ++g) {
    H5Group group(H5Gopen2(measurement, ("n" + std::to_string(g)).c_str(), H5P_DEFAULT), "cannot open a group");
    const std::vector<std::uint64_t> bad = read_u64(group, "bad_pixels"), index = read_u64(group, "bad_pixels_index");
    H5Dataset set(H5Dopen2(group, "data", H5P_DEFAULT), "cannot open data");
    std::vector<double> values = read_doubles(set);
    // One dataset holds all patterns of the group: 5120 values with 32 x 32 frames make 5
    // patterns.
    const std::size_t patterns = values.size() / detector_mask.used.size();
    for (std::size_t j = 0; j < patterns; ++j) {
      frame_mask mask = detector_mask;
      if (!index.empty()) {
        // Entry j of the index is the end of pattern j's pairs, counted in pairs. With index 2, 5,
        // pattern 1 owns pairs 2 to 4, which are elements 4 to 9 of the flat list.
        const std::uint64_t begin = j == 0 ? 0 : index[j - 1];
        mask.leave_out(std::vector<std::uint64_t>(bad.begin() + std::ptrdiff_t(2 * begin),
                                                  bad.begin() + std::ptrdiff_t(2 * index[j])));
      }
      mask.store(values, j, value);
    }
    write_doubles(set, values);
  }
}

}  // namespace

void store_at_unused_pixels(const std::string& measurement_file, double value) {
  zantho::H5File file(H5Fopen(measurement_file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), "cannot open " + measurement_file);
  // Only the attribute's presence decides; its value is not read.
  if (H5Aexists(file, "format") > 0)
    rewrite_grouped(file, value);
  else
    rewrite_older(file, value);
}

}  // namespace zantho_test
