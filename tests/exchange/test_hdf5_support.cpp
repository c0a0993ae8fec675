/*
 * Checks how a "file:group" argument is split, how a destination inside an HDF5 file is created
 * and reopened, how the holders give up their identifiers, and which stored values a read refuses.
 * The fixture gives its tests a scratch directory; they write files there through H5Dest or the
 * fixture helpers, close them by leaving a scope, and open them again to look at the result.
 * Expected failures go through message_of, whose result is compared with the exception's text, or
 * with "" when nothing may be thrown. Two tests count the identifiers open in the whole library,
 * so a holder left open elsewhere in the process would fail them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/debug.h"
#include "exchange/hdf5_support.h"
#include "support/failure_message.h"
#include "support/h5_fixture.h"
#include "support/run_program.h"

using namespace zantho;
using zantho_test::message_of;
using zantho_test::scratch_dir;

namespace {

class hdf5_support : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, as many of them provoke failing library calls on purpose
  // and compare the exception's text instead.
  void SetUp() override { h5_quiet_this_thread(); }
  std::string dir = scratch_dir("hdf5_support");
};

}  // namespace

TEST(separate_components, splits_at_the_first_single_colon) {
  // A doubled colon stands for one colon of the file name, and the first colon left single ends
  // the name. In "x:::y" the first two give "x:", the third splits, and the group is "y". A colon
  // at the very start belongs to the name, so ":g" is a file without a group. The group's text is
  // handed on as it stands, further colons and backslashes included.
  struct {
    const char* argument;
    const char* file;
    const char* group;
  } cases[] = {
      {"run.h5", "run.h5", ""},          {"run.h5:a/b", "run.h5", "a/b"},    {"c::d.h5:g", "c:d.h5", "g"},
      {":x.h5", ":x.h5", ""},            {"::data.h5:g", ":data.h5", "g"},   {"a::b", "a:b", ""},
      {"f.h5:g:h\\x", "f.h5", "g:h\\x"}, {"f.h5:", "f.h5", ""},              {":", ":", ""},
      {":g", ":g", ""},                  {"x:::y", "x:", "y"},               {"", "", ""},
  };
  for (const auto& c : cases) {
    // Preset to a text that no case expects, which shows that both outputs are assigned even when
    // the argument has no group or is empty.
    std::string file = "junk", group = "junk";
    separate_components(c.argument, file, group);
    EXPECT_EQ(file, c.file) << c.argument;
    EXPECT_EQ(group, c.group) << c.argument;
  }
}

TEST(group_path_components, slashes_separate_and_backslashes_escape) {
  using v = std::vector<std::string>;
  EXPECT_EQ(group_path_components("a/b/c"), (v{"a", "b", "c"}));
  // Leading, doubled and trailing slashes give no empty components; a path of slashes alone
  // therefore has none, like the empty path.
  EXPECT_EQ(group_path_components("/a//b/"), (v{"a", "b"}));
  EXPECT_EQ(group_path_components(""), v{});
  EXPECT_EQ(group_path_components("///"), v{});
  EXPECT_EQ(group_path_components("run\\ 1/x\\\\y"), (v{"run 1", "x\\y"}));
  EXPECT_EQ(group_path_components("a\\:b"), (v{"a:b"}));
  // A backslash at the very end has no character to protect and is dropped.
  EXPECT_EQ(group_path_components("trailing\\"), (v{"trailing"}));
}

TEST_F(hdf5_support, destination_is_created_nested_and_reopened_under_the_same_names) {
  const std::string file = dir + "/sol.h5";
  const std::string path = "/runs//r\\ 1\\\\b/x\\y/";  // components: runs, "r 1\b", "xy"
  {
    // The inner scope closes the file before it is opened again below, so the checks see what was
    // stored and not what an open holder still knows.
    H5Dest d(file, path, H5Dest::create_new, H5Dest::for_writing);
    ASSERT_TRUE(d.group.valid());
    const int v = 7;
    H5Space s(H5Screate(H5S_SCALAR), "space");
    // The mark is put on the innermost group through location(); finding it again later proves
    // that the same escaped path leads to the same group, and not just to some group that opens.
    H5Attr a(H5Acreate2(d.location(), "mark", H5T_NATIVE_INT, s, H5P_DEFAULT, H5P_DEFAULT), "attribute");
    ASSERT_GE(H5Awrite(a, H5T_NATIVE_INT, &v), 0);
  }
  {
    // Looked up with plain library calls and unescaped names, independently of H5Dest. H5Lexists
    // needs the links before the last one to exist, hence one check per level from the outside in.
    H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "open");
    EXPECT_GT(H5Lexists(f, "runs", H5P_DEFAULT), 0);
    EXPECT_GT(H5Lexists(f, "runs/r 1\\b", H5P_DEFAULT), 0);
    EXPECT_GT(H5Lexists(f, "runs/r 1\\b/xy", H5P_DEFAULT), 0);
  }
  // Reopening has to give the same group whether the file is opened for reading or for writing.
  for (bool read_only : {true, false}) {
    H5Dest d(file, path, H5Dest::open_existing, read_only);
    ASSERT_TRUE(d.group.valid());
    EXPECT_TRUE(h5_has_attribute(d.location(), "mark", "exists"));
  }
}

TEST_F(hdf5_support, creation_lines_with_debug_bit_7) {
  debug::level(1u << debug::hdf5_traffic);
  testing::internal::CaptureStdout();
  { H5Dest d(dir + "/lines.h5", "/a//b/c", H5Dest::create_new, H5Dest::for_writing); }
  // The debug level outlives the test, so it is set back before the comparison, and later tests
  // print nothing extra even when this one fails.
  debug::level(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "creating solutions destination group a\ncreating solutions destination group b\n"
            "creating solutions destination group c\n");
}

TEST_F(hdf5_support, destination_without_group_is_the_root) {
  const std::string file = dir + "/root.h5";
  {
    // With an empty path, creating fills the group holder with the root group, while opening an
    // existing file leaves it empty, as checked below.
    H5Dest d(file, "", H5Dest::create_new, H5Dest::for_writing);
    EXPECT_TRUE(d.group.valid());  // the root group
  }
  H5Dest d(file, "", H5Dest::open_existing, H5Dest::for_reading);
  EXPECT_FALSE(d.group.valid());
  // Without a group, location() falls back on the file's own identifier, which the library accepts
  // wherever a group is asked for.
  EXPECT_EQ(d.location(), hid_t(d.file));
  EXPECT_EQ(h5_member_count(d.location(), "count"), 0u);
}

TEST_F(hdf5_support, creating_truncates_an_existing_file) {
  const std::string file = dir + "/trunc.h5";
  { H5Dest d(file, "a/b", H5Dest::create_new, H5Dest::for_writing); }
  { H5Dest d(file, "c", H5Dest::create_new, H5Dest::for_writing); }
  // The second creation started from an empty file: only "c" is left, and "a" with its child "b"
  // is gone.
  H5Dest d(file, "", H5Dest::open_existing, H5Dest::for_reading);
  EXPECT_FALSE(h5_has_link(d.location(), "a", "exists"));
  EXPECT_TRUE(h5_has_link(d.location(), "c", "exists"));
}

TEST_F(hdf5_support, destination_failures_name_the_file_or_group) {
  const std::string file = dir + "/d.h5";
  { H5Dest d(file, "a", H5Dest::create_new, H5Dest::for_writing); }
  EXPECT_EQ(message_of([&] { H5Dest d(file, "a/missing", H5Dest::open_existing, H5Dest::for_reading); }),
            "Cannot open solutions group");
  // The argument reads a\/b, one component named "a/b". The library takes the slash in that name
  // as a separator and looks for "b" inside the existing group "a", where there is none.
  EXPECT_EQ(message_of([&] { H5Dest d(file, "a\\/b", H5Dest::open_existing, H5Dest::for_reading); }),
            "Cannot open solutions group");
  EXPECT_EQ(message_of([&] { H5Dest d(dir + "/none.h5", "", H5Dest::open_existing, H5Dest::for_reading); }),
            "Unable to open file: " + dir + "/none.h5");
  EXPECT_EQ(message_of([&] { H5Dest d(dir + "/no/such/dir.h5", "", H5Dest::create_new, H5Dest::for_writing); }),
            "Unable to create file: " + dir + "/no/such/dir.h5");
  EXPECT_EQ(message_of([&] { H5Dest d(dir, "", H5Dest::open_existing, H5Dest::for_reading); }),
            "Unable to open file: " + dir);
  {
    // A file that exists and can be read but holds no HDF5 data gets the same message as a missing
    // one.
    std::FILE* text = std::fopen((dir + "/text.h5").c_str(), "w");
    std::fputs("not hdf5\n", text);
    std::fclose(text);
  }
  EXPECT_EQ(message_of([&] { H5Dest d(dir + "/text.h5", "", H5Dest::open_existing, H5Dest::for_reading); }),
            "Unable to open file: " + dir + "/text.h5");
  // A component that cannot be created (its parent does not exist) names the component.
  EXPECT_EQ(message_of([&] { H5Dest d(dir + "/e.h5", "x/p\\/q", H5Dest::create_new, H5Dest::for_writing); }),
            "Failed to create solutions group p/q");
}

TEST_F(hdf5_support, holders_close_what_they_hold) {
  const std::string file = dir + "/h.h5";
  { H5Dest d(file, "g", H5Dest::create_new, H5Dest::for_writing); }
  // Kept outside the scope to ask the library about the identifier after its holders are gone.
  hid_t raw;
  {
    H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "open");
    H5Group g(H5Gopen2(f, "g", H5P_DEFAULT), "group");
    raw = g;
    // The move hands the identifier over and leaves g empty. If both still held it, the second
    // destructor would close an identifier that is already closed.
    H5Group moved(std::move(g));
    EXPECT_FALSE(g.valid());
    EXPECT_EQ(hid_t(moved), raw);
    EXPECT_GT(H5Iis_valid(raw), 0);
  }
  // H5Iis_valid gives a positive number for a live identifier and 0 or a negative one otherwise.
  EXPECT_LE(H5Iis_valid(raw), 0);
  // With H5F_OBJ_ALL in place of a file, the library counts the files, groups, datasets, types and
  // attributes open in all files, so one forgotten holder makes the count non-zero.
  EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
  EXPECT_EQ(message_of([] { H5Group g(-1, "Unable to open objects group"); }), "Unable to open objects group");
}

TEST_F(hdf5_support, a_close_on_the_writing_path_reports_a_failure) {
  const std::string file = dir + "/w.h5";
  H5Dest d(file, "g/h", H5Dest::create_new, H5Dest::for_writing);
  // Closes explicitly instead of waiting for the destructor; afterwards both holders are empty and
  // the library has nothing open.
  d.close();
  EXPECT_FALSE(d.group.valid());
  EXPECT_FALSE(d.file.valid());
  EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
  d.close();  // holds nothing: nothing to do

  // A group holder given a dataspace: closing it as a group fails.
  const hid_t space = H5Screate(H5S_SCALAR);
  H5Group wrong(space);
  EXPECT_EQ(message_of([&] { wrong.close("Unable to close objects group"); }), "Unable to close objects group");
  EXPECT_FALSE(wrong.valid()) << "released also when the close fails";
  // H5Sclose succeeds only on a live dataspace, so this shows that the failed group close left it
  // alone, and it also releases the identifier that no holder owns any more.
  EXPECT_GE(H5Sclose(space), 0) << "the dataspace was not closed";
}

TEST_F(hdf5_support, complex_storage_needs_numeric_r_and_i) {
  const std::string file = dir + "/c.h5";
  { H5Dest d(file, "", H5Dest::create_new, H5Dest::for_writing); }
  // "swapped" holds the same two members in the other order, "named" and "half" have a wrong
  // member name, and "plain" is no compound at all.
  zantho_test::h5_put_compound_dataset(file, "/good", {2, 3}, "r", "i");
  zantho_test::h5_put_compound_dataset(file, "/swapped", {2, 3}, "i", "r");
  zantho_test::h5_put_compound_dataset(file, "/named", {2, 3}, "real", "imag");
  zantho_test::h5_put_compound_dataset(file, "/half", {2, 3}, "r", "imag");
  zantho_test::h5_put_dataset(file, "/plain", {2, 3}, std::vector<std::uint64_t>(6, 1));
  {
    // "r" numeric, "i" a string
    H5File f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), "open");
    H5Type str(H5Tcopy(H5T_C_S1), "string");
    H5Tset_size(str, 8);
    // Two members of 8 bytes, "r" at offset 0 and the string "i" at offset 8, fill the 16 bytes.
    // Both names are right, so only the check of the member's class can refuse this dataset.
    H5Type t(H5Tcreate(H5T_COMPOUND, 16), "compound");
    H5Tinsert(t, "r", 0, H5T_NATIVE_DOUBLE);
    H5Tinsert(t, "i", 8, str);
    const hsize_t n = 1;
    H5Space sp(H5Screate_simple(1, &n, nullptr), "space");
    H5Dataset ds(H5Dcreate2(f, "text", t, sp, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "dataset");
  }
  H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "open");
  // The dataset is opened outside message_of, so a failure to open it ends the test and is not
  // mistaken for the refusal under test.
  auto check = [&](const char* name) {
    H5Dataset ds(H5Dopen2(f, name, H5P_DEFAULT), "dataset");
    return message_of([&] { check_complex_storage(ds, std::string("Data ") + name); });
  };
  EXPECT_EQ(check("good"), "");
  EXPECT_EQ(check("swapped"), "");  // matched by name, as the library converts
  for (const char* bad : {"named", "half", "plain", "text"})
    EXPECT_EQ(check(bad), std::string("Data ") + bad +
                              " is not stored as complex numbers (a compound of numeric members \"r\" and \"i\")");
}

namespace {

// One value stored with a type and read back with a memory type; refused_as is the memory
// type's text in the refusal, or null when the value is taken.
struct conversion_case {
  const char* what;
  hid_t stored_type;
  double stored;
  hid_t mem_type;
  const char* refused_as;
  double read;  // NaN: not a number is read
};

// A function and not a constant table, because the H5T_NATIVE names are evaluated at run time and
// initialise the library first. Each value is given as a double, which holds 2^63 and 4294967295 =
// 2^32 - 1 exactly. The refused rows would otherwise be changed silently: 2.5 cut to a whole
// number, -1 or 2^63 forced into the range of the type. Floating-point targets may change a value:
// 16777217 = 2^24 + 1 needs 25 bits, a float has 24, and 16777216 is read.
std::vector<conversion_case> conversion_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const char* u32 = "unsigned 32-bit integers";
  const char* u64 = "unsigned 64-bit integers";
  const char* i32 = "signed 32-bit integers";
  return {
      {"negative into unsigned", H5T_NATIVE_DOUBLE, -1, H5T_NATIVE_UINT64, u64, 0},
      {"negative integer into unsigned", H5T_NATIVE_INT64, -1, H5T_NATIVE_UINT, u32, 0},
      {"negative big-endian into size", H5T_STD_I64BE, -2, H5T_NATIVE_HSIZE, u64, 0},
      {"fraction into unsigned", H5T_NATIVE_DOUBLE, 2.5, H5T_NATIVE_UINT, u32, 0},
      {"fraction into signed", H5T_NATIVE_FLOAT, -2.5, H5T_NATIVE_INT, i32, 0},
      {"big-endian fraction", H5T_IEEE_F64BE, 64.5, H5T_NATIVE_UINT64, u64, 0},
      {"2^63 into 32 bits", H5T_NATIVE_UINT64, 9223372036854775808.0, H5T_NATIVE_UINT, u32, 0},
      {"2^31 into signed 32 bits", H5T_NATIVE_INT64, 2147483648.0, H5T_NATIVE_INT, i32, 0},
      {"1e300 into 64 bits", H5T_NATIVE_DOUBLE, 1e300, H5T_NATIVE_UINT64, u64, 0},
      {"not a number into unsigned", H5T_NATIVE_DOUBLE, nan, H5T_NATIVE_UINT64, u64, 0},
      {"not a number big-endian", H5T_IEEE_F64BE, nan, H5T_NATIVE_UINT, u32, 0},
      {"infinity into signed", H5T_NATIVE_DOUBLE, inf, H5T_NATIVE_INT, i32, 0},
      {"whole real into unsigned", H5T_NATIVE_DOUBLE, 3, H5T_NATIVE_UINT, nullptr, 3},
      {"whole big-endian real", H5T_IEEE_F32BE, 64, H5T_NATIVE_UINT64, nullptr, 64},
      {"signed into unsigned", H5T_NATIVE_INT64, 7, H5T_NATIVE_UINT64, nullptr, 7},
      {"largest unsigned 32-bit", H5T_NATIVE_UINT64, 4294967295.0, H5T_NATIVE_UINT, nullptr, 4294967295.0},
      {"byte into unsigned", H5T_NATIVE_UINT8, 200, H5T_NATIVE_UINT, nullptr, 200},
      {"negative into signed", H5T_NATIVE_FLOAT, -5, H5T_NATIVE_INT, nullptr, -5},
      {"2^63 into 64 bits", H5T_STD_U64BE, 9223372036854775808.0, H5T_NATIVE_UINT64, nullptr, 9223372036854775808.0},
      // Real memory types take what the library converts; the callers check finiteness.
      {"1e300 into double", H5T_NATIVE_DOUBLE, 1e300, H5T_NATIVE_DOUBLE, nullptr, 1e300},
      {"1e300 into float", H5T_NATIVE_DOUBLE, 1e300, H5T_NATIVE_FLOAT, nullptr, inf},
      {"not a number into float", H5T_IEEE_F64BE, nan, H5T_NATIVE_FLOAT, nullptr, nan},
      {"integer rounded into float", H5T_NATIVE_UINT64, 16777217, H5T_NATIVE_FLOAT, nullptr, 16777216},
      {"negative integer into real", H5T_NATIVE_INT, -4, H5T_NATIVE_DOUBLE, nullptr, -4},
  };
}

// The value of a memory type's element as a double.
double as_double(hid_t mem_type, const std::uint64_t& element) {
  // H5Tconvert works in place, so a copy is converted. Its 8 bytes are enough for the 4-byte
  // source types and for the double that replaces them.
  std::uint64_t buffer = element;
  EXPECT_GE(H5Tconvert(mem_type, H5T_NATIVE_DOUBLE, 1, &buffer, nullptr, H5P_DEFAULT), 0);
  double value;
  std::memcpy(&value, &buffer, sizeof value);
  return value;
}

}  // namespace

TEST_F(hdf5_support, reads_refuse_stored_values_that_an_integer_type_cannot_hold_as_they_are) {
  for (const conversion_case& c : conversion_cases()) {
    SCOPED_TRACE(c.what);
    const std::string file = dir + "/conversion.h5";
    { H5Dest d(file, "g", H5Dest::create_new, H5Dest::for_writing); }
    // Declared with the case's stored type but without data; the value follows as a double, so
    // that the library converts it to the stored type, byte order included.
    zantho_test::h5_put_dataset(file, "/g/d", c.stored_type, {1}, nullptr);
    {
      H5File f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), "open");
      H5Dataset d(H5Dopen2(f, "g/d", H5P_DEFAULT), "dataset");
      ASSERT_GE(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &c.stored), 0);
    }
    {
      H5File f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), "open");
      H5Group g(H5Gopen2(f, "g", H5P_DEFAULT), "group");
      H5Space s(H5Screate(H5S_SCALAR), "space");
      H5Attr a(H5Acreate2(g, "a", c.stored_type, s, H5P_DEFAULT, H5P_DEFAULT), "attribute");
      ASSERT_GE(H5Awrite(a, H5T_NATIVE_DOUBLE, &c.stored), 0);
    }

    H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "open");
    H5Group g(H5Gopen2(f, "g", H5P_DEFAULT), "group");
    H5Dataset d(H5Dopen2(g, "d", H5P_DEFAULT), "dataset");
    H5Attr a(H5Aopen(g, "a", H5P_DEFAULT), "attribute");
    // Eight zeroed bytes take the largest memory type in the table; a 4-byte type fills only the
    // first four.
    std::uint64_t from_dataset = 0, from_attribute = 0;
    const std::string dataset_message =
        message_of([&] { h5_read_dataset(d, c.mem_type, H5S_ALL, H5S_ALL, &from_dataset, "Unable to read d"); });
    const std::string attribute_message =
        message_of([&] { h5_read_attribute(a, c.mem_type, &from_attribute, "Unable to read a"); });
    if (c.refused_as) {
      // The refusal names the object by its path in the file, and an attribute by its name and the
      // object it hangs on. The caller's own text, "Unable to read d", does not appear in it.
      const std::string refusal =
          " holds a value that is not a whole number in the range of " + std::string(c.refused_as);
      EXPECT_EQ(dataset_message, "Dataset /g/d" + refusal);
      EXPECT_EQ(attribute_message, "Attribute a of /g" + refusal);
    } else {
      EXPECT_EQ(dataset_message, "");
      EXPECT_EQ(attribute_message, "");
      for (double read : {as_double(c.mem_type, from_dataset), as_double(c.mem_type, from_attribute)}) {
        // NaN compares unequal to itself, so the row that expects it needs its own test.
        if (std::isnan(c.read))
          EXPECT_TRUE(std::isnan(read)) << read;
        else
          EXPECT_EQ(read, c.read);
      }
    }
  }
}

TEST_F(hdf5_support, reads_of_values_that_do_not_convert_at_all_fail_with_the_callers_message) {
  const std::string file = dir + "/text.h5";
  { H5Dest d(file, "", H5Dest::create_new, H5Dest::for_writing); }
  H5Type text(H5Tcopy(H5T_C_S1), "string");
  // Four bytes hold "abc" and its terminating zero.
  ASSERT_GE(H5Tset_size(text, 4), 0);
  zantho_test::h5_put_attribute(file, "/", "a", text, {}, "abc");
  zantho_test::h5_put_dataset(file, "/d", text, {1}, "abc");
  const unsigned pair[2] = {1, 2};
  zantho_test::h5_put_attribute(file, "/", "pair", H5T_NATIVE_UINT, {2}, pair);
  H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "open");
  H5Attr a(H5Aopen(f, "a", H5P_DEFAULT), "attribute");
  H5Dataset d(H5Dopen2(f, "d", H5P_DEFAULT), "dataset");
  // The library has no conversion from a string to a number, so the read itself fails, and the
  // caller's message appears instead of the one about whole numbers. A floating-point target fails
  // in the same way.
  for (hid_t mem_type : {H5T_NATIVE_UINT, H5T_NATIVE_DOUBLE}) {
    std::uint64_t value = 0;
    EXPECT_EQ(message_of([&] { h5_read_attribute(a, mem_type, &value, "Unable to read a"); }), "Unable to read a");
    EXPECT_EQ(message_of([&] { h5_read_dataset(d, mem_type, H5S_ALL, H5S_ALL, &value, "Unable to read d"); }),
              "Unable to read d");
  }
  // Every value of an attribute is read.
  H5Attr p(H5Aopen(f, "pair", H5P_DEFAULT), "attribute");
  // The two stored 32-bit numbers are widened to 64 bits each on reading, so the buffer must have
  // room for the whole attribute in the memory type.
  std::uint64_t two[2] = {0, 0};
  h5_read_attribute(p, H5T_NATIVE_UINT64, two, "Unable to read pair");
  EXPECT_EQ(two[0], 1u);
  EXPECT_EQ(two[1], 2u);
}
