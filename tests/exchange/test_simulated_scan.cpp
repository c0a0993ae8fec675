// A simulated scan reconstructed through the program, from the files that zantho_scan writes
// to the solution file: the difference map approaches the known object; the older and the
// grouped layout of the same data, and one or three processes, give the same solution to
// rounding. And zantho_scan's own command line: the directory it writes into, its help, the
// README's account of both, the amplitudes it stores at the bad pixels, and the numeric values
// it takes only whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "exchange/hdf5_support.h"
#include "support/cli_texts.h"
#include "support/feedback_listing.h"
#include "support/run_program.h"
#include "support/scan_files.h"

using namespace zantho_test;

namespace {

const int iterations = 100;

// 32 x 32 frames 4 pixels apart on a 96 x 96 object, in the older or the grouped layout.
simulated_files simulated(const std::string& name, bool grouped) {
  std::vector<std::string> options = {"--probe", "32", "--object", "96", "--step", "4"};
  if (grouped) options.push_back("--grouped");
  return simulated_files(name, options);
}

// Difference map only; np processes of two threads.
program_result reconstruct(const simulated_files& s, const std::string& solution, int np) {
  const std::vector<std::string> args = {"--diffmap_iterations=" + std::to_string(iterations),
                                         "--max_mlh_iterations=0", s.meas, s.init, solution};
  return run_zantho_processes(np, 2, args, 300);
}

// Runs that differ only in rounding drift apart along the global phase and the phase ramp,
// which leave every pattern unchanged; apart from those they agree closely.
const double same_but_rounding = sizeof(FP_T) == 4 ? 1e-3 : 1e-6;

// A whole dataset of a file in the memory type of T.
template <typename T>
std::vector<T> dataset(const std::string& file, const std::string& path) {
  zantho::H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "cannot open " + file);
  zantho::H5Dataset set(H5Dopen2(f, path.c_str(), H5P_DEFAULT), "cannot open " + path);
  zantho::H5Space space(H5Dget_space(set), "no dataspace");
  std::vector<T> values(std::size_t(H5Sget_simple_extent_npoints(space)));
  zantho::h5_read_dataset(set, zantho::hdf5_trait<T>::type(), H5S_ALL, H5S_ALL, values.data(), "cannot read " + path);
  return values;
}

}  // namespace

TEST(simulated_scan, the_difference_map_approaches_the_known_object_in_both_layouts) {
  const simulated_files older = simulated("simulated_older", false), grouped = simulated("simulated_grouped", true);
  const double before = object_error(older, older.init);
  EXPECT_GT(before, 0.3);

  program_result r = reconstruct(older, older.sol, 1);
  ASSERT_EQ(r.status, 0) << r.err;
  const double after = object_error(older, older.sol);
  EXPECT_LT(after, 0.02) << "from " << before;

  r = reconstruct(grouped, grouped.sol, 1);
  ASSERT_EQ(r.status, 0) << r.err;
  // max_sum intensities give back the amplitudes to rounding, so the runs agree to rounding.
  EXPECT_LT(object_error(older, grouped.sol, older.sol), same_but_rounding);

#ifdef ZANTHO_MPIRUN
  r = reconstruct(older, older.dir + "/solution3.h5", 3);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(object_error(older, older.dir + "/solution3.h5", older.sol), same_but_rounding);
#endif
}

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

program_result simulate_small(const std::string& dir) {
  return run_program({ZANTHO_SCAN_BINARY, "simulate", "--probe", "16", "--object", "40", dir});
}

}  // namespace

TEST(simulated_scan, simulate_creates_its_directory_with_its_parents_and_refuses_one_it_cannot_create) {
  const std::string base = scratch_dir("simulated_directories");
  const std::string nested = base + "/new/deeper";
  program_result r = simulate_small(nested);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"/measurements.h5", "/initial.h5", "/truth.h5"})
    EXPECT_TRUE(is_regular_file(nested + name)) << name;
  r = simulate_small(nested);  // into the directory that is there now
  EXPECT_EQ(r.status, 0) << r.err;

  const std::string plain = base + "/plain";
  std::ofstream(plain) << "not a directory";
  for (const std::string& dir : {plain, plain + "/below"}) {
    r = simulate_small(dir);
    EXPECT_EQ(r.status, 1) << dir;
    EXPECT_NE(r.err.find("zantho_scan: cannot create directory " + dir), std::string::npos) << r.err;
  }
  EXPECT_TRUE(is_regular_file(plain));
}

