// Runs of the program with the TCP back end against a scripted peer: the result that the peer
// gets equals the solution of the HDF5-file run of the same data, also with a solution file
// chained behind the peer and on two processes; malformed streams and a peer that goes away
// end the run with their message and exit status 1, without a hang.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/types.h"
#include "scan_peer.h"
#include "support/fake_peer.h"
#include "support/run_program.h"
#include "zero_start_cases.h"

using namespace zantho_test;

namespace {

// With a feedback interval of 1, the 20 difference map iterations give 20 feedback entries, a
// number that bytes_after_start_are_ignored checks.
const std::vector<std::string> no_refinement = {"--diffmap_iterations=20", "--max_mlh_iterations=0",
                                                "--feedback_interval=1"};

// A TCP run against a peer that sends `script`; returns the run and what the peer received.
std::pair<program_result, std::string> tcp_run(const std::string& script, int np, std::vector<std::string> args) {
  // The peer has to exist before the program starts, because its address becomes an argument of
  // the run, and it has to outlive the run, because what it received is read from it afterwards.
  fake_peer peer(script);
  // The option goes in front because `args` may end with the name of a solution file.
  args.insert(args.begin(), "--address=" + peer.address());
  program_result r = run_zantho_processes(np, 2, args, 120);
  return {r, peer.received()};
}

// Owns one HDF5 id and closes it at the end of the scope with the close function that fits its
// kind. Handles declared in one function are closed in reverse order, so a dataset goes before its
// file. Build it in place with braces: a copy would close the same id a second time.
struct h5_handle {
  hid_t id;
  herr_t (*close)(hid_t);
  ~h5_handle() {
    // HDF5 returns a negative id for a failed open, and there is nothing to close then.
    if (id >= 0) close(id);
  }
  operator hid_t() const { return id; }
};

// A complex dataset of a solution file as double values, or empty when it is missing.
std::vector<std::complex<double>> read_complex(const std::string& file, const std::string& path) {
  h5_handle f{H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose};
  // A missing file or dataset gives an empty list rather than a failure here; the size check in
  // expect_same_solution then reports it against the values that the peer received.
  if (f.id < 0) return {};
  h5_handle set{H5Dopen2(f, path.c_str(), H5P_DEFAULT), H5Dclose};
  if (set.id < 0) return {};
  h5_handle space{H5Dget_space(set), H5Sclose};
  // The memory type is 16 bytes with the real part at 0 and the imaginary part at 8, the layout of
  // std::complex<double>. HDF5 matches compound members by name and converts their values, so a
  // file that stores them in single precision is read as double too.
  h5_handle type{H5Tcreate(H5T_COMPOUND, 16), H5Tclose};
  H5Tinsert(type, "r", 0, H5T_NATIVE_DOUBLE);
  H5Tinsert(type, "i", 8, H5T_NATIVE_DOUBLE);
  // The number of points is the product of all extents, so a dataset of any rank becomes one flat
  // list in row-major order.
  std::vector<std::complex<double>> v(std::size_t(H5Sget_simple_extent_npoints(space)));
  // An ASSERT macro can't be used in a function that returns a value, so a failed read is recorded
  // and the list is returned all the same.
  EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
  return v;
}

// A feedback dataset of a solution file, or empty when there is none.
std::vector<received_feedback> read_feedback(const std::string& file, const std::string& path) {
  h5_handle f{H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose};
  // H5Lexists needs every group on the way to exist, so "/feedback" is asked for before the full
  // path. An empty result is valid here: it equals an empty list from the peer.
  if (f.id < 0 || H5Lexists(f, "/feedback", H5P_DEFAULT) <= 0 || H5Lexists(f, path.c_str(), H5P_DEFAULT) <= 0)
    return {};
  h5_handle set{H5Dopen2(f, path.c_str(), H5P_DEFAULT), H5Dclose};
  h5_handle space{H5Dget_space(set), H5Sclose};
  h5_handle type{H5Tcreate(H5T_COMPOUND, sizeof(received_feedback)), H5Tclose};
  // The offsets come from the struct itself, so any padding between its members is taken into
  // account.
  H5Tinsert(type, "iteration", offsetof(received_feedback, iteration), H5T_NATIVE_UINT32);
  H5Tinsert(type, "value", offsetof(received_feedback, value), H5T_NATIVE_DOUBLE);
  std::vector<received_feedback> v(std::size_t(H5Sget_simple_extent_npoints(space)));
  EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
  return v;
}

// A received probe or object (its modes, slice by slice) as one list of values.
std::vector<std::complex<double>> joined(const std::vector<received_block>& blocks) {
  // The blocks are joined in the order they arrived, which therefore has to be the order of the
  // dataset in the solution file.
  std::vector<std::complex<double>> v;
  for (const auto& b : blocks) v.insert(v.end(), b.values.begin(), b.values.end());
  return v;
}

// What the peer received equals the solution file, value by value to rounding.
void expect_same_solution(const peer_result& got, const std::string& file, const scan_fixture& scan) {
  // The counts are checked first because the loops below index the received lists by the counts of
  // the scan. A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(got.probes.size(), scan.probes.size());
  ASSERT_EQ(got.objects.size(), scan.objects.size());
  // The limit is scaled by 1 + |b|, so it is absolute near zero and relative for large values: in
  // single precision a reference value of magnitude 3 may differ by 4e-5. A NaN on either side
  // fails, as no comparison with it is true.
  const double tolerance = sizeof(zantho::fp_t) == 4 ? 1e-5 : 1e-12;
  // An ASSERT in this lambda returns from the lambda alone: the first differing element ends the
  // comparison of that probe or object, and the next ones are still compared.
  auto compare = [&](const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b,
                     const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t k = 0; k < a.size(); ++k)
      ASSERT_LE(std::abs(a[k] - b[k]), tolerance * (1 + std::abs(b[k]))) << what << " element " << k;
  };
  for (std::size_t i = 0; i < scan.probes.size(); ++i)
    compare(joined(got.probes[i]), read_complex(file, "/probes/probe_" + std::to_string(i)),
            "probe " + std::to_string(i));
  for (std::size_t i = 0; i < scan.objects.size(); ++i)
    compare(joined(got.objects[i].blocks), read_complex(file, "/objects/object_" + std::to_string(i)),
            "object " + std::to_string(i));
  // Iteration numbers have to match exactly and only the values get the tolerance. Two empty lists
  // count as equal, which covers a kind of feedback that neither run produced.
  const auto same_feedback = [&](const std::vector<received_feedback>& a, const std::vector<received_feedback>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].iteration, b[k].iteration);
      EXPECT_LE(std::abs(a[k].value - b[k].value), tolerance * (1 + std::abs(b[k].value)));
    }
  };
  same_feedback(got.dm_feedback, read_feedback(file, "/feedback/difference_map"));
  same_feedback(got.mlh_feedback, read_feedback(file, "/feedback/max_likelihood"));
}

