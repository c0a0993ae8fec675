// The connection's two directions and its orderly end.
#include "exchange/tcp_stream.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "core/assertion.h"
#include "core/zantho_exception.h"
#include "exchange/tcp_support.h"

namespace zantho {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pause while the solver waits for the peer's acknowledgements.
constexpr milliseconds acknowledgement_poll{10};
// What the end of the conversation reads and drops per look at the socket.
constexpr std::size_t drop_per_look = std::size_t(1) << 16;

// The read stream's transfer function: a plain receive, repeated when interrupted. The socket's
// receive time-out ends a wait for data as an error.
ssize_t stream_read(void* cookie, char* buf, size_t size) {
  const int fd = static_cast<const unique_fd*>(cookie)->get();
  for (;;) {
    const ssize_t n = recv(fd, buf, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

[[noreturn]] void write_failed(int error) {
  throw zantho_exception("write bytes to tcp connection failed: " + system_text(error));
}

// The time that the peer has for its progress: the send limit, renewed whenever the peer has
// taken another send_unit bytes.
class progress_deadline {
 public:
  explicit progress_deadline(milliseconds allowed) : limit(allowed), end(steady::now() + allowed) {}

  void taken(std::uint64_t n) {
    since_renewal += n;
    if (since_renewal < tcp_stream::send_unit) return;
    since_renewal = 0;
    end = steady::now() + limit;
  }
  bool passed() const { return steady::now() >= end; }
  // Milliseconds left (rounded up), at most `cap`.
  int left_ms(milliseconds cap = milliseconds(INT_MAX)) const {
    const auto left = std::chrono::ceil<milliseconds>(end - steady::now());
    return int(std::clamp(left, milliseconds(0), cap).count());
  }
  [[noreturn]] void fail() const {
    std::ostringstream seconds;
    seconds << double(limit.count()) / 1000;
    throw zantho_exception("write bytes to tcp connection failed: " + system_text(ETIMEDOUT) + " (less than " +
                           std::to_string(tcp_stream::send_unit) + " bytes taken by the peer in " + seconds.str() +
                           " s)");
  }

 private:
  milliseconds limit;
  steady::time_point end;
  std::uint64_t since_renewal = 0;
};

// Bytes sent that the peer's side has not acknowledged yet (on a local socket: not read yet);
// 0 when the system cannot tell.
std::uint64_t unacknowledged(int fd) {
  int n = 0;
  if (ioctl(fd, SIOCOUTQ, &n) != 0) return 0;
  return n > 0 ? std::uint64_t(n) : 0;
}

}  // namespace

tcp_stream::tcp_stream(unique_fd connected_socket, const tcp_time_limits& time_limits)
    : fd(std::move(connected_socket)), limits(time_limits) {
  ZANTHO_ASSERT(fd.valid());
  const auto receive = std::chrono::duration_cast<std::chrono::microseconds>(limits.receive).count();
  const timeval limit{time_t(receive / 1000000), suseconds_t(receive % 1000000)};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);  // without it a receive only waits longer
  static const cookie_io_functions_t functions = {stream_read, nullptr, nullptr, nullptr};
  in.reset(fopencookie(&fd, "r", functions));
  if (!in) throw zantho_exception("unable to create stream object for tcp connection: " + system_text(errno));
  pending.reserve(send_unit);
}

void tcp_stream::close_socket() {
  in.reset();
  fd.discard();
}

void tcp_stream::write(const void* bytes, std::uint64_t n) {
  ZANTHO_ASSERT(fd.valid());
  const char* p = static_cast<const char*>(bytes);
  if (pending.size() + n > send_unit) {
    send_all(pending.data(), pending.size());
    pending.clear();
    if (n >= send_unit) {
      send_all(p, n);
      return;
    }
  }
  pending.insert(pending.end(), p, p + n);
}

void tcp_stream::send_all(const char* bytes, std::size_t n) {
  progress_deadline deadline(limits.send);
  while (n > 0) {
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = poll(&p, 1, deadline.left_ms());
    if (ready == 0) deadline.fail();
    if (ready < 0 && errno != EINTR) write_failed(errno);
    const ssize_t sent = send(fd.get(), bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) write_failed(errno);
      if (deadline.passed()) deadline.fail();
      continue;
    }
    bytes += sent;
    n -= std::size_t(sent);
    deadline.taken(std::uint64_t(sent));
  }
}

void tcp_stream::finish() {
  ZANTHO_ASSERT(fd.valid());
  send_all(pending.data(), pending.size());
  pending.clear();
  if (shutdown(fd.get(), SHUT_WR) != 0) write_failed(errno);
  // The peer's side must acknowledge the rest at the pace required while sending.
  progress_deadline deadline(limits.send);
  bool peer_ended = false;
  std::uint64_t outstanding = unacknowledged(fd.get());
  while (outstanding > 0) {
    if (deadline.passed()) deadline.fail();
    if (peer_ended) {
      std::this_thread::sleep_for(milliseconds(deadline.left_ms(acknowledgement_poll)));
    } else {
      pollfd p{fd.get(), POLLIN, 0};
      poll(&p, 1, deadline.left_ms(acknowledgement_poll));  // a wake-up for input; the count decides nothing
    }
    drop_input(peer_ended);
    const std::uint64_t now = unacknowledged(fd.get());
    if (now < outstanding) deadline.taken(outstanding - now);
    outstanding = now;
  }
  drop_input(peer_ended);
  close_socket();
}

// Reads what the peer has sent, without waiting, and drops it: the peer sends nothing after
// "START " that means anything. peer_ended becomes true at the peer's end of stream.
void tcp_stream::drop_input(bool& peer_ended) {
  char scratch[4096];
  for (std::size_t dropped = 0; !peer_ended && dropped < drop_per_look;) {
    const ssize_t n = recv(fd.get(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      dropped += std::size_t(n);
    } else if (n == 0) {
      peer_ended = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else if (errno != EINTR) {
      throw zantho_exception("read bytes from tcp connection failed: " + system_text(errno));
    }
  }
}

}  // namespace zantho
