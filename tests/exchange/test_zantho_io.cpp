// The back-end chain (HDF5 alone, TCP alone, TCP then HDF5), and the HDF5 library set-up of
// the HDF5 back end.
#include <gtest/gtest.h>

#include <omp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/debug.h"
#include "exchange/file_io.h"
#include "exchange/h5_session.h"
#include "exchange/hdf5_support.h"
#include "exchange/mode_generator.h"
#include "exchange/tcp_io.h"
#include "support/failure_message.h"
#include "support/fake_peer.h"
#include "support/process_layer.h"
#include "support/parsed_options.h"

using namespace zantho;
using zantho_test::message_of;

namespace {

// Options are process-wide, so they are reset after each test. The generator is a member because
// the back ends keep a reference to it, and the chains, being locals of the tests, are gone before
// it.
class with_args : public ::testing::Test {
 protected:
  // The back ends ask for this process's rank (the HDF5 back end checks the solution path on
  // rank 0 when it is built).
  void SetUp() override { zantho_test::start_process_layer(); }
  void parse(const std::vector<std::string>& args) { zantho_test::parse_command_line(args); }
  void TearDown() override { zantho_test::reset_options(); }
  mode_generator generator;
};

// A back end that records its writes.
struct recording_io : zantho_io {
  recording_io(mode_generator& g, std::vector<int>& writes, int number, bool failing)
      : zantho_io(g), log(writes), id(number), fails(failing) {}
  void init_overlap_info() override {}
  void read_initial_setup(measurement_vector&, detector_list&, gaps_list&, solution_vec*, iteration_vector&) override {}
  // The differing sizes, 1 and 2, would reveal the two feedback lists being swapped on their way
  // down the chain.
  void write_solution(const solution_vec*, const feedback_list* dm, const feedback_list* mlh) override {
    EXPECT_EQ(dm->size(), 1u);
    EXPECT_EQ(mlh->size(), 2u);
    // The number is logged before the throw, so a back end that fails still appears in the log.
    // The log is shared by all links, which makes the order between them visible.
    log.push_back(id);
    if (fails) throw zantho_exception("peer gone");
  }
  std::vector<int>& log;
  int id;
  bool fails;
};

}  // namespace

TEST_F(with_args, file_mode_chain_is_one_hdf5_back_end) {
  parse({"meas.h5", "init.h5:g", "sol.h5"});
  std::unique_ptr<zantho_io> head(zantho_io::construct_io_obj(generator));
  // The cast gives null for another back-end type, so the assertion after it checks which one was
  // chosen.
  auto* io = dynamic_cast<file_io*>(head.get());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->next, nullptr);
  EXPECT_EQ(&io->generator, &generator);
  EXPECT_STREQ(io->measurements_file, "meas.h5");
  EXPECT_STREQ(io->initial_conditions_file, "init.h5:g");
  EXPECT_STREQ(io->solution_file, "sol.h5");
  EXPECT_FALSE(io->is_initialized());
  EXPECT_TRUE(io->mgroup_offsets.empty());
}

TEST_F(with_args, tcp_mode_chain_is_the_tcp_back_end_then_hdf5_for_a_solution_file) {
  for (bool with_solution : {false, true}) {
    // The loop parses twice within one test, so the options of the previous pass have to go first.
    Args::cleanup();
    // The peer must exist before the chain is built: its address goes into the options, and the
    // TCP back end holds its socket as soon as it is constructed.
    zantho_test::fake_peer peer("");
    std::vector<std::string> args = {"--address=" + peer.address()};
    if (with_solution) args.push_back("sol.h5:g");
    parse(args);
    std::unique_ptr<zantho_io> head(zantho_io::construct_io_obj(generator));
    auto* io = dynamic_cast<tcp_io*>(head.get());
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(&io->generator, &generator);
    EXPECT_NE(io->sockf, nullptr);
    if (!with_solution) {
      EXPECT_EQ(io->next, nullptr);
      continue;
    }
    auto* file = dynamic_cast<file_io*>(io->next.get());
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file->solution_file, "sol.h5:g");
    EXPECT_EQ(file->next, nullptr);
    EXPECT_EQ(&file->generator, &generator);
  }
}

TEST_F(with_args, any_address_selects_the_tcp_back_end) {
  parse({"--address=nonsense"});
  // The complaint about the address shows that the TCP back end was chosen. The delete matters
  // only if construction unexpectedly succeeds.
  EXPECT_EQ(message_of([&] { delete zantho_io::construct_io_obj(generator); }), "@ sign not found in tcp@address#port");
}