// The HDF5-file run of the scan on np processes: its solution file.
std::string file_run(const scan_fixture& scan, const std::string& dir, int np = 1) {
  scan.write_measurements(dir + "/meas.h5");
  scan.write_initial_conditions(dir + "/init.h5");
  std::vector<std::string> args = no_refinement;
  // The positional arguments are the measurements, the initial conditions and the solution file,
  // in this order.
  args.insert(args.end(), {dir + "/meas.h5", dir + "/init.h5", dir + "/file_run.h5"});
  const program_result r = run_zantho_processes(np, 2, args, 120);
  // The path is returned even after a failed run; the comparison then finds missing datasets and
  // fails as well.
  EXPECT_EQ(r.status, 0) << r.err;
  return dir + "/file_run.h5";
}

TEST(tcp_run, result_equals_the_file_run_of_the_same_data) {
  const std::string dir = scratch_dir("tcp_run");
  const scan_fixture scan = peer_scan();
  const std::string reference = file_run(scan, dir);

  std::vector<std::string> args = no_refinement;
  // In a TCP run the peer supplies the input, so the only positional argument is the solution file
  // to write.
  args.push_back(dir + "/chained.h5");
  const auto run = tcp_run(scan_script(scan), 1, args);
  // Stop here after a failed run, since its stream need not hold a complete result to parse.
  ASSERT_EQ(run.first.status, 0) << run.first.err;
  const peer_result got = parse_result(run.second);
  EXPECT_EQ(got.single_precision, sizeof(zantho::fp_t) == 4);
  expect_same_solution(got, reference, scan);
  // The solution file chained behind the peer holds the same.
  expect_same_solution(got, dir + "/chained.h5", scan);
}

