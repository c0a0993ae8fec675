// The option registry and the value rules of the command-line parser, in process (argument
// lists that end in no usage error).
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/debug.h"
#include "support/parsed_options.h"
#include "support/process_layer.h"

using namespace zantho;

namespace {

// The parser keeps its results in static members of Args, so the tests share state through the
// process. SetUp brings up the process layer before anything is parsed, and TearDown resets the
// options so that a value given in one test cannot count as the first occurrence in the next.
class parsed : public ::testing::Test {
 protected:
  void SetUp() override { zantho_test::start_process_layer(); }
  // Parses "zantho" followed by args; the strings stay alive for the file-name pointers.
  void parse(const std::vector<std::string>& args) { zantho_test::parse_command_line(args); }
  // Also called by hand between table rows in the test of negative values, so the reset has to
  // tolerate being run twice in a row.
  void TearDown() override { zantho_test::reset_options(); }
};

// The cast makes the type part of the check: it gives null when the option is registered with a
// value type other than T, even if the name is right.
template <typename T>
const arg_t<T>& option(const char* name) {
  auto* a = dynamic_cast<arg_t<T>*>(Args::arg(name));
  EXPECT_NE(a, nullptr) << name;
  return *a;
}

}  // namespace

// The position of a row in the table is the id the option must have, so inserting an option in the
// middle shifts the ids of those after it and the table must follow in the same order. Only the
// two positional arguments are parsed, which leaves every listed option at its default.
TEST_F(parsed, registry_holds_the_options_in_order_with_their_types) {
  parse({"m", "i"});
  struct row {
    const char* name;
    char type;  // u = unsigned int, l = unsigned long, r = fp_t, s = string
    const char* sdefault;
  };
  const row table[] = {
      {"diffmap_iterations", 'u', "300"},   {"max_mlh_iterations", 'u', "1000"},
      {"probe_modes", 'u', "0"},            {"object_modes", 'u', "0"},
      {"dm_fixed_probe_iter", 'u', "1"},    {"mlh_stop_at", 'r', "0"},
      {"pfft_relaxation", 'r', "0.2"},      {"probe_regularization", 'r', "0.1"},
      {"probe_radius", 'r', "0"},           {"signal_radius", 'r', "0"},
      {"signal_center_row", 'r', "0.5"},    {"signal_center_column", 'r', "0.5"},
      {"background_correction", 'r', "0"},  {"wavelength", 'r', "0"},
      {"drow", 'r', "0"},                   {"dcol", 'r', "0"},
      {"detector_distance", 'r', "0"},      {"propagator", 's', "fft"},
      {"slice_distances", 's', "-"},        {"num_slices", 'u', "0"},
      {"mlh_distopt_interval", 'u', "0"},   {"mlh_distadj_interval", 'u', "0"},
      {"probe_normalization", 'r', "0"},    {"feedback_interval", 'u', "0"},
      {"debug_flags", 'l', "0"},            {"verbose", 'u', "0"},
      {"compress", 'u', "5"},               {"address", 's', ""},
  };
  // Stops the test here if the count differs, because the loop below uses the same number to index
  // the table.
  ASSERT_EQ(carg_t::next_id, 28);
  for (int id = 0; id < 28; ++id) {
    const row& r = table[id];
    carg_t* a = Args::arg(r.name);
    EXPECT_EQ(a->id, id) << r.name;
    // Ids 0 to 22, diffmap_iterations to probe_normalization, are reconstruction options; 23 to
    // 27, feedback_interval to address, are the others. A new reconstruction option therefore
    // moves this limit as well as the count of 28.
    EXPECT_EQ(a->is_reconstruction, id <= 22) << r.name;
    EXPECT_FALSE(a->given) << r.name;
    EXPECT_EQ(a->sdefault(), r.sdefault) << r.name;
    EXPECT_EQ(a->svalue(), r.sdefault) << r.name;
    switch (r.type) {
      case 'u': EXPECT_NE(dynamic_cast<arg_t<unsigned int>*>(a), nullptr) << r.name; break;
      case 'l': EXPECT_NE(dynamic_cast<arg_t<unsigned long>*>(a), nullptr) << r.name; break;
      case 'r': EXPECT_NE(dynamic_cast<arg_t<fp_t>*>(a), nullptr) << r.name; break;
      default: EXPECT_NE(dynamic_cast<arg_t<std::string>*>(a), nullptr) << r.name; break;
    }
  }
  // The real defaults are the nearest values of the build's precision.
  EXPECT_EQ(option<fp_t>("pfft_relaxation").value, fp_t(0.2));
  EXPECT_EQ(option<fp_t>("probe_regularization").value, fp_t(0.1));
}

