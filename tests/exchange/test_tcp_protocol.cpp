// The peer's side of the conversation read in process by one process: the geometry records,
// the initial probes and objects (used, dropped, generated modes and slices), the detectors,
// every measured pattern in its slot, and the message of every malformed stream.
#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/machine_memory.h"
#include "scan_peer.h"
#include "tcp_test.h"

using namespace zantho;
using namespace zantho_test;

namespace {

// Plays scripted byte streams to the TCP back end and checks either the state it fills (overlap
// info, solution, detectors, gaps, measurements, iterates) or the message it fails with. A
// scan_fixture describes the scan, scan_script turns it into the peer's bytes, and protocol::run
// clears the previous run, starts a conversation and reads it through, so one test can make many
// runs. Streams are varied by changing the fixture, which keeps the script consistent, or by
// replacing text in the finished script. Expected values come from probe_value, object_value and
// pattern_value. Element indices carry the group above bit 47.
constexpr std::uint64_t group_bit = std::uint64_t(1) << 48;

class protocol : public tcp_test {
 protected:
  // Reads the whole input of the scan; "" or the failure's message.
  std::string run(const std::string& script, const std::vector<std::string>& options = {},
                  const peer_conduct& conduct = {}, const tcp_time_limits& limits = {}) {
    // The order matters: the old back end goes before the peer it is connected to, then the state
    // of the last run is cleared, and the options are parsed before talk sets up the new back end
    // that works under them.
    back_end.reset();
    peer.reset();
    forget_run();
    parse(options);
    talk(script, conduct, limits);
    return message_of([&] { read_all(); });
  }
};

// Captures standard output while it lives.
struct captured_output {
  // Has to be declared before `old`: members are initialised in this order, and the initialiser of
  // `old` already hands out this stream's buffer.
  std::ostringstream text;
  std::streambuf* old = std::cout.rdbuf(text.rdbuf());
  // The body runs before `text` is destroyed, so std::cout is never left with a dead buffer, also
  // when a failed ASSERT leaves the test early.
  ~captured_output() { std::cout.rdbuf(old); }
};

TEST_F(protocol, geometry_records) {
  // Asks for more modes than either probe sends (2 and 1). The test calls parse and talk itself
  // instead of run, because the script ends with the geometry and there is nothing further to
  // read.
  parse({"--probe_modes=3"});
  talk(geometry_script(peer_scan()).bytes);
  back_end->init_overlap_info();
  const overlap_info& info = get_overlap_info();
  ASSERT_EQ(info.pinfos.size(), 2u);
  EXPECT_EQ(info.pinfos[0].nrows, 8u);
  EXPECT_EQ(info.pinfos[0].ncols, 8u);
  EXPECT_EQ(info.pinfos[0].nmodes, 3u);  // the option wins
  EXPECT_EQ(info.pinfos[1].nmodes, 3u);
  // The numbers sent are kept apart from the numbers used: the stream still holds 2 and 1 modes,
  // and the reader has to take exactly those off it whatever the options ask for.
  EXPECT_EQ(back_end->sent_probe_modes, (std::vector<std::uint32_t>{2, 1}));
  ASSERT_EQ(info.groups.size(), 2u);
  EXPECT_EQ(info.groups[0].nrows, 16u);
  EXPECT_EQ(info.groups[0].ncols, 20u);
  EXPECT_EQ(info.groups[0].nmodes, 2u);
  EXPECT_EQ(info.groups[0].nslices, 1u);  // the multislice model's count
  EXPECT_EQ(back_end->sent_object_slices, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(back_end->sent_object_modes, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(back_end->num_detectors, 1u);
  // 12 positions in group 0 and 4 in group 1.
  EXPECT_EQ(num_overlap_elements(), 16u);
  ASSERT_EQ(back_end->mgroup_offsets.size(), 2u);
  EXPECT_EQ(back_end->mgroup_offsets[1].object, 1u);
  EXPECT_EQ(back_end->mgroup_offsets[1].count, 4u);
  // Group 1 starts behind the 12 elements of group 0, so its element 2 has the flat index 14.
  EXPECT_EQ(back_end->mgroup_offsets[1].offset, 12u);

  ASSERT_EQ(info.groups[0].elements.size(), 12u);
  const overlap_element& e = info.groups[0].elements[5];  // row 1, column 1 of the grid
  EXPECT_EQ(e.idx, 5u);
  EXPECT_EQ(e.position.row, 4u);
  EXPECT_EQ(e.position.col, 4u);
  ASSERT_EQ(info.groups[1].elements.size(), 4u);
  const overlap_element& f = info.groups[1].elements[3];
  // Group 1 in the bits from 48 up and element 3 below them; group 0 leaves the upper bits at 0,
  // which is why element 5 above is plain 5.
  EXPECT_EQ(f.idx, group_bit | 3);
  EXPECT_EQ(f.probe, 1u);
  EXPECT_EQ(f.object, 1u);
  EXPECT_EQ(f.position.row, 4u);
  ASSERT_EQ(info.pinfos[1].element_ptrs.size(), 4u);
  // Probe 1 is used by group 1 alone, and its third entry leads to group 1, element 2.
  EXPECT_EQ(info.pinfos[1].element_ptrs[2], (std::pair<listidx_t, listidx_t>{1, 2}));
}

// Every value of mode m against what the peer sent for rows [first, first + rows).
void expect_values(const matrix<complex_t>& mode, index_t first,
                   const std::function<std::complex<double>(std::uint64_t, std::uint64_t)>& value) {
  // `first` turns the rows of a local part into rows of the whole; the calls here pass 0, since a
  // single process holds everything.
  for (index_t r = 0; r < mode.nrows; ++r)
    for (index_t c = 0; c < mode.ncols; ++c) {
      const std::complex<double> v = value(first + r, c);
      // The sent doubles are narrowed to the build's precision first, so that the comparison can
      // be exact. A failing ASSERT leaves just this helper, and the calling test goes on.
      ASSERT_EQ(mode(r, c), complex_t(fp_t(v.real()), fp_t(v.imag()))) << r << "," << c;
    }
}

TEST_F(protocol, initial_setup_and_patterns) {
  ASSERT_EQ(run(scan_script(peer_scan())), "");
  const overlap_info& info = get_overlap_info();
  for (unsigned i = 0; i < 2; ++i)
    for (unsigned m = 0; m < info.pinfos[i].nmodes; ++m)
      expect_values(solution->probe_views[i][m], 0,
                    [&](std::uint64_t r, std::uint64_t c) { return probe_value(i, m, r, c); });
  ASSERT_EQ(solution->object_views[0].size(), 1u);  // the second slice is read and dropped
  for (unsigned m = 0; m < 2; ++m)
    expect_values(solution->object_views[0][0][m], 0,
                  [&](std::uint64_t r, std::uint64_t c) { return object_value(0, 0, m, r, c); });
  expect_values(solution->object_views[1][0][0], 0,
                [&](std::uint64_t r, std::uint64_t c) { return object_value(1, 0, 0, r, c); });
  // Both lists serve the reading of the stream and are given up once it has been read.
  EXPECT_TRUE(back_end->sent_probe_modes.empty());
  EXPECT_TRUE(back_end->mgroup_offsets.empty());

  ASSERT_EQ(detectors.size(), 1u);
  ASSERT_EQ(detectors[0].modules.size(), 2u);
  EXPECT_EQ(detectors[0].modules[1].position.col, 4u);
  EXPECT_EQ(detectors[0].modules[1].ncols, 4u);
  ASSERT_EQ(detectors[0].bad_pixels.size(), 1u);
  ASSERT_EQ(gaps.size(), 1u);
  // Column 3 is the gap between the modules and column 4 the first column of the second module, so
  // the two checks sit on either side of its edge.
  EXPECT_TRUE(gaps[0]->is_gap(5, 3));
  EXPECT_FALSE(gaps[0]->is_gap(5, 4));

  ASSERT_EQ(measurements.size(), 16u);
  ASSERT_EQ(iterates.size(), 16u);
  for (const overlap_group& o : info.groups)
    for (const overlap_element& e : o.elements) {
      // Flat index: the group's offset plus the index in the group (grids in row order).
      const std::uint32_t flat = e.flat_index();
      const bool second = e.idx >> 48;
      // Positions are 4 pixels apart. Group 0 has 4 columns of them, so row 4, column 4 gives 4 +
      // 4 / 4 = 5. Group 1 has 2 columns, so row 4, column 0 gives 12 + 4 / 4 * 2 + 0 = 14.
      EXPECT_EQ(flat, second ? 12 + e.position.row / 4 * 2 + e.position.col / 4 : e.position.row + e.position.col / 4);
      EXPECT_EQ(e.idx >> 48, second ? 1u : 0u);
      const diffpat* p = measurements[flat];
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->nrows, 8u);
      ASSERT_EQ(p->ncols, 8u);
      for (index_t r = 0; r < 8; ++r)
        for (index_t c = 0; c < 8; ++c) {
          // The second group sends intensities with a count of 64 = 8 x 8: amplitudes are their
          // roots. Pixels that are never used hold 0.
          const fp_t sent = unused_pixel(flat, r, c) ? 0 : fp_t(pattern_value(flat, r, c));
          const fp_t expected = second ? std::sqrt(sent) : sent;
          // The tolerance scales with the expected value and covers the rounding of the root. For
          // an expected 0 it is 0 as well, so unused pixels must hold exactly 0.
          ASSERT_NEAR((*p)(r, c), expected, 4 * std::numeric_limits<fp_t>::epsilon() * expected) << flat;
        }
      // Patterns 13 and 14 are elements 1 and 2 of group 1. The detector's own bad pixel is not
      // counted in a pattern's list, or no list would be empty.
      const std::size_t bad = flat == 13 ? 2 : flat == 14 ? 1 : 0;
      EXPECT_EQ(p->bad_pixels.size(), bad) << flat;
      // Group 0 combines 2 object modes with 2 probe modes, group 1 has one of each.
      ASSERT_EQ(iterates[flat].size(), second ? 1u : 4u);  // object modes x probe modes
      EXPECT_EQ(iterates[flat][0].nrows, 8u);
      EXPECT_EQ(iterates[flat][0](7, 7), complex_t(0));
    }
  EXPECT_EQ(measurements[13]->bad_pixels[1].row, 7u);
}

TEST_F(protocol, generated_modes_and_copied_slices) {
  // Has to be in place before the run, which prints the summaries that are searched below.
  captured_output out;
  ASSERT_EQ(run(scan_script(peer_scan()),
                {"--probe_modes=3", "--object_modes=1", "--num_slices=3", "--slice_distances=1e-6:1e-6",
                 "--wavelength=1e-10", "--drow=1e-8", "--debug_flags=" + std::to_string((1 << 15) | (1 << 22))}),
            "");
  const std::string text = out.text.str();
  // Probe 1 sends one mode and three are asked for: 1 used, 2 generated, none discarded.
  EXPECT_NE(text.find("probe 1:\n    modes used      : 1\n    modes discarded : 0\n    modes generated : 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("object 0\n    modes used      : 1\n    modes discarded : 1\n    modes generated : 0\n"),
            std::string::npos)
      << text;
  // Two slices are sent and three are asked for. Object 0 sends two modes for the one asked for,
  // so modes are discarded while slices are generated.
  EXPECT_NE(text.find("object 0\n    slices used     : 2\n    slices discarded: 0\n    slices generated: 1\n"),
            std::string::npos)
      << text;

  // Generated probe modes: mode 0 times a random factor of modulus at most sqrt(2) * 0.01 / 3.
  for (unsigned i = 0; i < 2; ++i) {
    const auto& modes = solution->probe_views[i];
    ASSERT_EQ(modes.size(), 3u);
    double sum = 0;
    for (index_t k = 0; k < modes[2].nelements(); ++k) {
      // For an element of modulus 1 the bound is 1.4142 * 0.01 / 3, about 0.00471; the factor
      // 1.0001 leaves room for rounding.
      const double bound = std::abs(modes[0].elements[k]) * std::sqrt(2.0) * 0.01 / 3 * 1.0001;
      ASSERT_LE(std::abs(modes[2].elements[k]), bound);
      sum += std::abs(modes[2].elements[k]);
    }
    // A mode of zeros would pass the bound as well, so the sum shows that something was generated.
    EXPECT_GT(sum, 0);
  }
  // Mode 1 of probe 0 was sent, so it has to arrive unchanged next to the generated mode 2.
  expect_values(solution->probe_views[0][1], 0,
                [](std::uint64_t r, std::uint64_t c) { return probe_value(0, 1, r, c); });
  // Slices 0 and 1 as sent (mode 0 only), slice 2 a copy of slice 1.
  const slice_list<complex_t>& slices = solution->object_views[0];
  ASSERT_EQ(slices.size(), 3u);
  ASSERT_EQ(slices[2].size(), 1u);
  expect_values(slices[1][0], 0, [](std::uint64_t r, std::uint64_t c) { return object_value(0, 1, 0, r, c); });
  expect_values(slices[2][0], 0, [](std::uint64_t r, std::uint64_t c) { return object_value(0, 1, 0, r, c); });
  // Object 1 sends a single slice and is filled up to three like object 0.
  ASSERT_EQ(solution->object_views[1].size(), 3u);
}

TEST_F(protocol, sent_values_are_checked_before_use) {
  scan_fixture s = peer_scan();
  s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
    return f == 3 && r == 1 && c == 1 ? -2.0 : pattern_value(f, r, c);
  };
  ASSERT_EQ(run(scan_script(s)), "");
  EXPECT_EQ((*measurements[3])(1, 1), fp_t(0));  // a negative measured value becomes 0
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    s.pattern = [bad](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
      // The whole of row 4 is bad, and the message names column 0, the first such pixel in row
      // order.
      return f == 2 && r == 4 ? bad : pattern_value(f, r, c);
    };
    EXPECT_EQ(run(scan_script(s)), "Non-finite measured value in diffraction pattern 2 at row 4, column 0") << bad;
  }
  // Finite in the build's precision, with a square that is not.
  const double huge = sizeof(fp_t) == 4 ? 1e20 : 1e160;
  // 1e20 squared is 1e40, beyond the 3.4e38 of single precision; 1e160 squared is 1e320, beyond
  // the 1.8e308 of double precision.
  s.pattern = [huge](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
    return f == 14 && r == 6 && c == 2 ? huge : pattern_value(f, r, c);
  };
  // Group 1 sends intensities (with the count 64 of its 8 x 8 frames): refused all the same.
  EXPECT_EQ(run(scan_script(s)), "Measured value with a non-finite square in diffraction pattern 14 at row 6, column 2");
  // A negative value too, before it is used as 0.
  s.pattern = [huge](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
    return f == 11 && r == 6 && c == 2 ? -huge : pattern_value(f, r, c);
  };
  EXPECT_EQ(run(scan_script(s)), "Measured value with a non-finite square in diffraction pattern 11 at row 6, column 2");
  // A value whose square is finite, in a pattern whose squares sum beyond the limit of the
  // scan's 16 positions.
  const double squarable = sizeof(fp_t) == 4 ? 1.8e19 : 1.3e154;
  // 1.8e19 squared is 3.24e38 and 1.3e154 squared is 1.69e308, both just below the largest number
  // of their precision. The check of single values lets this pixel pass, and the sum over the
  // pattern has to catch it.
  s.pattern = [squarable](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
    return f == 7 && r == 2 && c == 5 ? squarable : pattern_value(f, r, c);
  };
  // Compared by its beginning, because the sum that follows is printed in the precision of the
  // build.
  const std::string refusal = run(scan_script(s));
  EXPECT_EQ(refusal.rfind("Measured values too large in diffraction pattern 7 at row 2, column 5: the pattern's "
                          "squared amplitudes sum to ",
                          0),
            0u)
      << refusal;
}

TEST_F(protocol, what_bad_pixels_and_module_gaps_hold_is_stored_as_0) {
  // Includes an ordinary 5.0: an unused pixel is stored as 0 whatever it holds, not just when its
  // value could not be used.
  const double unused_values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), 1e300, 5.0};
  for (bool single : {false, true}) {
    script_options o;
    o.single_precision = single;
    scan_fixture s = peer_scan();
    ASSERT_EQ(run(scan_script(s, o)), "");
    std::vector<std::vector<fp_t>> reference;
    for (std::uint32_t f = 0; f < 16; ++f) {
      const diffpat& p = *measurements[f];
      // Copied, because the next run clears the measurements. The reference comes from a run with
      // ordinary values, so a difference later on is due to the unused pixels.
      reference.emplace_back(p.elements, p.elements + p.nelements());
      for (std::uint64_t k = 0; k < 64; ++k)
        if (unused_pixel(f, k / 8, k % 8)) reference[f][k] = 0;
    }
    for (double value : unused_values) {
      SCOPED_TRACE(std::string(single ? "single" : "double") + " precision, unused pixels holding " +
                   std::to_string(value));
      s.pattern = [value](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
        return unused_pixel(f, r, c) ? value : pattern_value(f, r, c);
      };
      ASSERT_EQ(run(scan_script(s, o)), "");
      for (std::uint32_t f = 0; f < 16; ++f)
        EXPECT_EQ(std::vector<fp_t>(measurements[f]->elements, measurements[f]->elements + 64), reference[f]) << f;
    }
  }
}

