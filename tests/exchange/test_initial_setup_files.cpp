// The initial setup and the solution file through the program: malformed measurement and
// initial-conditions files, values whose square is not finite and patterns whose squares sum
// beyond the limit of the scan end the run with their message and exit status 1 (also on
// several processes, without a hang), and so does, at once, an input path that leads to no
// regular file (a pipe would block the reader); what bad pixels and module gaps hold changes
// nothing; zero iterations write the initial conditions back bit for bit, and a solution file
// serves as the next run's initial conditions.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/machine_memory.h"
#include "core/types.h"
#include "support/h5_fixture.h"
#include "support/run_program.h"
#include "support/scan_files.h"
#include "support/unused_pixels.h"
#include "zero_start_cases.h"

using namespace zantho_test;

namespace {

// 16 x 16 object, 8 x 8 probe, 3 x 3 positions 4 apart; the detector's column 3 is a gap.
scan_fixture gapped_scan(h5_layout layout) {
  scan_fixture s = scan_fixture::grid(16, 16, 8, 8, 3, 3, 4);
  s.layout = layout;
  // Each module is rows, columns, first row, first column: 8 x 3 at column 0 covers columns 0 to
  // 2, and 8 x 4 at column 4 covers 4 to 7. Neither covers column 3, which many cases below use as
  // the gap.
  s.detectors[0].modules = {{8, 3, 0, 0}, {8, 4, 0, 4}};
  return s;
}

const std::vector<std::string> no_iterations = {"--diffmap_iterations=0", "--max_mlh_iterations=0"};

// The program without iterations on the files, on np processes of two threads.
program_result run_on(const scan_files& f, int np = 1, std::vector<std::string> extra = {}) {
  // A copy, as the list is shared by the tests. The extra options go before the three files, whose
  // order is measurement, initial conditions, solution.
  std::vector<std::string> args = no_iterations;
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {f.meas, f.init, f.sol});
  return run_zantho_processes(np, 2, args, 120);
}

// One way to spoil an input. edit_scan changes the description that is then written, damage
// changes the written files, and a case uses one or both. They are std::function objects, since
// some of them carry captured values. message is the full text after "Exception: ".
struct malformed {
  const char* name;
  h5_layout layout;
  std::function<void(scan_fixture&)> edit_scan;    // before writing
  std::function<void(const scan_files&)> damage;       // after writing
  std::string message;
};

// Replaces the index of the group's bad-pixel list. Entry k is the end of pattern k's rows, and
// the rows start where those of pattern k - 1 end: with 1, 1, 3 pattern 0 owns row 0, pattern 1
// nothing, pattern 2 rows 1 and 2. The entries must therefore never decrease and never exceed the
// length of the list.
void set_index(const scan_files& f, const std::vector<hsize_t>& index) {
  h5_put_dataset(f.meas, "/measurement/n0/bad_pixels_index", H5T_NATIVE_HSIZE, {index.size()}, index.data());
}