// For diffmap_iterations 50 is valid and blocks the later 70. For max_mlh_iterations the text abc
// is rejected without using up the option, so the 70 that follows still counts, here written as a
// separate argument instead of after an equals sign.
TEST_F(parsed, first_valid_occurrence_wins) {
  parse({"--diffmap_iterations=50", "--diffmap_iterations=70", "--max_mlh_iterations=abc",
         "--max_mlh_iterations", "70", "m", "i"});
  EXPECT_EQ(arg_value<unsigned int>("diffmap_iterations"), 50u);
  EXPECT_EQ(arg_value<unsigned int>("max_mlh_iterations"), 70u);
  EXPECT_TRUE(Args::arg("max_mlh_iterations")->given);
}

TEST_F(parsed, values_are_read_as_far_as_they_form_one) {
  struct row {
    const char* name;
    const char* text;
    bool given;
    const char* svalue;
  };
  // Reading skips leading blanks and stops at the first character that no longer fits: " 12abc"
  // gives 12, while "x3" has nothing to read and leaves the option not given. A number out of
  // range is rejected as a whole and is not clamped. The large debug_flags value is 2^64 - 1 -
  // 256, which shows that all 64 bits are kept.
  const row table[] = {
      {"probe_modes", "3x", true, "3"},
      {"object_modes", "x3", false, "0"},
      {"diffmap_iterations", " 12abc", true, "12"},
      {"dm_fixed_probe_iter", "-1", false, "1"},  // a negative value of an unsigned option is invalid
      {"num_slices", "", false, "0"},
      {"verbose", "99999999999", false, "0"},  // out of range of 32 bits
      {"debug_flags", "18446744073709551359", true, "18446744073709551359"},  // all bits but 8
      {"pfft_relaxation", "0.3x", true, "0.3"},
      {"probe_regularization", "1e-10", true, "1e-10"},
      {"mlh_stop_at", "abc", false, "0"},
      {"wavelength", "1e999", false, "0"},
      {"propagator", "fresnel extra", true, "fresnel"},
      {"slice_distances", "1e-6:2e-6", true, "1e-6:2e-6"},
      {"address", "", false, ""},
  };
  std::vector<std::string> args;
  // The form with an equals sign keeps an empty text or one with a leading blank inside a single
  // argument. All rows go into one command line, so a rejected value must not stop the options
  // after it from being read.
  for (const row& r : table) args.push_back(std::string("--") + r.name + "=" + r.text);
  args.insert(args.end(), {"m", "i"});
  parse(args);
  for (const row& r : table) {
    EXPECT_EQ(Args::arg(r.name)->given, r.given) << r.name << "=" << r.text;
    EXPECT_EQ(Args::arg(r.name)->svalue(), r.svalue) << r.name << "=" << r.text;
  }
  // The parsed flags must arrive in both places, the level held by debug and the copy in Args.
  EXPECT_EQ(debug::level(), ~std::uint64_t(256));
  EXPECT_EQ(Args::debug_flags, ~std::uint64_t(256));
}

