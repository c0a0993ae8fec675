// Malformed measurement and initial-conditions files: each is refused with its message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/machine_memory.h"
#include "exchange/geometry_test.h"

using namespace zantho;
using namespace zantho_test;

namespace {

using damage_t = std::function<void(const std::string& meas, const std::string& init)>;

// One row of the table in bad_inputs(): which valid scan to start from, how to spoil it, and the
// exact text the parse must then fail with. Rows are built by aggregate initialization, so the
// field order here is the order of the values in each row, and a row that leaves out the last
// field gets an empty option list.
struct bad_input {
  // Shown through SCOPED_TRACE when a row fails, so it should tell the rows apart. It is a bare
  // pointer and relies on the string literals in the table living for the whole program.
  const char* name;
  h5_layout layout;
  // Runs after the valid files are written and changes them in place. The measurement file comes
  // first and the initial conditions second; both are plain strings, so swapping them would
  // compile and spoil the other file.
  damage_t damage;
  // Compared as a whole with failure(), not searched for as a part. It is an owned string because
  // many rows build it at run time from sizes, type names or the memory of the machine.
  std::string message;
  // Extra command line options for the parse. An entry starting with --init-group= is not passed
  // on as an option: the test turns it into a suffix of the initial conditions path.
  std::vector<std::string> options;
};

// The layout decides which paths a damage function may touch: grouped files hold /measurement/n0
// and n1, older files hold /measurements/measurement_0 to measurement_7. A row whose layout
// doesn't fit its paths would damage something the parser does not look at.
const auto G = h5_layout::grouped;
const auto O = h5_layout::older;
constexpr std::uint64_t huge = ~std::uint64_t(0) - 3;  // wraps to 4 when a window of 8 is added

// The put_ helpers differ only in the number type stored in the file, and the empty dimension list
// stands for a single value. Choosing a helper therefore chooses the stored type, which is what
// the range and whole-number refusals depend on.
void put_u32(const std::string& file, const std::string& object, const char* name, unsigned value) {
  h5_put_attribute(file, object, name, H5T_NATIVE_UINT, {}, &value);
}
void put_int(const std::string& file, const std::string& object, const char* name, int value) {
  h5_put_attribute(file, object, name, H5T_NATIVE_INT, {}, &value);
}
// Lets a row store a fraction, NaN or infinity where the parser expects an integer or a finite
// number, for example 2.5 as the format.
void put_double(const std::string& file, const std::string& object, const char* name, double value) {
  h5_put_attribute(file, object, name, H5T_NATIVE_DOUBLE, {}, &value);
}
// Needed for values that an int can't carry, such as 2^31 + 2, which must reach the file unchanged
// for the refusal to be about the stored value.
void put_i64(const std::string& file, const std::string& object, const char* name, std::int64_t value) {
  h5_put_attribute(file, object, name, H5T_NATIVE_INT64, {}, &value);
}
// Slice distances with the settings that several slices need.
void put_slice_distances(const std::string& init, std::vector<double> values) {
  // The length of the list becomes the only dimension, so {1e-6, 0} is stored as a rank 1
  // attribute of 2 entries. The settings written next keep a missing one from being the reason for
  // the refusal.
  h5_put_attribute(init, "/", "slice_distances", H5T_NATIVE_DOUBLE, {values.size()}, values.data());
  put_double(init, "/", "wavelength", 1e-10);
  put_double(init, "/", "drow", 1e-8);
}
void put_patterns(const std::string& meas, const char* group, std::vector<hsize_t> dims) {
  // Only the shape is declared and no values are handed over, which lets rows ask for 2^32
  // patterns or more without holding them in memory. The dimensions are patterns, rows and
  // columns, so {3, 8, 7} is 3 patterns of 8 x 7 pixels.
  h5_put_dataset(meas, std::string("/measurement/") + group + "/data", H5T_NATIVE_DOUBLE, dims, nullptr);
}
void put_complex(const std::string& init, const std::string& path, std::vector<hsize_t> dims) {
  // The member names are the ones the parser accepts as complex, so rows using this helper are
  // refused for their shape. Rows about the number type call h5_put_compound_dataset with other
  // names instead.
  h5_put_compound_dataset(init, path, dims, "r", "i");
}

// A NaN compares false with everything, so a test such as "not above 0" written as a plain
// comparison could let it through. The rows expect the separate non-finite message for it.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The refusal of a stored value that the memory type cannot hold without change.
std::string not_whole(const std::string& stored, const char* type) {
  // The caller supplies the start of the sentence including the object path, such as "Attribute
  // format of /", and one of the type names below. The result must match the parser's text
  // character for character.
  return stored + " holds a value that is not a whole number in the range of " + type;
}
// The target type differs by use: counts, indices and iteration settings are expected as 32-bit
// values, while sizes and positions are expected as 64-bit values.
const char* const u32 = "unsigned 32-bit integers";
const char* const u64 = "unsigned 64-bit integers";

// Starts with a space because it is appended directly to a name, as in "Initial condition probe
// data probe_0" + not_complex.
const std::string not_complex = " is not stored as complex numbers (a compound of numeric members \"r\" and \"i\")";

// The refusal of declared sizes that one process could not hold.
std::string beyond_memory(const std::string& what) {
  // The byte count is taken from the machine running the test, so the expected text can't be a
  // fixed literal. The rows assume that the parser reports the same machine_memory() value.
  return what + " need more than the " + std::to_string(machine_memory()) +
         " bytes of memory (physical and swap) of 1 process";
}
// The side of a square frame whose elements of `element` bytes take about `share` of this
// machine's memory.
std::uint64_t side_for(double share, std::size_t element) {
  // Solves side * side * element = share * memory for the side and rounds down. With 32 GiB, a
  // share of 0.25 and elements of 8 bytes this gives sqrt(2^30) = 32768. The rounding makes the
  // real share slightly smaller, so callers pick shares that stay clear of the limit.
  return std::uint64_t(std::sqrt(share * double(machine_memory()) / double(element)));
}
// Three patterns take about 3 / 3.5 = 0.86 of the memory and four take about 1.14, so the refusal
// must name measurement_3. The gap on both sides leaves room for the scan positions, which are
// counted in the same sum.
const std::uint64_t older_side = side_for(1 / 3.5, sizeof(fp_t));  // the fourth pattern is too many
// One probe of one mode takes about 0.6 of the memory and is accepted, while two take about 1.2.
// The same side also serves the row with a single probe and --probe_modes=2, where the modes
// rather than the probes double the need.
const std::uint64_t probe_side = side_for(0.6, sizeof(complex_t));  // the second probe is too many

// "side x side".
std::string square(std::uint64_t side) { return std::to_string(side) + " x " + std::to_string(side); }

// `count` probes or objects (`list` "probes" or "objects") of side x side pixels in the
// measurement file's table and in the initial conditions, nothing written.
void declare_squares(const std::string& meas, const std::string& init, const std::string& list, std::uint64_t side,
                     hsize_t count = 1) {
  // The table has one row per probe or object and two columns, so 2 * count equal entries make
  // each row read side, side. It has to agree with the extents declared below, or the parser would
  // report a dimension mismatch instead.
  h5_put_dataset(meas, "/" + list, {count, 2}, std::vector<std::uint64_t>(2 * count, side));
  // Drops the plural s to get the member name: "probes" gives "/probes/probe_" and then
  // "/probes/probe_0". This works only for list names whose singular is the name without its last
  // letter.
  const std::string member = "/" + list + "/" + list.substr(0, list.size() - 1) + "_";
  for (hsize_t k = 0; k < count; ++k) h5_put_complex_extent(init, member + std::to_string(k), {side, side});
}

// The older-layout scan with probe, object and every pattern of side x side pixels, all at
// position (0, 0), nothing written.
void declare_square_older_scan(const std::string& meas, const std::string& init, std::uint64_t side) {
  // Probe and object get the same side as the patterns so that the shape checks pass and the
  // memory check on the patterns is the one that refuses.
  declare_squares(meas, init, "probes", side);
  declare_squares(meas, init, "objects", side);
  // With probe and object of equal size, (0, 0) is the only position where the probe window fits.
  // The positions of the small scan would be out of bounds or misplaced here, so they are
  // replaced.
  const std::uint64_t origin[2] = {0, 0};
  // Covers the 8 measurements of the older-layout scan. The parse is expected to stop at the
  // fourth, but all of them are made consistent so that the result doesn't depend on the order of
  // the checks.
  for (int k = 0; k < 8; ++k) {
    const std::string group = "/measurements/measurement_" + std::to_string(k);
    h5_put_attribute(meas, group, "position", H5T_NATIVE_UINT64, {2}, origin);
    h5_put_dataset(meas, group + "/diff_pat", H5T_NATIVE_DOUBLE, {side, side}, nullptr);
  }
}

// Builds the rows in the order measurement file, initial conditions, grouped layout, older layout.
// The undamaged scan has one 8 x 8 probe, one 16 x 20 object and 8 patterns, 5 in n0 and 3 in n1.
// Many rows sit right at a limit: row 9 + 8 = 17 exceeds 16, column 13 + 8 = 21 exceeds 20, and
// (2^32 - 5) + 5 patterns is one more than 4294967295. Rows with an option beside a bad attribute
// show that giving the option doesn't hide the stored value.
std::vector<bad_input> bad_inputs() {
  return {
      // measurement file
      {"format 3", G, [](auto& m, auto&) { put_int(m, "/", "format", 3); }, "Unknown measurement file format"},
      {"format 1", G, [](auto& m, auto&) { put_int(m, "/", "format", 1); }, "Unsupported measurement file format"},
      {"format -1", O, [](auto& m, auto&) { put_int(m, "/", "format", -1); }, "Unsupported measurement file format"},
      {"format list", G,
       [](auto& m, auto&) {
         // Both entries are equal to each other, so the refusal comes from the number of values
         // and not from a doubtful choice between them.
         const int v[2] = {2, 2};
         h5_put_attribute(m, "/", "format", H5T_NATIVE_INT, {2}, v);
       },
       "The format attribute must hold a single value"},
      {"format 2.5", G, [](auto& m, auto&) { put_double(m, "/", "format", 2.5); },
       not_whole("Attribute format of /", "signed 32-bit integers")},
      {"format 2^31 + 2", O, [](auto& m, auto&) { put_i64(m, "/", "format", (std::int64_t(1) << 31) + 2); },
       not_whole("Attribute format of /", "signed 32-bit integers")},
      {"probes negative", G,
       [](auto& m, auto&) {
         // The columns stay valid at 8, so the negative row count is the only fault. The signed
         // type is stored in the file and the check happens on conversion to unsigned 64-bit.
         const std::int64_t v[2] = {-8, 8};
         h5_put_dataset(m, "/probes", H5T_NATIVE_INT64, {1, 2}, v);
       },
       not_whole("Dataset /probes", u64)},
      {"objects fractional", O,
       [](auto& m, auto&) {
         // Cutting 20.5 down to 20 would match the 20 columns of the stored object and go
         // unnoticed, so the fraction itself has to be refused.
         const double v[2] = {16, 20.5};
         h5_put_dataset(m, "/objects", H5T_NATIVE_DOUBLE, {1, 2}, v);
       },
       not_whole("Dataset /objects", u64)},
      {"no probes", G, [](auto& m, auto&) { h5_remove(m, "/probes"); }, "Unable to open measurement probe data"},
      {"probes rank 1", G, [](auto& m, auto&) { h5_put_dataset(m, "/probes", {2}, {8, 8}); },
       "Unexpected measurement probe data space dimensions"},
      {"probes 3 columns", G, [](auto& m, auto&) { h5_put_dataset(m, "/probes", {1, 3}, {8, 8, 8}); },
       "Measurement probe data space dimensions error"},
      {"probes no row", G, [](auto& m, auto&) { h5_put_dataset(m, "/probes", {0, 2}, {}); },
       "Measurement probe data space dimensions error"},
      {"probe of zero rows", G, [](auto& m, auto&) { h5_put_dataset(m, "/probes", {1, 2}, {0, 8}); },
       "Encountered measurement probe dimension with value zero"},
      {"2^32 probes", G,
       [](auto& m, auto&) { h5_put_dataset(m, "/probes", H5T_NATIVE_UINT64, {1ull << 32, 2}, nullptr); },
       "Dataset /probes declares 4294967296 probes, more than the 2 measurement groups (each scans one probe)"},
      {"3 probes for 2 groups", G, [](auto& m, auto&) { h5_put_dataset(m, "/probes", {3, 2}, {8, 8, 8, 8, 8, 8}); },
       "Dataset /probes declares 3 probes, more than the 2 measurement groups (each scans one probe)"},
      {"2^31 objects for 8 patterns", O,
       [](auto& m, auto&) { h5_put_dataset(m, "/objects", H5T_NATIVE_UINT64, {1ull << 31, 2}, nullptr); },
       "Dataset /objects declares 2147483648 objects, more than the 8 patterns (each scans one object)"},
      {"9 probes for 8 patterns", O, [](auto& m, auto&) { h5_put_dataset(m, "/probes", {9, 2}, std::vector<std::uint64_t>(18, 8)); },
       "Dataset /probes declares 9 probes, more than the 8 patterns (each scans one probe)"},
      {"3 objects for 2 groups", G,
       [](auto& m, auto&) { h5_put_dataset(m, "/objects", {3, 2}, {16, 20, 16, 20, 16, 20}); },
       "Dataset /objects declares 3 objects, more than the 2 measurement groups (each scans one object)"},
      {"no objects", O, [](auto& m, auto&) { h5_remove(m, "/objects"); }, "Unable to open measurement object data"},
      {"objects 1 column", O, [](auto& m, auto&) { h5_put_dataset(m, "/objects", {2, 1}, {16, 20}); },
       "Measurement object data space dimensions error"},
      {"object of zero columns", G, [](auto& m, auto&) { h5_put_dataset(m, "/objects", {1, 2}, {16, 0}); },
       "Encountered measurement object dimension with value zero"},

      // initial conditions
      {"no probes group", G, [](auto&, auto& i) { h5_remove(i, "/probes"); },
       "Unable to open initial condition probes group"},
      {"no probe_0", G, [](auto&, auto& i) { h5_remove(i, "/probes/probe_0"); },
       "Unable to open initial conditions probe data"},
      {"probe rank 4", G, [](auto&, auto& i) { put_complex(i, "/probes/probe_0", {1, 1, 8, 8}); },
       "Unexpected initial condition probe data space dimensions"},
      {"probe rank 1", G, [](auto&, auto& i) { put_complex(i, "/probes/probe_0", {64}); },
       "Unexpected initial condition probe data space dimensions"},
      {"probe of no mode", G, [](auto&, auto& i) { put_complex(i, "/probes/probe_0", {0, 8, 8}); },
       "Initial condition probe data space dimensions error"},
      {"probe size", G, [](auto&, auto& i) { put_complex(i, "/probes/probe_0", {2, 8, 9}); },
       "Measurement and initial condition probe dimension mismatch"},
      {"probe not complex", G,
       [](auto&, auto& i) { h5_put_compound_dataset(i, "/probes/probe_0", {8, 8}, "real", "imag"); },
       "Initial condition probe data probe_0" + not_complex},
      {"probe only r", G, [](auto&, auto& i) { h5_put_compound_dataset(i, "/probes/probe_0", {8, 8}, "r", "j"); },
       "Initial condition probe data probe_0" + not_complex},
      {"probe modes 129", G, [](auto&, auto&) {}, "Too many probe modes (current limit is 128)", {"--probe_modes=129"}},
      {"stored probe modes 129", G, [](auto&, auto& i) { put_complex(i, "/probes/probe_0", {129, 8, 8}); },
       "Too many probe modes (current limit is 128)"},
      {"no objects group", O, [](auto&, auto& i) { h5_remove(i, "/objects"); },
       "Unable to open initial condition objects group"},
      {"no object_0", O, [](auto&, auto& i) { h5_remove(i, "/objects/object_0"); },
       "Unable to open initial conditions object data"},
      {"object rank 5", G, [](auto&, auto& i) { put_complex(i, "/objects/object_0", {1, 1, 1, 16, 20}); },
       "Unexpected initial condition object data space dimensions"},
      {"object of no slice", G, [](auto&, auto& i) { put_complex(i, "/objects/object_0", {0, 1, 16, 20}); },
       "Initial condition object data space slice dimension error"},
      {"object of no mode", G, [](auto&, auto& i) { put_complex(i, "/objects/object_0", {0, 16, 20}); },
       "Initial condition object data space mode dimension error"},
      {"object size", G, [](auto&, auto& i) { put_complex(i, "/objects/object_0", {20, 16}); },
       "Measurement and initial condition object dimension mismatch"},
      {"object real", G,
       [](auto&, auto& i) {
         // 320 is 16 x 20, the right size for the object, so only the missing complex type is left
         // to refuse.
         std::vector<double> v(320, 1.0);
         h5_put_dataset(i, "/objects/object_0", H5T_NATIVE_DOUBLE, {16, 20}, v.data());
       },
       "Initial condition object data object_0" + not_complex},
      {"object modes 129", G, [](auto&, auto&) {}, "Too many object modes (current limit is 128)",
       {"--object_modes=129"}},
      {"probe beyond memory", G, [](auto& m, auto& i) { declare_squares(m, i, "probes", 1ull << 20); },
       beyond_memory("Dataset /probes/probe_0 gives a probe of 1048576 x 1048576 pixels and 1 mode: the probes up to "
                     "it")},
      {"two probes beyond memory", G, [](auto& m, auto& i) { declare_squares(m, i, "probes", probe_side, 2); },
       beyond_memory("Dataset /probes/probe_1 gives a probe of " + square(probe_side) +
                     " pixels and 1 mode: the probes up to it")},
      {"probe modes beyond memory", G, [](auto& m, auto& i) { declare_squares(m, i, "probes", probe_side); },
       beyond_memory("Dataset /probes/probe_0 gives a probe of " + square(probe_side) +
                     " pixels and 2 modes: the probes up to it"),
       {"--probe_modes=2"}},
      {"object beyond memory", O, [](auto& m, auto& i) { declare_squares(m, i, "objects", 1ull << 24); },
       beyond_memory("Dataset /objects/object_0 gives an object of 16777216 x 16777216 pixels, 1 mode and 1 slice: the "
                     "objects up to it")},
      {"propagator 3", G, [](auto&, auto& i) { put_u32(i, "/", "propagator", 3); },
       "Unknown propagator number 3 in the propagator attribute (0 fft, 1 fresnel, 2 nearfield)"},
      {"propagator 256", G, [](auto&, auto& i) { put_u32(i, "/", "propagator", 256); },
       "Unknown propagator number 256 in the propagator attribute (0 fft, 1 fresnel, 2 nearfield)"},
      {"propagator 257 given", G, [](auto&, auto& i) { put_u32(i, "/", "propagator", 257); },
       "Unknown propagator number 257 in the propagator attribute (0 fft, 1 fresnel, 2 nearfield)",
       {"--propagator=fft"}},
      {"option attribute list", G,
       [](auto&, auto& i) {
         // Two values where one setting is expected. Reading them into a single unsigned would
         // write past it, so the count must be checked before the read.
         const unsigned v[2] = {1, 2};
         h5_put_attribute(i, "/", "diffmap_iterations", H5T_NATIVE_UINT, {2}, v);
       },
       "The diffmap_iterations attribute must hold a single value"},
      {"option attribute text", G,
       [](auto&, auto& i) {
         // A private copy of the C string type is needed because the predefined one can't be
         // resized.
         hid_t t = H5Tcopy(H5T_C_S1);
         // Four bytes hold the three letters of "abc" and the terminating zero.
         H5Tset_size(t, 4);
         h5_put_attribute(i, "/", "wavelength", t, {}, "abc");
         // The copied type belongs to this function and must be closed here, after the attribute
         // has been written with it.
         H5Tclose(t);
       },
       "Unable to read wavelength attribute"},
      {"dm_fixed_probe_iter 2^63", G,
       [](auto&, auto& i) { h5_put_attribute(i, "/", "dm_fixed_probe_iter", std::uint64_t(1) << 63); },
       not_whole("Attribute dm_fixed_probe_iter of /", u32)},
      {"diffmap_iterations -1", O, [](auto&, auto& i) { put_i64(i, "/", "diffmap_iterations", -1); },
       not_whole("Attribute diffmap_iterations of /", u32)},
      {"probe_modes 1.5 given", G, [](auto&, auto& i) { put_double(i, "/", "probe_modes", 1.5); },
       not_whole("Attribute probe_modes of /", u32), {"--probe_modes=1"}},
      {"propagator -1", G, [](auto&, auto& i) { put_int(i, "/", "propagator", -1); },
       not_whole("Attribute propagator of /", u32)},
      {"mlh_distopt_interval in a group", G, [](auto&, auto& i) {
         // The group must exist before the attribute can be attached to it. The matching
         // --init-group=start option makes the parser read its settings from there, and the
         // message then names /start instead of the root.
         h5_put_group(i, "/start");
         // 2^32 is one more than the largest unsigned 32-bit value, and its low 32 bits are zero,
         // so plain narrowing would turn it into 0.
         h5_put_attribute(i, "/start", "mlh_distopt_interval", std::uint64_t(1) << 32);
       },
       not_whole("Attribute mlh_distopt_interval of /start", u32), {"--init-group=start"}},
      {"pfft_relaxation NaN", G, [](auto&, auto& i) { put_double(i, "/", "pfft_relaxation", nan); },
       "Non-finite value in pfft_relaxation attribute"},
      {"mlh_stop_at -inf", O, [](auto&, auto& i) { put_double(i, "/", "mlh_stop_at", -inf); },
       "Non-finite value in mlh_stop_at attribute"},
      {"probe_regularization inf given", G, [](auto&, auto& i) { put_double(i, "/", "probe_regularization", inf); },
       "Non-finite value in probe_regularization attribute", {"--probe_regularization=0.1"}},
      {"slice distance 0", G, [](auto&, auto& i) { put_slice_distances(i, {1e-6, 0}); },
       "Slice distance not above 0 in slice_distances attribute"},
      {"slice distance negative", O, [](auto&, auto& i) { put_slice_distances(i, {-1e-6}); },
       "Slice distance not above 0 in slice_distances attribute"},
      {"slice distance NaN", G, [](auto&, auto& i) { put_slice_distances(i, {1e-6, nan, 1e-6}); },
       "Non-finite value in slice_distances attribute"},
      {"slice distance -inf", O, [](auto&, auto& i) { put_slice_distances(i, {1e-6, -inf}); },
       "Non-finite value in slice_distances attribute"},
      {"slice distance inf given", G, [](auto&, auto& i) { put_slice_distances(i, {inf}); },
       "Non-finite value in slice_distances attribute", {"--slice_distances=1e-6"}},
      {"long attribute name", G, [](auto&, auto& i) { put_u32(i, "/", std::string(128, 'a').c_str(), 1); },
       "Unable to retrieve attribute name"},
      {"slice_distances rank 2", G,
       [](auto&, auto& i) {
         // Both distances are valid and finite, so the refusal can only come from the 1 x 2 shape,
         // where a plain list is expected.
         const double v[2] = {1e-6, 1e-6};
         h5_put_attribute(i, "/", "slice_distances", H5T_NATIVE_DOUBLE, {1, 2}, v);
       },
       "Unexpected slice_distances attribute space dimensions"},
      {"init group missing", G, [](auto&, auto&) {}, "Cannot open solutions group", {"--init-group=nothing"}},

      // grouped layout
      {"no detector group", G, [](auto& m, auto&) { h5_remove(m, "/detector"); }, "Unable to open detector group"},
      {"no measurement group", G, [](auto& m, auto&) { h5_remove(m, "/measurement"); },
       "Unable to open top measurement group"},
      {"empty measurement group", G,
       [](auto& m, auto&) {
         // Removing both members leaves /measurement itself in place, which separates this case
         // from the row where the whole group is gone. Removing only n0 is a third case: one group
         // remains, but n0 is still looked up first.
         h5_remove(m, "/measurement/n0");
         h5_remove(m, "/measurement/n1");
       },
       "No measurement groups"},
      {"group numbering gap", G, [](auto& m, auto&) { h5_remove(m, "/measurement/n0"); },
       "Unable to open measurement group n0"},
      {"no detector attribute", G, [](auto& m, auto&) { h5_remove_attribute(m, "/measurement/n1", "detector"); },
       "Unable to open detector attribute"},
      {"detector attribute list", G,
       [](auto& m, auto&) {
         // The value 0 is a valid detector index. A list of one entry is still refused, because
         // the attribute has to be a scalar.
         const unsigned v[1] = {0};
         h5_put_attribute(m, "/measurement/n0", "detector", H5T_NATIVE_UINT, {1}, v);
       },
       "Unexpected detector attribute data space dimensionality"},
      {"detector out of bounds", G, [](auto& m, auto&) { put_u32(m, "/measurement/n1", "detector", 1); },
       "Detector attribute out of bounds"},
      {"no probe attribute", G, [](auto& m, auto&) { h5_remove_attribute(m, "/measurement/n0", "probe"); },
       "Unable to open probe attribute"},
      {"probe out of bounds", G, [](auto& m, auto&) { put_u32(m, "/measurement/n0", "probe", 1); },
       "Probe attribute out of bounds"},
      {"object out of bounds", G, [](auto& m, auto&) { put_u32(m, "/measurement/n0", "object", 7); },
       "Object attribute out of bounds"},
      {"detector attribute 2^32", G,
       [](auto& m, auto&) { h5_put_attribute(m, "/measurement/n1", "detector", std::uint64_t(1) << 32); },
       not_whole("Attribute detector of /measurement/n1", u32)},
      {"probe attribute -1", G, [](auto& m, auto&) { put_int(m, "/measurement/n0", "probe", -1); },
       not_whole("Attribute probe of /measurement/n0", u32)},
      {"positions fractional", G,
       [](auto& m, auto&) {
         // Only 6.5 is at fault: the other positions keep the 8 x 8 window inside the object, with
         // 8 + 8 = 16 rows and 10 + 8 = 18 columns. The temporary vector lives until the call
         // returns, so its data pointer stays valid.
         h5_put_dataset(m, "/measurement/n1/positions", H5T_NATIVE_DOUBLE, {3, 2},
                        std::vector<double>{2, 2, 6, 6.5, 8, 10}.data());
       },
       not_whole("Dataset /measurement/n1/positions", u64)},
      {"positions negative", G,
       [](auto& m, auto&) {
         // Stored as signed so that -1 really is in the file. The entry sits in the middle of the
         // list, so checking only the first or last position would miss it.
         h5_put_dataset(m, "/measurement/n1/positions", H5T_NATIVE_INT64, {3, 2},
                        std::vector<std::int64_t>{2, 2, -1, 6, 8, 10}.data());
       },
       not_whole("Dataset /measurement/n1/positions", u64)},
      {"no data", G, [](auto& m, auto&) { h5_remove(m, "/measurement/n1/data"); }, "Unable to open measurement data"},
      {"data rank 2", G, [](auto& m, auto&) { put_patterns(m, "n0", {8, 8}); },
       "Unexpected measurement data space dimensionality"},
      {"no pattern", G, [](auto& m, auto&) { put_patterns(m, "n0", {0, 8, 8}); }, "Empty measurement data"},
      {"pattern size", G, [](auto& m, auto&) { put_patterns(m, "n1", {3, 8, 7}); },
       "Measurement data dimensions don't match probe dimensions"},
      {"no positions", G, [](auto& m, auto&) { h5_remove(m, "/measurement/n0/positions"); },
       "Unable to open position data"},
      {"positions rank 1", G, [](auto& m, auto&) { h5_put_dataset(m, "/measurement/n1/positions", {6}, {0, 0, 0, 0, 0, 0}); },
       "Unexpected position data space dimensionality"},
      {"positions count", G, [](auto& m, auto&) { h5_put_dataset(m, "/measurement/n1/positions", {2, 2}, {0, 0, 0, 0}); },
       "Position data space dimension error"},
      {"positions 3 columns", G,
       [](auto& m, auto&) { h5_put_dataset(m, "/measurement/n1/positions", {3, 3}, std::vector<std::uint64_t>(9, 0)); },
       "Position data space dimension error"},
      {"one row beyond", G,
       [](auto& m, auto&) { h5_put_dataset(m, "/measurement/n1/positions", {3, 2}, {0, 0, 9, 12, 0, 0}); },
       "Position out of bounds"},
      {"one column beyond", G,
       [](auto& m, auto&) { h5_put_dataset(m, "/measurement/n1/positions", {3, 2}, {0, 0, 8, 13, 0, 0}); },
       "Position out of bounds"},
      {"row that wraps", G,
       [](auto& m, auto&) { h5_put_dataset(m, "/measurement/n1/positions", {3, 2}, {0, 0, huge, 0, 0, 0}); },
       "Position out of bounds"},
      {"column that wraps", G,
       [](auto& m, auto&) { h5_put_dataset(m, "/measurement/n0/positions", {5, 2}, {0, 0, 0, 0, 0, 0, 0, huge, 0, 0}); },
       "Position out of bounds"},
      {"2^48 + 1 patterns in a group", G, [](auto& m, auto&) { put_patterns(m, "n1", {(1ull << 48) + 1, 8, 8}); },
       "Too many patterns in measurement group n1: 281474976710657 (the limit is 2^48)"},
      {"2^32 patterns", G, [](auto& m, auto&) { put_patterns(m, "n0", {1ull << 32, 8, 8}); },
       "Too many scan positions: more than 4294967295"},
      {"2^32 patterns in all", G, [](auto& m, auto&) { put_patterns(m, "n1", {(1ull << 32) - 5, 8, 8}); },
       "Too many scan positions: more than 4294967295"},
      {"patterns beyond memory", G,
       [](auto& m, auto&) {
         // Together with the 5 patterns of n0 this makes 2^32 - 1, exactly the largest count
         // allowed. One more would bring the "Too many scan positions" message instead of the one
         // about memory.
         put_patterns(m, "n1", {(1ull << 32) - 6, 8, 8});
         // The positions must declare as many rows as there are patterns, or their own dimension
         // check would refuse the file first. No values are handed over, so the test itself needs
         // little memory.
         h5_put_dataset(m, "/measurement/n1/positions", H5T_NATIVE_UINT64, {(1ull << 32) - 6, 2}, nullptr);
       },
       beyond_memory("Dataset /measurement/n1/data declares 4294967290 patterns of 8 x 8 pixels: the patterns up to "
                     "it and their scan positions")},

      // older layout
      {"no detectors group", O, [](auto& m, auto&) { h5_remove(m, "/detectors"); }, "Unable to open detectors group"},
      {"no measurements group", O, [](auto& m, auto&) { h5_remove(m, "/measurements"); },
       "Unable to open measurements group"},
      {"empty measurements group", O,
       [](auto& m, auto&) {
         // The names are removed one by one so that the /measurements group stays, now empty, and
         // a later change to the number of patterns in the scan has to be followed here.
         for (int k = 0; k < 8; ++k) h5_remove(m, "/measurements/measurement_" + std::to_string(k));
       },
       "No datasets in measurement group"},
      {"measurement numbering gap", O, [](auto& m, auto&) { h5_remove(m, "/measurements/measurement_3"); },
       "Unable to open measurement measurement_3"},
      {"no object attribute", O,
       [](auto& m, auto&) { h5_remove_attribute(m, "/measurements/measurement_2", "object"); },
       "Unable to open object attribute"},
      {"detector index out of bounds", O, [](auto& m, auto&) { put_u32(m, "/measurements/measurement_5", "detector", 1); },
       "Detector attribute out of bounds"},
      {"object attribute 0.5", O, [](auto& m, auto&) { put_double(m, "/measurements/measurement_2", "object", 0.5); },
       not_whole("Attribute object of /measurements/measurement_2", u32)},
      {"position attribute fractional", O,
       [](auto& m, auto&) {
         // Rounding 0.5 down would give the valid position (0, 0), so the fraction has to be
         // noticed before any bounds check.
         const double v[2] = {0.5, 0};
         h5_put_attribute(m, "/measurements/measurement_4", "position", H5T_NATIVE_DOUBLE, {2}, v);
       },
       not_whole("Attribute position of /measurements/measurement_4", u64)},
      {"no position attribute", O,
       [](auto& m, auto&) { h5_remove_attribute(m, "/measurements/measurement_0", "position"); },
       "Unable to open position attribute"},
      {"scalar position", O, [](auto& m, auto&) { h5_put_attribute(m, "/measurements/measurement_0", "position", 0); },
       "Unexpected position attribute data space dimensionality"},
      {"position of 3 entries", O,
       [](auto& m, auto&) {
         // Rank 1 is right and only the length is off, which separates this case from the scalar
         // position, refused for its dimensionality.
         const std::uint64_t v[3] = {0, 0, 0};
         h5_put_attribute(m, "/measurements/measurement_1", "position", H5T_NATIVE_UINT64, {3}, v);
       },
       "Position attribute data space dimension error"},
      {"no diff_pat", O, [](auto& m, auto&) { h5_remove(m, "/measurements/measurement_4/diff_pat"); },
       "Unable to open diffraction pattern data"},
      {"diff_pat rank 3", O,
       [](auto& m, auto&) {
         // A single pattern written in the grouped style with a leading count of 1. It holds the
         // right 64 pixels, but the older layout wants one rank 2 dataset per measurement.
         h5_put_dataset(m, "/measurements/measurement_4/diff_pat", H5T_NATIVE_DOUBLE, {1, 8, 8}, nullptr);
       },
       "Unexpected diffraction pattern data space dimensionality"},
      {"diff_pat size", O,
       [](auto& m, auto&) {
         // The rows agree with the 8 x 8 probe and the columns don't, so comparing the first
         // dimension alone would not be enough.
         h5_put_dataset(m, "/measurements/measurement_4/diff_pat", H5T_NATIVE_DOUBLE, {8, 6}, nullptr);
       },
       "Diffraction pattern dimensions don't match probe dimensions"},
      {"position beyond", O,
       [](auto& m, auto&) {
         // Row 8 just fits, as 8 + 8 = 16, and column 13 is the first that doesn't, as 13 + 8 = 21
         // is above 20.
         const std::uint64_t v[2] = {8, 13};
         h5_put_attribute(m, "/measurements/measurement_4", "position", H5T_NATIVE_UINT64, {2}, v);
       },
       "Position attribute is out of bounds"},
      {"position that wraps", O,
       [](auto& m, auto&) {
         // Adding the window of 8 in 64 bits gives 4, which looks well inside the 16 rows, so a
         // bounds check on the plain sum would accept it.
         const std::uint64_t v[2] = {huge, 0};
         h5_put_attribute(m, "/measurements/measurement_6", "position", H5T_NATIVE_UINT64, {2}, v);
       },
       "Position attribute is out of bounds"},
      {"patterns beyond memory older", O,
       [](auto& m, auto& i) { declare_square_older_scan(m, i, older_side); },
       beyond_memory("Dataset /measurements/measurement_3/diff_pat declares a pattern of " + square(older_side) +
                     " pixels: the patterns up to it and their scan positions")},
  };
}

// Adds nothing to the shared fixture. It gives these tests a suite name of their own, since
// GoogleTest takes that name from the class.
class geometry_errors : public geometry {};

}  // namespace

