#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/debug.h"
#include "exchange/hdf5_support.h"
#include "support/h5_fixture.h"
#include "support/run_program.h"

using namespace zantho;
using zantho_test::scratch_dir;

namespace {

class hdf5_support_test : public ::testing::Test {
 protected:
  void SetUp() override { h5_quiet_this_thread(); }
  std::string dir = scratch_dir("hdf5_support");
};

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const zantho_exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace

TEST(separate_components, splits_at_the_first_single_colon) {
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
    std::string file = "junk", group = "junk";
    separate_components(c.argument, file, group);
    EXPECT_EQ(file, c.file) << c.argument;
    EXPECT_EQ(group, c.group) << c.argument;
  }
}

TEST(group_path_components, slashes_separate_and_backslashes_escape) {
  using v = std::vector<std::string>;
  EXPECT_EQ(group_path_components("a/b/c"), (v{"a", "b", "c"}));
  EXPECT_EQ(group_path_components("/a//b/"), (v{"a", "b"}));
  EXPECT_EQ(group_path_components(""), v{});
  EXPECT_EQ(group_path_components("///"), v{});
  EXPECT_EQ(group_path_components("run\\ 1/x\\\\y"), (v{"run 1", "x\\y"}));
  EXPECT_EQ(group_path_components("a\\:b"), (v{"a:b"}));
  EXPECT_EQ(group_path_components("trailing\\"), (v{"trailing"}));
}

TEST_F(hdf5_support_test, destination_is_created_nested_and_reopened_under_the_same_names) {
  const std::string file = dir + "/sol.h5";
  const std::string path = "/runs//r\\ 1\\\\b/x\\y/";  // components: runs, "r 1\b", "xy"
  {
    H5Dest d(file, path, true, false);
    ASSERT_TRUE(d.group.valid());
    const int v = 7;
    H5Space s(H5Screate(H5S_SCALAR), "space");
    H5Attr a(H5Acreate2(d.location(), "mark", H5T_NATIVE_INT, s, H5P_DEFAULT, H5P_DEFAULT), "attribute");
    ASSERT_GE(H5Awrite(a, H5T_NATIVE_INT, &v), 0);
  }
  {
    H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "open");
    EXPECT_GT(H5Lexists(f, "runs", H5P_DEFAULT), 0);
    EXPECT_GT(H5Lexists(f, "runs/r 1\\b", H5P_DEFAULT), 0);
    EXPECT_GT(H5Lexists(f, "runs/r 1\\b/xy", H5P_DEFAULT), 0);
  }
  for (bool read_only : {true, false}) {
    H5Dest d(file, path, false, read_only);
    ASSERT_TRUE(d.group.valid());
    EXPECT_TRUE(h5_has_attribute(d.location(), "mark", "exists"));
  }
}

TEST_F(hdf5_support_test, creation_lines_with_debug_bit_7) {
  debug::level(1u << 7);
  testing::internal::CaptureStdout();
  { H5Dest d(dir + "/lines.h5", "/a//b/c", true, false); }
  debug::level(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "creating solutions destination group a\ncreating solutions destination group b\n"
            "creating solutions destination group c\n");
}

TEST_F(hdf5_support_test, destination_without_group_is_the_root) {
  const std::string file = dir + "/root.h5";
  {
    H5Dest d(file, "", true, false);
    EXPECT_TRUE(d.group.valid());  // the root group
  }
  H5Dest d(file, "", false, true);
  EXPECT_FALSE(d.group.valid());
  EXPECT_EQ(d.location(), hid_t(d.file));
  EXPECT_EQ(h5_member_count(d.location(), "count"), 0u);
}

TEST_F(hdf5_support_test, creating_truncates_an_existing_file) {
  const std::string file = dir + "/trunc.h5";
  { H5Dest d(file, "a/b", true, false); }
  { H5Dest d(file, "c", true, false); }
  H5Dest d(file, "", false, true);
  EXPECT_FALSE(h5_has_link(d.location(), "a", "exists"));
  EXPECT_TRUE(h5_has_link(d.location(), "c", "exists"));
}

