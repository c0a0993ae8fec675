/*
 * Writes scan descriptions to HDF5 files and edits such files afterwards. The scan_fixture writers
 * create a file from scratch and fill it through write_attribute and write_dataset, while the
 * h5_put and h5_remove functions reopen an existing file for one change and close it again. The
 * two write helpers replace whatever has the same name, which is what lets the edits overwrite
 * parts of a finished file. HDF5 identifiers are held by handle objects, and failing calls become
 * exceptions through ok.
 */
#include "support/h5_fixture.h"

#include <algorithm>
#include <stdexcept>

namespace zantho_test {
namespace {

// A failing call in the fixture itself is a broken test, not an input error.
hid_t ok(hid_t id, const std::string& what) {
  // HDF5 reports failure as a negative number for identifiers and status codes alike, so herr_t
  // results pass through the same check.
  if (id < 0) throw std::runtime_error("h5_fixture: " + what);
  return id;
}

// Owns one HDF5 identifier together with the function that closes its kind. Locals are destroyed
// in reverse order, so groups and datasets close before the file they were opened from.
class handle {
 public:
  handle(hid_t identifier, herr_t (*closer)(hid_t), const std::string& what)
      : id(ok(identifier, what)), close(closer) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  // The -1 left behind keeps the destructor of the moved-from handle from closing an identifier
  // that now belongs to the new one.
  handle(handle&& other) noexcept : id(other.id), close(other.close) { other.id = -1; }
  ~handle() {
    if (id >= 0) close(id);
  }
  // Lets a handle be passed straight to the C functions; the caller only borrows the identifier.
  operator hid_t() const { return id; }

 private:
  hid_t id;
  herr_t (*close)(hid_t);
};

// The memory layout must match the offsets given in complex_type: the first double at 0, the
// second at sizeof(double).
struct complex_rec {
  double r, i;
};

// The member names can be changed to produce a compound of the same layout that is labelled
// differently.
handle complex_type(const char* first = "r", const char* second = "i") {
  handle t(H5Tcreate(H5T_COMPOUND, sizeof(complex_rec)), H5Tclose, "complex type");
  ok(H5Tinsert(t, first, 0, H5T_NATIVE_DOUBLE), "complex member");
  ok(H5Tinsert(t, second, sizeof(double), H5T_NATIVE_DOUBLE), "complex member");
  return t;
}

// H5F_ACC_TRUNC discards an existing file of that name, so each write starts from an empty one.
handle create_file(const std::string& path) {
  return handle(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose, "create " + path);
}
handle open_file(const std::string& path) {
  return handle(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose, "open " + path);
}
handle new_group(hid_t where, const std::string& name) {
  return handle(H5Gcreate2(where, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose, "group " + name);
}

void write_attribute(hid_t where, const std::string& name, hid_t type, const std::vector<hsize_t>& dims,
                     const void* values) {
  // H5Acreate2 fails on a name that exists, and deleting first also allows the type and shape to
  // change.
  if (H5Aexists(where, name.c_str()) > 0) ok(H5Adelete(where, name.c_str()), "delete attribute " + name);
  handle space(dims.empty() ? H5Screate(H5S_SCALAR)
                            : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
               H5Sclose, "attribute space");
  handle attr(H5Acreate2(where, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose, "attribute " + name);
  ok(H5Awrite(attr, type, values), "write attribute " + name);
}

void write_dataset(hid_t where, const std::string& name, hid_t type, const std::vector<hsize_t>& dims,
                   const void* values) {
  // Removing the old link frees the name for a dataset of another type or shape.
  if (H5Lexists(where, name.c_str(), H5P_DEFAULT) > 0) ok(H5Ldelete(where, name.c_str(), H5P_DEFAULT), "delete " + name);
  // Without values: chunked and extendible, so that any dimensions (zero, or more than memory
  // holds) cost nothing.
  const std::vector<hsize_t> unlimited(dims.size(), H5S_UNLIMITED);
  // A null maximum fixes the dataset at its current size; the unlimited one is for the case
  // without values.
  handle space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), values ? nullptr : unlimited.data()),
               H5Sclose, "dataset space");
  handle plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "dataset properties");
  // HDF5 accepts extendible dimensions only with chunked storage. Chunks of one element are valid
  // for any extent.
  if (!values) {
    std::vector<hsize_t> chunk(dims.size(), 1);
    ok(H5Pset_chunk(plist, static_cast<int>(chunk.size()), chunk.data()), "chunk");
  }
  handle ds(H5Dcreate2(where, name.c_str(), type, space, H5P_DEFAULT, plist, H5P_DEFAULT), H5Dclose, "dataset " + name);
  if (values) ok(H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "write " + name);
}

