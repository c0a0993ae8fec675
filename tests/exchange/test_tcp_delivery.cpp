// The result's way to the peer, in process: bytes that the peer sends after "START " are
// ignored and never cost the result its tail; a peer that does not take the result ends the
// sending within the send limit; a failed input is reported without waiting for "START ".
#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "scan_peer.h"
#include "tcp_test.h"

using namespace zantho;
using namespace zantho_test;
using namespace std::chrono_literals;

namespace {

class delivery : public tcp_test {
 protected:
  // Reads the scan's whole input from a peer that sends `script`.
  void read_input(const std::string& script, const peer_conduct& conduct = {},
                  const tcp_time_limits& limits = {}) {
    back_end.reset();
    peer.reset();
    forget_run();
    talk(script, conduct, limits);
    read_all();
  }

  // The failure of sending the result ("" when it succeeds) and how long it took.
  std::string send_result(double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    const std::string message = message_of([&] { back_end->write_solution(solution.get(), &dm, &mlh); });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return message;
  }

  feedback_list dm, mlh;
};

// A 192 x 224 object under a 64 x 64 probe: its result is many times the socket buffers.
scan_fixture large_scan() {
  scan_fixture s = scan_fixture::grid(192, 224, 64, 64, 5, 6, 32);
  s.pattern = pattern_value;
  s.probe_value = probe_value;
  s.object_value = object_value;
  return s;
}

// A value in the build's precision.
complex_t as_built(std::complex<double> z) { return complex_t(fp_t(z.real()), fp_t(z.imag())); }

// Without iterations the result is the input as used: every probe mode and the first slice of
// every object mode, value for value in the build's precision.
void expect_the_input_back(const peer_result& r, const scan_fixture& scan) {
  ASSERT_EQ(r.probes.size(), scan.probes.size());
  for (unsigned i = 0; i < scan.probes.size(); ++i) {
    const fixture_probe& p = scan.probes[i];
    ASSERT_EQ(r.probes[i].size(), p.modes);
    for (unsigned m = 0; m < p.modes; ++m) {
      const received_block& b = r.probes[i][m];
      ASSERT_EQ(b.values.size(), p.rows * p.cols);
      for (std::uint64_t k = 0; k < b.values.size(); ++k)
        ASSERT_EQ(as_built(b.values[k]), as_built(probe_value(i, m, k / p.cols, k % p.cols)))
            << "probe " << i << " mode " << m << " element " << k;
    }
  }
  ASSERT_EQ(r.objects.size(), scan.objects.size());
  for (unsigned i = 0; i < scan.objects.size(); ++i) {
    const fixture_object& o = scan.objects[i];
    ASSERT_EQ(r.objects[i].blocks.size(), o.modes);
    for (unsigned m = 0; m < o.modes; ++m) {
      const received_block& b = r.objects[i].blocks[m];
      ASSERT_EQ(b.values.size(), o.rows * o.cols);
      for (std::uint64_t k = 0; k < b.values.size(); ++k)
        ASSERT_EQ(as_built(b.values[k]), as_built(object_value(i, 0, m, k / o.cols, k % o.cols)))
            << "object " << i << " mode " << m << " element " << k;
    }
  }
}

struct stray_input {
  const char* name;
  std::string after_start;  // sent together with the script
  peer_conduct conduct;
};

TEST_F(delivery, bytes_after_start_are_ignored) {
  const scan_fixture scan = large_scan();
  peer_conduct over_tcp;
  over_tcp.tcp = true;
  // A newline that arrives while the result goes out, to a peer that reads slowly through
  // small buffers: the solver's end of the conversation comes while most of the result still
  // waits in the socket buffers.
  peer_conduct late = over_tcp;
  late.late_bytes = "\n";
  late.socket_buffer = 16384;
  late.receive_chunk = 4096;
  late.receive_pause = 1ms;
  const std::vector<stray_input> cases = {
      {"a_byte_with_start", "x", {}},
      {"a_newline_with_start_over_tcp", "\n", over_tcp},
      {"a_newline_while_the_result_goes_out", "", late},
  };
  for (const stray_input& c : cases) {
    SCOPED_TRACE(c.name);
    read_input(scan_script(scan) + c.after_start, c.conduct);
    double seconds = 0;
    EXPECT_EQ(send_result(seconds), "");
    back_end.reset();
    const std::string& got = peer->received();
    EXPECT_TRUE(peer->orderly_end());
    try {
      expect_the_input_back(parse_result(got), scan);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " (" << got.size() << " bytes received)";
    }
  }
}

struct unwilling_peer {
  const char* name;
  scan_fixture scan;
  peer_conduct conduct;
};

TEST_F(delivery, a_peer_that_does_not_take_the_result_ends_the_sending_within_the_send_limit) {
  tcp_time_limits limits;
  limits.send = 1s;
  peer_conduct stops;
  stops.stop_reading_after = 1000;
  stops.hang_up_after = 15s;  // the peer's own bound: far beyond the limit
  peer_conduct trickles;
  trickles.receive_chunk = 256;
  trickles.receive_pause = 100ms;
  trickles.hang_up_after = 15s;
  // The small scan's whole result fits into the socket buffers: every send succeeds at once,
  // but the peer never takes the last bytes.
  peer_conduct stops_near_the_end = stops;
  stops_near_the_end.stop_reading_after = 100;
  const std::vector<unwilling_peer> cases = {
      {"stops_reading", large_scan(), stops},
      {"takes_a_little_now_and_then", large_scan(), trickles},
      {"stops_reading_with_the_result_in_the_buffers", peer_scan(), stops_near_the_end},
  };
  for (const unwilling_peer& c : cases) {
    SCOPED_TRACE(c.name);
    read_input(scan_script(c.scan), c.conduct, limits);
    double seconds = 0;
    EXPECT_EQ(send_result(seconds),
              "write bytes to tcp connection failed: Connection timed out (less than 65536 bytes taken by the peer "
              "in 1 s)");
    EXPECT_LT(seconds, 6.0);
  }
}

TEST_F(delivery, a_failed_input_is_reported_without_waiting_for_start) {
  scan_fixture s = peer_scan();
  s.pattern = [](std::uint32_t f, std::uint64_t r, std::uint64_t c) {
    return f == 15 ? std::numeric_limits<double>::quiet_NaN() : pattern_value(f, r, c);
  };
  const std::string script = scan_script(s);
  ASSERT_EQ(script.substr(script.size() - 6), "START ");
  peer_conduct silent;  // sends no "START " and keeps the connection open
  silent.keep_open = true;
  tcp_time_limits limits;
  limits.receive = 4s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { read_input(script.substr(0, script.size() - 6), silent, limits); }),
            "Non-finite measured value in diffraction pattern 15 at row 0, column 1");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
}

}  // namespace
