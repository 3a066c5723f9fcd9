// A tiny HTTP/1.1 server on loopback for the benchmarks of HTTP clients: it
// answers every request of every kept-alive connection with the same JSON
// body, head and body in one write, so that the time measured is the
// client's and not a scripted peer's. It lives until the program ends.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/loopback.h"

namespace rz::bench {

class FixedReplyServer {
 public:
  explicit FixedReplyServer(std::string_view body) {
    auto l = rz::testing::listen_loopback(16);
    fd_ = l.fd;
    port_ = l.port;
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }
  FixedReplyServer(const FixedReplyServer&) = delete;
  FixedReplyServer& operator=(const FixedReplyServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // Reads each request's head (the benchmarks send no bodies) and answers.
  void serve(int c) const {
    std::string in;
    char buf[8192];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, end + 4);
      std::string_view out = reply_;
      while (!out.empty()) {
        ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          ::close(c);
          return;
        }
        out.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
};

}  // namespace rz::bench