struct initial_value_case {
  const char* name;
  std::function<void(scan_fixture&)> edit;
  std::string message;  // "" when the values are accepted
  // The empty default lets rows without options leave the field out.
  std::vector<std::string> options = {};
};

TEST_F(protocol, non_finite_initial_probes_and_objects_are_refused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const bool single = sizeof(fp_t) == 4;
  const double huge = single ? 1e20 : 1e160;
  // Two distances separate three slices, so all three slices that object 0 sends are used.
  const std::vector<std::string> three_slices = {"--slice_distances=1e-6:1e-6", "--wavelength=1e-10", "--drow=1e-8"};
  // Object 0 with three slices, of which slice `slice` holds `value` in mode 0 at one element.
  const auto three_slices_holding = [](unsigned slice, std::complex<double> value) {
    // Returns an edit for the table. The captures are copies, since the edit runs long after this
    // call has ended.
    return [slice, value](scan_fixture& s) {
      s.objects[0].slices = 3;
      s.object_value = [slice, value](unsigned i, unsigned sl, unsigned m, std::uint64_t r, std::uint64_t c) {
        return i == 0 && sl == slice && m == 0 && r == 9 && c == 2 ? value : object_value(i, sl, m, r, c);
      };
    };
  };
  const std::vector<initial_value_case> cases = {
      {"nan_in_a_probe",
       [nan](scan_fixture& s) {
         s.probe_value = [nan](unsigned i, unsigned m, std::uint64_t r, std::uint64_t c) {
           return i == 1 && r == 3 && c == 5 ? std::complex<double>(nan, 0) : probe_value(i, m, r, c);
         };
       },
       "Non-finite value in initial probe 1 mode 0"},
      {"infinity_in_an_object_mode",
       [inf](scan_fixture& s) {
         // The bad part is the imaginary one, beside a finite real part, and it sits in the last
         // element of the 16 x 20 object, so neither a check of real parts alone nor one that
         // stops early would find it.
         s.object_value = [inf](unsigned i, unsigned sl, unsigned m, std::uint64_t r, std::uint64_t c) {
           return i == 0 && sl == 0 && m == 1 && r == 15 && c == 19 ? std::complex<double>(0.5, -inf)
                                                                    : object_value(i, sl, m, r, c);
         };
       },
       "Non-finite value in initial object 0 slice 0 mode 1"},
      // Sent in double precision: infinite in a single-precision build, with an infinite
      // square in a double-precision one.
      {"1e300_in_a_probe",
       [](scan_fixture& s) {
         s.probe_value = [](unsigned i, unsigned m, std::uint64_t r, std::uint64_t c) {
           return i == 0 && m == 1 && r == 0 && c == 0 ? std::complex<double>(1e300, 0) : probe_value(i, m, r, c);
         };
       },
       single ? "Non-finite value in initial probe 0 mode 1" : "Value with a non-finite squared modulus in initial probe 0 mode 1"},
      // Each part squares to a finite number, their sum does not.
      {"squared_modulus_beyond_precision_in_an_object",
       [single](scan_fixture& s) {
         // 1.5e19 squared is 2.25e38 and twice that 4.5e38, beyond 3.4e38. In double precision
         // 1e154 squared is 1e308, and twice that exceeds 1.8e308. Checking the parts one at a
         // time would miss it.
         const double part = single ? 1.5e19 : 1e154;
         s.object_value = [part](unsigned i, unsigned sl, unsigned m, std::uint64_t r, std::uint64_t c) {
           return i == 1 && r == 11 && c == 0 ? std::complex<double>(part, part) : object_value(i, sl, m, r, c);
         };
       },
       "Value with a non-finite squared modulus in initial object 1 slice 0 mode 0"},
      // Object 0 sends three slices, all of which a model of three slices uses: each is checked.
      {"nan_in_slice_1", three_slices_holding(1, {nan, 0.1}), "Non-finite value in initial object 0 slice 1 mode 0",
       three_slices},
      {"infinity_in_slice_1", three_slices_holding(1, {0.9, inf}), "Non-finite value in initial object 0 slice 1 mode 0",
       three_slices},
      {"minus_infinity_in_the_last_slice", three_slices_holding(2, {-inf, 0.1}),
       "Non-finite value in initial object 0 slice 2 mode 0", three_slices},
      {"nan_in_the_last_slice", three_slices_holding(2, {0.9, nan}),
       "Non-finite value in initial object 0 slice 2 mode 0", three_slices},
      {"squared_modulus_beyond_precision_in_the_last_slice", three_slices_holding(2, {huge, 0.1}),
       "Value with a non-finite squared modulus in initial object 0 slice 2 mode 0", three_slices},
      // Slice 1 of object 0 is read and dropped (the model asks for one slice).
      {"nan_in_a_dropped_slice",
       [nan](scan_fixture& s) {
         s.object_value = [nan](unsigned i, unsigned sl, unsigned m, std::uint64_t r, std::uint64_t c) {
           // Every element of the slice is NaN and the run still succeeds: values that are dropped
           // are not checked, so they cannot stop a scan that makes no use of them.
           return sl == 1 ? std::complex<double>(nan, nan) : object_value(i, sl, m, r, c);
         };
       },
       ""},
  };
  for (const initial_value_case& c : cases) {
    scan_fixture s = peer_scan();
    c.edit(s);
    EXPECT_EQ(run(scan_script(s), c.options), c.message) << c.name;
  }
}