TEST(simulated_scan, help_prints_the_usage_that_the_readme_shows) {
  const std::vector<std::vector<std::string>> asks = {{"--help"}, {"simulate", "--help"}, {"compare", "--help"}};
  std::string usage;
  for (const std::vector<std::string>& ask : asks) {
    std::vector<std::string> argv = {ZANTHO_SCAN_BINARY};
    argv.insert(argv.end(), ask.begin(), ask.end());
    const program_result r = run_program(argv);
    EXPECT_EQ(r.status, 0) << ask.back();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: zantho_scan simulate", 0), 0u) << r.out;
    usage = r.out.substr(0, r.out.find("\n\n"));
  }
  EXPECT_NE(usage.find("[--photons P]"), std::string::npos) << usage;

  // Every option with its value and every file argument of the usage lines, as the README
  // writes them.
  const std::string readme = source_file_text("README.md");
  ASSERT_FALSE(readme.empty());
  const std::regex argument(R"(\[--[a-z-]+(?: [A-Z]+)?\]|[A-Z]{3,}[A-Za-z0-9.:\[\]]*|zantho_scan --help)");
  int arguments = 0;
  for (std::sregex_iterator m(usage.begin(), usage.end(), argument), end; m != end; ++m, ++arguments)
    EXPECT_NE(readme.find(m->str()), std::string::npos) << "README.md lacks " << m->str();
  EXPECT_GE(arguments, 14);
}

// The detector's bad pixels and every pattern's own hold the value asked for (0 unless asked),
// the other pixels the simulated amplitudes, far below a saturated 16-bit counter.
TEST(simulated_scan, bad_pixels_hold_the_value_asked_for) {
  for (const char* value : {"", "0", "65535", "4294967295"}) {
    SCOPED_TRACE(std::string("--bad-pixel-value ") + value);
    std::vector<std::string> options = {"--probe", "16", "--object", "32", "--step", "8", "--photons", "1e6",
                                        "--modules", "2", "--gap", "2", "--detector-bad-pixels", "3",
                                        "--pattern-bad-pixels", "2"};
    if (*value) options.insert(options.end(), {"--bad-pixel-value", value});
    const simulated_files files(std::string("simulated_bad_pixels_") + (*value ? value : "default"), options);
    const double held = *value ? std::stod(value) : 0;
    const std::vector<std::uint64_t> detector_bad =
        dataset<std::uint64_t>(files.meas, "/detectors/detector_0/bad_pixels");
    ASSERT_EQ(detector_bad.size(), 6u);
    for (unsigned p = 0; p < 9; ++p) {
      const std::string group = "/measurements/measurement_" + std::to_string(p);
      const std::vector<double> amplitude = dataset<double>(files.meas, group + "/diff_pat");
      std::vector<std::uint64_t> bad = dataset<std::uint64_t>(files.meas, group + "/bad_pixels");
      ASSERT_EQ(bad.size(), 4u);
      bad.insert(bad.end(), detector_bad.begin(), detector_bad.end());
      std::vector<bool> is_bad(amplitude.size(), false);
      for (std::size_t t = 0; t < bad.size(); t += 2) is_bad[bad[t] * 16 + bad[t + 1]] = true;
      for (std::size_t k = 0; k < amplitude.size(); ++k) {
        if (is_bad[k]) {
          EXPECT_EQ(amplitude[k], held) << "pattern " << p << ", pixel " << k;
        } else {
          EXPECT_LT(amplitude[k], 65535) << "pattern " << p << ", pixel " << k;
        }
      }
    }
  }
}

// A numeric option's value is read whole: a text that is no number, or a number followed by
// anything, ends zantho_scan with a message naming the option and the text, before any file is
// written; numbers as C's strtod and strtol read them whole are taken.
TEST(simulated_scan, numeric_option_values_are_read_whole_or_refused) {
  struct option_case {
    const char* option;
    const char* text;
    bool taken;
    const char* expected;  // the word of the message: "number" or "whole number"
  };
  const option_case cases[] = {
      {"--bad-pixel-value", "abc", false, "number"},   {"--bad-pixel-value", "7x", false, "number"},
      {"--bad-pixel-value", "", false, "number"},      {"--bad-pixel-value", "1e999", false, "number"},
      {"--photons", "1e6photons", false, "number"},    {"--probe", "16.5", false, "whole number"},
      {"--step", "four", false, "whole number"},       {"--seed", "7 ", false, "whole number"},
      {"--modules", "99999999999", false, "whole number"},
      {"--bad-pixel-value", "2.5e3", true, ""},        {"--photons", "1E6", true, ""},
      {"--step", "+8", true, ""},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " \"" + c.text + "\"");
    const std::string dir = scratch_dir("simulated_option_values") + "/scan";
    std::vector<std::string> argv = {ZANTHO_SCAN_BINARY, "simulate", "--probe", "16", "--object", "40", "--step", "8"};
    argv.insert(argv.end(), {c.option, c.text, dir});
    const program_result r = run_program(argv);
    if (c.taken) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(is_regular_file(dir + "/measurements.h5"));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("zantho_scan: the value of ") + c.option + " is not a " + c.expected + ": \"" +
                         c.text + "\"\n");
    EXPECT_FALSE(is_regular_file(dir + "/measurements.h5"));
  }
}