// Three bad-pixel rows, owned by patterns 0 and 2 (index 1, 1, 3, 3, ...).
void three_bad_pixels(scan_fixture& s) {
  // One list for each of the 9 patterns; those not filled below stay empty. None of the three
  // pixels lies in the gap column, so the scan is valid until a case damages it.
  s.groups[0].bad_pixels.resize(9);
  s.groups[0].bad_pixels[0] = {{1, 1}};
  s.groups[0].bad_pixels[2] = {{2, 2}, {3, 5}};
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
// The build's precision decides which numbers overflow and which message follows, so the values
// and several expected texts below depend on it.
const bool single = sizeof(zantho::fp_t) == 4;
// Finite in the build's precision, with a square that is not; half_huge squares to more than
// half the largest number.
const double huge = single ? 1e20 : 1e160;
// In single precision 1.5e19 squares to 2.25e38, below the largest float of about 3.4e38, but two
// such squares sum to 4.5e38. In double precision 1e154 squares to 1e308, and twice that exceeds
// about 1.8e308.
const double half_huge = single ? 1.5e19 : 1e154;
// Finite with a finite square; in a pattern of values of 1 its square is the pattern's sum of
// squares (to three digits), beyond the limit of a scan of 9 positions.
const double squarable = single ? 1.8e19 : 1.3e154;
// The figures follow from the value: 1.8e19 squared is 3.24e38, and 3.4e38 / 36 is 9.45e36; in
// double precision 1.3e154 squared is 1.69e308, and 1.8e308 / 36 is 4.99e306. The 36 is 4 x 9
// positions, so a scan with another number of positions needs other texts.
const std::string square_sum_beyond =
    single ? "3.24e+38, above 9.45e+36, the largest float value over 4 x 9 scan positions (the value read at that "
             "pixel is 1.8e+19)"
           : "1.69e+308, above 4.99e+306, the largest double value over 4 x 9 scan positions (the value read at "
             "that pixel is 1.3e+154)";

// The refusal of a stored value that the memory type cannot hold without change.
std::string not_whole(const std::string& stored) {
  return stored + " holds a value that is not a whole number in the range of unsigned 64-bit integers";
}
// Stored as a signed type, so that a negative number reaches the file as it is; the empty
// dimension list makes the attribute a single value.
void put_i64(const std::string& file, const std::string& object, const char* name, std::int64_t value) {
  h5_put_attribute(file, object, name, H5T_NATIVE_INT64, {}, &value);
}
void put_doubles(const std::string& file, const std::string& path, const std::vector<hsize_t>& dims,
                 const std::vector<double>& values) {
  h5_put_dataset(file, path, H5T_NATIVE_DOUBLE, dims, values.data());
}
// An unsigned 64-bit dataset of the given dimensions with nothing written.
void declare_u64(const std::string& file, const std::string& path, const std::vector<hsize_t>& dims) {
  // Only the extent is recorded, so a test can declare a huge list cheaply. 536870913 rows of 4
  // numbers of 8 bytes would take a little over 16 GiB if a reader allocated them.
  h5_put_dataset(file, path, H5T_NATIVE_UINT64, dims, nullptr);
}

// Three object slices (two slice distances stored with the wavelength and the pixel size) whose
// slice `slice` holds `value` at one element.
std::function<void(scan_fixture&)> three_slices_holding(unsigned slice, std::complex<double> value) {
  // The returned function outlives this call, so it holds copies of slice and value, and so does
  // the inner one, which is called when the scan is written.
  return [slice, value](scan_fixture& s) {
    s.objects[0].slices = 3;
    // Three slices have two gaps between them, hence two distances.
    s.slice_distances = {2e-6, 3e-6};
    s.real_attributes = {{"wavelength", 1e-10}, {"drow", 1e-8}};
    // A single element, row 10 and column 3, of the chosen slice gets the value; the rest of the
    // object stays at an ordinary finite number.
    s.object_value = [slice, value](unsigned, unsigned sl, unsigned, std::uint64_t r, std::uint64_t c) {
      return sl == slice && r == 10 && c == 3 ? value : std::complex<double>(0.9, 0.1);
    };
  };
}

std::vector<malformed> malformed_cases() {
  // Stand for "no change" before and after writing, so that each case names just the step in which
  // its fault arises.
  auto nothing = [](scan_fixture&) {};
  auto intact = [](const scan_files&) {};
  return {
      {"pattern_bad_pixel_in_gap_older", h5_layout::older,
       [](scan_fixture& s) {
         s.groups[0].bad_pixels.resize(9);
         // Pixel (0, 0) lies in a module and is accepted; (6, 3) lies in the gap and causes the
         // refusal, so the reader has to check more than the first entry of a list.
         s.groups[0].bad_pixels[4] = {{0, 0}, {6, 3}};
       },
       intact, "Bad pixel within detector modules gap"},
      {"pattern_bad_pixel_in_gap_grouped", h5_layout::grouped,
       [](scan_fixture& s) {
         s.groups[0].bad_pixels.resize(9);
         s.groups[0].bad_pixels[7] = {{2, 3}};
       },
       intact, "Bad pixel within detector modules gap"},
      {"pattern_bad_pixel_outside_frame", h5_layout::grouped,
       [](scan_fixture& s) {
         s.groups[0].bad_pixels.resize(9);
         // Columns run from 0 to 7, so 8 is the first one outside the frame.
         s.groups[0].bad_pixels[1] = {{1, 8}};
       },
       intact, "Bad pixel column out of bounds"},
      {"detector_bad_pixel_in_gap", h5_layout::grouped, [](scan_fixture& s) { s.detectors[0].bad_pixels = {{0, 3}}; },
       intact, "Detector bad pixel within detector modules gap"},
      {"detector_wider_than_patterns", h5_layout::grouped, nothing,
       [](const scan_files& f) { h5_put_attribute(f.meas, "/detector/n0", "columns", 9); },
       "Diffraction pattern/detector/probe disagreement on number of columns"},
      {"detector_taller_than_patterns", h5_layout::grouped, nothing,
       [](const scan_files& f) { h5_put_attribute(f.meas, "/detector/n0", "rows", 10); },
       "Diffraction pattern/detector/probe disagreement on number of rows"},
      {"detector_size_differs_older", h5_layout::older, nothing,
       [](const scan_files& f) { h5_put_attribute(f.meas, "/detectors/detector_0", "rows", 9); },
       "Detector/probe size mismatch"},
      {"module_outside_frame", h5_layout::grouped, nothing,
       [](const scan_files& f) { h5_put_dataset(f.meas, "/detector/n0/modules", {1, 4}, {8, 8, 1, 0}); },
       "Detector 0: module outside the detector frame"},
      {"modules_missing_older", h5_layout::older, nothing,
       [](const scan_files& f) { h5_remove(f.meas, "/detectors/detector_0/modules"); }, "Unable to open modules group"},
      {"modules_missing_grouped", h5_layout::grouped, nothing,
       [](const scan_files& f) { h5_remove(f.meas, "/detector/n0/modules"); }, "Unable to open detector modules data"},
      {"bad_pixel_index_missing", h5_layout::grouped, three_bad_pixels,
       [](const scan_files& f) { h5_remove(f.meas, "/measurement/n0/bad_pixels_index"); }, "Unable to open bad pixel index data"},
      {"bad_pixel_index_decreasing", h5_layout::grouped, three_bad_pixels,
       [](const scan_files& f) { set_index(f, {1, 1, 3, 2, 3, 3, 3, 3, 3}); },
       "Bad pixel index of measurement group n0 decreases at entry 3"},
      {"bad_pixel_index_too_short", h5_layout::grouped, three_bad_pixels, [](const scan_files& f) { set_index(f, {1, 1, 3}); },
       "Bad pixel index of measurement group n0 has 3 entries for 9 patterns"},
      {"bad_pixel_index_past_the_list", h5_layout::grouped, three_bad_pixels,
       [](const scan_files& f) { set_index(f, {1, 1, 3, 3, 3, 3, 3, 3, 4}); },
       "Bad pixel index of measurement group n0 points past the 3 bad pixels at entry 8"},
      {"non_finite_value_older", h5_layout::older,
       [](scan_fixture& s) {
         s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) { return f == 4 && r == 1 && c == 2 ? nan : 1.0; };
       },
       intact,
       "Non-finite measured value in diffraction pattern 4 at row 1, column 2 (dataset "
       "/measurements/measurement_4/diff_pat)"},
      {"non_finite_value_grouped", h5_layout::grouped,
       [](scan_fixture& s) {
         // Every row of frame 6 holds infinity at column 7; the message names the first in reading
         // order, row 0.
         s.pattern = [](std::uint32_t f, std::uint64_t, std::uint64_t c) {
           return f == 6 && c == 7 ? std::numeric_limits<double>::infinity() : 1.0;
         };
       },
       intact,
       "Non-finite measured value in diffraction pattern 6 at row 0, column 7 (dataset /measurement/n0/data, slab "
       "6)"},
      // Refused before a negative value would become 0.
      {"minus_infinity_older", h5_layout::older,
       [](scan_fixture& s) {
         s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) { return f == 3 && r == 2 && c == 5 ? -inf : 1.0; };
       },
       intact,
       "Non-finite measured value in diffraction pattern 3 at row 2, column 5 (dataset "
       "/measurements/measurement_3/diff_pat)"},
      {"value_squared_beyond_precision_older", h5_layout::older,
       [](scan_fixture& s) {
         s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) { return f == 4 && r == 1 && c == 2 ? huge : 1.0; };
       },
       intact,
       "Measured value with a non-finite square in diffraction pattern 4 at row 1, column 2 (dataset "
       "/measurements/measurement_4/diff_pat)"},
      {"value_squared_beyond_precision_grouped", h5_layout::grouped,
       [](scan_fixture& s) {
         // Negative measured values are otherwise set to 0, which would hide this one. The
         // expected message shows that the square is tested on the value as stored.
         s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) { return f == 6 && r == 5 && c == 0 ? -huge : 1.0; };
       },
       intact,
       "Measured value with a non-finite square in diffraction pattern 6 at row 5, column 0 (dataset "
       "/measurement/n0/data, slab 6)"},
      // Intensities, as a group with max_sum holds them, are refused all the same.
      {"intensity_squared_beyond_precision", h5_layout::grouped,
       [](scan_fixture& s) {
         s.groups[0].max_sum = 64;
         s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) { return f == 2 && r == 7 && c == 6 ? huge : 1.0; };
       },
       intact,
       "Measured value with a non-finite square in diffraction pattern 2 at row 7, column 6 (dataset "
       "/measurement/n0/data, slab 2)"},
      // A value whose square is finite, in a pattern whose squares sum beyond the limit of a scan
      // of 9 positions (the largest value over 4 x 9), in either layout.
      {"pattern_square_sum_beyond_the_scan_older", h5_layout::older,
       [](scan_fixture& s) {
         // The square of this one value is finite, so the check of single values lets it pass, and
         // only the sum over the pattern exceeds the limit. The ones at the other pixels are far
         // too small to alter the printed digits.
         s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
           return f == 4 && r == 1 && c == 2 ? squarable : 1.0;
         };
       },
       intact,
       "Measured values too large in diffraction pattern 4 at row 1, column 2 (dataset "
       "/measurements/measurement_4/diff_pat): the pattern's squared amplitudes sum to " +
           square_sum_beyond},
      {"pattern_square_sum_beyond_the_scan_grouped", h5_layout::grouped,
       [](scan_fixture& s) {
         s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
           return f == 6 && r == 5 && c == 0 ? squarable : 1.0;
         };
       },
       intact,
       "Measured values too large in diffraction pattern 6 at row 5, column 0 (dataset /measurement/n0/data, slab "
       "6): the pattern's squared amplitudes sum to " +
           square_sum_beyond},
      {"value_beyond_precision_at_a_used_pixel", h5_layout::older,
       [](scan_fixture& s) {
         // Becomes infinite when read into a float and is then refused as non-finite. A double
         // holds it, but its square of 1e600 overflows, hence the two texts.
         s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) { return f == 4 && r == 1 && c == 2 ? 1e300 : 1.0; };
       },
       intact,
       single ? "Non-finite measured value in diffraction pattern 4 at row 1, column 2 (dataset "
                "/measurements/measurement_4/diff_pat)"
              : "Measured value with a non-finite square in diffraction pattern 4 at row 1, column 2 (dataset "
                "/measurements/measurement_4/diff_pat)"},
      {"max_sum_negative", h5_layout::grouped, nothing,
       [](const scan_files& f) { put_i64(f.meas, "/measurement/n0", "max_sum", -1); },
       not_whole("Attribute max_sum of /measurement/n0")},
      {"max_sum_fractional", h5_layout::grouped, [](scan_fixture& s) { s.groups[0].max_sum = 64; },
       [](const scan_files& f) {
         // The scan is written with a max_sum of 64, which is then replaced by 64.5; cut to a
         // whole number it would look valid again.
         const double v = 64.5;
         h5_put_attribute(f.meas, "/measurement/n0", "max_sum", H5T_NATIVE_DOUBLE, {}, &v);
       },
       not_whole("Attribute max_sum of /measurement/n0")},
      {"detector_rows_negative", h5_layout::grouped, nothing,
       [](const scan_files& f) { put_i64(f.meas, "/detector/n0", "rows", -8); },
       not_whole("Attribute rows of /detector/n0")},
      {"modules_fractional", h5_layout::older, nothing,
       [](const scan_files& f) { put_doubles(f.meas, "/detectors/detector_0/modules", {1, 4}, {8, 8, 0, 0.5}); },
       not_whole("Dataset /detectors/detector_0/modules")},
      {"detector_bad_pixel_negative", h5_layout::grouped, nothing,
       [](const scan_files& f) {
         // Signed storage: read as unsigned without a check, -1 would become another row number
         // instead of an error about the stored value.
         const std::int64_t v[2] = {-1, 0};
         h5_put_dataset(f.meas, "/detector/n0/bad_pixels", H5T_NATIVE_INT64, {1, 2}, v);
       },
       not_whole("Dataset /detector/n0/bad_pixels")},
      {"pattern_bad_pixel_negative_older", h5_layout::older, nothing,
       [](const scan_files& f) {
         const std::int64_t v[2] = {0, -1};
         h5_put_dataset(f.meas, "/measurements/measurement_3/bad_pixels", H5T_NATIVE_INT64, {1, 2}, v);
       },
       not_whole("Dataset /measurements/measurement_3/bad_pixels")},
      {"pattern_bad_pixel_fractional_grouped", h5_layout::grouped, three_bad_pixels,
       [](const scan_files& f) { put_doubles(f.meas, "/measurement/n0/bad_pixels", {3, 2}, {1, 1, 2, 2, 3, 5.5}); },
       not_whole("Dataset /measurement/n0/bad_pixels")},
      {"bad_pixel_index_fractional", h5_layout::grouped, three_bad_pixels,
       [](const scan_files& f) {
         // Entry 2 lies between its neighbours 1 and 3, so the order of the index is intact and
         // the fraction is the one thing to refuse.
         put_doubles(f.meas, "/measurement/n0/bad_pixels_index", {9}, {1, 1, 2.5, 3, 3, 3, 3, 3, 3});
       },
       not_whole("Dataset /measurement/n0/bad_pixels_index")},
      {"probe_not_a_number", h5_layout::grouped,
       [](scan_fixture& s) {
         s.probe_value = [](unsigned, unsigned, std::uint64_t r, std::uint64_t c) {
           return std::complex<double>(r == 3 && c == 4 ? nan : 1.0, 0.5);
         };
       },
       intact, "Non-finite value in initial probe 0 mode 0 (dataset /probes/probe_0)"},
      {"probe_infinite_imaginary_part", h5_layout::older,
       [](scan_fixture& s) {
         s.probe_value = [](unsigned, unsigned, std::uint64_t r, std::uint64_t c) {
           return std::complex<double>(1.0, r == 7 && c == 7 ? -inf : 0.5);
         };
       },
       intact, "Non-finite value in initial probe 0 mode 0 (dataset /probes/probe_0)"},
      // Each part squares to a finite number, their sum does not.
      {"probe_squared_modulus_beyond_precision", h5_layout::older,
       [](scan_fixture& s) {
         // Both parts are half_huge in size, so checking each part's square alone would accept the
         // value; the reader has to test the sum of the two squares.
         s.probe_value = [](unsigned, unsigned, std::uint64_t r, std::uint64_t c) {
           return r == 6 && c == 1 ? std::complex<double>(half_huge, -half_huge) : std::complex<double>(1.0, 0.5);
         };
       },
       intact, "Value with a non-finite squared modulus in initial probe 0 mode 0 (dataset /probes/probe_0)"},
      {"probe_with_mode_axis_squared_modulus_beyond_precision", h5_layout::grouped,
       [](scan_fixture& s) {
         // The same check for a probe dataset that has an axis for its modes; here the imaginary
         // part alone overflows.
         s.probes[0].with_mode_axis = true;
         s.probe_value = [](unsigned, unsigned, std::uint64_t r, std::uint64_t c) {
           return std::complex<double>(1.0, r == 0 && c == 0 ? huge : 0.5);
         };
       },
       intact, "Value with a non-finite squared modulus in initial probe 0 mode 0 (dataset /probes/probe_0)"},
      {"object_squared_modulus_beyond_precision", h5_layout::grouped,
       [](scan_fixture& s) {
         // The negative sign makes no difference to the squared modulus, which is what overflows.
         s.object_value = [](unsigned, unsigned, unsigned, std::uint64_t r, std::uint64_t c) {
           return std::complex<double>(r == 9 && c == 11 ? -huge : 0.9, 0.1);
         };
       },
       intact, "Value with a non-finite squared modulus in initial object 0 slice 0 mode 0 (dataset /objects/object_0)"},
      {"object_not_a_number", h5_layout::older,
       [](scan_fixture& s) {
         s.object_value = [](unsigned, unsigned, unsigned, std::uint64_t r, std::uint64_t c) {
           return std::complex<double>(0.9, r == 15 && c == 0 ? nan : 0.1);
         };
       },
       intact, "Non-finite value in initial object 0 slice 0 mode 0 (dataset /objects/object_0)"},
      // Every slice read is checked, not the first alone.
      {"object_slice_1_not_a_number", h5_layout::grouped, three_slices_holding(1, {nan, 0.1}), intact,
       "Non-finite value in initial object 0 slice 1 mode 0 (dataset /objects/object_0)"},
      {"object_slice_1_infinite", h5_layout::older, three_slices_holding(1, {0.9, inf}), intact,
       "Non-finite value in initial object 0 slice 1 mode 0 (dataset /objects/object_0)"},
      {"object_slice_1_squared_modulus_beyond_precision", h5_layout::grouped, three_slices_holding(1, {huge, 0.1}),
       intact, "Value with a non-finite squared modulus in initial object 0 slice 1 mode 0 (dataset /objects/object_0)"},
      {"object_last_slice_not_a_number", h5_layout::older, three_slices_holding(2, {0.9, nan}), intact,
       "Non-finite value in initial object 0 slice 2 mode 0 (dataset /objects/object_0)"},
      {"object_last_slice_minus_infinity", h5_layout::grouped, three_slices_holding(2, {-inf, 0.1}), intact,
       "Non-finite value in initial object 0 slice 2 mode 0 (dataset /objects/object_0)"},
      {"object_last_slice_squared_modulus_beyond_precision", h5_layout::older,
       three_slices_holding(2, {half_huge, half_huge}), intact,
       "Value with a non-finite squared modulus in initial object 0 slice 2 mode 0 (dataset /objects/object_0)"},
      {"stored_format_0", h5_layout::older, nothing,
       [](const scan_files& f) {
         // The program reports the older layout as format 0, yet a measurement file that states
         // format 0 itself is refused.
         const int zero = 0;
         h5_put_attribute(f.meas, "/", "format", H5T_NATIVE_INT, {}, &zero);
       },
       "Unsupported measurement file format"},
      {"object_with_128_stored_modes", h5_layout::grouped, [](scan_fixture& s) { s.objects[0].modes = 128; }, intact,
       "Object mode dimension out of bounds"},
      {"probe_with_128_stored_modes", h5_layout::grouped, [](scan_fixture& s) { s.probes[0].modes = 128; }, intact,
       "Probe mode dimension out of bounds"},
      // Lists declared longer than their frames allow, nothing written: refused before anything
      // is allocated for them.
      {"modules_beyond_the_pixels_grouped", h5_layout::grouped, nothing,
       [](const scan_files& f) { declare_u64(f.meas, "/detector/n0/modules", {536870913, 4}); },
       "Dataset /detector/n0/modules declares 536870913 modules, more than the 64 pixels of its 8 x 8 detector"},
      {"modules_beyond_the_pixels_older", h5_layout::older, nothing,
       [](const scan_files& f) { declare_u64(f.meas, "/detectors/detector_0/modules", {65, 4}); },
       "Dataset /detectors/detector_0/modules declares 65 modules, more than the 64 pixels of its 8 x 8 detector"},
      {"detector_bad_pixels_beyond_the_pixels_older", h5_layout::older, nothing,
       [](const scan_files& f) { declare_u64(f.meas, "/detectors/detector_0/bad_pixels", {536870913, 2}); },
       "Dataset /detectors/detector_0/bad_pixels declares 536870913 bad pixels, more than the 64 pixels of its 8 x 8 "
       "detector"},
      {"detector_bad_pixels_beyond_the_pixels_grouped", h5_layout::grouped, nothing,
       [](const scan_files& f) { declare_u64(f.meas, "/detector/n0/bad_pixels", {65, 2}); },
       "Dataset /detector/n0/bad_pixels declares 65 bad pixels, more than the 64 pixels of its 8 x 8 detector"},
      {"pattern_bad_pixels_beyond_the_pixels_older", h5_layout::older, nothing,
       [](const scan_files& f) { declare_u64(f.meas, "/measurements/measurement_3/bad_pixels", {536870913, 2}); },
       "Dataset /measurements/measurement_3/bad_pixels declares 536870913 bad pixels, more than the 64 pixels of its "
       "8 x 8 pattern"},
      {"bad_pixels_beyond_the_pixels_of_the_group", h5_layout::grouped, three_bad_pixels,
       [](const scan_files& f) { declare_u64(f.meas, "/measurement/n0/bad_pixels", {577, 2}); },
       "Dataset /measurement/n0/bad_pixels declares 577 bad pixels, more than the 576 pixels of its 9 patterns of "
       "8 x 8"},
      {"bad_pixels_of_a_pattern_beyond_its_pixels", h5_layout::grouped, three_bad_pixels,
       [](const scan_files& f) {
         // The list of 200 rows is within the 9 x 64 = 576 pixels of the group, so the check of
         // the total passes. The index then gives pattern 2 the rows 0 to 64, which is 65 for a
         // frame of 64 pixels.
         declare_u64(f.meas, "/measurement/n0/bad_pixels", {200, 2});
         set_index(f, {0, 0, 65, 65, 65, 65, 65, 65, 65});
       },
       "Bad pixel index of measurement group n0 gives 65 bad pixels to pattern 2, more than the 64 pixels of its "
       "8 x 8 frame"},
  };
}

}  // namespace