// The bytes of a scan with the first occurrence of `from` at or after `after` replaced.
std::string edited(const std::string& script, const std::string& from, const std::string& to,
                   const std::string& after = "") {
  const std::size_t start = after.empty() ? 0 : script.find(after);
  const std::size_t at = script.find(from, start);
  // The failed check does not stop the function, but replace then throws std::out_of_range for
  // npos, so a search text that no longer fits the script cannot pass unnoticed.
  EXPECT_NE(at, std::string::npos) << from;
  std::string s = script;
  return s.replace(at, from.size(), to);
}

struct malformed {
  const char* name;
  // A function and not a string, so that a stream is built when its case runs.
  std::function<std::string()> script;
  std::string message;
};

std::vector<malformed> malformed_streams() {
  // For errors in values: the fixture is changed before the script is written, so the counts and
  // blobs around the error still agree. The returned function copies the edit, because it outlives
  // this call.
  const auto with = [](const std::function<void(scan_fixture&)>& edit) {
    return [edit] {
      scan_fixture s = peer_scan();
      edit(s);
      return scan_script(s);
    };
  };
  // For errors in the text: one token changes and the bytes after it stay as they were. The first
  // match is replaced, so a pattern's header is changed in the first pattern that has it.
  const auto edit = [](const std::string& from, const std::string& to, const std::string& after = "") {
    return [=] { return edited(scan_script(peer_scan()), from, to, after); };
  };
  const std::string full = scan_script(peer_scan());
  return {
      {"version",
       [] {
         script_options o;
         o.version = 2;
         return scan_script(peer_scan(), o);
       },
       "unsupported tcp custom protocol version"},
      {"no_probes", edit("PROBES 2 8 8 2 8 8 1 ", "PROBES 0 "),
       "number of probes is unsupported (should be in the range 1 to 128)"},
      {"too_many_probes", edit("PROBES 2 ", "PROBES 129 "),
       "number of probes is unsupported (should be in the range 1 to 128)"},
      {"probe_rows_zero", edit("PROBES 2 8 ", "PROBES 2 0 "), "encountered probe dimension value of zero"},
      {"probe_rows_negative", edit("PROBES 2 8 ", "PROBES 2 -8 "), "probe dimension out of range: -8"},
      {"probe_rows_beyond_32_bits", edit("PROBES 2 8 ", "PROBES 2 4294967296 "),
       "probe dimension out of range: 4294967296"},
      {"probe_modes", edit("8 8 1 OBJECTS", "8 8 129 OBJECTS"),
       "number of modes for probe is not supported (should be in the range 1 to 128)"},
      {"probe_modes_junk", edit("8 8 1 OBJECTS", "8 8 1x OBJECTS"),
       "integer followed by separator expected from input stream for PROBES modes of probe 1, got \"1x\""},
      {"objects_keyword", edit("OBJECTS", "OBJECTZ"), "expected data id not found: OBJECTS"},
      {"object_cols_zero", edit("OBJECTS 2 16 20 ", "OBJECTS 2 16 0 "), "encountered object dimension value of zero"},
      {"object_slices", edit("OBJECTS 2 16 20 2 ", "OBJECTS 2 16 20 0 "),
       "number of slices for object is not supported (should be in therange 1 to 128)"},
      {"object_modes", edit("OBJECTS 2 16 20 2 2 ", "OBJECTS 2 16 20 2 200 "),
       "number of modes for object is not supported (should be in therange 1 to 128)"},
      {"no_detectors", edit("DETECTORS 1 ", "DETECTORS 0 "),
       "number of detectors is unsupported (should be in the range 1 to 128)"},
      {"detector_count_empty", edit("DETECTORS 1 ", "DETECTORS  "),
       "expected a number for DETECTORS count from the peer, got \"\""},
      {"too_many_groups", edit("MGROUPS 2 ", "MGROUPS 129 "),
       "number of measurement groups is unsupported (should be in the range 1 to 128)"},
      {"group_detector", edit("MGROUP 0 0 0 ", "MGROUP 1 0 0 "), "detector attribute out of bounds"},
      {"group_detector_negative", edit("MGROUP 0 0 0 ", "MGROUP -1 0 0 "), "detector attribute out of bounds"},
      {"group_probe", edit("MGROUP 0 1 1 ", "MGROUP 0 2 1 "), "probe attribute out of bounds"},
      {"group_object", edit("MGROUP 0 1 1 ", "MGROUP 0 1 -1 "), "object attribute out of bounds"},
      {"group_empty", edit("MGROUP 0 1 1 4 ", "MGROUP 0 1 1 0 "),
       "unsupported measurement group size (should be in the range 1 to 4*10^6)"},
      {"group_too_large", edit("MGROUP 0 1 1 4 ", "MGROUP 0 1 1 4000001 "),
       "unsupported measurement group size (should be in the range 1 to 4*10^6)"},
      {"positions_dimension", edit("POSITIONS 4 2 ", "POSITIONS 4 3 "), "unexpected int64 binary blob dimension"},
      {"positions_dimension_empty", edit("POSITIONS 4 2 ", "POSITIONS  2 "),
       "expected a number for POSITIONS dimension 1 from the peer, got \"\""},
      {"position_outside", with([](scan_fixture& s) {
         // The probe has 8 rows and object 1 has 12, so row 4 is the last that fits; from row 5
         // the probe would end at 13.
         s.groups[1].positions[2] = {5, 0};
       }),
       "Position out of bounds"},
      {"position_wraps", with([](scan_fixture& s) {
         // In 32 bits 0xffffffff + 8 wraps to 7, which a check of the sum against the 12 rows
         // would accept.
         s.groups[1].positions[2] = {0xffffffffu, 0};
       }),
       "Position out of bounds"},
      {"cut_in_geometry", [full] { return full.substr(0, full.find("MGROUPS") + 8); },
       "unexpected end of tcp stream while reading integer"},
      {"probe_mode_real", edit("PMODE 8 8 CD ", "PMODE 8 8 F "), "type mismatch for binary blob"},
      {"probe_mode_dimension", edit("PMODE 8 8 ", "PMODE 8 7 "), "unexpected int64 binary blob dimension"},
      {"detector_rows", edit("DETECTOR 8 ", "DETECTOR 0 "), "nonpositive detector dimensions"},
      {"detector_modules", edit("DETECTOR 8 8 2 ", "DETECTOR 8 8 0 "),
       "unsupported number of modules (should be 1-128)"},
      {"detector_bad_pixels", edit("DETECTOR 8 8 2 1 ", "DETECTOR 8 8 2 2000001 "),
       "unsupported number of bad pixels (should be 0-2000000)"},
      {"module_rows", with([](scan_fixture& s) { s.detectors[0].modules[0].rows = 0; }),
       "detector module row data out of bounds"},
      {"module_below", with([](scan_fixture& s) { s.detectors[0].modules[1].first_row = 1; }),
       "detector module row data out of bounds"},
      {"module_right", with([](scan_fixture& s) { s.detectors[0].modules[1].first_col = 5; }),
       "detector module column data out of bounds"},
      {"detector_pixel_outside", with([](scan_fixture& s) {
         // Rows run from 0 to 7, so 8 is the first one outside.
         s.detectors[0].bad_pixels = {{8, 0}};
       }),
       "bad detector pixel out of bounds"},
      {"detector_pixel_in_gap", with([](scan_fixture& s) {
         // Inside the detector, but in column 3 between its two modules.
         s.detectors[0].bad_pixels = {{2, 3}};
       }),
       "bad detector pixel within detector module gap"},
      {"detector_not_probe_size", with([](scan_fixture& s) {
         // The detector alone grows to 9 rows while the probes keep 8; the modules laid out for 8
         // rows go with the old size.
         s.detectors[0].rows = 9;
         s.detectors[0].modules = {};
       }),
       "Detector/probe size mismatch"},
      {"group_keyword", edit("MGDATA 0 ", "MGDATX 0 "), "expected data id not found: MGDATA"},
      // Read as 0, an empty count would leave the group's intensities unnormalised.
      {"normalisation_count_empty", edit("MGDATA 64 ", "MGDATA  "),
       "expected a number for MGDATA normalisation count of group 1 from the peer, got \"\""},
      {"pattern_bad_pixel_count_empty", edit("MEASUREMENT 0 ", "MEASUREMENT  "),
       "expected a number for MEASUREMENT bad pixel count from the peer, got \"\""},
      {"pattern_bad_pixel_count_sign_only", edit("MEASUREMENT 0 ", "MEASUREMENT - "),
       "expected a number for MEASUREMENT bad pixel count from the peer, got \"-\""},
      {"data_complex", edit("DATA 8 8 D ", "DATA 8 8 CD "), "type mismatch for binary blob"},
      {"data_pixel_outside", with([](scan_fixture& s) {
         // Element 3 of group 1, with a column just past the last one, 7.
         s.groups[1].bad_pixels[3] = {{0, 8}};
       }),
       "bad data pixel out of bounds"},
      {"data_pixel_in_gap", with([](scan_fixture& s) {
         // The four empty lists keep the places of elements 0 to 3, so the pixel belongs to
         // element 4.
         s.groups[0].bad_pixels = {{}, {}, {}, {}, {{7, 3}}};
       }),
       "bad data pixel within detector module gap"},
      {"too_many_data_pixels", edit("MEASUREMENT 0 ", "MEASUREMENT 65 "),
       "MEASUREMENT bad pixel count is 65, more than the pattern's 64 pixels"},
      {"cut_in_pattern", [full] { return full.substr(0, full.rfind("DATA") + 40); },
       "unexpected end of tcp stream while reading bytes"},
      {"no_start", [full] { return full.substr(0, full.size() - 6); },
       "unexpected end of tcp stream while reading bytes"},
      {"start_keyword", [full] { return full.substr(0, full.size() - 6) + "STOP! "; },
       "expected data id not found: START"},
  };
}

