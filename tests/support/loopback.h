// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for the
// small servers that tests run on threads of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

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

}  // namespace rz::testing