void write_u64(hid_t where, const std::string& name, const std::vector<hsize_t>& dims,
               const std::vector<std::uint64_t>& values) {
  write_dataset(where, name, H5T_NATIVE_UINT64, dims, values.data());
}

void scalar_u32(hid_t where, const char* name, unsigned value) {
  write_attribute(where, name, H5T_NATIVE_UINT, {}, &value);
}
void scalar_u64(hid_t where, const char* name, std::uint64_t value) {
  write_attribute(where, name, H5T_NATIVE_UINT64, {}, &value);
}

void write_detector(hid_t where, const std::string& name, const fixture_detector& d) {
  handle g = new_group(where, name);
  scalar_u64(g, "rows", d.rows);
  scalar_u64(g, "columns", d.cols);
  std::vector<fixture_module> modules = d.modules;
  // Without explicit modules a single one covers the frame: an 8 x 8 detector gives the row 8, 8,
  // 0, 0.
  if (modules.empty()) modules.push_back({d.rows, d.cols, 0, 0});
  std::vector<std::uint64_t> m;
  for (const auto& x : modules) m.insert(m.end(), {x.rows, x.cols, x.first_row, x.first_col});
  write_u64(g, "modules", {modules.size(), 4}, m);
  if (!d.bad_pixels.empty()) {
    std::vector<std::uint64_t> b;
    for (const auto& p : d.bad_pixels) b.insert(b.end(), {p.row, p.col});
    write_u64(g, "bad_pixels", {d.bad_pixels.size(), 2}, b);
  }
}

void write_shapes(hid_t file, const char* name, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& shapes) {
  std::vector<std::uint64_t> v;
  for (const auto& s : shapes) v.insert(v.end(), {s.first, s.second});
  write_u64(file, name, {shapes.size(), 2}, v);
}

}  // namespace

scan_fixture scan_fixture::grid(std::uint64_t object_rows, std::uint64_t object_cols, std::uint64_t probe_rows,
                                std::uint64_t probe_cols, unsigned rows, unsigned cols, std::uint64_t step) {
  // With 3 x 3 positions and step 4 the last window starts at (8, 8), so an 8 x 8 probe ends
  // exactly at the edge of a 16 x 16 object. The column varies fastest in the order of positions.
  scan_fixture s;
  s.probes.push_back({probe_rows, probe_cols});
  s.objects.push_back({object_rows, object_cols});
  s.detectors.push_back({probe_rows, probe_cols});
  fixture_group g;
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < cols; ++c) g.positions.push_back({r * step, c * step});
  s.groups.push_back(g);
  return s;
}

std::uint32_t scan_fixture::num_positions() const {
  std::uint32_t n = 0;
  for (const auto& g : groups) n += static_cast<std::uint32_t>(g.positions.size());
  return n;
}