TEST_F(protocol, a_thread_without_positions_stops_the_transfer) {
  // With a single thread no thread is left without a position, and the run would have no reason to
  // stop.
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "needs two threads";
  // One position per object: the second thread of the team has none.
  scan_fixture s = peer_scan();
  // Objects of the probe's own 8 x 8 pixels leave (0, 0) as the one possible position.
  s.objects = {{8, 8, 2, 2}, {8, 8}};
  s.groups[0].positions = {{0, 0}};
  s.groups[1].positions = {{0, 0}};
  // These lists belong to the four elements that the group had before.
  s.groups[1].bad_pixels.clear();
  EXPECT_EQ(run(scan_script(s)),
            "Too few diffraction patterns to make use of all threads (waste of compute resources: reduce the number "
            "of threads or processes)");
}

TEST_F(protocol, malformed_streams_stop_with_their_message) {
  // EXPECT lets the remaining cases run after a failure, and the name tells which stream it was.
  for (const malformed& c : malformed_streams()) EXPECT_EQ(run(c.script()), c.message) << c.name;
}

struct declared_count {
  const char* name;
  std::string at;     // the stream is cut before the first occurrence of this text ...
  std::string count;  // ... and ends with this message, which declares the count
  std::string message;
  bool detector;  // whether the count is the detector's: then no record of it may be sized
};

