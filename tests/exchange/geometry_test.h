#pragma once

// In-process runs of the HDF5 geometry reader on fixture files written by the test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/debug.h"
#include "core/overlap_info.h"
#include "exchange/file_io.h"
#include "exchange/mode_generator.h"
#include "support/failure_message.h"
#include "support/h5_fixture.h"
#include "support/parsed_options.h"
#include "support/process_layer.h"
#include "support/scan_files.h"

namespace zantho_test {

using namespace zantho;

constexpr std::uint64_t group_bit = std::uint64_t(1) << 48;

// The fixture's files (meas, init) are the scan_files of the directory "geometry".
class geometry : public ::testing::Test, protected scan_files {
 protected:
  geometry() : scan_files("geometry") {}

  // The scan of most tests: a 16 x 20 object, an 8 x 8 probe, two measurement groups of 5 and
  // 3 positions (the older layout numbers them 0 to 7).
  static scan_fixture two_group_scan(h5_layout layout) {
    scan_fixture s;
    s.layout = layout;
    s.probes = {{8, 8}};
    s.objects = {{16, 20}};
    s.detectors = {{8, 8}};
    s.groups = {{0, 0, 0, {{0, 0}, {0, 4}, {4, 0}, {4, 4}, {8, 12}}}, {0, 0, 0, {{2, 2}, {6, 6}, {8, 10}}}};
    return s;
  }

  void SetUp() override { start_process_layer(); }

  // Parses the command line "zantho options meas init".
  void parse(const std::vector<std::string>& options = {}) { parse_with(options, init); }
  // The same with another initial-conditions argument.
  void parse_with(const std::vector<std::string>& options, const std::string& init_argument) {
    std::vector<std::string> args = options;
    args.push_back(meas);
    args.push_back(init_argument);
    parse_command_line(args);
  }

  // Reads the geometry; the back end stays for inspection.
  void read() {
    io = std::make_unique<file_io>(generator);
    io->init_overlap_info();
  }

  // The message of the failure of reading, or "" when it succeeds.
  std::string failure() { return message_of([&] { read(); }); }

  void TearDown() override {
    io.reset();  // closes a library session that the reading left open
    Args::cleanup();
    debug::level(0);
    get_overlap_info() = overlap_info();
    num_overlap_elements() = 0;
  }

  const overlap_info& info() { return get_overlap_info(); }

  mode_generator generator;
  std::unique_ptr<file_io> io;
};

}  // namespace zantho_test
