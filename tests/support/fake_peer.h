#pragma once

// A stand-in for the controlling peer of the TCP back end: it sends a scripted byte stream
// (the peer's side of the conversation), closes its sending side, and records every byte the
// solver sends back. A peer_conduct makes it misbehave in the ways a real peer can: keep its
// sending side open, send bytes after its script, read slowly or stop reading.
//
//   fake_peer peer(scan_script(scan));               // listens on 127.0.0.1, ephemeral port
//   run_zantho({"--address=" + peer.address(), ...});
//   peer_result r = parse_result(peer.received());
//
// The peer is bounded: it waits at most a minute for the connection, each send or receive at
// most 30 seconds, and keeps at most 256 MiB of what it receives. It speaks over loopback only.

#include <atomic>
#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/h5_fixture.h"

namespace zantho_test {

// The peer's bytes, built message by message in the wire forms of the protocol.
class wire_script {
 public:
  wire_script& id(const std::string& keyword);  // the keyword and one space
  wire_script& integer(long long value);        // decimal and one space
  wire_script& raw(const void* bytes, std::size_t n);
  wire_script& raw(const std::string& text) { return raw(text.data(), text.size()); }
  // Keyword, dimensions, type token ("F"/"D", or "CF"/"CD"), little-endian values.
  wire_script& real_block(const std::string& keyword, const std::vector<std::uint64_t>& dims,
                          const std::vector<double>& values, bool single = false);
  wire_script& complex_block(const std::string& keyword, const std::vector<std::uint64_t>& dims,
                             const std::vector<std::complex<double>>& values, bool single = false);
  // Keyword, dimensions, raw unsigned 32-bit values.
  wire_script& u32_block(const std::string& keyword, const std::vector<std::uint64_t>& dims,
                         const std::vector<std::uint32_t>& values);
  wire_script& append(const wire_script& other) { return raw(other.bytes); }

  std::string bytes;
};

// How a scan is sent; the defaults send what the fixture holds, in double precision.
struct script_options {
  bool single_precision = false;  // "CF" and "F" blocks instead of "CD" and "D"
  unsigned version = 1;
};

// The three stretches of a scan's input. The fixture's pattern, probe_value and object_value
// must be set (the values the peer sends). A group's max_sum is sent as its "MGDATA" count;
// probe and object modes and slices as the fixture stores them.
wire_script geometry_script(const scan_fixture& scan, const script_options& options = {});
wire_script setup_script(const scan_fixture& scan, const script_options& options = {});        // to the detectors
wire_script measurement_script(const scan_fixture& scan, const script_options& options = {});  // to "START"
// All of it.
std::string scan_script(const scan_fixture& scan, const script_options& options = {});

// How the peer behaves beyond sending its script. The default: it sends the script, closes its
// sending side at once and reads everything the solver sends, as fast as it comes.
struct peer_conduct {
  bool keep_open = false;     // the sending side stays open after the script: a silent peer
  std::string late_bytes;     // sent once the first byte of the result has arrived
  std::size_t stop_reading_after = SIZE_MAX;  // bytes of the result it reads before it stops reading
  std::size_t receive_chunk = 65536;          // bytes per receive
  std::chrono::milliseconds receive_pause{0};  // pause after every receive
  std::chrono::milliseconds hang_up_after{0};  // closes the connection this long after it began (0: never)
  int socket_buffer = 0;      // SO_SNDBUF and SO_RCVBUF of both ends, when not 0
  bool tcp = false;           // socket-pair constructor: a TCP connection over loopback, not a local pair
};

class fake_peer {
 public:
  // Listens on 127.0.0.1 (ephemeral port) and serves the first connection.
  explicit fake_peer(std::string script, peer_conduct conduct = {});
  // Serves one end of a connected socket pair; solver_socket receives the other end.
  fake_peer(std::string script, int& solver_socket, peer_conduct conduct = {});
  fake_peer(const fake_peer&) = delete;
  fake_peer& operator=(const fake_peer&) = delete;
  // Ends the conversation if it still runs.
  ~fake_peer();

  int port() const { return port_; }
  // "tcp@127.0.0.1#<port>"
  std::string address() const;
  // Waits until the solver has closed the connection (or a bound is reached) and returns all
  // it sent.
  const std::string& received();
  // Whether a solver connected.
  bool connected() const { return connected_; }
  // After received(): whether the solver ended its side with an orderly end of stream (not a
  // reset or another receive error).
  bool orderly_end() const { return orderly; }

 private:
  void serve(int listening, int connection);
  void receive(int connection);

  std::string script;
  peer_conduct conduct;
  std::string got;
  bool orderly = false;
  int port_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop{false};
  std::atomic<int> active{-1};
  std::thread server;
};

// The result stretch as the solver sent it.
struct received_block {
  std::uint64_t rows = 0, cols = 0;
  std::vector<std::complex<double>> values;
};
struct received_object {
  unsigned slices = 0, modes = 0;
  std::vector<received_block> blocks;  // slice by slice, mode by mode within a slice
};
struct received_feedback {
  std::uint32_t iteration;
  double value;
};
struct peer_result {
  std::vector<std::vector<received_block>> probes;  // [probe][mode]
  std::vector<received_object> objects;
  std::vector<received_feedback> dm_feedback, mlh_feedback;
  bool single_precision = false;  // "CF" blocks
};

// Parses the result stretch; anything but the protocol's forms, or a stretch that does not end
// with "END ", throws std::runtime_error.
peer_result parse_result(const std::string& bytes);

}  // namespace zantho_test
