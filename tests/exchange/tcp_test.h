#pragma once

// In-process tests of the TCP back end: the options of a TCP run, and a back end that talks to
// a scripted peer over a connected socket pair (no connection pauses), with time limits of the
// test's choice.

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/area_map.h"
#include "core/args.h"
#include "core/debug.h"
#include "core/mpi_iter.h"
#include "core/optspace_vec.h"
#include "core/overlap_info.h"
#include "exchange/mode_generator.h"
#include "exchange/tcp_io.h"
#include "support/failure_message.h"
#include "support/fake_peer.h"
#include "support/parsed_options.h"
#include "support/process_layer.h"
#include "support/simulated_run.h"

namespace zantho_test {

class tcp_test : public ::testing::Test {
 protected:
  void SetUp() override {
    start_process_layer();
    parse();
  }

  void TearDown() override {
    back_end.reset();
    peer.reset();
    forget_run();
    zantho::Args::cleanup();
    zantho::debug::level(0);
    zantho::get_overlap_info() = zantho::overlap_info();
    zantho::num_overlap_elements() = 0;
  }

  // The layout that the driver computes between the geometry and the initial setup: sharing
  // rules, process and thread divisions and partitions, the zero-filled solution vector.
  void lay_out() {
    lay_out_run(omp_get_max_threads());
    solution->init_structure(&zantho::get_proc_div_info(), zantho::listidx_t(zantho::mpi_iter::rank()));
  }

  // Geometry, layout and initial setup as a run makes them.
  void read_all() {
    back_end->init_overlap_info();
    lay_out();
    back_end->read_initial_setup(measurements, detectors, gaps, solution.get(), iterates);
  }

  // Drops the records of a run (between the cases of one test).
  void forget_run() {
    gaps.clear();
    detectors.clear();
    measurements.clear();
    iterates.clear();
    solution = std::make_unique<zantho::solution_vec>();
    zantho::destroy_thread_storage();
    zantho::get_overlap_info() = zantho::overlap_info();
    zantho::num_overlap_elements() = 0;
  }

  // Parses "zantho --address=<address> options..." (TCP mode: no input files).
  void parse(const std::vector<std::string>& options = {}, const std::string& address = "tcp@127.0.0.1#5555") {
    std::vector<std::string> args = {"--address=" + address};
    args.insert(args.end(), options.begin(), options.end());
    parse_command_line(args);
  }

  // A back end whose peer sends these bytes and then, unless its conduct says otherwise, closes
  // its sending side.
  zantho::tcp_io& talk(const std::string& bytes, const peer_conduct& conduct = {},
                       const zantho::tcp_time_limits& limits = {}) {
    back_end.reset();
    int solver_end = -1;
    peer = std::make_unique<fake_peer>(bytes, solver_end, conduct);
    back_end = std::make_unique<zantho::tcp_io>(generator, zantho::unique_fd(solver_end), limits);
    return *back_end;
  }

  // Closes the back end's side and returns what the peer received.
  std::string sent() {
    back_end.reset();
    return peer->received();
  }

  zantho::mode_generator generator;
  std::unique_ptr<fake_peer> peer;
  std::unique_ptr<zantho::tcp_io> back_end;
  std::unique_ptr<zantho::solution_vec> solution = std::make_unique<zantho::solution_vec>();
  zantho::measurement_vector measurements;
  zantho::detector_list detectors;
  zantho::gaps_list gaps;
  zantho::iteration_vector iterates;
};

}  // namespace zantho_test
