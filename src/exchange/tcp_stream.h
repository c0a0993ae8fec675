#pragma once

// Rank 0's connection to the peer. It owns the socket and keeps the two directions apart: what
// the peer sends is read through a buffered standard-library stream, what goes to the peer
// passes a buffer of this class. Bytes that the peer sends and nobody reads can therefore never
// disturb the sending.
//
// The conversation ends in order (finish): everything buffered is sent, the sending side is
// shut down, and the socket is closed once the peer's side has acknowledged every byte; what the
// peer still sends meanwhile is read and dropped, so that the kernel never resets the
// connection over unread input and drops the tail of what was sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "exchange/unique_fd.h"

namespace zantho {

// How long the solver waits for the peer.
struct tcp_time_limits {
  // A receive that gets no byte for this long fails.
  std::chrono::milliseconds receive{std::chrono::seconds(20)};
  // While sending, the peer must take every tcp_stream::send_unit bytes (or all that is left)
  // within this time.
  std::chrono::milliseconds send{std::chrono::seconds(20)};
};

class tcp_stream {
 public:
  // The size of the send buffer, and the progress that the peer must make within the send limit.
  static constexpr std::size_t send_unit = std::size_t(1) << 16;

  // Takes over a connected stream socket; it is closed here also when the constructor fails.
  tcp_stream(unique_fd connected_socket, const tcp_time_limits& limits);
  // Closes the socket; what is still buffered for the peer is dropped.
  ~tcp_stream() = default;
  tcp_stream(const tcp_stream&) = delete;
  tcp_stream& operator=(const tcp_stream&) = delete;

  // The buffered stream of what the peer sends (read with the unlocked stdio functions).
  std::FILE* input() const { return in.get(); }
  // Queues n bytes for the peer; sends whenever the buffer is full.
  void write(const void* bytes, std::uint64_t n);
  // Ends the conversation in order (see above) and closes the socket.
  void finish();

 private:
  // Closes the read stream; the socket stays open (the stream has no close function).
  struct stream_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
  };

  void send_all(const char* bytes, std::size_t n);
  void drop_input(bool& peer_ended);
  void close_socket();

  unique_fd fd;  // the socket and the read stream's cookie; declared first, so closed last
  std::unique_ptr<std::FILE, stream_closer> in;
  tcp_time_limits limits;
  std::vector<char> pending;  // bytes for the peer, at most send_unit
};

}  // namespace zantho