namespace {

// A feedback list of a solution file as (id, value) records.
std::vector<feedback_record> recorded(const std::string& file, const std::string& path) {
  zantho::H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "cannot open " + file);
  zantho::H5Dataset set(H5Dopen2(f, path.c_str(), H5P_DEFAULT), "cannot open " + path);
  zantho::H5Space space(H5Dget_space(set), "no dataspace");
  zantho::H5Type type(H5Tcreate(H5T_COMPOUND, sizeof(feedback_record)), "no compound type");
  H5Tinsert(type, "iteration", offsetof(feedback_record, id), H5T_NATIVE_UINT);
  H5Tinsert(type, "value", offsetof(feedback_record, value), H5T_NATIVE_DOUBLE);
  std::vector<feedback_record> records(std::size_t(H5Sget_simple_extent_npoints(space)));
  zantho::h5_read_dataset(set, type, H5S_ALL, H5S_ALL, records.data(), "cannot read " + path);
  return records;
}

// The "Adding feedback for iteration <id>[: <value>]" lines of debug bit 13, in order; a line
// without a value gives NAN.
std::vector<feedback_record> feedback_lines(const std::string& out) {
  const std::regex line(R"(Adding feedback for iteration (\d+)(?:: (\S+))?\n)");
  std::vector<feedback_record> lines;
  for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m)
    lines.push_back({unsigned(std::stoul((*m)[1])), (*m)[2].matched ? std::stod((*m)[2]) : NAN});
  return lines;
}

std::vector<unsigned> ids(const std::vector<feedback_record>& records) {
  std::vector<unsigned> v;
  for (const feedback_record& r : records) v.push_back(r.id);
  return v;
}

}  // namespace

// The README's account of the error values: with debug bit 13 each phase lists, when it ends,
// the values that the solution file records; the difference map records iterations K-1, 2K-1,
// ..., and its line per feedback iteration holds the part of the sum that thread 0 added up,
// before the other threads' parts are added and the sum is divided by the valid pixels; the
// refinement records iterations K-1, 2K-1, ... and a last record numbered N that repeats the
// value of N-1, and its line per record holds no value.
TEST(simulated_scan, error_values_are_recorded_and_printed_as_the_readme_says) {
  const simulated_files files("simulated_error_values", {"--probe", "32", "--object", "64", "--step", "4"});
  const double valid_pixels = 81 * 32 * 32;  // 9 x 9 positions, no bad pixels
  const double rounding = sizeof(FP_T) == 4 ? 1e-5 : 1e-12;
  std::vector<double> whole_sums, thread_0_parts;
  std::vector<std::vector<feedback_record>> dm_records;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string solution = files.dir + "/errors_" + std::to_string(threads) + ".h5";
    const program_result r = run_zantho_processes(1, threads,
                                                  {"--diffmap_iterations=20", "--max_mlh_iterations=10",
                                                   "--feedback_interval=5", "--debug_flags=8192", files.meas,
                                                   files.init, solution});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<feedback_record> dm = listing(r.out, dm_listing), mlh = listing(r.out, mlh_listing);
    EXPECT_EQ(ids(dm), (std::vector<unsigned>{4, 9, 14, 19})) << r.out;
    ASSERT_EQ(ids(mlh), (std::vector<unsigned>{4, 9, 10})) << r.out;
    EXPECT_EQ(mlh[2].value, mlh[1].value);
    for (const auto& [path, listed] : {std::make_pair("/feedback/difference_map", dm), {"/feedback/max_likelihood", mlh}}) {
      const std::vector<feedback_record> stored = recorded(solution, path);
      ASSERT_EQ(ids(stored), ids(listed)) << path;
      for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_NEAR(stored[i].value, listed[i].value, rounding * std::fabs(listed[i].value)) << path << " " << i;
    }

    const std::vector<feedback_record> lines = feedback_lines(r.out);
    ASSERT_EQ(ids(lines), (std::vector<unsigned>{4, 9, 14, 19, 4, 9, 10})) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(std::isnan(lines[i].value), i >= 4) << i;
    whole_sums.push_back(dm[0].value * valid_pixels);
    thread_0_parts.push_back(lines[0].value);
    dm_records.push_back(dm);
  }
  EXPECT_NEAR(thread_0_parts[0], whole_sums[0], 10 * rounding * whole_sums[0]);
  EXPECT_LT(thread_0_parts[1], 0.75 * whole_sums[1]);
  for (std::size_t i = 0; i < dm_records[0].size(); ++i)
    EXPECT_NEAR(dm_records[1][i].value, dm_records[0][i].value, 1e3 * rounding * dm_records[0][i].value) << i;
}