// A count that the peer declares beyond what the geometry allows is refused as soon as it is
// read. The peer sends nothing after it and keeps the connection open, so any attempt to read
// what the count announces would wait (until the receive limit ends the run with another
// message), and nothing is allocated from it.
TEST_F(protocol, counts_beyond_the_geometry_are_refused_before_their_data) {
  const std::string full = scan_script(peer_scan());
  const std::vector<declared_count> cases = {
      {"detector_modules", "DETECTOR ", "DETECTOR 8 8 65 0 ",
       "DETECTOR module count of detector 0 is 65, more than the detector's 64 pixels", true},
      {"detector_bad_pixels", "DETECTOR ", "DETECTOR 8 8 2 65 ",
       "DETECTOR bad pixel count of detector 0 is 65, more than the detector's 64 pixels", true},
      {"detector_bad_pixels_at_the_general_limit", "DETECTOR ", "DETECTOR 8 8 2 2000000 ",
       "DETECTOR bad pixel count of detector 0 is 2000000, more than the detector's 64 pixels", true},
      {"pattern_bad_pixels", "MEASUREMENT ", "MEASUREMENT 65 ",
       "MEASUREMENT bad pixel count is 65, more than the pattern's 64 pixels", false},
      {"pattern_bad_pixels_largest_token", "MEASUREMENT ", "MEASUREMENT 9999999999999 ",
       "MEASUREMENT bad pixel count is 9999999999999, more than the pattern's 64 pixels", false},
  };
  peer_conduct silent;
  silent.keep_open = true;
  tcp_time_limits limits;
  limits.receive = std::chrono::seconds(5);
  for (const declared_count& c : cases) {
    // The space at the end of "DETECTOR " matters: without it the search would stop at the earlier
    // "DETECTORS 1 ". What comes before the cut is a valid stream, so the count is the first thing
    // that can be refused.
    const std::string script = full.substr(0, full.find(c.at)) + c.count;
    EXPECT_EQ(run(script, {}, silent, limits), c.message) << c.name;
    // In the pattern cases the detector was read in full before the bad count came, so its lists
    // are rightly filled.
    if (!c.detector) continue;
    ASSERT_EQ(detectors.size(), 1u) << c.name;
    // The capacity is checked and not the size, because a list that was reserved for the refused
    // count would still have the size 0.
    EXPECT_EQ(detectors[0].modules.capacity(), 0u) << c.name;
    EXPECT_EQ(detectors[0].bad_pixels.capacity(), 0u) << c.name;
    EXPECT_TRUE(gaps.empty()) << c.name;
  }
}