TEST_F(hdf5_support_test, destination_failures_name_the_file_or_group) {
  const std::string file = dir + "/d.h5";
  { H5Dest d(file, "a", true, false); }
  EXPECT_EQ(message_of([&] { H5Dest d(file, "a/missing", false, true); }), "Cannot open solutions group");
  EXPECT_EQ(message_of([&] { H5Dest d(file, "a\\/b", false, true); }), "Cannot open solutions group");
  EXPECT_EQ(message_of([&] { H5Dest d(dir + "/none.h5", "", false, true); }),
            "Unable to open file: " + dir + "/none.h5");
  EXPECT_EQ(message_of([&] { H5Dest d(dir + "/no/such/dir.h5", "", true, false); }),
            "Unable to create file: " + dir + "/no/such/dir.h5");
  EXPECT_EQ(message_of([&] { H5Dest d(dir, "", false, true); }), "Unable to open file: " + dir);
  {
    std::FILE* text = std::fopen((dir + "/text.h5").c_str(), "w");
    std::fputs("not hdf5\n", text);
    std::fclose(text);
  }
  EXPECT_EQ(message_of([&] { H5Dest d(dir + "/text.h5", "", false, true); }),
            "Unable to open file: " + dir + "/text.h5");
  // A component that cannot be created (its parent does not exist) names the component.
  EXPECT_EQ(message_of([&] { H5Dest d(dir + "/e.h5", "x/p\\/q", true, false); }), "Failed to create solutions group p/q");
}

TEST_F(hdf5_support_test, holders_close_what_they_hold) {
  const std::string file = dir + "/h.h5";
  { H5Dest d(file, "g", true, false); }
  hid_t raw;
  {
    H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "open");
    H5Group g(H5Gopen2(f, "g", H5P_DEFAULT), "group");
    raw = g;
    H5Group moved(std::move(g));
    EXPECT_FALSE(g.valid());
    EXPECT_EQ(hid_t(moved), raw);
    EXPECT_GT(H5Iis_valid(raw), 0);
  }
  EXPECT_LE(H5Iis_valid(raw), 0);
  EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
  EXPECT_EQ(message_of([] { H5Group g(-1, "Unable to open objects group"); }), "Unable to open objects group");
}

TEST_F(hdf5_support_test, a_close_on_the_writing_path_reports_a_failure) {
  const std::string file = dir + "/w.h5";
  H5Dest d(file, "g/h", true, false);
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
  EXPECT_GE(H5Sclose(space), 0) << "the dataspace was not closed";
}

TEST_F(hdf5_support_test, complex_storage_needs_numeric_r_and_i) {
  const std::string file = dir + "/c.h5";
  { H5Dest d(file, "", true, false); }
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
    H5Type t(H5Tcreate(H5T_COMPOUND, 16), "compound");
    H5Tinsert(t, "r", 0, H5T_NATIVE_DOUBLE);
    H5Tinsert(t, "i", 8, str);
    const hsize_t n = 1;
    H5Space sp(H5Screate_simple(1, &n, nullptr), "space");
    H5Dataset ds(H5Dcreate2(f, "text", t, sp, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "dataset");
  }
  H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "open");
  auto check = [&](const char* name) {
    H5Dataset ds(H5Dopen2(f, name, H5P_DEFAULT), "dataset");
    return message_of([&] { check_complex_storage(ds, std::string("Data ") + name); });
  };
  EXPECT_EQ(check("good"), "(no exception)");
  EXPECT_EQ(check("swapped"), "(no exception)");  // matched by name, as the library converts
  for (const char* bad : {"named", "half", "plain", "text"})
    EXPECT_EQ(check(bad), std::string("Data ") + bad +
                              " is not stored as complex numbers (a compound of numeric members \"r\" and \"i\")");
}
