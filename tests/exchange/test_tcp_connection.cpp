// The TCP back end's connection to a listening peer: numeric IPv4 and IPv6 addresses, no name
// resolution, and the end of the attempts when nobody listens.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tcp_test.h"

using namespace zantho;
using namespace zantho_test;

namespace {

using connection = tcp_test;

TEST_F(connection, a_host_name_is_not_resolved) {
  parse({}, "tcp@localhost#5555");
  const std::string message = message_of([&] { tcp_io io(generator); });
  EXPECT_EQ(message.rfind("unable find tcp connection address: ", 0), 0u) << message;
}

TEST_F(connection, connects_to_a_listening_peer_over_ipv4) {
  fake_peer listening("VERSION 1 ");
  parse({}, listening.address());
  tcp_io io(generator);
  EXPECT_EQ(io.read_version(), 1);
  EXPECT_TRUE(listening.connected());
}

// A port on the IPv6 loopback address that nobody listens on, or 0 without IPv6.
int free_ipv6_port() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin6_port);
  close(fd);
  return port;
}

TEST_F(connection, nobody_listening_ends_after_three_passes) {
  const int port = free_ipv6_port();
  const bool ipv6 = port != 0;
  parse({}, ipv6 ? "tcp@::1#" + std::to_string(port) : "tcp@127.0.0.1#1");
  const auto start = std::chrono::steady_clock::now();
  const std::string message = message_of([&] { tcp_io io(generator); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(message, "tcp connection could not be established: Connection refused");
  EXPECT_GE(seconds, 7.0);  // pauses of 1, 2 and 4 seconds
  EXPECT_LT(seconds, 20.0);
}

}  // namespace