TEST_F(parsed, a_value_text_not_used_whole_is_reported_on_standard_error) {
  struct row {
    std::vector<std::string> args;
    std::string warning;  // "" when the text is used whole
  };
  const std::string kept_default = " not read; the option keeps its default\n";
  // The warning depends on whether text is left over, not on whether the value is exact:
  // 0.123456789 is silent although it lists with fewer digits, and the blanks around 12 do not
  // count as left over. An integer stops at the e of 1e3 and gives 1, a decimal comma ends a real
  // after the 0, and a string ends at its first blank. The text 1e is rejected instead of being
  // read as 1, because an exponent without digits does not form a number.
  const row table[] = {
      {{"--diffmap_iterations=1e3"}, "Warning: option diffmap_iterations: value \"1e3\" read as 1\n"},
      {{"--max_mlh_iterations=abc"}, "Warning: option max_mlh_iterations: value \"abc\"" + kept_default},
      {{"--probe_modes=-5"}, "Warning: option probe_modes: value \"-5\"" + kept_default},
      {{"--verbose=99999999999"}, "Warning: option verbose: value \"99999999999\"" + kept_default},
      {{"--compress="}, "Warning: option compress: value \"\"" + kept_default},
      {{"--object_modes", " 12 "}, ""},
      {{"--num_slices=-0"}, ""},
      {{"--debug_flags=0x100"}, "Warning: option debug_flags: value \"0x100\" read as 0\n"},
      {{"--pfft_relaxation=0,5"}, "Warning: option pfft_relaxation: value \"0,5\" read as 0\n"},
      {{"--drow=1.5e-10m"}, "Warning: option drow: value \"1.5e-10m\" read as 1.5e-10\n"},
      {{"--wavelength=1e999"}, "Warning: option wavelength: value \"1e999\"" + kept_default},
      {{"--mlh_stop_at=1e"}, "Warning: option mlh_stop_at: value \"1e\"" + kept_default},
      {{"--probe_regularization=0.123456789"}, ""},
      {{"--slice_distances=1e-6:2e-6"}, ""},
      {{"--slice_distances=1e-6:2e-6 3e-6"},
       "Warning: option slice_distances: value \"1e-6:2e-6 3e-6\" read as 1e-6:2e-6\n"},
      {{"--propagator=fresnel extra"}, "Warning: option propagator: value \"fresnel extra\" read as fresnel\n"},
      {{"--propagator="}, "Warning: option propagator: value \"\"" + kept_default},
      {{"--address="}, ""},  // the empty address is the default: file mode
      // A text that is not read after a valid one leaves the earlier value.
      {{"--dm_fixed_probe_iter=4", "--dm_fixed_probe_iter=four"},
       "Warning: option dm_fixed_probe_iter: value \"four\" not read; the option keeps its earlier value\n"},
      {{"--feedback_interval=x", "--feedback_interval=2"},
       "Warning: option feedback_interval: value \"x\"" + kept_default},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.args.back());
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"m", "i"});
    std::ostringstream err;
    // Standard error is caught only while parsing. The old buffer goes back before the check and
    // before err is destroyed, since std::cerr would otherwise keep pointing at a buffer that no
    // longer exists.
    std::streambuf* const old = std::cerr.rdbuf(err.rdbuf());
    parse(args);
    std::cerr.rdbuf(old);
    EXPECT_EQ(err.str(), r.warning);
  }
}

TEST_F(parsed, negative_values_of_unsigned_options_are_invalid) {
  // An invalid value leaves the option at its default and not given, so a later valid
  // occurrence still counts; minus zero is zero.
  struct row {
    std::vector<std::string> args;
    const char* name;
    bool given;
    const char* svalue;
  };
  // The last row guards against wrap-around: -4294967295 taken modulo 2^32 would be 1, a plausible
  // value, yet the option must stay at 0. The blank before -7 must not hide the sign either.
  const row table[] = {
      {{"--max_mlh_iterations=-3"}, "max_mlh_iterations", false, "1000"},
      {{"--compress= -7"}, "compress", false, "5"},
      {{"--debug_flags=-1"}, "debug_flags", false, "0"},
      {{"--probe_modes=-2", "--probe_modes=2"}, "probe_modes", true, "2"},
      {{"--num_slices=-0"}, "num_slices", true, "0"},
      {{"--verbose=-4294967295"}, "verbose", false, "0"},
  };
  for (const row& r : table) {
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"m", "i"});
    parse(args);
    EXPECT_EQ(Args::arg(r.name)->given, r.given) << r.args[0];
    EXPECT_EQ(Args::arg(r.name)->svalue(), r.svalue) << r.args[0];
    // The result of parse tells whether the text is valid, not whether it was stored: it is false
    // here even for probe_modes and num_slices, which already have a value.
    EXPECT_FALSE(Args::arg(r.name)->parse("-9")) << r.args[0];
    // Resets the options so that the next row starts with none of them given.
    TearDown();
  }
}

// The listed text is rounded for display and may differ from the value in use; 123456789 has nine
// digits, so it switches to exponent form.
TEST_F(parsed, reals_list_with_six_significant_digits) {
  parse({"--pfft_relaxation=0.2", "--probe_radius=0.123456789", "--signal_radius=123456789", "m", "i"});
  EXPECT_EQ(Args::arg("pfft_relaxation")->svalue(), "0.2");
  EXPECT_EQ(Args::arg("probe_radius")->svalue(), "0.123457");
  EXPECT_EQ(Args::arg("signal_radius")->svalue(), "1.23457e+08");
}

