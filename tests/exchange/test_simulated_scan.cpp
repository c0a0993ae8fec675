// A simulated scan reconstructed through the program, from the files that zantho_scan writes
// to the solution file: the difference map approaches the known object; the older and the
// grouped layout of the same data, and one or three processes, give the same solution to
// rounding. And zantho_scan's own command line: the directory it writes into, its help, the
// README's account of both, the amplitudes it stores at the bad pixels, and the numeric values
// it takes only whole. Scans of several slices: simulated with the program's multislice model,
// their slice settings checked, and the common distance found again by the refinement's
// distance fitting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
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

namespace {

// The refinement's first error value (debug bit 10), not divided by the pixel count; not a
// number when the run prints none.
double initial_error(const program_result& r) {
  const std::string label = "MLH Initial Function Value = ";
  const std::size_t at = r.out.find(label);
  return at == std::string::npos ? std::nan("") : std::stod(r.out.substr(at + label.size()));
}

}  // namespace

// Slices simulated with the program's multislice model: started from the known object (every
// slice) and probe, the program's error is that of rounding at the geometry that simulate
// prints, and far larger at half or twice the distance.
TEST(simulated_scan, slices_follow_the_programs_multislice_model_at_the_printed_distance) {
  const std::vector<std::string> options = {"--probe", "16", "--object", "40", "--step", "8", "--photons", "1e6",
                                            "--slices", "3", "--slice-distance", "4e-6", "--known-object"};
  const std::string dir = scratch_dir("simulated_slices");
  std::vector<std::string> argv = {ZANTHO_SCAN_BINARY, "simulate"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(dir);
  const program_result simulated = run_program(argv);
  ASSERT_EQ(simulated.status, 0) << simulated.err;
  const std::string geometry = "--slice_distances=4e-06:4e-06 --wavelength=1e-10 --drow=1e-08";
  ASSERT_NE(simulated.out.find("3 slices; the true geometry in zantho's options: " + geometry + "\n"),
            std::string::npos)
      << simulated.out;

  auto error_at = [&](const std::string& distances) {
    const program_result r =
        run_zantho_processes(1, 2,
                             {"--diffmap_iterations=0", "--max_mlh_iterations=1", "--debug_flags=1024",
                              "--slice_distances=" + distances, "--wavelength=1e-10", "--drow=1e-08",
                              dir + "/measurements.h5", dir + "/initial.h5", dir + "/at_" + distances + ".h5"},
                             60);
    EXPECT_EQ(r.status, 0) << r.err;
    return initial_error(r);
  };
  const double truth = error_at("4e-06:4e-06");
  // 16 positions of 256 pixels holding 1e6 photons each: amplitudes of about 60.
  EXPECT_LT(truth, sizeof(FP_T) == 4 ? 1 : 1e-12);
  for (const std::string wrong : {"2e-06:2e-06", "8e-06:8e-06", "4e-06:8e-06"}) {
    SCOPED_TRACE(wrong);
    EXPECT_GT(error_at(wrong), 1e4 * std::max(truth, 1e-3));
  }
}

// A multislice geometry that zantho_scan cannot simulate is refused with status 1, and nothing
// is written.
TEST(simulated_scan, simulate_refuses_slice_settings_it_cannot_use) {
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--slices", "0"}, "the number of slices must be 1 to 16"},
      {{"--slices", "2", "--slice-distance", "abc"}, "the value of --slice-distance is not a number: \"abc\""},
      {{"--slices", "2", "--slice-distance", "-1e-6"}, "--slice-distance needs a number above 0, not -1e-6"},
      {{"--slices", "2", "--wavelength", "1e-10x"}, "the value of --wavelength is not a number: \"1e-10x\""},
      {{"--slices", "2", "--pixel-size", "0"}, "--pixel-size needs a number above 0, not 0"},
      // Frequencies of 16 x 16 pixels of 1e-10 at a wavelength of 1e-9 do not propagate.
      {{"--slices", "2", "--wavelength", "1e-9", "--pixel-size", "1e-10"},
       "the wavelength is too long for the pixel size (evanescent waves)"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string dir = scratch_dir("simulated_slices_refused_" + std::to_string(k++));
    std::vector<std::string> argv = {ZANTHO_SCAN_BINARY, "simulate", "--probe", "16", "--object", "32"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(dir);
    const program_result r = run_program(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zantho_scan: " + c.message + "\n");
    EXPECT_FALSE(is_regular_file(dir + "/measurements.h5"));
  }
}

namespace {

// The common slice distance that a solution file records (the first of its distances).
double recorded_distance(const std::string& file) {
  zantho::H5File f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "cannot open " + file);
  zantho::H5Attr attr(H5Aopen(f, "slice_distances", H5P_DEFAULT), "no slice_distances in " + file);
  zantho::H5Space space(H5Aget_space(attr), "no dataspace");
  std::vector<double> distances(std::size_t(H5Sget_simple_extent_npoints(space)));
  zantho::h5_read_attribute(attr, H5T_NATIVE_DOUBLE, distances.data(), "cannot read slice_distances");
  return distances.at(0);
}

}  // namespace

// Two slices 5e-6 apart, refined from the known object with the distance half or twice the
// true one: the adjustment (both builds) and, in double, the optimisation find the distance to
// a few per cent, and the object ends closer to the known one than when the distance stays wrong.
TEST(simulated_scan, distance_fitting_recovers_the_distance_of_two_slices) {
  const simulated_files files("simulated_distance_fitting",
                              {"--probe", "32", "--object", "64", "--step", "8", "--photons", "1e6", "--slices", "2",
                               "--slice-distance", "5e-6", "--known-object"});
  struct fitting {
    const char* start;
    std::vector<std::string> options;
    bool float_too;
  };
  const fitting fits[] = {
      {"2.5e-6", {"--mlh_distadj_interval=1"}, true},
      {"1e-5", {"--mlh_distadj_interval=1"}, true},
      {"2.5e-6", {"--mlh_distopt_interval=1"}, false},
      {"1e-5", {"--mlh_distopt_interval=4"}, false},
  };
  auto refine = [&](const std::string& start, const std::vector<std::string>& fit, const std::string& solution) {
    std::vector<std::string> args = {"--diffmap_iterations=0", "--max_mlh_iterations=30",
                                     "--slice_distances=" + start, "--wavelength=1e-10", "--drow=1e-8"};
    args.insert(args.end(), fit.begin(), fit.end());
    args.insert(args.end(), {files.meas, files.init, solution});
    const program_result r = run_zantho_processes(1, 2, args, 60);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  std::map<std::string, double> unfitted;  // object error with the distance left at the start
  for (const char* start : {"2.5e-6", "1e-5"}) {
    const std::string solution = files.dir + "/unfitted_" + start + ".h5";
    refine(start, {}, solution);
    unfitted[start] = object_error(files, solution);
  }
  int k = 0;
  for (const fitting& f : fits) {
    if (sizeof(FP_T) == 4 && !f.float_too) continue;
    SCOPED_TRACE(std::string("from ") + f.start + " with " + f.options[0]);
    const std::string fitted = files.dir + "/fitted_" + std::to_string(k++) + ".h5";
    refine(f.start, f.options, fitted);
    EXPECT_NEAR(recorded_distance(fitted), 5e-6, 0.06 * 5e-6);
    EXPECT_LT(object_error(files, fitted), 0.5 * unfitted[f.start]);
  }
}
