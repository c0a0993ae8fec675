/*
 * Plays the remote end of a solver conversation for tests, in three stages. Script builders turn a
 * scan fixture into one byte string of keywords, counts and binary blocks. A server thread then
 * sends that string over a loopback or local socket and collects the reply, with timing and
 * closing governed by the conduct. Finally the parser turns the collected reply into blocks and
 * feedback lists. The thread owns its end of the connection and writes the reply buffer without a
 * lock, so that buffer may be read only after the thread has been joined, which received() does.
 */
#include "support/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zantho_test {
namespace {

constexpr int accept_wait_ms = 60000;
constexpr int transfer_time_out_s = 30;
// The cast comes before the shift so that the arithmetic is done in std::size_t; the result is
// 268435456 bytes.
constexpr std::size_t receive_cap = std::size_t(256) << 20;

// Each dimension carries its own trailing space, so {32, 8} becomes "32 8 " and the type token or
// raw data can follow directly.
std::string dims_text(const std::vector<std::uint64_t>& dims) {
  std::string s;
  for (std::uint64_t d : dims) s += std::to_string(d) + " ";
  return s;
}

// With these limits a blocked send or recv returns -1 after 30 seconds, so a stalled solver cannot
// hold the server thread for good.
void set_time_outs(int fd) {
  const timeval limit{transfer_time_out_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("fake_peer: " + what);
}

// A size of 0 keeps the system's default buffers.
void set_buffers(int fd, int size) {
  if (size == 0) return;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// A socket listening on 127.0.0.1 (ephemeral port) with the conduct's buffers, which the
// connections it accepts inherit; its address in `a`.
int listen_on_loopback(int buffer, sockaddr_in& a) {
  const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listening >= 0, "socket");
  set_buffers(listening, buffer);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
  // getsockname below reads the chosen number back into `a`.
  a.sin_port = 0;
  socklen_t length = sizeof a;
  if (bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listening, 1) != 0 ||
      getsockname(listening, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(listening);
    throw std::runtime_error("fake_peer: cannot listen on 127.0.0.1");
  }
  return listening;
}

// Both ends of a connection: a local socket pair, or a TCP connection over loopback (whose
// buffers are set before it connects).
void connected_pair(bool tcp, int buffer, int pair[2]) {
  if (!tcp) {
    require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    set_buffers(pair[0], buffer);
    set_buffers(pair[1], buffer);
    return;
  }
  sockaddr_in a;
  const int listening = listen_on_loopback(buffer, a);  // the accepted end inherits its buffers
  pair[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (pair[0] >= 0) set_buffers(pair[0], buffer);
  // One thread can do both steps because the kernel completes the connect through the listen
  // backlog before accept4 is called. The && order means that pair[1] is assigned only after a
  // successful connect, so on failure pair[0] is the only end left to close.
  const bool ok = pair[0] >= 0 && connect(pair[0], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  (pair[1] = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
  close(listening);
  if (!ok) {
    if (pair[0] >= 0) close(pair[0]);
    throw std::runtime_error("fake_peer: cannot connect over loopback");
  }
}

// at() makes a group that names a nonexistent probe throw std::out_of_range instead of reading
// past the vector.
const fixture_probe& probe_of(const scan_fixture& s, unsigned i) { return s.probes.at(i); }

}  // namespace

wire_script& wire_script::id(const std::string& keyword) {
  bytes += keyword + " ";
  return *this;
}

wire_script& wire_script::integer(long long value) {
  bytes += std::to_string(value) + " ";
  return *this;
}

wire_script& wire_script::raw(const void* p, std::size_t n) {
  bytes.append(static_cast<const char*>(p), n);
  return *this;
}

// A 2 x 2 DATA block in double precision is the text "DATA 2 2 D " followed directly by 32 bytes.
// The number of values is not compared with dims, so the caller must pass exactly their product,
// in row-major order as the builders below do.
wire_script& wire_script::real_block(const std::string& keyword, const std::vector<std::uint64_t>& dims,
                                     const std::vector<double>& values, bool single) {
  bytes += keyword + " " + dims_text(dims) + (single ? "F " : "D ");
  for (double v : values) {
    if (single) {
      const float f = float(v);
      raw(&f, sizeof f);
    } else {
      raw(&v, sizeof v);
    }
  }
  return *this;
}

// Real and imaginary parts alternate, which makes 8 bytes per value for CF and 16 for CD.
wire_script& wire_script::complex_block(const std::string& keyword, const std::vector<std::uint64_t>& dims,
                                        const std::vector<std::complex<double>>& values, bool single) {
  bytes += keyword + " " + dims_text(dims) + (single ? "CF " : "CD ");
  for (const auto& z : values) {
    if (single) {
      const float f[2] = {float(z.real()), float(z.imag())};
      raw(f, sizeof f);
    } else {
      const double d[2] = {z.real(), z.imag()};
      raw(d, sizeof d);
    }
  }
  return *this;
}

// No type token is written here, unlike in the real and complex blocks: the raw values start right
// after the last dimension's space.
wire_script& wire_script::u32_block(const std::string& keyword, const std::vector<std::uint64_t>& dims,
                                    const std::vector<std::uint32_t>& values) {
  bytes += keyword + " " + dims_text(dims);
  return raw(values.data(), values.size() * sizeof(std::uint32_t));
}

// Announces counts and sizes before any values. Each group's position count precedes its POSITIONS
// block, which holds one row and column pair per position: positions (0, 8) and (8, 0) are sent as
// 0 8 8 0 with dimensions 2 2.
wire_script geometry_script(const scan_fixture& s, const script_options& options) {
  wire_script w;
  w.id("VERSION").integer(options.version);
  w.id("PROBES").integer(long(s.probes.size()));
  for (const auto& p : s.probes) w.integer(long(p.rows)).integer(long(p.cols)).integer(p.modes);
  w.id("OBJECTS").integer(long(s.objects.size()));
  for (const auto& o : s.objects) w.integer(long(o.rows)).integer(long(o.cols)).integer(o.slices).integer(o.modes);
  w.id("DETECTORS").integer(long(s.detectors.size()));
  w.id("MGROUPS").integer(long(s.groups.size()));
  for (const auto& g : s.groups) {
    w.id("MGROUP").integer(g.detector).integer(g.probe).integer(g.object).integer(long(g.positions.size()));
    std::vector<std::uint32_t> rc;
    for (const auto& p : g.positions) rc.insert(rc.end(), {std::uint32_t(p.row), std::uint32_t(p.col)});
    w.u32_block("POSITIONS", {g.positions.size(), 2}, rc);
  }
  return w;
}

wire_script setup_script(const scan_fixture& s, const script_options& options) {
  // Checked up front so that an incomplete fixture fails with a readable message instead of in the
  // middle of building the script.
  require(bool(s.probe_value) && bool(s.object_value), "set the fixture's probe and object values");
  wire_script w;
  for (unsigned i = 0; i < s.probes.size(); ++i) {
    const fixture_probe& p = s.probes[i];
    for (unsigned m = 0; m < p.modes; ++m) {
      std::vector<std::complex<double>> v;
      for (std::uint64_t r = 0; r < p.rows; ++r)
        for (std::uint64_t c = 0; c < p.cols; ++c) v.push_back(s.probe_value(i, m, r, c));
      w.complex_block("PMODE", {p.rows, p.cols}, v, options.single_precision);
    }
  }
  for (unsigned i = 0; i < s.objects.size(); ++i) {
    const fixture_object& o = s.objects[i];
    // Slices form the outer loop and modes the inner one, the same order in which parse_result
    // stores the blocks of an object.
    for (unsigned sl = 0; sl < o.slices; ++sl)
      for (unsigned m = 0; m < o.modes; ++m) {
        std::vector<std::complex<double>> v;
        for (std::uint64_t r = 0; r < o.rows; ++r)
          for (std::uint64_t c = 0; c < o.cols; ++c) v.push_back(s.object_value(i, sl, m, r, c));
        w.complex_block("OMODE", {o.rows, o.cols}, v, options.single_precision);
      }
  }
  for (const auto& d : s.detectors) {
    std::vector<fixture_module> modules = d.modules;
    // A detector without listed modules is sent as a single module that covers it completely from
    // pixel (0, 0).
    if (modules.empty()) modules.push_back({d.rows, d.cols, 0, 0});
    w.id("DETECTOR").integer(long(d.rows)).integer(long(d.cols)).integer(long(modules.size()));
    w.integer(long(d.bad_pixels.size()));
    std::vector<std::uint32_t> m;
    for (const auto& x : modules)
      m.insert(m.end(),
               {std::uint32_t(x.rows), std::uint32_t(x.cols), std::uint32_t(x.first_row), std::uint32_t(x.first_col)});
    w.u32_block("MODULES", {modules.size(), 4}, m);
    // The DETECTOR message has already given a bad pixel count of 0, so no BADPIX block follows
    // it.
    if (d.bad_pixels.empty()) continue;
    std::vector<std::uint32_t> b;
    for (const auto& px : d.bad_pixels) b.insert(b.end(), {std::uint32_t(px.row), std::uint32_t(px.col)});
    w.u32_block("BADPIX", {d.bad_pixels.size(), 2}, b);
  }
  return w;
}

wire_script measurement_script(const scan_fixture& s, const script_options& options) {
  require(bool(s.pattern), "set the fixture's pattern values");
  wire_script w;
  // Numbers the patterns through all groups without restarting: after a first group of 25
  // positions, the second group begins with pattern 25. It advances in the loop header, so the
  // `continue` for patterns without bad pixels does not skip a number.
  std::uint32_t flat = 0;
  for (const auto& g : s.groups) {
    const fixture_probe& p = probe_of(s, g.probe);
    w.id("MGDATA").integer(long(g.max_sum));
    for (std::size_t j = 0; j < g.positions.size(); ++j, ++flat) {
      const std::vector<fixture_pixel> none;
      // The bad pixel list may be shorter than the position list; positions beyond its end count
      // as having none.
      const std::vector<fixture_pixel>& bad = j < g.bad_pixels.size() ? g.bad_pixels[j] : none;
      w.id("MEASUREMENT").integer(long(bad.size()));
      std::vector<double> v;
      // Each pattern has the dimensions of the group's probe, not those of its detector.
      for (std::uint64_t r = 0; r < p.rows; ++r)
        for (std::uint64_t c = 0; c < p.cols; ++c) v.push_back(s.pattern(flat, r, c));
      w.real_block("DATA", {p.rows, p.cols}, v, options.single_precision);
      if (bad.empty()) continue;
      std::vector<std::uint32_t> b;
      for (const auto& px : bad) b.insert(b.end(), {std::uint32_t(px.row), std::uint32_t(px.col)});
      w.u32_block("BADPIX", {bad.size(), 2}, b);
    }
  }
  w.id("START");
  return w;
}

std::string scan_script(const scan_fixture& s, const script_options& options) {
  // append returns a reference to the temporary geometry script, whose bytes are copied into the
  // returned string before the temporary is destroyed.
  return geometry_script(s, options).append(setup_script(s, options)).append(measurement_script(s, options)).bytes;
}

// The socket is already listening and port_ is set before the thread starts, so address() is valid
// as soon as the constructor returns and a solver may connect at once.
fake_peer::fake_peer(std::string bytes, peer_conduct behaviour)
    : script(std::move(bytes)), conduct(std::move(behaviour)) {
  sockaddr_in a;
  const int listening = listen_on_loopback(this->conduct.socket_buffer, a);
  port_ = ntohs(a.sin_port);
  server = std::thread([this, listening] { serve(listening, -1); });
}

// The peer closes only its own end, pair[1]; solver_socket passes to the caller, who has to see
// that it gets closed.
fake_peer::fake_peer(std::string bytes, int& solver_socket, peer_conduct behaviour)
    : script(std::move(bytes)), conduct(std::move(behaviour)) {
  int pair[2];
  connected_pair(this->conduct.tcp, this->conduct.socket_buffer, pair);
  solver_socket = pair[0];
  server = std::thread([this, pair] { serve(-1, pair[1]); });
}

// The order matters: `stop` ends the polling loops, the shutdown wakes a send or recv that is
// blocked on the connection, and only then can the join return promptly.
fake_peer::~fake_peer() {
  stop = true;
  const int fd = active.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (server.joinable()) server.join();
}

std::string fake_peer::address() const { return "tcp@127.0.0.1#" + std::to_string(port_); }

// Joining first makes `got` and `orderly` complete and readable without a lock. A second call
// finds nothing to join and returns the same bytes.
const std::string& fake_peer::received() {
  if (server.joinable()) server.join();
  return got;
}

// One of the two descriptors is -1: either a connection still has to be accepted, or it was made
// by the constructor.
void fake_peer::serve(int listening, int connection) {
  if (listening >= 0) {
    pollfd p{listening, POLLIN, 0};
    // Waiting in steps of 100 ms, at most 600 of them, lets the destructor end the wait early
    // through `stop`.
    for (int waited = 0; waited < accept_wait_ms && !stop; waited += 100)
      if (poll(&p, 1, 100) > 0) {
        connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        break;
      }
    close(listening);
    if (connection < 0) return;
  }
  set_time_outs(connection);
  active = connection;
  connected_ = true;
  // `active` is published before `stop` is tested. A destructor that still read -1 there has
  // already set `stop`, so this test sees it and no conversation starts.
  if (!stop) receive(connection);
  // Cleared before the close, so that a destructor arriving later does not shut down a descriptor
  // number that has since been reused.
  active = -1;
  close(connection);
}

// Sends the script, then takes what the solver sends as the conduct says; the receiving ends
// at the solver's end of stream, an error, the peer's own bounds or the destructor.
void fake_peer::receive(int connection) {
  const auto send_all = [connection](const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole test process. A send may also take only part of the bytes, hence the
      // loop.
      const ssize_t n = send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the solver has stopped reading
      done += std::size_t(n);
    }
  };
  const auto end_sending = [&] {
    if (!conduct.keep_open) shutdown(connection, SHUT_WR);  // the solver sees the end of the peer's bytes
  };
  send_all(script);
  // Without late bytes the sending side is closed right after the script. With them it must stay
  // open until they are sent, after the first received data.
  bool late_sent = conduct.late_bytes.empty();
  if (late_sent) end_sending();

  // The clock starts once the script has been sent, so hang_up_after does not include the time for
  // sending it.
  const auto begin = std::chrono::steady_clock::now();
  const auto hung_up = [&] {
    return conduct.hang_up_after.count() > 0 && std::chrono::steady_clock::now() - begin >= conduct.hang_up_after;
  };
  const auto idle_limit = begin + std::chrono::seconds(transfer_time_out_s);
  // At least one byte is needed: recv with length 0 returns 0, which would be taken for the
  // solver's end of stream.
  std::vector<char> buf(std::max<std::size_t>(1, std::min<std::size_t>(conduct.receive_chunk, 65536)));
  while (!stop && !hung_up() && got.size() < receive_cap) {
    if (got.size() >= conduct.stop_reading_after) {  // holds the connection without reading
      // A peer that has stopped reading gives up 30 seconds after `begin`, and serve then closes
      // the connection.
      if (std::chrono::steady_clock::now() >= idle_limit) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p{connection, POLLIN, 0};
    // The short poll returns to the loop condition every 100 ms, so `stop` and the hang-up time
    // are noticed while the solver is silent.
    if (poll(&p, 1, 100) == 0) continue;
    // Keeps the total from passing the stopping point: with a limit of 100000 and chunks of 65536,
    // a full first read leaves at most 34464 for the second.
    const std::size_t want = std::min(buf.size(), conduct.stop_reading_after - got.size());
    const ssize_t n = recv(connection, buf.data(), want, 0);
    if (n == 0) {
      orderly = true;
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a reset, or the solver silent for the peer's whole receive time-out
    }
    got.append(buf.data(), std::size_t(n));
    if (!late_sent) {
      send_all(conduct.late_bytes);
      late_sent = true;
      end_sending();
    }
    if (conduct.receive_pause.count() > 0) std::this_thread::sleep_for(conduct.receive_pause);
  }
}

namespace {

// Reads the result stretch token by token.
class result_reader {
 public:
  // Only a reference is kept, so the string must outlive the reader.
  explicit result_reader(const std::string& stretch) : bytes(stretch) {}

  // Text tokens end with exactly one space, and `at` moves just past it. After a type token it
  // therefore stands on the first byte of the binary data.
  std::string token() {
    const std::size_t end = bytes.find(' ', at);
    if (end == std::string::npos)
      throw std::runtime_error("result: token without separator at byte " + std::to_string(at));
    std::string t = bytes.substr(at, end - at);
    at = end + 1;
    return t;
  }
  void expect(const std::string& keyword) {
    const std::string t = token();
    if (t != keyword) throw std::runtime_error("result: expected " + keyword + ", found " + t);
  }
  std::uint64_t number() {
    const std::string t = token();
    // Checked by hand because std::stoull would accept leading blanks and a sign, and would wrap
    // "-1" to a huge count.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos)
      throw std::runtime_error("result: expected a count, found " + t);
    return std::stoull(t);
  }
  const char* take(std::size_t n) {
    // `at` never exceeds the size, so the subtraction cannot wrap, and comparing the remainder
    // avoids the overflow that at + n could have.
    if (bytes.size() - at < n) throw std::runtime_error("result: block cut short");
    const char* p = bytes.data() + at;
    at += n;
    return p;
  }
  bool done() const { return at == bytes.size(); }
  // Looks at the next token without consuming it, for the optional sections. At the end of the
  // stretch it gives an empty string instead of throwing.
  std::string peek() const { return bytes.substr(at, bytes.find(' ', at) - at); }

  received_block block(const std::string& keyword, peer_result& r) {
    expect(keyword);
    received_block b;
    b.rows = number();
    b.cols = number();
    const std::string type = token();
    if (type != "CF" && type != "CD") throw std::runtime_error("result: complex type expected, found " + type);
    // Set anew by each block, so after parsing it reflects the last block read.
    r.single_precision = type == "CF";
    const std::size_t n = b.rows * b.cols;
    const char* p = take(n * (r.single_precision ? 8 : 16));
    for (std::size_t k = 0; k < n; ++k) {
      if (r.single_precision) {
        float f[2];
        // Copied with memcpy because the data follows text of varying length and need not be
        // aligned for float or double.
        std::memcpy(f, p + 8 * k, 8);
        b.values.emplace_back(f[0], f[1]);
      } else {
        double d[2];
        std::memcpy(d, p + 16 * k, 16);
        b.values.emplace_back(d[0], d[1]);
      }
    }
    return b;
  }

  std::vector<received_feedback> feedback() {
    const std::uint64_t n = number();
    const std::string type = token();
    if (type != "F" && type != "D") throw std::runtime_error("result: feedback type expected, found " + type);
    // A record is a 4-byte iteration followed by the value. In the F form the value is at offset 4
    // and the record has 8 bytes; in the D form it is at offset 8, bytes 4 to 7 are skipped, and
    // the record has 16.
    const std::size_t record = type == "F" ? 8 : 16;
    const char* p = take(n * record);
    std::vector<received_feedback> list;
    for (std::size_t k = 0; k < n; ++k) {
      received_feedback f;
      std::memcpy(&f.iteration, p + k * record, 4);
      if (type == "F") {
        float v;
        std::memcpy(&v, p + k * record + 4, 4);
        f.value = v;
      } else {
        std::memcpy(&f.value, p + k * record + 8, 8);
      }
      list.push_back(f);
    }
    return list;
  }

 private:
  const std::string& bytes;
  std::size_t at = 0;
};

}  // namespace

peer_result parse_result(const std::string& bytes) {
  result_reader in(bytes);
  peer_result r;
  in.expect("PROBES");
  r.probes.resize(in.number());
  for (auto& probe : r.probes) {
    in.expect("PROBE");
    const std::uint64_t modes = in.number();
    for (std::uint64_t m = 0; m < modes; ++m) probe.push_back(in.block("PMODE", r));
  }
  in.expect("OBJECTS");
  r.objects.resize(in.number());
  for (auto& object : r.objects) {
    in.expect("OBJECT");
    object.slices = unsigned(in.number());
    object.modes = unsigned(in.number());
    for (unsigned k = 0; k < object.slices * object.modes; ++k) object.blocks.push_back(in.block("OMODE", r));
  }
  // Both feedback sections are optional but ordered: a DMFEEDBACK that comes after MLHFEEDBACK
  // fails at the expected END.
  if (in.peek() == "DMFEEDBACK") {
    in.token();
    r.dm_feedback = in.feedback();
  }
  if (in.peek() == "MLHFEEDBACK") {
    in.token();
    r.mlh_feedback = in.feedback();
  }
  in.expect("END");
  // END must be the last token; its closing space is already consumed, so even one further byte is
  // an error.
  if (!in.done()) throw std::runtime_error("result: bytes after END");
  return r;
}

}  // namespace zantho_test