// Options may stand between the positional arguments. The 3 after --compress is consumed as its
// value, otherwise it would be taken for the second file and push the others along. The group path
// after the colon stays part of the initial conditions argument.
TEST_F(parsed, positional_arguments_in_file_mode) {
  parse({"meas.h5", "--compress", "3", "init.h5:/g", "--verbose=1", "sol.h5"});
  EXPECT_STREQ(Args::measurements_file, "meas.h5");
  EXPECT_STREQ(Args::initial_conditions_file, "init.h5:/g");
  EXPECT_STREQ(Args::solution_file, "sol.h5");
  EXPECT_EQ(arg_value<unsigned int>("compress"), 3u);
  EXPECT_EQ(arg_value<unsigned int>("verbose"), 1u);
  EXPECT_STREQ(Args::progname, "zantho");
}

// Two positional arguments are enough in file mode, and the solution file then stays null.
TEST_F(parsed, empty_address_keeps_file_mode) {
  parse({"--address=", "m", "i"});
  EXPECT_STREQ(Args::measurements_file, "m");
  EXPECT_STREQ(Args::initial_conditions_file, "i");
  EXPECT_EQ(Args::solution_file, nullptr);
}

// A non-empty address changes what the first positional argument means: it is the solution file,
// and the two input names stay null.
TEST_F(parsed, tcp_mode_takes_only_the_solution_argument) {
  parse({"--address=tcp@127.0.0.1#9000", "sol.h5"});
  EXPECT_EQ(Args::measurements_file, nullptr);
  EXPECT_EQ(Args::initial_conditions_file, nullptr);
  EXPECT_STREQ(Args::solution_file, "sol.h5");
  EXPECT_EQ(arg_value<std::string>("address"), "tcp@127.0.0.1#9000");
}

// The name --diffmap is accepted because it begins just one option name. After the bare double
// dash nothing is treated as an option, so --m becomes the measurements file.
TEST_F(parsed, abbreviations_and_double_dash) {
  parse({"--diffmap=7", "--", "--m", "i"});
  EXPECT_EQ(arg_value<unsigned int>("diffmap_iterations"), 7u);
  EXPECT_STREQ(Args::measurements_file, "--m");
  EXPECT_STREQ(Args::initial_conditions_file, "i");
}

TEST_F(parsed, derived_values_are_stored_through_arg_value) {
  parse({"m", "i"});
  // arg_value returns a reference to the stored value, so the assignment shows up in svalue at
  // once. Code that derives a value also sets given, which is what protects it from later parsing.
  arg_value<unsigned int>("num_slices") = 4;
  Args::arg("num_slices")->given = true;
  EXPECT_EQ(Args::arg("num_slices")->svalue(), "4");
  // A later command-line style parse does not override a given option.
  EXPECT_TRUE(Args::arg("num_slices")->parse("9"));
  EXPECT_EQ(arg_value<unsigned int>("num_slices"), 4u);
}

// After cleanup the next parse must build the options anew, with neither the value 2 nor its given
// mark left from the first parse.
TEST_F(parsed, cleanup_allows_a_fresh_registry) {
  parse({"--probe_modes=2", "m", "i"});
  Args::cleanup();
  parse({"m", "i"});
  EXPECT_EQ(arg_value<unsigned int>("probe_modes"), 0u);
  EXPECT_FALSE(Args::arg("probe_modes")->given);
}

namespace {
// Runs in the child process of the death test. The strings are local and writable because argv
// needs char pointers; the count of 3 leaves out the closing null.
void ask_for_unknown_option() {
  std::string name = "zantho", m = "m", i = "i";
  char* argv[] = {name.data(), m.data(), i.data(), nullptr};
  Args::parse(3, argv);
  Args::arg("no_such_option");
}
}  // namespace

TEST(args_death, unknown_option_name_is_an_assertion) {
  // The threadsafe style starts the test program afresh for the child instead of continuing from a
  // fork, which matters when the parent may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression, hence the escaped parentheses. It quotes the failing
  // condition, so rewording that condition means changing this text too.
  EXPECT_DEATH(ask_for_unknown_option(), "option_map.count\\(name\\) == 1u");
}