#ifdef ZANTHO_MPIRUN
TEST(tcp_run, two_processes_give_the_result_of_the_file_run_on_two_processes) {
  const std::string dir = scratch_dir("tcp_run_np2");
  const scan_fixture scan = peer_scan();
  // The reference is made on two processes as well, so both runs have the same layout.
  const std::string reference = file_run(scan, dir, 2);
  const auto run = tcp_run(scan_script(scan), 2, no_refinement);
  ASSERT_EQ(run.first.status, 0) << run.first.err;
  expect_same_solution(parse_result(run.second), reference, scan);
}
#endif

// The scan with `value` at the pixels that no engine uses.
scan_fixture peer_scan_holding(double value) {
  scan_fixture s = peer_scan();
  // `value` is captured by copy because the function object is called after this function has
  // returned.
  s.pattern = [value](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
    return unused_pixel(f, r, c) ? value : pattern_value(f, r, c);
  };
  return s;
}

TEST(tcp_run, what_bad_pixels_and_module_gaps_hold_changes_nothing) {
  std::vector<int> layouts = {1};
#ifdef ZANTHO_MPIRUN
  layouts.push_back(2);
#endif
  for (int np : layouts) {
    const std::string dir = scratch_dir("tcp_run_unused_pixels_np" + std::to_string(np));
    // One reference per layout, with zero at the unused pixels, serves all four values below.
    const std::string reference = file_run(peer_scan_holding(0), dir, np);
    // NaN and both infinities are not finite themselves; 1e300 is finite in double precision, but
    // it doesn't fit single precision and its square, 1e600, overflows double as well.
    for (double value : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300}) {
      SCOPED_TRACE(std::to_string(np) + " processes, unused pixels holding " + std::to_string(value));
      const scan_fixture scan = peer_scan_holding(value);
      const auto run = tcp_run(scan_script(scan), np, no_refinement);
      ASSERT_EQ(run.first.status, 0) << run.first.err;
      expect_same_solution(parse_result(run.second), reference, scan);
    }
  }
}

TEST(tcp_run, bytes_after_start_are_ignored) {
  std::vector<int> layouts = {1};
#ifdef ZANTHO_MPIRUN
  layouts.push_back(2);
#endif
  const scan_fixture scan = peer_scan();
  for (int np : layouts) {
    // The peer is made here rather than through tcp_run because the test also asks it how the
    // connection ended.
    fake_peer peer(scan_script(scan) + "\n");
    std::vector<std::string> args = no_refinement;
    args.insert(args.begin(), "--address=" + peer.address());
    const program_result r = run_zantho_processes(np, 2, args, 120);
    EXPECT_EQ(r.status, 0) << np << " processes\n" << r.err;
    const std::string& got = peer.received();
    EXPECT_TRUE(peer.orderly_end()) << np << " processes";
    // An exception from the parser becomes a failure that names the layout, and the next layout
    // still runs.
    try {
      const peer_result result = parse_result(got);
      EXPECT_EQ(result.objects.size(), scan.objects.size());
      EXPECT_EQ(result.dm_feedback.size(), 20u);
    } catch (const std::exception& e) {
      ADD_FAILURE() << np << " processes: " << e.what();
    }
  }
}