// Runs all rows through one test body: write a valid scan, damage it, parse it and compare the
// message. A mismatch is recorded and the loop goes on, so one run shows all the rows that differ.
TEST_F(geometry_errors, malformed_files_are_refused_with_their_message) {
  // The temporary vector returned by bad_inputs() is kept alive for the whole loop, so the
  // reference to its element stays valid in the body.
  for (const bad_input& c : bad_inputs()) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, before the damage, so that changes made by an earlier row can't
    // carry over and cause the refusal.
    write(two_group_scan(c.layout));
    c.damage(meas, init);
    std::vector<std::string> options;
    // A copy, because the group suffix added below belongs to this row only while init stays the
    // plain path that the damage functions use.
    std::string init_argument = init;
    for (const std::string& o : c.options) {
      // The prefix is 13 characters long, so --init-group=start leaves "start" and the argument
      // becomes the initial conditions path followed by ":start".
      if (o.rfind("--init-group=", 0) == 0)
        init_argument += ":" + o.substr(13);
      else
        options.push_back(o);
    }
    parse_with(options, init_argument);
    EXPECT_EQ(failure(), c.message);
    // Called by hand to reset the fixture between rows. GoogleTest calls it once more after the
    // body, so it has to bear being run twice in a row.
    TearDown();
  }
}

