// The TCP back end's connection: the address option, the connection attempts of rank 0 and
// the end of the conversation.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "core/args.h"
#include "core/assertion.h"
#include "core/debug.h"
#include "core/mpi_iter.h"
#include "exchange/tcp_io.h"
#include "exchange/tcp_support.h"

namespace zantho {
namespace {


// The port: decimal digits only, at most 65535. The resolver itself would cut larger numbers
// to 16 bits and connect elsewhere than the option names.
void check_port(const std::string& port) {
  const bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(port) > 65535)
    throw zantho_exception("port must be a decimal number from 0 to 65535 in tcp@address#port: " + port);
}

// A connection attempt ends after the send limit (the result is not checked: without the
// time-out the attempt only waits longer). The stream's own sends do not use it.
void bound_connection_attempt(int fd, const tcp_time_limits& limits) {
  const timeval limit{time_t(limits.send.count() / 1000), 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// " port <p>" and the rest of the trace line of one connection attempt.
void print_attempt(int pass, const addrinfo& a) {
  char text[INET6_ADDRSTRLEN] = "-";
  std::cout << "TCP/IP: attempt " << pass << " with address ";
  if (a.ai_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.ai_addr);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) std::strcpy(text, "-");
    std::cout << text << " port " << ntohs(in6->sin6_port) << " flow " << in6->sin6_flowinfo << " scope "
              << in6->sin6_scope_id;
  } else if (a.ai_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(a.ai_addr);
    if (!inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text)) std::strcpy(text, "-");
    std::cout << text << " port " << ntohs(in4->sin_port);
  } else {
    std::cout << text << "with unknown address family!";
  }
  std::cout << std::endl;
}

}  // namespace

tcp_io::tcp_address::tcp_address(const std::string& text) {
  const std::size_t at = text.find('@');
  if (at == std::string::npos) throw zantho_exception("@ sign not found in tcp@address#port");
  const std::size_t hash = text.rfind('#');
  if (hash == std::string::npos) throw zantho_exception("# sign not found in tcp@address#port");
  const std::string protocol = text.substr(0, at);
  if (protocol != "tcp") throw zantho_exception(protocol + " - unsupported protocol");
  port = text.substr(hash + 1);
  if (port.empty()) throw zantho_exception("port not found in tcp@address#port");
  if (hash < at + 2) throw zantho_exception("address not found in tcp@address#port");
  host = text.substr(at + 1, hash - at - 1);
  check_port(port);
}

tcp_io::tcp_io(mode_generator& g) : zantho_io(g), address(arg_value<std::string>("address")) {
  if (mpi_iter::rank() == 0) connect_to_peer();
}

tcp_io::tcp_io(mode_generator& g, unique_fd connected_socket, const tcp_time_limits& limits)
    : zantho_io(g), address(arg_value<std::string>("address")) {
  if (mpi_iter::rank() != 0) return;
  ZANTHO_ASSERT(connected_socket.valid());
  sockf = std::make_unique<tcp_stream>(std::move(connected_socket), limits);
}

tcp_io::~tcp_io() = default;  // the stream closes the connection if it still stands

void tcp_io::end_conversation() {
  check_stream();
  sockf->finish();
  sockf.reset();
}

void tcp_io::connect_to_peer() {
  if (debug::prints(debug::tcp_traffic))
    std::cout << "TCP/IP: connecting to " << address.host << " port " << address.port << std::endl;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
  if (status != 0) throw zantho_exception(std::string("unable find tcp connection address: ") + gai_strerror(status));
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);

  std::string last_error;
  for (int pass = 0; pass < 3; ++pass) {
    std::this_thread::sleep_for(std::chrono::seconds(1 << pass));
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
      if (debug::prints(debug::tcp_traffic)) print_attempt(pass, *a);
      unique_fd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
      if (!fd.valid()) {
        if (debug::prints(debug::tcp_traffic))
          std::cout << "TCP/IP: socket creation error: " << system_text(errno) << std::endl;
        continue;
      }
      const tcp_time_limits limits;
      bound_connection_attempt(fd.get(), limits);
      if (connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
        sockf = std::make_unique<tcp_stream>(std::move(fd), limits);
        return;
      }
      last_error = system_text(errno);
      if (debug::prints(debug::tcp_traffic)) std::cout << "TCP/IP: connection failed: " << last_error << std::endl;
    }
  }
  throw zantho_exception("tcp connection could not be established: " + last_error);
}

void tcp_io::check_stream() const { ZANTHO_ASSERT(!mpi_iter::rank() && sockf); }

}  // namespace zantho
