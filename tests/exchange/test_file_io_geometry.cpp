// The HDF5 geometry reader: option completion, probes, objects and scan positions of both
// measurement-file layouts, and its refusal of malformed files.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/args.h"
#include "engine/multislice_support.h"
#include "exchange/geometry_test.h"

using namespace zantho;
using namespace zantho_test;


// The scan has two measurement groups of 5 and 3 patterns that use the same probe and the same
// object. The unequal sizes make a wrong offset or a swapped group show up in the numbers.
TEST_F(geometry, grouped_layout_reads_groups_offsets_and_positions) {
  write(two_group_scan(h5_layout::grouped));
  parse();
  read();
  EXPECT_TRUE(io->is_initialized());
  EXPECT_EQ(num_overlap_elements(), 8u);
  ASSERT_EQ(io->mgroup_offsets.size(), 2u);
  EXPECT_EQ(io->mgroup_offsets[0].offset, 0u);
  EXPECT_EQ(io->mgroup_offsets[0].count, 5u);
  // Offsets are running sums of the counts before them: group 1 starts at 0 + 5 = 5, and 5 + 3 = 8
  // is the total checked above.
  EXPECT_EQ(io->mgroup_offsets[1].offset, 5u);
  EXPECT_EQ(io->mgroup_offsets[1].count, 3u);
  EXPECT_EQ(io->mgroup_offsets[1].object, 0u);

  ASSERT_EQ(info().pinfos.size(), 1u);
  // Overlap groups go by object, not by measurement group, so both measurement groups end up in
  // one overlap group with all 8 elements.
  ASSERT_EQ(info().groups.size(), 1u);
  const overlap_group& object = info().groups[0];
  EXPECT_EQ(object.nrows, 16u);
  EXPECT_EQ(object.ncols, 20u);
  EXPECT_EQ(object.nmodes, 1u);
  EXPECT_EQ(object.nslices, 1u);
  ASSERT_EQ(object.elements.size(), 8u);
  const overlap_element& e = object.elements[7];  // group 1, pattern 2
  // Element 7 is offset 5 plus pattern 2. Its idx keeps the group number in the high bits and the
  // pattern number within the group in the low bits, so it is not the flat index 7.
  EXPECT_EQ(e.idx, group_bit + 2);
  EXPECT_EQ(e.position.row, 8u);
  EXPECT_EQ(e.position.col, 10u);
  // In group 0 the high bits are zero, so the last of its five patterns has the plain index 4.
  EXPECT_EQ(object.elements[4].idx, 4u);
  const probe_info& probe = info().pinfos[0];
  EXPECT_EQ(probe.nrows, 8u);
  EXPECT_EQ(probe.nmodes, 1u);
  ASSERT_EQ(probe.element_ptrs.size(), 8u);
  // Each pair is (overlap group, element within it). With a single object the pairs run from (0,
  // 0) to (0, 7).
  for (listidx_t k = 0; k < 8; ++k) EXPECT_EQ(probe.element_ptrs[k], std::make_pair(listidx_t(0), k));
}

