// A TCP forwarder for tests of a certificate that changes between the TLS
// probe and the real session.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace rz::testing {

// A TCP forwarder on 127.0.0.1: the n-th connection it accepts goes to the
// n-th target port, the last one for every later connection. It stands in
// for a server whose certificate changes between two connections.
class Forwarder {
 public:
  explicit Forwarder(std::vector<std::uint16_t> targets) : targets_(std::move(targets)) {
    const auto listener = listen_loopback();
    listen_ = listener.fd;
    port_ = listener.port;
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~Forwarder() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    std::size_t n = 0;
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      const std::uint16_t target = targets_[std::min(n++, targets_.size() - 1)];
      pumps_.emplace_back([this, client, target] { pump(client, target); });
    }
  }
  void pump(int client, std::uint16_t target) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[16384];
      bool open = true;
      while (open && !stop_) {
        if (::poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
          open = got > 0 && ::write(p[1 - i].fd, buf, static_cast<std::size_t>(got)) == got;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  std::vector<std::uint16_t> targets_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> pumps_;
};

}  // namespace rz::testing
