// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for the
// small servers that tests run on threads of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

#include "base/fd.h"

namespace rz::testing {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Throws when the socket cannot be bound: a test server without a port
// has nothing to test.
inline LoopbackListener listen_loopback(int backlog = 8) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l.fd >= 0) ::close(l.fd);
    throw std::runtime_error("loopback test server: cannot listen");
  }
  l.port = ntohs(a.sin_port);
  return l;
}

// A connection to 127.0.0.1:`port`; not valid when it was refused.
inline UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// A loopback port nobody listens on at the moment, for a server that a test
// starts on it (and may stop and start again). It is taken below the
// kernel's ephemeral range: a port from that range, once its listener has
// closed, can become the local end of any outgoing connection on the
// machine, and a server asked to listen there again then finds it in use.
inline std::uint16_t free_server_port() {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const unsigned top = std::min(low, 32768u);
  const unsigned bottom = top > 12000 ? top - 12000 : 1024;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> in_range(bottom, top - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(in_range(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("loopback test server: no free port");
}

}  // namespace rz::testing