// A probe or object larger than the memory of the processes that hold it is refused with the
// geometry, before the run allocates it: the probes are held whole by every process, the
// objects divided between the processes.
TEST_F(protocol, probes_and_objects_beyond_memory_are_refused_with_the_geometry) {
  // Asked from the function that names this machine's memory, because the expected messages
  // contain the number.
  const std::string memory = std::to_string(machine_memory());
  const struct {
    const char* name;
    // The probe's pixel count just fits into 64 bits, but two modes of it do not, so the need must
    // not be computed with a product that wraps to something small. The object has 2^48 pixels,
    // which for two modes at 8 bytes an element already makes 2^52 bytes. Its message speaks of 1
    // slice, the model's count, although the peer announces 2.
    std::string from, to, message;
  } cases[] = {
      {"probe", "PROBES 2 8 8 ", "PROBES 2 4294967295 4294967295 ",
       "PROBES entry 0 gives a probe of 4294967295 x 4294967295 pixels and 2 modes: the probes up to it need more "
       "than the " + memory + " bytes of memory (physical and swap) of 1 process"},
      {"object", "OBJECTS 2 16 20 2 2 ", "OBJECTS 2 16777216 16777216 2 2 ",
       "OBJECTS entry 0 gives an object of 16777216 x 16777216 pixels, 2 modes and 1 slice: the objects up to it "
       "need more than the " + memory + " bytes of memory (physical and swap) of 1 process"},
  };
  // The script ends with the geometry, so the refusal cannot depend on probe or object data that
  // would follow.
  const std::string geometry = geometry_script(peer_scan()).bytes;
  for (const auto& c : cases) {
    std::string script = geometry;
    const std::size_t at = script.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << script.substr(0, 80);
    script.replace(at, c.from.size(), c.to);
    EXPECT_EQ(run(script), c.message) << c.name;
  }
}

}  // namespace