// Covers paths that can't be opened at all, and how a path is split at a colon into file and
// group. TearDown() comes between the parses, as each one needs a fresh fixture state.
TEST_F(geometry_errors, missing_files_and_paths) {
  write(two_group_scan(G));
  parse_with({}, "");
  EXPECT_EQ(failure(), "Empty initial conditions file path");
  TearDown();
  parse_with({}, ":g");  // a leading colon belongs to the file name
  EXPECT_EQ(failure(), "Unable to open file: :g");
  TearDown();
  // Here the colon does separate file and group, so the message is expected to name the file
  // without ":group".
  parse_with({}, dir + "/none.h5:group");
  EXPECT_EQ(failure(), "Unable to open file: " + dir + "/none.h5");
  TearDown();
  // Replaces the fixture's own path, so the parses that follow use the new measurement file until
  // it is changed again.
  meas = dir + "/none.h5";
  parse();
  EXPECT_EQ(failure(), "Unable to open measurements file: " + dir + "/none.h5");
  TearDown();
  meas = dir + "/text.h5";
  // The stream is a temporary that is closed at the end of this statement, so the text is on disk
  // before the parse. The file exists but isn't HDF5, and gets the same message as a missing one.
  std::ofstream(meas) << "not an HDF5 file\n";
  parse();
  EXPECT_EQ(failure(), "Unable to open measurements file: " + dir + "/text.h5");
}