// Only position, detector, probe and object are compared. The idx values are left out because the
// layouts number patterns differently: the sixth pattern is 5 in the older layout and group_bit +
// 0 in the grouped one.
TEST_F(geometry, both_layouts_give_the_same_positions) {
  std::vector<std::vector<index_t>> seen[2];
  for (h5_layout layout : {h5_layout::older, h5_layout::grouped}) {
    write(two_group_scan(layout));
    parse();
    read();
    for (const auto& e : info().groups[0].elements)
      seen[layout == h5_layout::grouped].push_back({e.position.row, e.position.col, e.detector, e.probe, e.object});
    // The older layout has no measurement groups, so there are no offsets to record and idx is
    // simply the flat pattern number.
    if (layout == h5_layout::older) {
      EXPECT_TRUE(io->mgroup_offsets.empty());
      for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(info().groups[0].elements[k].idx, k);
    }
    EXPECT_EQ(num_overlap_elements(), 8u);
    // Ends this run before the next layout is parsed and read. GoogleTest calls TearDown once more
    // after the test body, so it must tolerate being run twice in a row.
    TearDown();
  }
  // Comparing the nested vectors also checks the order of the elements, not just the set of
  // positions.
  EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(geometry, several_probes_objects_and_detectors) {
  scan_fixture s;
  s.probes = {{8, 8}, {4, 6}};
  s.objects = {{12, 12}, {10, 30}};
  s.detectors = {{8, 8}, {4, 6}};
  // The third number is the object: group 0 puts two patterns on object 1, groups 1 and 2 put one
  // each on object 0. Several windows end exactly at an object's edge, such as the 8 x 8 probe at
  // (2, 22) on the 10 x 30 object.
  s.groups = {{0, 0, 1, {{0, 0}, {2, 22}}}, {1, 1, 0, {{8, 6}}}, {0, 0, 0, {{4, 4}}}};
  for (h5_layout layout : {h5_layout::older, h5_layout::grouped}) {
    s.layout = layout;
    write(s);
    parse();
    read();
    // Object 0 collects its elements from groups 1 and 2, in that order, so its first element has
    // probe 1 and detector 1, although group 0 comes first in the file.
    ASSERT_EQ(info().groups[0].elements.size(), 2u);
    ASSERT_EQ(info().groups[1].elements.size(), 2u);
    EXPECT_EQ(info().groups[0].elements[0].probe, 1u);
    EXPECT_EQ(info().groups[0].elements[0].detector, 1u);
    EXPECT_EQ(info().pinfos[0].element_ptrs.size(), 3u);
    EXPECT_EQ(info().pinfos[1].element_ptrs[0], std::make_pair(listidx_t(0), listidx_t(0)));
    // A probe's list follows measurement order, not object order. Probe 0 gets (1, 0) and (1, 1)
    // from group 0 and then (0, 1) from group 2, so the entry for object 0 comes last.
    EXPECT_EQ(info().pinfos[0].element_ptrs[2], std::make_pair(listidx_t(0), listidx_t(1)));
    if (layout == h5_layout::grouped) {
      ASSERT_EQ(io->mgroup_offsets.size(), 3u);
      // Groups 0 and 1 hold 2 + 1 = 3 patterns, so group 2 starts at 3.
      EXPECT_EQ(io->mgroup_offsets[2].offset, 3u);
      EXPECT_EQ(io->mgroup_offsets[2].object, 0u);
      EXPECT_EQ(info().groups[0].elements[1].idx, 2 * group_bit);
    }
    TearDown();
  }
}

TEST_F(geometry, window_ending_at_the_last_row_and_column_is_inside) {
  scan_fixture s = scan_fixture::grid(16, 20, 8, 8, 1, 1, 0);
  // The 8 x 8 window covers rows 8 to 15 and columns 12 to 19, the last ones of the 16 x 20
  // object. A bounds check that refuses 8 + 8 = 16 or 12 + 8 = 20 as an end would fail here.
  s.groups[0].positions = {{8, 12}};
  write(s);
  parse();
  EXPECT_EQ(failure(), "");
}

// Three runs: the stored counts apply without options, the options win when given, and the stored
// counts apply again once the options are gone.
TEST_F(geometry, mode_counts_follow_options_or_datasets) {
  scan_fixture s = two_group_scan(h5_layout::grouped);
  s.probes[0].modes = 3;
  s.objects[0].modes = 4;
  write(s);
  parse();
  read();
  EXPECT_EQ(info().pinfos[0].nmodes, 3u);
  EXPECT_EQ(info().groups[0].nmodes, 4u);
  TearDown();

  // The options may raise the stored count (3 to 128) as well as lower it (4 to 2). The files are
  // not written again, so they have to survive TearDown.
  parse({"--probe_modes=128", "--object_modes=2"});
  read();
  EXPECT_EQ(info().pinfos[0].nmodes, 128u);
  EXPECT_EQ(info().groups[0].nmodes, 2u);
  TearDown();

  // Stored slices beyond the model's count are not used.
  s.objects[0].slices = 3;
  write(s);
  parse();
  read();
  EXPECT_EQ(info().groups[0].nmodes, 4u);
  EXPECT_EQ(info().groups[0].nslices, 1u);
}

TEST_F(geometry, single_mode_with_or_without_mode_axis) {
  scan_fixture s = two_group_scan(h5_layout::grouped);
  // A leading axis of length 1 has to count as one mode and must not be mistaken for the rows.
  s.probes[0].with_mode_axis = true;
  s.objects[0].rank = 4;  // (1, 1, rows, cols)
  write(s);
  parse();
  read();
  EXPECT_EQ(info().pinfos[0].nmodes, 1u);
  EXPECT_EQ(info().groups[0].nmodes, 1u);
}

TEST_F(geometry, command_line_wins_over_file_attributes) {
  scan_fixture s = two_group_scan(h5_layout::grouped);
  // The propagator is stored as a number, while the option holds a name: 1 is read back below as
  // "fresnel".
  s.unsigned_attributes = {{"probe_modes", 3}, {"diffmap_iterations", 7}, {"propagator", 1},
                           {"num_slices", 5},  {"verbose", 2},            {"feedback_interval", 9}};
  // "wavelength" competes with the command line. "unrelated" is no known option and must not stop
  // the read.
  s.real_attributes = {{"pfft_relaxation", 0.5}, {"wavelength", 2e-10}, {"unrelated", 1.0}};
  write(s);

  parse({"--probe_modes=2", "--wavelength=1e-9"});
  read();
  EXPECT_EQ(arg_value<unsigned int>("probe_modes"), 2u);
  EXPECT_TRUE(Args::arg("probe_modes")->given);
  EXPECT_EQ(info().pinfos[0].nmodes, 2u);
  EXPECT_EQ(arg_value<fp_t>("wavelength"), fp_t(1e-9));
  EXPECT_EQ(arg_value<unsigned int>("diffmap_iterations"), 7u);
  // An option filled from the file is marked as given, just like one from the command line, so
  // this flag does not tell the two sources apart.
  EXPECT_TRUE(Args::arg("diffmap_iterations")->given);
  EXPECT_EQ(arg_value<fp_t>("pfft_relaxation"), fp_t(0.5));
  EXPECT_EQ(arg_value<std::string>("propagator"), "fresnel");
  EXPECT_TRUE(Args::arg("propagator")->given);
  // Never taken from the file.
  EXPECT_EQ(multislice_support::get().nslices, 1u);
  EXPECT_EQ(arg_value<unsigned int>("verbose"), 0u);
  EXPECT_FALSE(Args::arg("verbose")->given);
  EXPECT_EQ(arg_value<unsigned int>("feedback_interval"), 0u);
  // Untouched options stay at their defaults and not given.
  EXPECT_FALSE(Args::arg("max_mlh_iterations")->given);
  EXPECT_EQ(arg_value<fp_t>("probe_regularization"), fp_t(0.1));
  TearDown();

  // The same file without options: now its 3 modes and 2e-10 apply, which also shows that nothing
  // of the earlier command line is left over.
  parse();
  read();
  EXPECT_EQ(arg_value<unsigned int>("probe_modes"), 3u);
  EXPECT_TRUE(Args::arg("probe_modes")->given);
  EXPECT_EQ(info().pinfos[0].nmodes, 3u);
  EXPECT_EQ(arg_value<fp_t>("wavelength"), fp_t(2e-10));
}

TEST_F(geometry, options_come_from_the_named_group) {
  scan_fixture s = two_group_scan(h5_layout::older);
  s.init_group = "run 1/start";
  s.unsigned_attributes = {{"diffmap_iterations", 11}};
  write(s);
  // The group path follows the colon after the file name. The C++ literal holds a single
  // backslash, and backslash plus space stands for a space in the group's name.
  parse_with({}, init + ":run\\ 1/start");
  read();
  EXPECT_EQ(arg_value<unsigned int>("diffmap_iterations"), 11u);
  EXPECT_EQ(num_overlap_elements(), 8u);
  TearDown();
  // An unescaped space, a doubled slash and a trailing slash must lead to the same group.
  parse_with({}, init + ":run 1//start/");
  EXPECT_EQ(failure(), "");
}

TEST_F(geometry, stored_types_that_convert_exactly_are_accepted) {
  struct stored {
    const char* name;
    hid_t type;
    double value;  // converted to the stored type by the library
  };
  // 4294967295 is the largest 32-bit unsigned value. It passes through the double column unchanged
  // because doubles hold whole numbers exactly up to 2^53.
  const stored table[] = {
      {"diffmap_iterations", H5T_NATIVE_DOUBLE, 7},      {"max_mlh_iterations", H5T_NATIVE_INT64, 12},
      {"probe_modes", H5T_NATIVE_UINT8, 2},              {"dm_fixed_probe_iter", H5T_STD_U64BE, 4294967295.0},
      {"propagator", H5T_NATIVE_FLOAT, 1},               {"pfft_relaxation", H5T_NATIVE_FLOAT, 0.25},
      {"background_correction", H5T_NATIVE_INT, 3},      {"wavelength", H5T_IEEE_F64BE, 2e-10},
  };
  for (h5_layout layout : {h5_layout::older, h5_layout::grouped}) {
    SCOPED_TRACE(layout == h5_layout::older ? "older" : "grouped");
    write(two_group_scan(layout));
    for (const stored& a : table) {
      double buffer = a.value;  // room for every stored type of the table
      // H5Tconvert works in place: afterwards the start of buffer holds the bytes of the stored
      // type, for example a single byte for H5T_NATIVE_UINT8, and buffer must no longer be read as
      // a double.
      ASSERT_GE(H5Tconvert(H5T_NATIVE_DOUBLE, a.type, 1, &buffer, nullptr, H5P_DEFAULT), 0);
      h5_put_attribute(init, "/", a.name, a.type, {}, &buffer);
    }
    // Whole numbers stored as reals or signed integers where the readers want unsigned ones.
    const std::vector<std::int16_t> probes = {8, 8};
    h5_put_dataset(meas, "/probes", H5T_NATIVE_INT16, {1, 2}, probes.data());
    if (layout == h5_layout::older) {
      const std::int32_t position[2] = {8, 12};
      // Pattern 4 is at (8, 12) in this scan anyway, so only the stored type differs.
      h5_put_attribute(meas, "/measurements/measurement_4", "position", H5T_NATIVE_INT32, {2}, position);
      const std::int64_t zero = 0;
      h5_put_attribute(meas, "/measurements/measurement_2", "object", H5T_NATIVE_INT64, {}, &zero);
    } else {
      const double two = 2, zero = 0;
      h5_put_attribute(meas, "/", "format", H5T_NATIVE_DOUBLE, {}, &two);
      h5_put_attribute(meas, "/measurement/n0", "probe", H5T_NATIVE_DOUBLE, {}, &zero);
      const std::vector<double> positions = {2, 2, 6, 6, 8, 10};
      h5_put_dataset(meas, "/measurement/n1/positions", H5T_NATIVE_DOUBLE, {3, 2}, positions.data());
    }
    parse();
    read();
    EXPECT_EQ(arg_value<unsigned int>("diffmap_iterations"), 7u);
    EXPECT_EQ(arg_value<unsigned int>("max_mlh_iterations"), 12u);
    EXPECT_EQ(arg_value<unsigned int>("probe_modes"), 2u);
    EXPECT_EQ(arg_value<unsigned int>("dm_fixed_probe_iter"), 4294967295u);
    EXPECT_EQ(arg_value<std::string>("propagator"), "fresnel");
    EXPECT_EQ(arg_value<fp_t>("pfft_relaxation"), fp_t(0.25));
    EXPECT_EQ(arg_value<fp_t>("background_correction"), fp_t(3));
    EXPECT_EQ(arg_value<fp_t>("wavelength"), fp_t(2e-10));
    EXPECT_EQ(info().pinfos[0].nrows, 8u);
    // The probe_modes attribute sets the count here, ahead of the single mode in the probe
    // dataset.
    EXPECT_EQ(info().pinfos[0].nmodes, 2u);
    ASSERT_EQ(info().groups[0].elements.size(), 8u);
    if (layout == h5_layout::older) {
      EXPECT_EQ(info().groups[0].elements[4].position.row, 8u);
      EXPECT_EQ(info().groups[0].elements[4].position.col, 12u);
    } else {
      // Element 6 is offset 5 plus pattern 1, the second row of the positions written as doubles.
      EXPECT_EQ(info().groups[0].elements[6].position.row, 6u);
      EXPECT_EQ(info().groups[0].elements[6].position.col, 6u);
    }
    TearDown();
  }
}

TEST_F(geometry, real_attributes_beyond_the_precision_are_refused_as_non_finite) {
  // 1e300 is finite in double precision and infinite in single precision.
  scan_fixture s = two_group_scan(h5_layout::grouped);
  s.real_attributes = {{"detector_distance", 1e300}};
  write(s);
  parse();
  // The outcome depends on the build's fp_t: float ends near 3.4e38, so the value overflows to
  // infinity on conversion and is refused, while double keeps it.
  if (sizeof(fp_t) == 4) {
    EXPECT_EQ(failure(), "Non-finite value in detector_distance attribute");
  } else {
    read();
    EXPECT_EQ(arg_value<fp_t>("detector_distance"), 1e300);
  }
}

TEST_F(geometry, an_invalid_command_line_value_leaves_the_option_to_the_file) {
  scan_fixture s = two_group_scan(h5_layout::older);
  s.unsigned_attributes = {{"max_mlh_iterations", 9}};
  write(s);
  // A negative number does not fit this unsigned option, so it counts as not set and the file's 9
  // fills it. The given flag checked below therefore comes from the file.
  parse({"--max_mlh_iterations=-3"});
  read();
  EXPECT_EQ(arg_value<unsigned int>("max_mlh_iterations"), 9u);
  EXPECT_TRUE(Args::arg("max_mlh_iterations")->given);
}

TEST_F(geometry, stored_slice_distances_set_the_slices_unless_the_command_line_has_them) {
  scan_fixture s = two_group_scan(h5_layout::grouped);
  // Distances lie between neighbouring slices, so two of them mean three slices.
  s.slice_distances = {1e-6, 2e-6};
  s.real_attributes = {{"wavelength", 1e-10}, {"drow", 1e-8}};
  s.objects[0].slices = 2;
  write(s);
  parse();
  read();
  EXPECT_EQ(multislice_support::get().nslices, 3u);
  EXPECT_EQ(info().groups[0].nslices, 3u);  // the model's count, not the dataset's
  // The num_slices option is brought in line with the distances, so code that reads the option
  // sees the same count as the model.
  EXPECT_EQ(arg_value<unsigned int>("num_slices"), 3u);
  TearDown();

  // One distance on the command line gives two slices. The two stored distances are ignored as a
  // whole and not appended.
  parse({"--slice_distances=5e-7"});
  read();
  EXPECT_EQ(multislice_support::get().nslices, 2u);
  EXPECT_EQ(info().groups[0].nslices, 2u);
}

TEST_F(geometry, diagnostic_lines) {
  write(two_group_scan(h5_layout::grouped));
  parse({"--debug_flags=" + std::to_string((1u << 7) | (1u << 19) | (1u << 20))});
  // Capturing starts after parse(), so only what read() prints is searched. It must be ended
  // before the second capture below, as GoogleTest allows one at a time.
  testing::internal::CaptureStdout();
  read();
  const std::string out = testing::internal::GetCapturedStdout();
  // The index after "at" is hexadecimal: 1000000000002 is 2^48 + 2, that is group 1 in the high
  // bits and pattern 2 in the low ones.
  for (const char* line : {
           "Measurement file format: 2\n",
           "Reading reconstruction attributes...\n",
           "Probe info 0: 8 rows, 8 cols, 1 modes\n",
           "Overlap group 0: 16 rows, 20 cols, 1 modes, 1slices\n",
           "Measurement group 0 in overlap group 0 with offset 0\n",
           "Measurement group 1 in overlap group 0 with offset 5\n",
           "Overlap element 0,4 at 4: detector 0, probe 0, object 0, position 8,12\n",
           "Overlap element 1,2 at 1000000000002: detector 0, probe 0, object 0, position 8,10\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
  TearDown();

  write(two_group_scan(h5_layout::older));
  // Bit 7 is left out this time, so the line about reconstruction attributes must be missing,
  // while the lines for format and elements still appear.
  parse({"--debug_flags=" + std::to_string(1u << 19 | 1u << 20)});
  testing::internal::CaptureStdout();
  read();
  const std::string older = testing::internal::GetCapturedStdout();
  EXPECT_NE(older.find("Measurement file format: 0\n"), std::string::npos) << older;
  // Without measurement groups an element is named by one number instead of a group and pattern
  // pair.
  EXPECT_NE(older.find("Overlap element 7 at 7: detector 0, probe 0, object 0, position 8,10\n"), std::string::npos)
      << older;
  EXPECT_EQ(older.find("Reading reconstruction attributes"), std::string::npos);
}

TEST_F(geometry, bit_8_lists_the_completed_options) {
  scan_fixture s = two_group_scan(h5_layout::grouped);
  s.unsigned_attributes = {{"diffmap_iterations", 42}};
  write(s);
  // 256 is 1 << 8, the bit that the test is named after.
  parse({"--debug_flags=256"});
  testing::internal::CaptureStdout();
  read();
  const std::string out = testing::internal::GetCapturedStdout();
  const auto at = out.find("Initial condition file arguments\nReconstruction Options:\n");
  ASSERT_NE(at, std::string::npos) << out;
  // The search starts at the heading found above, so the value must stand in the list printed
  // after the file's attributes were taken over. 42 occurs only in the file, not on the command
  // line.
  EXPECT_NE(out.find("  diffmap_iterations       = 42\n", at), std::string::npos) << out;
}