TEST(initial_setup_files, malformed_input_ends_the_run_with_its_message) {
  for (const malformed& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    // Files under the case's own name, so the damage of one case does not reach the next.
    scan_files f(c.name);
    scan_fixture s = gapped_scan(c.layout);
    // The order matters: edit_scan works on the description and has no effect once the files are
    // written, while damage needs files that already exist.
    c.edit_scan(s);
    f.write(s);
    c.damage(f);
    // One mode of each is used, so stored modes beyond the limit are never read otherwise.
    const program_result r = run_on(f, 1, {"--probe_modes=1", "--object_modes=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The newline belongs to the text searched for, so a message that goes on after the expected
    // words does not match.
    EXPECT_NE(r.err.find("Exception: " + c.message + "\n"), std::string::npos) << r.err;
  }
}

namespace {

// Five difference-map and two refinement iterations on the files of a scan, on np processes.
program_result short_run(const scan_files& f, int np) {
  return run_zantho_processes(np, 2, {"--diffmap_iterations=5", "--max_mlh_iterations=2", f.meas, f.init, f.sol}, 120);
}

}  // namespace

TEST(initial_setup_files, initial_conditions_that_are_zero_everywhere_are_refused_and_nothing_is_written) {
  for (const zero_start_case& c : zero_start_cases()) {
    SCOPED_TRACE(c.name);
    scan_files f(std::string("zero_start_") + c.name);
    scan_fixture s = peer_scan();
    c.edit(s);
    f.write(s);
    const program_result r = short_run(f, 1);
    // Some cases are neighbours of the refused ones and have an empty message: their run must
    // succeed and write a solution.
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(std::filesystem::exists(f.sol));
    } else {
      EXPECT_EQ(r.status, 1);
      // The program's own line first; an MPI build may add its abort report.
      EXPECT_EQ(r.err.rfind("Exception: " + c.message + "\n", 0), 0u) << r.err;
      // The refusal has to come before the solution file is created, so that a failed run leaves
      // no file that looks like a result.
      EXPECT_FALSE(std::filesystem::exists(f.sol));
    }
  }
}

TEST(initial_setup_files, whether_an_object_is_zero_is_decided_over_all_processes) {
  // Object 0 is non-zero in its last rows only, which the last of three processes reads.
  scan_files f("object_non_zero_in_the_last_rows");
  scan_fixture s = peer_scan();
  s.object_value = [](unsigned i, unsigned sl, unsigned m, std::uint64_t r, std::uint64_t c) {
    // Object 1 keeps its ordinary values, so the outcome rests on object 0, which is zero in rows
    // 0 to 11. A process that judged by its own rows alone would refuse a valid object.
    return i == 1 || r >= 12 ? object_value(i, sl, m, r, c) : std::complex<double>(0, 0);
  };
  f.write(s);
  // Three processes, so that the first rows and the last are read by different ones and the
  // decision needs both.
  program_result run = short_run(f, 3);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(f.sol));

  // Zero in every row: every process refuses it.
  s.object_value = [](unsigned i, unsigned sl, unsigned m, std::uint64_t r, std::uint64_t c) {
    return i == 1 ? object_value(i, sl, m, r, c) : std::complex<double>(0, 0);
  };
  // Removes the solution of the successful run above, without which the last check could not tell
  // whether the refused run wrote one.
  std::filesystem::remove(f.sol);
  f.write(s);
  run = short_run(f, 3);
  // Just non-zero, as several processes fail together here.
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Exception: Initial object 0 is zero everywhere\n"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(f.sol));
}