// With a failing head the exception leaves chained_write and links 2 and 3 write nothing, so the
// log is {1} rather than {1, 2, 3}.
TEST(chained_write, writes_head_first_and_stops_at_a_failure) {
  mode_generator g;
  const feedback_list dm(1), mlh(2);
  for (bool head_fails : {false, true}) {
    std::vector<int> log;
    recording_io head(g, log, 1, head_fails);
    head.next = std::make_unique<recording_io>(g, log, 2, false);
    head.next->next = std::make_unique<recording_io>(g, log, 3, false);
    if (head_fails) {
      EXPECT_THROW(head.chained_write(nullptr, &dm, &mlh), zantho_exception);
      EXPECT_EQ(log, std::vector<int>{1});
    } else {
      head.chained_write(nullptr, &dm, &mlh);
      EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    }
  }
}

TEST_F(with_args, library_session_builds_the_compound_types) {
  parse({"m.h5", "i.h5"});
  // Opened again after closing, as the writer does after the readers.
  for (int opening = 0; opening < 2; ++opening) {
    const h5_session session;
    const hid_t complex = session.complex_type(), feedback = session.feedback_type();
    EXPECT_EQ(H5Tget_size(complex), 2 * sizeof(fp_t));
    // Real part first and imaginary part right behind it, without padding: in single precision
    // offsets 0 and 4 in 8 bytes.
    EXPECT_EQ(H5Tget_nmembers(complex), 2);
    EXPECT_EQ(H5Tget_member_offset(complex, H5Tget_member_index(complex, "r")), 0u);
    EXPECT_EQ(H5Tget_member_offset(complex, H5Tget_member_index(complex, "i")), sizeof(fp_t));
    EXPECT_EQ(H5Tget_size(feedback), sizeof(feedback_t));
    EXPECT_EQ(H5Tget_member_offset(feedback, H5Tget_member_index(feedback, "iteration")), 0u);
    EXPECT_EQ(H5Tget_member_offset(feedback, H5Tget_member_index(feedback, "value")), sizeof(fp_t));
    // H5Tget_member_type returns a new handle that the caller must close, which the H5Type wrapper
    // takes over.
    H5Type value(H5Tget_member_type(feedback, 1), "member type");
    // H5Tequal returns 0 for different types and a negative value on failure, so only a positive
    // result counts as equal.
    EXPECT_GT(H5Tequal(value, hdf5_trait<fp_t>::type()), 0);
  }
}

TEST_F(with_args, the_back_end_closes_the_readers_session_when_it_goes) {
  parse({"m.h5", "i.h5"});
  hid_t complex = -1;
  {
    file_io io(generator);
    EXPECT_FALSE(io.is_initialized());
    // The session is put in by hand, in place of a real read of the set-up.
    io.hdf5 = std::make_unique<h5_session>();
    complex = io.hdf5->complex_type();
    EXPECT_GT(H5Iis_valid(complex), 0);
    // The death test runs the call in a child process, so the session of this process stays open
    // for the check after the block.
    EXPECT_DEATH(io.init_overlap_info(), "!is_initialized");  // one session at a time
  }
  // The id was valid inside the block; the destructor of io has closed the session and with it the
  // type.
  EXPECT_LE(H5Iis_valid(complex), 0);
}

TEST_F(with_args, library_error_printing_is_off_on_every_thread_unless_bit_14) {
  // Without this the OpenMP runtime may give the region fewer threads, and some would go
  // unchecked.
  omp_set_dynamic(0);
  for (bool keep : {true, false}) {
    // 16384 is 1 << 14, the bit that keeps the library's own error printing.
    parse({keep ? "--debug_flags=16384" : "--debug_flags=0", "m.h5", "i.h5"});
    const h5_session session;
    testing::internal::CaptureStderr();
#pragma omp parallel
    {
      // Opening a file that does not exist fails on every thread. A thread-safe HDF5 build keeps
      // the error printing setting per thread, so turning it off on one alone would still leave
      // output here.
      const hid_t f = H5Fopen("/nonexistent/zantho.h5", H5F_ACC_RDONLY, H5P_DEFAULT);
      EXPECT_LT(f, 0);
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    if (keep)
      EXPECT_NE(printed.find("HDF5-DIAG"), std::string::npos);
    else
      EXPECT_EQ(printed, "");
    // Resets the options between the two passes; the fixture calls it once more after the test.
    TearDown();
  }
}