TEST(tcp_run, initial_conditions_that_are_zero_everywhere_are_refused_and_nothing_is_sent_or_written) {
  std::vector<int> layouts = {1};
#ifdef ZANTHO_MPIRUN
  layouts.push_back(2);
#endif
  const std::vector<zero_start_case> cases = zero_start_cases();
  // A run in progress with what is needed to judge it later. `c` points into `cases`, which has to
  // stay unchanged until the runs are collected.
  struct started {
    const zero_start_case* c;
    int np;
    std::string solution;
    std::future<std::pair<program_result, std::string>> run;
  };
  std::vector<started> runs;
  // All runs are started before the first is waited for, so they overlap. Layout and case name are
  // both part of the scratch directory, so no two runs write the same solution file.
  for (int np : layouts)
    for (const zero_start_case& c : cases) {
      // Each case edits a fresh scan, so no edit carries over to the next one.
      scan_fixture s = peer_scan();
      c.edit(s);
      const std::string solution =
          scratch_dir("tcp_zero_start_" + std::to_string(np) + "_" + c.name) + "/chained.h5";
      const std::vector<std::string> args = {"--diffmap_iterations=5", "--max_mlh_iterations=2", solution};
      runs.push_back({&c, np, solution, std::async(std::launch::async, tcp_run, scan_script(s), np, args)});
    }
  for (started& started_run : runs) {
    const zero_start_case& c = *started_run.c;
    SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(started_run.np) + " processes");
    const auto run = started_run.run.get();
    const program_result& r = run.first;
    // An empty message marks a case that has to be accepted: the run succeeds, sends a result that
    // parses and writes its file.
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NO_THROW(parse_result(run.second));
      EXPECT_TRUE(std::filesystem::exists(started_run.solution));
      continue;
    }
    // Exit status 1 is demanded only of a single process; on several processes any status but zero
    // will do.
    if (started_run.np == 1)
      EXPECT_EQ(r.status, 1);
    else
      EXPECT_NE(r.status, 0);
    // Prefix and line end are part of the search, so a longer message that merely contains the
    // expected one doesn't pass.
    EXPECT_NE(r.err.find("Exception: " + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(run.second.find("PROBES"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(started_run.solution));
  }
}

// The script with the first occurrence of `from` replaced.
std::string replaced(std::string script, const std::string& from, const std::string& to) {
  // `from` has to occur in the script: otherwise find gives npos and replace throws
  // std::out_of_range, so the case can't pass unaltered. Replacing "MEASUREMENT 0 " by
  // "MEASUREMENT  ", for example, leaves an empty count between two spaces.
  return script.replace(script.find(from), from.size(), to);
}

// A run that has to end with `message`. Empty `args` mean a run against a peer that sends the
// script; with arguments of its own the case runs without a peer and `script` is never called.
struct failing_run {
  const char* name;
  int np;
  std::function<std::string()> script;
  std::vector<std::string> args;
  std::string message;
};

TEST(tcp_run, malformed_streams_end_the_run) {
  const std::string full = scan_script(peer_scan());
  // In peer_closes_in_a_pattern the cut keeps 100 bytes counted from the start of the last "DATA",
  // the word itself included, so the stream ends inside the bytes that follow it.
  std::vector<failing_run> cases = {
      {"version",
       1,
       [] {
         script_options o;
         o.version = 3;
         return scan_script(peer_scan(), o);
       },
       {},
       "unsupported tcp custom protocol version"},
      {"peer_closes_in_a_pattern",
       1,
       [full] { return full.substr(0, full.rfind("DATA") + 100); },
       {},
       "unexpected end of tcp stream while reading bytes"},
      {"help_text_address",
       1,
       [] { return std::string(); },
       {"--address=tcp:127.0.0.1:5555"},
       "@ sign not found in tcp@address#port"},
      {"non_finite_object",
       1,
       [] {
         scan_fixture s = peer_scan();
         // The NaN is put in every slice and mode of object 1 at one pixel, and the message names
         // the first of them, slice 0 mode 0.
         s.object_value = [](unsigned i, unsigned sl, unsigned m, std::uint64_t r, std::uint64_t c) {
           return i == 1 && r == 5 && c == 5 ? std::complex<double>(std::nan(""), 0) : object_value(i, sl, m, r, c);
         };
         return scan_script(s);
       },
       {},
       "Non-finite value in initial object 1 slice 0 mode 0"},
      {"empty_pattern_bad_pixel_count",
       1,
       [full] { return replaced(full, "MEASUREMENT 0 ", "MEASUREMENT  "); },
       {},
       "expected a number for MEASUREMENT bad pixel count from the peer, got \"\""},
  };
#ifdef ZANTHO_MPIRUN
  // Geometry refused on rank 0 while the others wait for it; a pattern of process 1 with a bad
  // pixel in a module gap; the peer closing while process 1 waits for its patterns.
  cases.push_back({"version_np2",
                   2,
                   [] {
                     script_options o;
                     o.version = 3;
                     return scan_script(peer_scan(), o);
                   },
                   {},
                   "unsupported tcp custom protocol version"});
  cases.push_back({"bad_pixel_np2",
                   2,
                   [] {
                     scan_fixture s = peer_scan();
                     s.groups[1].bad_pixels[3] = {{1, 3}};
                     return scan_script(s);
                   },
                   {},
                   "bad data pixel within detector module gap"});
  // A probe refused on rank 0 while the others wait for its broadcast.
  cases.push_back({"non_finite_probe_np2",
                   2,
                   [] {
                     scan_fixture s = peer_scan();
                     // Only the imaginary part is infinite, so a check of the real part alone
                     // would miss it.
                     s.probe_value = [](unsigned i, unsigned m, std::uint64_t r, std::uint64_t c) {
                       return i == 0 && m == 1 ? std::complex<double>(0, HUGE_VAL) : probe_value(i, m, r, c);
                     };
                     return scan_script(s);
                   },
                   {},
                   "Non-finite value in initial probe 0 mode 1"});
  // A pattern of process 1 with a value whose square is not finite.
  cases.push_back({"value_squared_beyond_precision_np2",
                   2,
                   [] {
                     scan_fixture s = peer_scan();
                     // The message depends on the precision: 1e300 turns infinite when it is
                     // converted to single precision, while in double precision it stays finite
                     // and only its square overflows.
                     s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
                       return f == 15 && r == 1 && c == 1 ? 1e300 : pattern_value(f, r, c);
                     };
                     return scan_script(s);
                   },
                   {},
                   sizeof(zantho::fp_t) == 4 ? "Non-finite measured value in diffraction pattern 15 at row 1, column 1"
                                             : "Measured value with a non-finite square in diffraction pattern 15 at "
                                               "row 1, column 1"});
  // Counts of a pattern of process 1, which rank 0 reads for it: beyond its pixels, and empty.
  cases.push_back({"pattern_bad_pixels_beyond_its_pixels_np2",
                   2,
                   [] {
                     scan_fixture s = peer_scan();
                     // The same pixel is listed 65 times, so it is the count, one above the 64
                     // pixels, that has to be refused and not the number of distinct pixels.
                     s.groups[1].bad_pixels[3].assign(65, {0, 1});
                     return scan_script(s);
                   },
                   {},
                   "MEASUREMENT bad pixel count is 65, more than the pattern's 64 pixels"});
  cases.push_back({"empty_normalisation_count_np2",
                   2,
                   [full] { return replaced(full, "MGDATA 64 ", "MGDATA  "); },
                   {},
                   "expected a number for MGDATA normalisation count of group 1 from the peer, got \"\""});
  // The cut is just before the last "MEASUREMENT", so the stream ends between two patterns, unlike
  // the single-process case, which ends within one.
  cases.push_back({"peer_closes_np2",
                   2,
                   [full] { return full.substr(0, full.rfind("MEASUREMENT")); },
                   {},
                   "unexpected end of tcp stream while reading bytes"});
#endif
  // Declared after `cases` so that it is destroyed first: the destructor of a future from
  // std::async waits for its run, which still refers to its case.
  std::vector<std::future<std::pair<program_result, std::string>>> runs;
  for (const failing_run& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), no_refinement.begin(), no_refinement.end());
    // `c` refers to an element of `cases` and stays valid after the loop step, whereas `args` is
    // local to the step and is copied into the task.
    if (c.args.empty())
      runs.push_back(std::async(std::launch::async, [&c, args] { return tcp_run(c.script(), c.np, args); }));
    else
      runs.push_back(
          std::async(std::launch::async,
                     [&c, args] { return std::make_pair(run_zantho_processes(c.np, 2, args, 120), std::string()); }));
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // get() also rethrows an exception from building the script, so that ends the test here.
    const program_result r = runs[k].get().first;
    if (cases[k].np == 1)
      EXPECT_EQ(r.status, 1) << cases[k].name;
    else
      EXPECT_NE(r.status, 0) << cases[k].name;
    EXPECT_NE(r.err.find("Exception: " + cases[k].message + "\n"), std::string::npos) << cases[k].name << "\n" << r.err;
  }
}

}  // namespace