TEST(initial_setup_files, a_failing_reader_on_several_processes_ends_every_process) {
  scan_files f("several_processes_fail");
  scan_fixture s = gapped_scan(h5_layout::grouped);
  s.groups[0].bad_pixels.resize(9);
  // Pattern 8 is the last of the nine, and column 3 is the gap. The other processes find nothing
  // wrong in their share, so the run ends only if the failure of one also ends those that would
  // wait for it.
  s.groups[0].bad_pixels[8] = {{4, 3}};  // read by the last process only
  f.write(s);
  const program_result r = run_on(f, 3);
  EXPECT_EQ(r.status, 1) << r.err;
  // The launcher's own report may come between the parts of a process's line.
  EXPECT_NE(r.err.find("Exception: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Bad pixel within detector modules gap"), std::string::npos) << r.err;
}

TEST(initial_setup_files, a_non_finite_object_row_read_by_one_process_ends_every_process) {
  const struct {
    const char* name;
    double value;
    // The texts stop at the object's number, before the slice, the mode and the dataset.
    const char* message;
  } cases[] = {{"object_row_not_finite", inf, "Non-finite value in initial object 0"},
               {"object_row_not_a_number", std::numeric_limits<double>::quiet_NaN(), "Non-finite value in initial object 0"},
               {"object_row_squared_beyond_precision", huge, "Value with a non-finite squared modulus in initial object 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scan_files f(c.name);
    scan_fixture s = gapped_scan(h5_layout::grouped);
    // A copy for the lambda below, which is stored in the scan and called when the files are
    // written.
    const double value = c.value;
    s.object_value = [value](unsigned, unsigned, unsigned, std::uint64_t r, std::uint64_t col) {
      return std::complex<double>(0.9, r == 15 && col == 9 ? value : 0.1);  // the last row: the last process's
    };
    f.write(s);
    const program_result r = run_on(f, 3);
    EXPECT_EQ(r.status, 1) << r.err;
    // Searched for without the "Exception: " before it, because output of the launcher may stand
    // between the two parts.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(f.sol));
  }
}

TEST(initial_setup_files, whole_numbers_stored_as_other_types_are_accepted) {
  for (h5_layout layout : {h5_layout::older, h5_layout::grouped}) {
    const bool grouped = layout == h5_layout::grouped;
    scan_files f(grouped ? "other_types_grouped" : "other_types_older");
    scan_fixture s = gapped_scan(layout);
    // Gives pattern 2 two bad pixels, so that the lists replaced further down exist and the scan
    // stays the same scan with other storage types.
    s.groups[0].bad_pixels.resize(9);
    s.groups[0].bad_pixels[2] = {{2, 2}, {3, 5}};
    f.write(s);
    const std::string detector = grouped ? "/detector/n0" : "/detectors/detector_0";
    put_i64(f.meas, detector, "rows", 8);
    // The two modules of gapped_scan once more, now as doubles; each number is whole, so nothing
    // is lost on reading.
    put_doubles(f.meas, detector + "/modules", {2, 4}, {8, 3, 0, 0, 8, 4, 0, 4});
    // The corner pixel (7, 7) lies inside the second module, so the list is valid and its 16-bit
    // type is the only unusual thing about it.
    const std::int16_t pixel[2] = {7, 7};
    h5_put_dataset(f.meas, detector + "/bad_pixels", H5T_NATIVE_INT16, {1, 2}, pixel);
    if (grouped) {
      const float max_sum = 64;
      h5_put_attribute(f.meas, "/measurement/n0", "max_sum", H5T_NATIVE_FLOAT, {}, &max_sum);
      put_doubles(f.meas, "/measurement/n0/bad_pixels", {2, 2}, {2, 2, 3, 5});
      // The list was replaced by two rows, both of pattern 2: the ends are 0 for patterns 0 and 1
      // and stay at 2 from pattern 2 on.
      put_doubles(f.meas, "/measurement/n0/bad_pixels_index", {9}, {0, 0, 2, 2, 2, 2, 2, 2, 2});
    } else {
      // The older layout keeps a list with each measurement and has no index, so the same two
      // pixels go to measurement 2 directly.
      h5_put_dataset(f.meas, "/measurements/measurement_2/bad_pixels", H5T_NATIVE_DOUBLE, {2, 2},
                     std::vector<double>{2, 2, 3, 5}.data());
    }
    const program_result r = run_on(f);
    EXPECT_EQ(r.status, 0) << (grouped ? "grouped " : "older ") << r.err;
  }
}

TEST(initial_setup_files, a_bad_pixel_index_is_read_only_as_far_as_its_group_has_patterns) {
  const struct {
    const char* name;
    std::function<void(const scan_files&)> index;
  } cases[] = {
      // 2^40 entries declared, nothing written: the 9 read are 0, no pattern has bad pixels.
      {"index_of_2^40_entries", [](const scan_files& f) { declare_u64(f.meas, "/measurement/n0/bad_pixels_index", {1ull << 40}); }},
      {"index_with_entries_beyond_that_are_no_index",
       [](const scan_files& f) {
         // The nine entries that belong to patterns are a valid index for three rows. The three
         // after them are a fraction, a decrease and a negative number, each of which would be
         // refused if it were read.
         put_doubles(f.meas, "/measurement/n0/bad_pixels_index", {12}, {1, 1, 3, 3, 3, 3, 3, 3, 3, 2.5, 0, -1});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scan_files f(c.name);
    scan_fixture s = gapped_scan(h5_layout::grouped);
    three_bad_pixels(s);
    f.write(s);
    // Replaces the index written with the scan; the list of three bad pixels stays and fits both
    // cases.
    c.index(f);
    const program_result r = run_on(f);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(initial_setup_files, an_object_is_weighed_against_the_memory_of_all_processes) {
  // 2^24 x 2^24 pixels declared, nothing written: the processes would divide its rows.
  scan_files f("object_beyond_memory");
  f.write(gapped_scan(h5_layout::grouped));
  // The measurement file states the object's size and the initial conditions hold its dataset, so
  // both are enlarged to keep them in agreement; otherwise the run could end over the mismatch.
  // 2^48 complex values need 2^51 bytes in single precision and 2^52 in double.
  h5_put_dataset(f.meas, "/objects", {1, 2}, {1ull << 24, 1ull << 24});
  h5_put_complex_extent(f.init, "/objects/object_0", {1ull << 24, 1ull << 24});
#ifdef ZANTHO_MPIRUN
  // More than one process can be tried only where the build knows a launcher.
  const int process_counts[] = {1, 3};
#else
  const int process_counts[] = {1};
#endif
  for (int np : process_counts) {
    SCOPED_TRACE(np);
    const program_result r = run_on(f, np);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Exception: "), std::string::npos) << r.err;
    // The message uses the singular for one process. The limit it quotes is the machine's memory
    // times the number of processes, so it differs between the two runs.
    const std::string processes = np == 1 ? "1 process" : std::to_string(np) + " processes";
    EXPECT_NE(r.err.find("Dataset /objects/object_0 gives an object of 16777216 x 16777216 pixels, 1 mode and 1 "
                         "slice: the objects up to it need more than the " +
                         std::to_string(zantho::machine_memory() * std::uint64_t(np)) +
                         " bytes of memory (physical and swap) of " + processes),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(f.sol));
  }
}

// A process divides its positions over its threads object by object, so a thread gets a pattern
// only when the process holds more positions of one object than the thread's number. The
// grouped layout refuses a thread left without one; the older layout runs it idle.
struct idle_thread_case {
  // Entry o is the number of positions on object o.
  std::vector<std::uint64_t> positions_per_object;
  int threads;
  bool idle;  // whether a thread gets no pattern
};

TEST(initial_setup_files, grouped_layout_refuses_an_idle_thread_the_older_layout_accepts_it) {
  // The highest thread number is threads - 1, so a thread stays idle exactly when the largest
  // count is below the number of threads. {3, 1} at 4 threads leaves thread 3 idle although there
  // are 4 positions in all, while {4, 1} feeds it.
  const idle_thread_case cases[] = {
      {{1, 1}, 2, true},     // 2 positions for 2 threads, but one of each object
      {{2, 2}, 3, true},     // more positions than threads, no object with 3
      {{3, 1}, 4, true},
      {{1, 3}, 3, false},    // the second object alone feeds every thread
      {{4, 1}, 4, false},
  };
  for (const idle_thread_case& c : cases) {
    // Object and probe have the same size, so (0, 0) is the one position that fits; it can be
    // repeated as often as a case needs.
    scan_fixture s = scan_fixture::grid(8, 8, 8, 8, 1, 1, 4);
    // Further objects and groups are copies of the first; the loop below then ties group o to
    // object o and gives it its own number of positions.
    s.objects.resize(c.positions_per_object.size(), s.objects[0]);
    s.groups.resize(c.positions_per_object.size(), s.groups[0]);
    for (std::size_t o = 0; o < s.groups.size(); ++o) {
      s.groups[o].object = unsigned(o);
      s.groups[o].positions.assign(c.positions_per_object[o], {0, 0});
    }
    for (h5_layout layout : {h5_layout::older, h5_layout::grouped}) {
      const std::string name = std::string("idle_thread_") + (layout == h5_layout::older ? "older" : "grouped");
      scan_files f(name);
      s.layout = layout;
      f.write(s);
      std::vector<std::string> args = no_iterations;
      args.insert(args.end(), {f.meas, f.init, f.sol});
      const program_result r = run_zantho_processes(1, c.threads, args, 120);
      // &c - cases is the index of the case, which works because c refers to the array's element
      // and is not a copy.
      const std::string where = name + " at " + std::to_string(c.threads) + " threads, case " +
                                std::to_string(&c - cases) + ": " + r.err;
      if (layout == h5_layout::older || !c.idle) {
        EXPECT_EQ(r.status, 0) << where;
      } else {
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_NE(r.err.find("Exception: Too few diffraction patterns to make use of all threads (waste of compute "
                             "resources: reduce the number of threads or processes)\n"),
                  std::string::npos)
            << where;
      }
    }
  }
}

TEST(initial_setup_files, an_empty_solution_file_name_is_refused) {
  scan_files f("empty_solution_name");
  f.write(gapped_scan(h5_layout::grouped));
  // Built by hand, since run_on would pass the solution path of the test files.
  std::vector<std::string> args = no_iterations;
  args.insert(args.end(), {f.meas, f.init, ":"});
  // ":" alone is the file name ":" (a colon at the first position belongs to the name); an
  // empty argument is the empty name.
  args.back() = "";
  const program_result r = run_zantho_processes(1, 2, args, 120);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Exception: Empty solution file path\n"), std::string::npos) << r.err;
}

TEST(initial_setup_files, negative_values_are_set_to_zero_and_counted) {
  scan_files f("negative_values");
  scan_fixture s = gapped_scan(h5_layout::older);
  s.pattern = [](std::uint32_t frame, std::uint64_t r, std::uint64_t c) {
    // The diagonals of frames 1 and 5, 8 pixels each, hold -0.5, which is finite and has a finite
    // square, so it is corrected and counted and does not end the run.
    return (frame == 1 || frame == 5) && r == c ? -0.5 : 1.0;
  };
  f.write(s);
  // 128 is debug bit 7, set for the line with the count.
  const program_result r = run_on(f, 1, {"--debug_flags=128"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 16 negative values on the diagonals, 2 of them at (3, 3) in the gap column, which holds 0
  // whatever was stored there.
  EXPECT_NE(r.out.find("Rank 0: 14 negative measured values set to 0\n"), std::string::npos) << r.out;
}

namespace {

// Datasets of a file as raw bytes in the build's precision, for bit-for-bit comparisons.
std::vector<unsigned char> dataset_bytes(const std::string& file, const std::string& path) {
  // Stays empty when the dataset cannot be opened. The failed expectation is recorded by then, so
  // two empty results that compare equal do not make the test pass.
  std::vector<unsigned char> bytes;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(f, 0) << file;
  const hid_t set = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
  EXPECT_GE(set, 0) << file << " " << path;
  if (set >= 0) {
    const hid_t space = H5Dget_space(set);
    const hid_t fp = sizeof(zantho::fp_t) == 4 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
    // Packed without padding, "r" directly followed by "i". The library matches members by name
    // and converts to this type, so files stored in different precisions can still be compared in
    // the precision the program works with.
    const hid_t type = H5Tcreate(H5T_COMPOUND, 2 * sizeof(zantho::fp_t));
    H5Tinsert(type, "r", 0, fp);
    H5Tinsert(type, "i", sizeof(zantho::fp_t), fp);
    bytes.resize(std::size_t(H5Sget_simple_extent_npoints(space)) * 2 * sizeof(zantho::fp_t));
    EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), 0);
    H5Tclose(type);
    H5Sclose(space);
    H5Dclose(set);
  }
  H5Fclose(f);
  return bytes;
}

}  // namespace

TEST(initial_setup_files, zero_iterations_write_the_initial_conditions_back_and_the_solution_serves_as_them) {
  scan_files f("round_trip");
  scan_fixture s = gapped_scan(h5_layout::grouped);
  // Two modes of the probe and of the object, so that the comparison also notices modes that are
  // swapped or left out.
  s.probes[0].modes = 2;
  s.objects[0].modes = 2;
  // A nested group that is not at the root, which the argument below then has to name after the
  // colon.
  s.init_group = "start/here";
  f.write(s);
  const std::string init_arg = f.init + ":start/here";
  // With three processes the object's rows are divided among them and must come together again in
  // the file unchanged.
  for (int np : {1, 3}) {
    SCOPED_TRACE(np);
    std::vector<std::string> args = no_iterations;
    args.insert(args.end(), {f.meas, init_arg, f.sol + ":first"});
    program_result r = run_zantho_processes(np, 2, args, 120);
    // An assertion that ends the test, as what follows reads the solution this run should have
    // written.
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* set : {"probes/probe_0", "objects/object_0"})
      EXPECT_EQ(dataset_bytes(f.sol, std::string("first/") + set), dataset_bytes(f.init, std::string("start/here/") + set))
          << set;

    // The solution as initial conditions: read back and written again unchanged.
    const std::string second = f.dir + "/second.h5";
    args = no_iterations;
    // The first solution is read from its group "first", while the second is written without a
    // group, so its datasets are found directly under the root.
    args.insert(args.end(), {f.meas, f.sol + ":first", second});
    r = run_zantho_processes(np, 2, args, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* set : {"probes/probe_0", "objects/object_0"})
      EXPECT_EQ(dataset_bytes(second, set), dataset_bytes(f.sol, std::string("first/") + set)) << set;
  }
}

TEST(initial_setup_files, a_probe_value_is_refused_where_its_square_is_beyond_the_precision) {
  // 1e300 is infinite in single precision and squares to infinity in double precision; 1e30
  // squares to infinity in single precision only, and double precision keeps it as stored.
  const struct {
    const char* name;
    double value;
    std::string message;  // "" when the run goes on
  } cases[] = {
      {"probe_1e300", 1e300,
       single ? "Non-finite value in initial probe 0 mode 0 (dataset /probes/probe_0)"
              : "Value with a non-finite squared modulus in initial probe 0 mode 0 (dataset /probes/probe_0)"},
      {"probe_1e30", 1e30,
       single ? "Value with a non-finite squared modulus in initial probe 0 mode 0 (dataset /probes/probe_0)" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scan_files f(c.name);
    scan_fixture s = gapped_scan(h5_layout::grouped);
    const double value = c.value;
    // One element, row 2 and column 5, carries the value with an imaginary part of 0, so its
    // squared modulus is the square of the value alone.
    s.probe_value = [value](unsigned, unsigned, std::uint64_t r, std::uint64_t col) {
      return std::complex<double>(r == 2 && col == 5 ? value : 1.0, 0.0);
    };
    f.write(s);
    const program_result r = run_on(f);
    if (!c.message.empty()) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("Exception: " + c.message + "\n"), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(f.sol));
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
      // Where the value is accepted it must also come back unaltered, neither clipped nor
      // rescaled.
      EXPECT_EQ(dataset_bytes(f.sol, "probes/probe_0"), dataset_bytes(f.init, "probes/probe_0"));
    }
  }
}

namespace {

// A dataset of a file as the bytes it stores.
std::vector<unsigned char> stored_bytes(const std::string& file, const std::string& path) {
  std::vector<unsigned char> bytes;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(f, 0) << file;
  const hid_t set = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
  EXPECT_GE(set, 0) << file << " " << path;
  if (set >= 0) {
    // Reads with the dataset's own type, so no conversion takes place and the bytes are those in
    // the file. dataset_bytes converts to complex numbers and would not suit the feedback
    // datasets, whose type need not be a compound.
    const hid_t type = H5Dget_type(set), space = H5Dget_space(set);
    bytes.resize(std::size_t(H5Sget_simple_extent_npoints(space)) * H5Tget_size(type));
    EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), 0);
    H5Sclose(space);
    H5Tclose(type);
    H5Dclose(set);
  }
  H5Fclose(f);
  return bytes;
}

// 9 x 9 positions of 32 x 32 frames on a 64 x 64 object; 2 x 2 detector modules 2 pixels
// apart, 3 bad pixels of the detector and 2 of every pattern.
simulated_files scan_with_unused_pixels(const std::string& name, bool grouped) {
  // The options are fixed, and only the name and the layout vary. The comparisons below rest on
  // two calls with the same layout giving the same scan.
  std::vector<std::string> options = {"--probe", "32", "--object", "64", "--step", "4", "--photons", "1e6",
                                      "--modules", "2", "--gap", "2", "--detector-bad-pixels", "3",
                                      "--pattern-bad-pixels", "2"};
  if (grouped) options.push_back("--grouped");
  return simulated_files(name, options);
}

// Difference map and refinement with feedback on one thread: the run, the solution's bytes.
program_result run_both_phases(const simulated_files& s) {
  // One process with one thread keeps the order of the floating-point sums the same from run to
  // run; with several, rounding could differ and a comparison byte for byte would fail for no good
  // reason.
  return run_zantho_processes(1, 1,
                              {"--diffmap_iterations=10", "--max_mlh_iterations=3", "--feedback_interval=1", s.meas,
                               s.init, s.sol},
                              120);
}

// Besides the probe and the object, the feedback of both phases is compared, so an influence on
// the reported error shows even if the images agree.
const char* const solution_sets[] = {"probes/probe_0", "objects/object_0", "feedback/difference_map",
                                     "feedback/max_likelihood"};

}  // namespace

TEST(initial_setup_files, what_bad_pixels_and_module_gaps_hold_changes_nothing) {
  for (bool grouped : {false, true}) {
    const std::string layout = grouped ? "grouped" : "older";
    SCOPED_TRACE(layout);
    // The scan as simulated, with its unused pixels left alone, is what the changed copies are
    // measured against.
    const simulated_files reference = scan_with_unused_pixels("unused_pixels_" + layout + "_0", grouped);
    const program_result r = run_both_phases(reference);
    ASSERT_EQ(r.status, 0) << r.err;
    // The last value is finite as stored, but it overflows a float and its square overflows a
    // double. At a used pixel each of the four would be refused or, if negative, altered.
    const struct {
      const char* name;
      double value;
    } cases[] = {{"nan", std::numeric_limits<double>::quiet_NaN()},
                 {"inf", std::numeric_limits<double>::infinity()},
                 {"minus_inf", -std::numeric_limits<double>::infinity()},
                 {"1e300", 1e300}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const simulated_files s = scan_with_unused_pixels("unused_pixels_" + layout + "_" + c.name, grouped);
      // Changes the measurement file after it is written and before the run, and only at pixels
      // that the detector's gaps or the bad-pixel lists exclude.
      store_at_unused_pixels(s.meas, c.value);
      const program_result run = run_both_phases(s);
      // Success is part of the claim: the checks for non-finite values and squares must pass over
      // unused pixels.
      ASSERT_EQ(run.status, 0) << run.err;
      for (const char* set : solution_sets) EXPECT_EQ(stored_bytes(s.sol, set), stored_bytes(reference.sol, set)) << set;
    }
  }
}

TEST(initial_setup_files, an_input_path_that_leads_to_no_regular_file_is_refused_before_it_is_opened) {
  // A pipe blocks whoever opens it for reading until a writer comes, which never happens here:
  // a run that opens one ends only at the time limit.
  scan_files f("input_paths");
  f.write(gapped_scan(h5_layout::grouped));
  const std::string d = f.dir;
  ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((d + "/folder").c_str(), 0755), 0);
  // Link targets are relative and are resolved from the directory that holds the link, so these
  // point to entries beside them.
  ASSERT_EQ(symlink("pipe", (d + "/to_pipe").c_str()), 0);
  ASSERT_EQ(symlink("meas.h5", (d + "/to_meas").c_str()), 0);
  // A link to a link: the check has to judge what stands at the end of the chain, and accept it
  // when that is a regular file.
  ASSERT_EQ(symlink("to_meas", (d + "/to_to_meas").c_str()), 0);
  ASSERT_EQ(symlink("init.h5", (d + "/to_init").c_str()), 0);
  const std::string not_measurements = "The measurement file is not a regular file: ";
  const std::string not_initial = "The initial conditions file is not a regular file: ";
  // A group after the colon is no part of the path that is checked or reported, as the row with
  // "/pipe:run/1" shows. Where both inputs are wrong, the measurement file is named. A link is
  // reported under the name given, not under its target.
  struct {
    std::string meas, init;  // arguments
    std::string message;     // of the "Exception: " line; empty: the run goes through
  } cases[] = {
      {d + "/pipe", f.init, not_measurements + d + "/pipe"},
      {f.meas, d + "/pipe", not_initial + d + "/pipe"},
      {f.meas, d + "/pipe:run/1", not_initial + d + "/pipe"},
      {d + "/to_pipe", f.init, not_measurements + d + "/to_pipe"},
      {f.meas, d + "/to_pipe", not_initial + d + "/to_pipe"},
      {d + "/folder", f.init, not_measurements + d + "/folder"},
      {f.meas, d + "/folder", not_initial + d + "/folder"},
      {"/dev/null", f.init, not_measurements + "/dev/null"},
      {d + "/pipe", d + "/folder", not_measurements + d + "/pipe"},
      {d + "/to_to_meas", d + "/to_init", ""},
  };
#ifdef ZANTHO_MPIRUN
  const std::vector<int> process_counts = {1, 2};
#else
  const std::vector<int> process_counts = {1};
#endif
  for (int np : process_counts)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(np) + " processes, " + c.meas + " " + c.init);
      // The case that succeeds leaves a solution behind, and the next number of processes starts
      // the list again, so it is removed before each run.
      std::filesystem::remove(f.sol);
      // A shorter limit than elsewhere, 20 instead of 120, because a run that blocks on the pipe
      // would otherwise hold up the tests for long. The debug flag is there for the check of the
      // output below.
      const program_result r = run_zantho_processes(
          np, 2, {"--diffmap_iterations=0", "--max_mlh_iterations=0", "--debug_flags=8", c.meas, c.init, f.sol}, 20);
      if (c.message.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(f.sol));
        // The remaining checks are for refused runs; a successful one has written its solution and
        // has no exception line.
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.err;
      if (np == 1) {
        EXPECT_NE(r.err.find("Exception: " + c.message + "\n"), std::string::npos) << r.err;
      } else {  // the launcher's own report may come between the parts of a process's line
        EXPECT_NE(r.err.find("Exception: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      }
      // The line that announces the reading must be absent, which shows that the path was judged
      // before the reader began.
      EXPECT_EQ(r.out.find("Reading initial setup"), std::string::npos) << r.out;
      EXPECT_FALSE(std::filesystem::exists(f.sol));
    }
}
