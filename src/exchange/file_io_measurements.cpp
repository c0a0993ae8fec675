// The reading regions of the HDF5 back end: every thread reads the diffraction patterns of its
// own thread division. HDF5 calls are serialised by named critical sections (fileio for the
// older layout, pattern by pattern; critical_hdf5 for the grouped layout, held for a thread's
// whole list); a failure inside a section leaves the section before it propagates.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "core/area_map.h"
#include "core/assertion.h"
#include "core/checked_size.h"
#include "core/debug.h"
#include "core/finite_values.h"
#include "core/mpi_iter.h"
#include "core/overlap_info.h"
#include "core/thread_support.h"
#include "exchange/hdf5_support.h"
#include "exchange/measurement_reading.h"

namespace zantho {
namespace {

// Runs work inside the named critical section; a failure is carried past the section's end.
template <typename Work>
void in_fileio(Work&& work) {
  // OpenMP requires an exception thrown in a critical section to be caught there by the same
  // thread. The pointer is declared outside so that it outlives the section, and it stays null
  // when work succeeds.
  std::exception_ptr failure;
#pragma omp critical(fileio)
  {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Critical sections exclude each other only under the same name, so this one does not exclude
// in_fileio. The two never compete here, because read_measurements gives the whole team one
// layout. Work must not enter the same section again, or the thread would wait for itself.
template <typename Work>
void in_critical_hdf5(Work&& work) {
  std::exception_ptr failure;
#pragma omp critical(critical_hdf5)
  {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// probe modes x object modes zero-filled frames of the pattern's size.
std::vector<matrix<complex_t>> make_iterates(const overlap_info& info, const overlap_element& el, index_t nrows,
                                             index_t ncols) {
  // The first factor is widened so that the product is formed in size_t. Three probe modes and two
  // object modes give six frames.
  const std::size_t n = std::size_t(info.pinfos[el.probe].nmodes) * info.groups[el.object].nmodes;
  std::vector<matrix<complex_t>> frames;
  frames.reserve(n);
  for (std::size_t k = 0; k < n; ++k) frames.push_back(matrix<complex_t>::zeros(nrows, ncols));
  return frames;
}

// Reads an (n, 2) unsigned 64-bit selection of a bad-pixel list into pixels.
void read_pixels(hid_t set, hid_t mem_space, hid_t file_space, index_t n, std::vector<pixel>& pixels,
                 const char* message) {
  static_assert(sizeof(pixel) == 2 * sizeof(std::uint64_t), "a pixel is one (row, column) pair");
  // HDF5 writes straight into the vector's storage, so it must have its final size first. n has to
  // equal the number of selected rows: three rows deliver six integers, which fill three pixels.
  pixels.resize(n);
  h5_read_dataset(set, H5T_NATIVE_UINT64, mem_space, file_space, pixels.data(), message);
}

// One pattern group of the older layout: "measurement_<k>" with diff_pat and bad_pixels.
void read_older_position(measurement_reading& r, overlap_element& el) {
  // The shapes are compared before the file is touched. The pattern is sized by the probe but
  // masked with the detector's pixel list and gaps, so both must describe the same frame.
  const probe_info& p = r.info.pinfos[el.probe];
  const detector& d = r.detectors[el.detector];
  if (d.nrows != p.nrows || d.ncols != p.ncols) throw zantho_exception("Detector/probe size mismatch");
  // Two numbers are in play: el.idx names the group in the file, while f is the slot in
  // r.measurements and r.iterates.
  const std::uint32_t f = el.flat_index();
  const std::string name = "measurement_" + std::to_string(el.idx);
  if (debug::traces(debug::hdf5_traffic)) {
#pragma omp critical(cout)
    std::cout << "Rank " << mpi_iter::rank() << " thread " << omp_get_thread_num() << ": " << name << std::endl;
  }

  // The results live outside the lambda, so only the HDF5 work holds the section and the threads
  // can check and prepare their patterns side by side. The handles are locals of the lambda, so
  // they are destroyed while the section is still held.
  matrix<fp_t> pattern;
  std::vector<pixel> bad;
  in_fileio([&] {
    H5Group group(H5Gopen2(r.group, name.c_str(), H5P_DEFAULT), "Unable to open measurement");
    {
      H5Dataset set(H5Dopen2(group, "diff_pat", H5P_DEFAULT), "Unable to open diffraction pattern");
      H5Space space(H5Dget_space(set), "Unable to open diffraction pattern data space");
      const std::vector<hsize_t> dims = h5_dims(space, 2, "Diffraction pattern data space dimension read error");
      // This test must come before the read: H5S_ALL transfers the whole dataset, and the buffer
      // below is sized from the probe, not from the file.
      if (dims[0] != p.nrows || dims[1] != p.ncols)
        throw zantho_exception("Diffraction pattern dimensions don't match probe dimensions");
      // The matrix constructor takes columns before rows, the reverse of the order in dims.
      pattern = matrix<fp_t>(p.ncols, p.nrows, matrix<fp_t>::alloc(checked_mul(p.nrows, p.ncols)), true);
      h5_checked(H5Dread(set, hdf5_trait<fp_t>::type(), H5S_ALL, H5S_ALL, H5P_DEFAULT, pattern.elements),
                 "Unable to read diffraction pattern");
    }
    // A group without this link leaves bad empty, meaning no bad pixels beyond the detector's own.
    // A list that is present must have at least one row.
    if (h5_has_link(group, "bad_pixels", "Unable to open saturated pixels data space")) {
      H5Dataset set(H5Dopen2(group, "bad_pixels", H5P_DEFAULT), "Unable to open saturated pixels data space");
      H5Space space(H5Dget_space(set), "Unable to open saturated pixels data space");
      const std::vector<hsize_t> dims = h5_dims(space, 2, "Saturated pixels data space dimension read error");
      if (dims[0] < 1 || dims[1] != 2) throw zantho_exception("Saturated pixels data space dimension error");
      // The declared length is bounded before read_pixels allocates for it. A 256 x 256 pattern
      // allows at most 65536 rows.
      check_list_length(set, dims[0], "bad pixel", 1, p.nrows, p.ncols, "pattern");
      read_pixels(set, H5S_ALL, H5S_ALL, dims[0], bad, "Unable to read saturated pixels");
    }
  });

  const area_map& gaps = *r.gaps[el.detector];
  // This has to precede prepare_measurement, which uses these coordinates to write into the
  // pattern without testing them again.
  check_bad_pixels(bad, p.nrows, p.ncols, gaps, "Bad pixel");
  // The 0 passed for max_sum marks the values as amplitudes already, so no square root or scaling
  // is applied.
  r.negatives_clamped += prepare_measurement(pattern, f, "dataset /measurements/" + name + "/diff_pat", d, bad, gaps, 0,
                                             num_overlap_elements());
  diffpat* dp = new diffpat(std::move(pattern));
  r.measurements[f] = dp;
  dp->bad_pixels = std::move(bad);
  // The size comes from the probe because pattern has been moved from by now.
  r.iterates[f] = make_iterates(r.info, el, p.nrows, p.ncols);
}

// The outer index o is the object group, and its range is half open: first 4 and last 7 read
// elements 4, 5 and 6. A thread whose ranges are all empty reads nothing, which is not an error in
// this layout.
void read_older(measurement_reading& r) {
  const division_info& div = get_thread_div_info(listidx_t(omp_get_thread_num()));
  for (std::size_t o = 0; o < div.element_ranges.size(); ++o)
    for (unsigned e = div.element_ranges[o].first; e < div.element_ranges[o].last; ++e)
      read_older_position(r, r.info.groups[o].elements[e]);
}

// Selects the low group_shift bits of an element's idx, the pattern's index in its group; the bits
// above are the group number. With a shift of 32, for instance, 0x200000005 would be pattern 5 of
// group 2.
constexpr std::uint64_t index_mask = (std::uint64_t(1) << group_shift) - 1;

// The open datasets of one measurement group of the grouped layout.
struct open_group {
  // All ones stands for no group yet, so the first element in read_grouped causes an open.
  std::uint64_t number = ~std::uint64_t(0);
  H5Group group;
  H5Dataset data;
  H5Dataset bad_pixels;
  // Zero means the group has no such attribute, and its values are then taken as amplitudes.
  std::uint64_t max_sum = 0;
  std::vector<hsize_t> bad_index;  // per pattern: end of its rows in bad_pixels

  // Opens group g of `patterns` patterns of rows x cols pixels. Its bad-pixel list may have as
  // many rows as the patterns have pixels; its index must hold a non-decreasing entry for every
  // pattern (entries beyond are not read), none beyond the list, and give no pattern more bad
  // pixels than it has pixels.
  void open(hid_t measurement, std::uint64_t g, std::uint32_t patterns, index_t rows, index_t cols) {
    // The old datasets are closed before their group. Closing bad_pixels also matters for the next
    // group: its validity tells read_grouped_position whether a list exists, so a leftover handle
    // would apply the previous group's pixels.
    bad_pixels.close();
    data.close();
    group.close();
    bad_index.clear();
    // Set before the opens below have succeeded. That does no harm, since a failure ends the
    // thread's whole list and this object with it.
    number = g;
    const std::string name = "n" + std::to_string(g);
    group = H5Group(H5Gopen2(measurement, name.c_str(), H5P_DEFAULT), "Unable to open measurement group");
    max_sum = 0;
    if (h5_has_attribute(group, "max_sum", "Unable to open max_sum attribute data space")) {
      H5Attr attr(H5Aopen(group, "max_sum", H5P_DEFAULT), "Unable to open max_sum attribute data space");
      H5Space space(H5Aget_space(attr), "Unable to open max_sum attribute data space");
      // The read below stores into a single integer, so an attribute with more than one element
      // would write past it.
      if (H5Sget_simple_extent_type(space) != H5S_SCALAR)
        throw zantho_exception("Unexpected max_sum attribute data space dimensionality");
      h5_read_attribute(attr, H5T_NATIVE_UINT64, &max_sum, "Unable to read max_sum attribute");
    }
    data = H5Dataset(H5Dopen2(group, "data", H5P_DEFAULT), "Unable to open diffraction pattern data");
    // Without a list, bad_index stays empty; it may be indexed only while bad_pixels is valid.
    if (!h5_has_link(group, "bad_pixels", "Unable to retrieve saturated pixel data space")) return;

    bad_pixels = H5Dataset(H5Dopen2(group, "bad_pixels", H5P_DEFAULT), "Unable to retrieve saturated pixel data space");
    H5Space space(H5Dget_space(bad_pixels), "Unable to retrieve saturated pixel data space");
    const std::vector<hsize_t> dims = h5_dims(space, 2, "Saturated pixels data space dimension error");
    if (dims[1] != 2) throw zantho_exception("Saturated pixels data space dimension error");
    // The bound covers all patterns of the group together: 10 patterns of 4 x 5 pixels allow 200
    // rows. Unlike in the older layout, a list with no rows is accepted.
    check_list_length(bad_pixels, dims[0], "bad pixel", patterns, rows, cols, "pattern");

    H5Dataset index(H5Dopen2(group, "bad_pixels_index", H5P_DEFAULT), "Unable to open bad pixel index data");
    H5Space index_space(H5Dget_space(index), "Unable to retrieve saturated pixel index data space");
    const std::vector<hsize_t> n = h5_dims(index_space, 1, "Unexpected bad pixel index data space dimensionality");
    if (n[0] < patterns)
      throw zantho_exception("Bad pixel index of measurement group " + name + " has " + std::to_string(n[0]) +
                             " entries for " + std::to_string(patterns) + " patterns");
    // Only the first `patterns` entries are selected, so a longer index still fits bad_index.
    const hsize_t first = 0, entries = patterns;
    h5_checked(H5Sselect_hyperslab(index_space, H5S_SELECT_SET, &first, nullptr, &entries, nullptr),
               "Unable to select saturated pixel indices");
    H5Space index_mem(H5Screate_simple(1, &entries, nullptr), "Unable to create saturated pixel index memory dataspace");
    bad_index.resize(patterns);
    h5_read_dataset(index, H5T_NATIVE_HSIZE, index_mem, index_space, bad_index.data(),
                    "Unable to read saturated pixel indices");
    for (std::size_t j = 0; j < bad_index.size(); ++j) {
      const hsize_t begin = j == 0 ? 0 : bad_index[j - 1];
      // The order test comes first because the values are unsigned: for a decreasing entry, the
      // subtraction further down would wrap to a huge count. Equal neighbours are valid and mean a
      // pattern without bad pixels.
      if (bad_index[j] < begin)
        throw zantho_exception("Bad pixel index of measurement group " + name + " decreases at entry " +
                               std::to_string(j));
      if (bad_index[j] > dims[0])
        throw zantho_exception("Bad pixel index of measurement group " + name + " points past the " +
                               std::to_string(dims[0]) + " bad pixels at entry " + std::to_string(j));
      if (bad_index[j] - begin > rows * cols)
        throw zantho_exception("Bad pixel index of measurement group " + name + " gives " +
                               std::to_string(bad_index[j] - begin) + " bad pixels to pattern " + std::to_string(j) +
                               ", more than the " + std::to_string(rows * cols) + " pixels of its " +
                               std::to_string(rows) + " x " + std::to_string(cols) + " frame");
    }
  }
};

// Pattern j of the open group into slot f.
void read_grouped_position(measurement_reading& r, open_group& g, overlap_element& el, std::uint64_t j,
                           std::uint32_t f) {
  if (debug::traces(debug::hdf5_traffic))
    std::cout << "Rank " << mpi_iter::rank() << " thread " << omp_get_thread_num() << ": data " << f << "(" << g.number
              << "/" << j << ")" << std::endl;

  H5Space space(H5Dget_space(g.data), "Unable to retrieve measurement data space");
  const std::vector<hsize_t> dims = h5_dims(space, 3, "Measurement data space dimension error");
  // read_grouped has compared j only with the group's count in r.offsets; this compares it with
  // what the dataset really holds.
  if (j >= dims[0]) throw zantho_exception("Measurement data space dimension error");
  // One whole frame is selected. For j = 3 in a 10 x 128 x 128 dataset, the start is {3, 0, 0} and
  // the count {1, 128, 128}.
  const hsize_t start[3] = {j, 0, 0}, count[3] = {1, dims[1], dims[2]};
  h5_checked(H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr),
             "Unable to select measurement data slice");
  // The memory space is the same slab without its leading 1. HDF5 needs equal numbers of selected
  // elements, not equal ranks.
  H5Space mem(H5Screate_simple(2, &count[1], nullptr), "Unable to create measurement memory data space");
  // The buffer is sized from the file's own dimensions, so the read fits whatever they are; they
  // are compared with detector and probe further down.
  matrix<fp_t> pattern(dims[2], dims[1], matrix<fp_t>::alloc(checked_mul(dims[1], dims[2], "pattern size")), true);
  h5_checked(H5Dread(g.data, hdf5_trait<fp_t>::type(), mem, space, H5P_DEFAULT, pattern.elements),
             "Unable to read measurement data slice");

  std::vector<pixel> bad;
  if (g.bad_pixels.valid()) {
    // Each entry is an end, and the previous entry is the start. With entries {2, 2, 5}, pattern 0
    // has rows 0 and 1, pattern 1 has none, and pattern 2 has rows 2 to 4.
    const hsize_t begin = j == 0 ? 0 : g.bad_index[j - 1], end = g.bad_index[j];
    if (end > begin) {
      H5Space bad_space(H5Dget_space(g.bad_pixels), "Unable to retrieve saturated pixel data space");
      const hsize_t bstart[2] = {begin, 0}, bcount[2] = {end - begin, 2};
      h5_checked(H5Sselect_hyperslab(bad_space, H5S_SELECT_SET, bstart, nullptr, bcount, nullptr),
                 "Unable to select saturated pixel elements");
      // This space covers only the selected rows, so they land at the start of bad wherever they
      // lie in the file.
      H5Space bad_mem(H5Screate_simple(2, bcount, nullptr), "Unable to create saturated pixels memory dataspace");
      read_pixels(g.bad_pixels, bad_mem, bad_space, end - begin, bad, "Unable to read saturated pixels");
    }
  }

  const detector& d = r.detectors[el.detector];
  const probe_info& p = r.info.pinfos[el.probe];
  // Rows and columns must agree before the masking below, because the detector's pixel list and
  // gap map are used as coordinates in this pattern.
  if (dims[1] != d.nrows || dims[1] != p.nrows)
    throw zantho_exception("Diffraction pattern/detector/probe disagreement on number of rows");
  if (dims[2] != d.ncols || dims[2] != p.ncols)
    throw zantho_exception("Diffraction pattern/detector/probe disagreement on number of columns");

  const area_map& gaps = *r.gaps[el.detector];
  check_bad_pixels(bad, d.nrows, d.ncols, gaps, "Bad pixel");
  const std::string source = "dataset /measurement/n" + std::to_string(g.number) + "/data, slab " + std::to_string(j);
  r.negatives_clamped += prepare_measurement(pattern, f, source, d, bad, gaps, g.max_sum, num_overlap_elements());
  diffpat* dp = new diffpat(std::move(pattern));
  r.measurements[f] = dp;
  dp->bad_pixels = std::move(bad);
  r.iterates[f] = make_iterates(r.info, el, dims[1], dims[2]);
  // The low 32 bits now hold the slot and the upper ones are kept: 0x200000005 with slot 105
  // becomes 0x200000069. The index within the group is lost by this, so the caller must sort and
  // take j beforehand, and an element cannot be read a second time by its idx.
  el.idx = (el.idx & ~std::uint64_t(0xffffffffu)) | f;
}

void read_grouped(measurement_reading& r) {
  const division_info& div = get_thread_div_info(listidx_t(omp_get_thread_num()));
  // Pointers are sorted instead of elements: the order in r.info.groups stays as it is, and the
  // change to idx reaches the original element.
  std::vector<overlap_element*> mine;
  for (std::size_t o = 0; o < div.element_ranges.size(); ++o)
    for (unsigned e = div.element_ranges[o].first; e < div.element_ranges[o].last; ++e)
      mine.push_back(&r.info.groups[o].elements[e]);
  // An empty share is an error here, whereas read_older accepts it.
  if (mine.empty())
    throw zantho_exception(
        "Too few diffraction patterns to make use of all threads (waste of compute resources: reduce the number of "
        "threads or processes)");
  // (group, index in group) order: each group is opened once and read front to back.
  std::sort(mine.begin(), mine.end(), [](const overlap_element* a, const overlap_element* b) { return a->idx < b->idx; });

  // The section is held throughout because g keeps its handles open from one element to the next,
  // and g is destroyed inside it too. Preparing the patterns therefore also runs one thread at a
  // time in this layout.
  in_critical_hdf5([&] {
    open_group g;
    for (overlap_element* el : mine) {
      const std::uint64_t group = el->idx >> group_shift, j = el->idx & index_mask;
      ZANTHO_ASSERT(group < r.offsets.size() && j < r.offsets[group].count);
      const zantho_io::mgroup_offset_t& offset = r.offsets[group];
      const probe_info& p = r.info.pinfos[el->probe];  // the size of the group's patterns
      // Because the list is sorted, the number changes only when a group is finished, so no group
      // is opened twice by a thread.
      if (group != g.number) g.open(r.group, group, offset.count, p.nrows, p.ncols);
      // A group's patterns fill consecutive slots from its offset: offset 100 and j = 5 give slot
      // 105.
      read_grouped_position(r, g, *el, j, std::uint32_t(offset.offset + j));
    }
  });
}

// x[i] := sqrt(x[i]) * s, eight (four) lanes at a time.
inline void sqrt_scale(float* x, index_t n, float s) {
  // Inputs must not be negative, or the root is NaN. The loads and stores need no alignment. Of 19
  // values, 16 go through two vector steps and the last 3 through the scalar loop.
  index_t i = 0;
  const __m256 vs = _mm256_set1_ps(s);
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_sqrt_ps(_mm256_loadu_ps(x + i)), vs));
  for (; i < n; ++i) x[i] = std::sqrt(x[i]) * s;
}
// The type of fp_t picks the overload in normalize_measurement. Here 7 values take one vector step
// of four and three scalar ones.
inline void sqrt_scale(double* x, index_t n, double s) {
  index_t i = 0;
  const __m256d vs = _mm256_set1_pd(s);
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(x + i, _mm256_mul_pd(_mm256_sqrt_pd(_mm256_loadu_pd(x + i)), vs));
  for (; i < n; ++i) x[i] = std::sqrt(x[i]) * s;
}

// " in diffraction pattern <f> at row <r>, column <c>" for flat index i, then " (<source>)"
// unless source is empty.
std::string pixel_place(const matrix<fp_t>& pattern, std::uint32_t f, index_t i, const std::string& source) {
  // Elements are stored row by row: with 10 columns, index 37 is row 3, column 7.
  return " in diffraction pattern " + std::to_string(f) + " at row " + std::to_string(i / pattern.ncols) +
         ", column " + std::to_string(i % pattern.ncols) + (source.empty() ? "" : " (" + source + ")");
}

// x with three significant digits.
std::string three_digits(double x) {
  // The longest results, such as -1.23e+308, need 10 characters, so the buffer is ample. 12345
  // becomes 1.23e+04.
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", x);
  return text;
}

}  // namespace

// Every thread of the team runs the same reader, which finds its share by thread number. The
// readers throw, and no exception may leave an OpenMP parallel region, so they are run through the
// relay.
void read_measurements(measurement_reading& shared, bool grouped, region_relay& relay) {
#pragma omp parallel
  relay.run([&] {
    if (grouped)
      read_grouped(shared);
    else
      read_older(shared);
  });
}

// Turns each value x into the amplitude sqrt(x * n / max_sum) for n pixels. With 4 pixels and
// max_sum 100 the factor is 0.2, so 25 becomes 1. max_sum must not be zero and the values must not
// be negative; prepare_measurement sees to both.
void normalize_measurement(matrix<fp_t>& pattern, std::uint64_t max_sum) {
  const fp_t s = fp_t(std::sqrt(double(pattern.nelements()) / double(max_sum)));
  sqrt_scale(pattern.elements, pattern.nelements(), s);
}

void clear_unused_pixels(matrix<fp_t>& pattern, const detector& d, const std::vector<pixel>& bad,
                         const area_map& gaps) {
  // A pixel named in both lists is simply zeroed twice. Coordinates are used as given, so the
  // pattern's own list must have passed check_bad_pixels.
  for (const std::vector<pixel>* list : {&d.bad_pixels, &bad})
    for (const pixel& px : *list) pattern(px.row, px.col) = 0;
  gaps.clear_gaps(pattern);
}

std::uint64_t sanitize_measurement(matrix<fp_t>& pattern, std::uint32_t f, const std::string& source) {
  const index_t n = pattern.nelements();
  fp_t* x = pattern.elements;
  // The result is n when every value passes. The square is tested because later sums use it: in
  // float, 1e20 is finite but its square is not.
  const index_t i = first_without_finite_square(x, n);
  if (i != n) {
    const std::string where = pixel_place(pattern, f, i, source);
    // NaN and infinity have non-finite squares as well, so this test comes first to give them
    // their own message.
    if (!std::isfinite(x[i])) throw zantho_exception("Non-finite measured value" + where);
    throw zantho_exception("Measured value with a non-finite square" + where);
  }
  std::uint64_t negatives = 0;
  // Counting comes first, so a pattern without negatives is never written to. {-2, 0, 3} counts
  // one and becomes {0, 0, 3}.
  for (index_t k = 0; k < n; ++k) negatives += x[k] < 0;
  if (negatives)
    for (index_t k = 0; k < n; ++k) x[k] = std::max(x[k], fp_t(0));
  return negatives;
}

void require_carriable_pattern(const matrix<fp_t>& pattern, std::uint32_t f, const std::string& source,
                               std::uint64_t max_sum, std::uint32_t positions) {
  const index_t n = pattern.nelements();
  // The sum is kept in double so that float patterns can exceed the float range and still be
  // compared. Should a double sum overflow to infinity, it fails the comparison with the limit and
  // is rejected as well.
  double sum = 0;
  index_t largest = 0;
  for (index_t k = 0; k < n; ++k) {
    const double x = pattern.elements[k];
    // Adds up squared amplitudes as they will be after normalization. Intensities are already
    // squares up to the factor n / max_sum, applied after the loop: 30 and 70 with max_sum 50 give
    // 100 * 2 / 50 = 4. Amplitudes 3 and 4 give 25.
    sum += max_sum != 0 ? x : x * x;
    // Only the error message uses this index; of equal maxima, the first is reported.
    if (x > pattern.elements[largest]) largest = k;
  }
  if (max_sum != 0) sum *= double(n) / double(max_sum);
  const double limit = largest_pattern_square_sum<fp_t>(positions);
  if (sum <= limit) return;
  throw zantho_exception("Measured values too large" + pixel_place(pattern, f, largest, source) +
                         ": the pattern's squared amplitudes sum to " + three_digits(sum) + ", above " +
                         three_digits(limit) + ", the largest " + (sizeof(fp_t) == 4 ? "float" : "double") +
                         " value over 4 x " + std::to_string(positions) +
                         " scan positions (the value read at that pixel is " +
                         three_digits(pattern.elements[largest]) + ")");
}

std::uint64_t prepare_measurement(matrix<fp_t>& pattern, std::uint32_t f, const std::string& source, const detector& d,
                                  const std::vector<pixel>& bad, const area_map& gaps, std::uint64_t max_sum,
                                  std::uint32_t positions) {
  // The order of these steps matters. Unused pixels are zeroed first, so a NaN or a negative there
  // neither rejects the pattern nor counts. Clamping precedes the square roots, and the size test
  // precedes normalization because it expects values on the file's scale.
  clear_unused_pixels(pattern, d, bad, gaps);
  const std::uint64_t negatives = sanitize_measurement(pattern, f, source);
  require_carriable_pattern(pattern, f, source, max_sum, positions);
  if (max_sum != 0) normalize_measurement(pattern, max_sum);
  return negatives;
}

void check_list_length(hid_t dataset, hsize_t length, const std::string& entry, std::uint64_t frames, index_t rows,
                       index_t cols, const std::string& frame) {
  std::uint64_t frame_pixels, pixels;
  // If the pixel count overflows 64 bits, it exceeds any length the file can declare, so the list
  // passes. Otherwise a length equal to the count is still allowed: 2 frames of 3 x 4 accept 24
  // entries and reject 25.
  if (__builtin_mul_overflow(rows, cols, &frame_pixels) || __builtin_mul_overflow(frames, frame_pixels, &pixels) ||
      length <= pixels)
    return;
  const std::string size = std::to_string(rows) + " x " + std::to_string(cols);
  throw zantho_exception("Dataset " + h5_path(dataset) + " declares " + std::to_string(length) + " " + entry +
                         (length == 1 ? "" : "s") + ", more than the " + std::to_string(pixels) + " pixels of its " +
                         (frames == 1 ? size + " " + frame : std::to_string(frames) + " " + frame + "s of " + size));
}

void check_bad_pixels(const std::vector<pixel>& pixels, index_t nrows, index_t ncols, const area_map& gaps,
                      const std::string& what) {
  for (const pixel& px : pixels) {
    // Both bounds are tested before the gap lookup, so is_gap is asked only about pixels inside
    // the frame. An empty list passes, and so do repeated pixels.
    if (px.row >= nrows) throw zantho_exception(what + " row out of bounds");
    if (px.col >= ncols) throw zantho_exception(what + " column out of bounds");
    if (gaps.is_gap(px.row, px.col)) throw zantho_exception(what + " within detector modules gap");
  }
}

}  // namespace zantho
