#pragma once

// Builds small measurement and initial-conditions files with the HDF5 C library, in the
// older layout (one group per pattern) or the grouped layout (format 2), and damages them in
// place for the tests of malformed input.
//
//   scan_fixture scan = scan_fixture::grid(16, 16, 8, 8, 3, 3, 4);  // object, probe, 3 x 3 positions
//   scan.write_measurements(dir + "/meas.h5");
//   scan.write_initial_conditions(dir + "/init.h5");

#include <hdf5.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zantho_test {

enum class h5_layout { older, grouped };

struct fixture_pixel {
  std::uint64_t row = 0, col = 0;
};

struct fixture_probe {
  std::uint64_t rows = 0, cols = 0;
  unsigned modes = 1;          // modes stored in the initial-conditions file
  bool with_mode_axis = false;  // store a single mode as (1, rows, cols) instead of (rows, cols)
};

struct fixture_object {
  std::uint64_t rows = 0, cols = 0;
  unsigned modes = 1, slices = 1;  // stored in the initial-conditions file
  int rank = 0;                    // dataset rank 2, 3 or 4; 0: the smallest that holds them
};

struct fixture_module {
  std::uint64_t rows = 0, cols = 0, first_row = 0, first_col = 0;
};

struct fixture_detector {
  std::uint64_t rows = 0, cols = 0;
  std::vector<fixture_module> modules;  // empty: one module covering the frame
  std::vector<fixture_pixel> bad_pixels;
};

// One measurement group; in the older layout its positions become consecutive measurements.
struct fixture_group {
  unsigned detector = 0, probe = 0, object = 0;
  std::vector<fixture_pixel> positions;  // probe window's first pixel in the object (row, col)
  std::uint64_t max_sum = 0;             // grouped layout: written as attribute when not 0
  // Per pattern of the group (empty, or one list per position): the pattern's bad pixels.
  std::vector<std::vector<fixture_pixel>> bad_pixels;
};

struct scan_fixture {
  h5_layout layout = h5_layout::grouped;
  std::vector<fixture_probe> probes;
  std::vector<fixture_object> objects;
  std::vector<fixture_detector> detectors;
  std::vector<fixture_group> groups;

  // Values written: pattern element (row, col) of the position with this flat index; probe
  // and object elements. Defaults are smooth, distinct and non-zero.
  std::function<double(std::uint32_t flat, std::uint64_t row, std::uint64_t col)> pattern;
  std::function<std::complex<double>(unsigned probe, unsigned mode, std::uint64_t row, std::uint64_t col)> probe_value;
  std::function<std::complex<double>(unsigned object, unsigned slice, unsigned mode, std::uint64_t row,
                                     std::uint64_t col)>
      object_value;

  // Initial-conditions file: the group that holds everything ("" = root; slash-separated,
  // created group by group) and its option attributes.
  std::string init_group;
  std::map<std::string, unsigned> unsigned_attributes;
  std::map<std::string, double> real_attributes;
  std::vector<double> slice_distances;  // written as attribute when not empty

  // One probe of probe_rows x probe_cols on one object, a grid of rows x cols positions
  // `step` apart starting at (0, 0), one detector of the probe's size, one measurement group.
  static scan_fixture grid(std::uint64_t object_rows, std::uint64_t object_cols, std::uint64_t probe_rows,
                           std::uint64_t probe_cols, unsigned rows, unsigned cols, std::uint64_t step);

  std::uint32_t num_positions() const;
  void write_measurements(const std::string& path) const;
  void write_initial_conditions(const std::string& path) const;
};

// Changes to an existing file, for malformed input. Paths are HDF5 paths inside the file
// ("/" is the root group).
void h5_remove(const std::string& file, const std::string& path);
void h5_remove_attribute(const std::string& file, const std::string& object, const std::string& name);
// (Re)writes an attribute; dims empty: scalar.
void h5_put_attribute(const std::string& file, const std::string& object, const std::string& name, hid_t type,
                      const std::vector<hsize_t>& dims, const void* values);
void h5_put_attribute(const std::string& file, const std::string& object, const std::string& name, std::uint64_t value);
// (Re)writes a dataset of the given type and dimensions; values may be null (nothing written:
// chunked, extendible storage, so that zero dimensions or more than memory holds cost nothing).
void h5_put_dataset(const std::string& file, const std::string& path, hid_t type, const std::vector<hsize_t>& dims,
                    const void* values);
void h5_put_dataset(const std::string& file, const std::string& path, const std::vector<hsize_t>& dims,
                    const std::vector<std::uint64_t>& values);
// A complex-looking dataset whose compound members are named first and second (doubles).
void h5_put_compound_dataset(const std::string& file, const std::string& path, const std::vector<hsize_t>& dims,
                             const char* first, const char* second);
// A complex dataset (members "r" and "i") of the given dimensions with nothing written
// (chunked and extendible, as h5_put_dataset without values).
void h5_put_complex_extent(const std::string& file, const std::string& path, const std::vector<hsize_t>& dims);
// Creates a group (parents must exist).
void h5_put_group(const std::string& file, const std::string& path);

}  // namespace zantho_test
