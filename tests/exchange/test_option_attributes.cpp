// The reconstruction options as HDF5 attributes: which of them the initial conditions complete,
// which of them a solution records, in which order and in which stored form, and a solution
// serving as the initial conditions of the next run with every recorded option.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <string>
#include <vector>

#include "core/args.h"
#include "exchange/geometry_test.h"
#include "support/run_program.h"

using namespace zantho;
using namespace zantho_test;

namespace {

// How an attribute is stored: a scalar unsigned 32-bit number, a scalar fp_t, or a list of fp_t.
enum class stored { whole, real, list };

// Every recorded option, in the order a solution writes them.
const struct {
  const char* name;
  stored form;
} recorded[] = {
    {"diffmap_iterations", stored::whole},    {"max_mlh_iterations", stored::whole},
    {"probe_modes", stored::whole},           {"object_modes", stored::whole},
    {"dm_fixed_probe_iter", stored::whole},   {"mlh_stop_at", stored::real},
    {"pfft_relaxation", stored::real},        {"probe_regularization", stored::real},
    {"probe_radius", stored::real},           {"signal_radius", stored::real},
    {"signal_center_row", stored::real},      {"signal_center_column", stored::real},
    {"background_correction", stored::real},  {"wavelength", stored::real},
    {"drow", stored::real},                   {"dcol", stored::real},
    {"detector_distance", stored::real},      {"propagator", stored::whole},
    {"slice_distances", stored::list},        {"mlh_distopt_interval", stored::whole},
    {"mlh_distadj_interval", stored::whole},  {"probe_normalization", stored::real}};

// An option's value as its text form shows it.
struct option_text {
  const char* name;
  const char* text;
};

// Every reconstruction option given on the command line of a run without iterations.
const option_text every_reconstruction_option[] = {
    {"diffmap_iterations", "0"},         {"max_mlh_iterations", "0"},       {"probe_modes", "2"},
    {"object_modes", "3"},               {"dm_fixed_probe_iter", "4"},      {"mlh_stop_at", "0.5"},
    {"pfft_relaxation", "0.25"},         {"probe_regularization", "0.125"}, {"probe_radius", "0.75"},
    {"signal_radius", "0.875"},          {"signal_center_row", "0.4375"},   {"signal_center_column", "0.5625"},
    {"background_correction", "1.5"},    {"wavelength", "1e-10"},           {"drow", "2e-08"},
    {"dcol", "3e-08"},                   {"detector_distance", "0.5"},      {"propagator", "fresnel"},
    {"slice_distances", "2e-06"},        {"num_slices", "2"},               {"mlh_distopt_interval", "5"},
    {"mlh_distadj_interval", "6"},       {"probe_normalization", "0.0625"}};

// The attribute names of a group in the order the file keeps them.
std::vector<std::string> attribute_names(hid_t group) {
  std::vector<std::string> names;
  hsize_t position = 0;
  const auto collect = [](hid_t, const char* name, const H5A_info_t*, void* data) -> herr_t {
    static_cast<std::vector<std::string>*>(data)->push_back(name);
    return 0;
  };
  EXPECT_GE(H5Aiterate2(group, H5_INDEX_NAME, H5_ITER_NATIVE, &position, collect, &names), 0);
  return names;
}

class option_attributes : public geometry {
 protected:
  // Runs the program on a small scan with every reconstruction option on the command line and
  // no iterations; its solution goes to `solution`.
  void write_solution_with_every_option() {
    write(scan_fixture::grid(16, 16, 8, 8, 3, 3, 4));
    std::vector<std::string> args;
    for (const option_text& o : every_reconstruction_option) args.push_back(std::string("--") + o.name + "=" + o.text);
    args.insert(args.end(), {meas, init, solution});
    const program_result r = run_zantho(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string solution = dir + "/solution.h5";
};

}  // namespace

TEST_F(option_attributes, a_solution_records_every_given_reconstruction_option_in_order_and_form) {
  ASSERT_NO_FATAL_FAILURE(write_solution_with_every_option());
  const hid_t file = H5Fopen(solution.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  std::vector<std::string> expected;
  for (const auto& a : recorded) expected.push_back(a.name);
  EXPECT_EQ(attribute_names(file), expected);

  const hid_t fp = sizeof(fp_t) == 4 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
  for (const auto& a : recorded) {
    const hid_t attribute = H5Aopen(file, a.name, H5P_DEFAULT);
    ASSERT_GE(attribute, 0) << a.name;
    const hid_t type = H5Aget_type(attribute);
    const hid_t space = H5Aget_space(attribute);
    EXPECT_GT(H5Tequal(type, a.form == stored::whole ? H5T_NATIVE_UINT : fp), 0) << a.name;
    EXPECT_EQ(H5Sget_simple_extent_ndims(space), a.form == stored::list ? 1 : 0) << a.name;
    EXPECT_EQ(H5Sget_simple_extent_npoints(space), 1) << a.name;
    if (a.name == std::string("propagator")) {
      unsigned int number = 9;
      EXPECT_GE(H5Aread(attribute, H5T_NATIVE_UINT, &number), 0);
      EXPECT_EQ(number, 1u) << "the number of the fresnel propagator";
    }
    H5Sclose(space);
    H5Tclose(type);
    H5Aclose(attribute);
  }
  H5Fclose(file);
}

TEST_F(option_attributes, a_solution_as_initial_conditions_gives_back_every_recorded_option) {
  ASSERT_NO_FATAL_FAILURE(write_solution_with_every_option());
  parse_with({}, solution);
  read();
  for (const option_text& o : every_reconstruction_option) {
    EXPECT_EQ(Args::arg(o.name)->svalue(), o.text) << o.name;
    EXPECT_TRUE(Args::arg(o.name)->given) << o.name;
  }
  EXPECT_EQ(info().pinfos[0].nmodes, 2u);
  EXPECT_EQ(info().groups[0].nmodes, 3u);
  EXPECT_EQ(info().groups[0].nslices, 2u);
}

TEST_F(option_attributes, initial_conditions_complete_every_reconstruction_option_but_the_slice_settings) {
  // An attribute for every option (u: unsigned, r: real), and the option's value afterwards;
  // null: the default, not given.
  const struct {
    const char* name;
    char type;
    double stored;
    const char* text;
  } rows[] = {
      {"diffmap_iterations", 'u', 11, "11"},         {"max_mlh_iterations", 'u', 12, "12"},
      {"probe_modes", 'u', 2, "2"},                  {"object_modes", 'u', 3, "3"},
      {"dm_fixed_probe_iter", 'u', 4, "4"},          {"mlh_stop_at", 'r', 0.5, "0.5"},
      {"pfft_relaxation", 'r', 0.25, "0.25"},        {"probe_regularization", 'r', 0.125, "0.125"},
      {"probe_radius", 'r', 0.75, "0.75"},           {"signal_radius", 'r', 0.875, "0.875"},
      {"signal_center_row", 'r', 0.4375, "0.4375"},  {"signal_center_column", 'r', 0.5625, "0.5625"},
      {"background_correction", 'r', 1.5, "1.5"},    {"wavelength", 'r', 1e-10, "1e-10"},
      {"drow", 'r', 2e-8, "2e-08"},                  {"dcol", 'r', 3e-8, "3e-08"},
      {"detector_distance", 'r', 0.5, "0.5"},        {"propagator", 'u', 2, "nearfield"},
      {"mlh_distopt_interval", 'u', 5, "5"},         {"mlh_distadj_interval", 'u', 6, "6"},
      {"probe_normalization", 'r', 0.0625, "0.0625"},
      // The multislice model's count from the stored slice distance, not the stored count.
      {"num_slices", 'u', 7, "2"},
      {"feedback_interval", 'u', 8, nullptr},        {"debug_flags", 'u', 9, nullptr},
      {"verbose", 'u', 1, nullptr},                  {"compress", 'u', 3, nullptr},
      {"address", 'u', 10, nullptr}};
  scan_fixture s = two_group_scan(h5_layout::grouped);
  for (const auto& r : rows)
    if (r.type == 'u')
      s.unsigned_attributes[r.name] = static_cast<unsigned>(r.stored);
    else
      s.real_attributes[r.name] = r.stored;
  s.slice_distances = {2e-6};
  write(s);
  parse();
  read();

  for (const auto& r : rows) {
    const carg_t* option = Args::arg(r.name);
    EXPECT_EQ(option->svalue(), r.text ? r.text : option->sdefault()) << r.name;
    EXPECT_EQ(option->given, r.text != nullptr) << r.name;
  }
  EXPECT_EQ(Args::arg("slice_distances")->svalue(), "2e-06");
}