void scan_fixture::write_measurements(const std::string& path) const {
  // The default encodes the place in the value: pattern 1, row 2, column 3 gives 1 + 1 + 0.02 +
  // 0.0003 = 2.0203, so mixed-up patterns or axes show.
  auto value = pattern ? pattern : [](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
    return 1.0 + f + 0.01 * static_cast<double>(r) + 0.0001 * static_cast<double>(c);
  };
  handle file = create_file(path);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> shapes;
  for (const auto& p : probes) shapes.push_back({p.rows, p.cols});
  write_shapes(file, "probes", shapes);
  shapes.clear();
  for (const auto& o : objects) shapes.push_back({o.rows, o.cols});
  write_shapes(file, "objects", shapes);

  const bool grouped = layout == h5_layout::grouped;
  if (grouped) {
    const int format = 2;
    write_attribute(file, "format", H5T_NATIVE_INT, {}, &format);
  }
  {
    handle dets = new_group(file, grouped ? "detector" : "detectors");
    for (std::size_t d = 0; d < detectors.size(); ++d)
      write_detector(dets, (grouped ? "n" : "detector_") + std::to_string(d), detectors[d]);
  }
  handle meas = new_group(file, grouped ? "measurement" : "measurements");
  // Counts patterns across all groups and advances in the same order in both layouts, so a pattern
  // has the same values in either.
  std::uint32_t flat = 0;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const fixture_group& g = groups[gi];
    const fixture_probe& p = probes.at(g.probe);
    // Row-major, with the column fastest, as HDF5 expects for dimensions (rows, cols). The size
    // comes from the group's probe, not from its detector.
    auto pattern_of = [&](std::uint32_t f) {
      std::vector<double> v(p.rows * p.cols);
      for (std::uint64_t r = 0; r < p.rows; ++r)
        for (std::uint64_t c = 0; c < p.cols; ++c) v[r * p.cols + c] = value(f, r, c);
      return v;
    };
    // Gives row, column pairs in one flat list, so the number of pixels is half its size.
    // Positions beyond the end of the group's lists have none.
    auto bad_of = [&](std::size_t j) {
      std::vector<std::uint64_t> b;
      if (j < g.bad_pixels.size())
        for (const auto& x : g.bad_pixels[j]) b.insert(b.end(), {x.row, x.col});
      return b;
    };
    if (grouped) {
      handle mg = new_group(meas, "n" + std::to_string(gi));
      scalar_u32(mg, "detector", g.detector);
      scalar_u32(mg, "probe", g.probe);
      scalar_u32(mg, "object", g.object);
      if (g.max_sum) scalar_u64(mg, "max_sum", g.max_sum);
      std::vector<double> data;
      std::vector<std::uint64_t> positions, bad;
      std::vector<hsize_t> bad_index;
      for (std::size_t j = 0; j < g.positions.size(); ++j) {
        const auto v = pattern_of(flat++);
        data.insert(data.end(), v.begin(), v.end());
        positions.insert(positions.end(), {g.positions[j].row, g.positions[j].col});
        const auto b = bad_of(j);
        bad.insert(bad.end(), b.begin(), b.end());
        // Each entry is the running total after its pattern, that is, the end of its range:
        // patterns with 2, 0 and 1 bad pixels give 2, 2, 3. There is no leading 0.
        bad_index.push_back(bad.size() / 2);
      }
      write_dataset(mg, "data", H5T_NATIVE_DOUBLE, {g.positions.size(), p.rows, p.cols}, data.data());
      write_u64(mg, "positions", {g.positions.size(), 2}, positions);
      // The test is on the outer list, so a group with lists that are all empty still gets both
      // datasets, with zero pixels.
      if (!g.bad_pixels.empty()) {
        write_u64(mg, "bad_pixels", {bad.size() / 2, 2}, bad);
        write_dataset(mg, "bad_pixels_index", H5T_NATIVE_HSIZE, {bad_index.size()}, bad_index.data());
      }
    } else {
      for (std::size_t j = 0; j < g.positions.size(); ++j) {
        // The name uses flat before pattern_of advances it below; the numbering therefore
        // continues from one group to the next.
        handle m = new_group(meas, "measurement_" + std::to_string(flat));
        scalar_u32(m, "detector", g.detector);
        scalar_u32(m, "probe", g.probe);
        scalar_u32(m, "object", g.object);
        const std::uint64_t pos[2] = {g.positions[j].row, g.positions[j].col};
        write_attribute(m, "position", H5T_NATIVE_UINT64, {2}, pos);
        const auto v = pattern_of(flat++);
        write_dataset(m, "diff_pat", H5T_NATIVE_DOUBLE, {p.rows, p.cols}, v.data());
        const auto b = bad_of(j);
        if (!b.empty()) write_u64(m, "bad_pixels", {b.size() / 2, 2}, b);
      }
    }
  }
}