// Checks that a declared probe or object which no scan position refers to is refused, once for
// each layout.
TEST_F(geometry_errors, probe_or_object_without_positions) {
  scan_fixture s = two_group_scan(G);
  // The second probe gets index 1 while the scan still refers to probe 0 only. Two probes for two
  // groups pass the check on the number of probes, so the unused one has to be found separately.
  s.probes.push_back({4, 4});
  write(s);
  parse();
  EXPECT_EQ(failure(), "Probe 1 has no scan position");
  TearDown();
  s = two_group_scan(O);
  // Likewise two objects are well below the 8 patterns of the older layout, so the count alone
  // doesn't refuse them.
  s.objects.push_back({8, 8});
  write(s);
  parse();
  EXPECT_EQ(failure(), "Object 1 has no scan position");
}

// Reaches the limit on the number of groups with links instead of real groups, which keeps the
// file small and the test quick.
TEST_F(geometry_errors, more_than_65536_measurement_groups) {
  write(two_group_scan(G));
  {
    hid_t f = H5Fopen(meas.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    hid_t g = H5Gopen2(f, "measurement", H5P_DEFAULT);
    // Adds the 65535 names n2 to n65536 to the existing n0 and n1, for 65537 in all, one above the
    // limit. Each is a soft link to n0, looked up relative to the measurement group, so the
    // numbering has no gap and no data is copied.
    for (int k = 2; k <= 65536; ++k)
      ASSERT_GE(H5Lcreate_soft("n0", g, ("n" + std::to_string(k)).c_str(), H5P_DEFAULT, H5P_DEFAULT), 0);
    // Both handles must be closed before the parse. HDF5 keeps a file open while a group in it is
    // open, and the links might not have reached the disk yet.
    H5Gclose(g);
    H5Fclose(f);
  }
  parse();
  EXPECT_EQ(failure(), "Too many measurement groups: 65537 (the limit is 65536)");
}