void scan_fixture::write_initial_conditions(const std::string& path) const {
  // The defaults differ by index and mode, and the imaginary part changes with row and column, so
  // swapped elements can be noticed.
  auto pv = probe_value ? probe_value : [](unsigned i, unsigned m, std::uint64_t r, std::uint64_t c) {
    return std::complex<double>(1.0 + 0.5 * m + 0.1 * i, 0.01 * static_cast<double>(r) - 0.02 * static_cast<double>(c));
  };
  auto ov = object_value ? object_value : [](unsigned i, unsigned s, unsigned m, std::uint64_t r, std::uint64_t c) {
    return std::complex<double>(0.9 - 0.1 * m - 0.05 * s + 0.01 * i, 0.001 * static_cast<double>(r * 3 + c));
  };
  handle file = create_file(path);
  // Keeps the nested groups open until the function ends, since where is only a borrowed
  // identifier. Growth of the vector moves the handles but leaves the identifiers unchanged.
  std::vector<handle> chain;
  hid_t where = file;
  std::string part;
  // Runs one step past the end so that the last part is created too: "a/b" makes a, then b inside
  // it. Empty parts are skipped, so an empty init_group leaves where at the file's root.
  for (std::size_t i = 0; i <= init_group.size(); ++i) {
    if (i == init_group.size() || init_group[i] == '/') {
      if (!part.empty()) {
        chain.emplace_back(H5Gcreate2(where, part.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose, part);
        where = chain.back();
      }
      part.clear();
    } else {
      part += init_group[i];
    }
  }
  for (const auto& a : unsigned_attributes) scalar_u32(where, a.first.c_str(), a.second);
  for (const auto& a : real_attributes) write_attribute(where, a.first, H5T_NATIVE_DOUBLE, {}, &a.second);
  if (!slice_distances.empty())
    write_attribute(where, "slice_distances", H5T_NATIVE_DOUBLE, {slice_distances.size()}, slice_distances.data());

  handle ctype = complex_type();
  {
    handle g = new_group(where, "probes");
    for (unsigned i = 0; i < probes.size(); ++i) {
      const fixture_probe& p = probes[i];
      std::vector<complex_rec> v;
      // The mode is the slowest index, matching the mode axis put in front of the dimensions
      // below.
      for (unsigned m = 0; m < p.modes; ++m)
        for (std::uint64_t r = 0; r < p.rows; ++r)
          for (std::uint64_t c = 0; c < p.cols; ++c) {
            const auto z = pv(i, m, r, c);
            v.push_back({z.real(), z.imag()});
          }
      std::vector<hsize_t> dims = {p.rows, p.cols};
      // One mode is stored as (rows, cols) unless the axis is requested; 2 modes give (2, rows,
      // cols).
      if (p.modes != 1 || p.with_mode_axis) dims.insert(dims.begin(), p.modes);
      write_dataset(g, "probe_" + std::to_string(i), ctype, dims, v.data());
    }
  }
  handle g = new_group(where, "objects");
  for (unsigned i = 0; i < objects.size(); ++i) {
    const fixture_object& o = objects[i];
    std::vector<complex_rec> v;
    // The loops nest in the order of the full dimensions below: slice, mode, row, column.
    for (unsigned s = 0; s < o.slices; ++s)
      for (unsigned m = 0; m < o.modes; ++m)
        for (std::uint64_t r = 0; r < o.rows; ++r)
          for (std::uint64_t c = 0; c < o.cols; ++c) {
            const auto z = ov(i, s, m, r, c);
            v.push_back({z.real(), z.imag()});
          }
    const int rank = o.rank ? o.rank : (o.slices > 1 ? 4 : o.modes > 1 ? 3 : 2);
    const std::vector<hsize_t> all = {o.slices, o.modes, o.rows, o.cols};
    // Takes the last rank entries: 1 slice with 3 modes gives rank 3 and (3, rows, cols), while an
    // explicit rank of 4 gives (1, 3, rows, cols).
    const std::vector<hsize_t> dims(all.end() - rank, all.end());
    write_dataset(g, "object_" + std::to_string(i), ctype, dims, v.data());
  }
}

void h5_remove(const std::string& file, const std::string& path) {
  // Deleting the link makes the object unreachable under this path; for a group that includes what
  // is reachable only through it.
  handle f = open_file(file);
  ok(H5Ldelete(f, path.c_str(), H5P_DEFAULT), "remove " + path);
}

void h5_remove_attribute(const std::string& file, const std::string& object, const std::string& name) {
  handle f = open_file(file);
  ok(H5Adelete_by_name(f, object.c_str(), name.c_str(), H5P_DEFAULT), "remove attribute " + name);
}

void h5_put_attribute(const std::string& file, const std::string& object, const std::string& name, hid_t type,
                      const std::vector<hsize_t>& dims, const void* values) {
  handle f = open_file(file);
  // H5Oopen takes groups and datasets alike, so the attribute can sit on either.
  handle o(H5Oopen(f, object.c_str(), H5P_DEFAULT), H5Oclose, "open " + object);
  write_attribute(o, name, type, dims, values);
}

void h5_put_attribute(const std::string& file, const std::string& object, const std::string& name, std::uint64_t value) {
  h5_put_attribute(file, object, name, H5T_NATIVE_UINT64, {}, &value);
}

void h5_put_dataset(const std::string& file, const std::string& path, hid_t type, const std::vector<hsize_t>& dims,
                    const void* values) {
  handle f = open_file(file);
  const auto slash = path.rfind('/');
  // Splits at the last slash: "/a/b/c" gives parent "/a/b" and name "c", while "/c" and "c" both
  // have the root as parent. The parent must already exist.
  const std::string parent = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  handle g(H5Gopen2(f, parent.c_str(), H5P_DEFAULT), H5Gclose, "open " + parent);
  write_dataset(g, name, type, dims, values);
}

void h5_put_dataset(const std::string& file, const std::string& path, const std::vector<hsize_t>& dims,
                    const std::vector<std::uint64_t>& values) {
  h5_put_dataset(file, path, H5T_NATIVE_UINT64, dims, values.data());
}

void h5_put_compound_dataset(const std::string& file, const std::string& path, const std::vector<hsize_t>& dims,
                             const char* first, const char* second) {
  // The buffer needs one record per element, so the product must fit in memory; a single zero
  // dimension makes it empty.
  hsize_t n = 1;
  for (hsize_t d : dims) n *= d;
  std::vector<complex_rec> v(n, complex_rec{1.0, 2.0});
  handle t = complex_type(first, second);
  h5_put_dataset(file, path, t, dims, v.data());
}

void h5_put_complex_extent(const std::string& file, const std::string& path, const std::vector<hsize_t>& dims) {
  // The null values passed on select the branch of write_dataset that only declares the extent, so
  // no buffer of that size is allocated.
  handle t = complex_type();
  h5_put_dataset(file, path, t, dims, nullptr);
}

void h5_put_group(const std::string& file, const std::string& path) {
  handle f = open_file(file);
  // The returned handle is a temporary, so the new group is closed at once and stays in the file.
  new_group(f, path);
}

}  // namespace zantho_test
