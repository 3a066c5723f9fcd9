// A loopback proxy in front of a PostgreSQL server that counts the
// exchanges its clients make: every simple query ('Q') and every end of an
// extended-protocol batch ('S', Sync) is one round trip to the server.
// In front of a MySQL or MariaDB server it counts commands instead: every
// packet that opens a command (sequence number 0; the log-in's packets
// answer the server's greeting and never have it).
// Plain connections only (the benchmarks connect without TLS); bytes pass
// through unchanged both ways, one thread per direction and connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rz::bench {

class PgCountingProxy {
 public:
  enum class Wire : std::uint8_t { postgres, mysql };

  PgCountingProxy(std::string host, std::uint16_t port, Wire wire = Wire::postgres)
      : host_(std::move(host)), port_(port), wire_(wire) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0)
      return;
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    listen_port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PgCountingProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(m_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_)
      if (t.joinable()) t.join();
    for (int fd : fds_) ::close(fd);
  }
  PgCountingProxy(const PgCountingProxy&) = delete;
  PgCountingProxy& operator=(const PgCountingProxy&) = delete;

  // 0 when the proxy could not listen.
  std::uint16_t port() const { return listen_port_; }
  std::uint64_t exchanges() const { return exchanges_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(m_);
      fds_.push_back(client);
      fds_.push_back(server);
      if (wire_ == Wire::mysql)
        pumps_.emplace_back([this, client, server] { pump_counting_mysql(client, server); });
      else
        pumps_.emplace_back([this, client, server] { pump_counting(client, server); });
      pumps_.emplace_back([client, server] { pump(server, client); });
    }
  }

  static bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  static void pump(int from, int to) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(to, buf, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  // The client's side: the start-up packet has no type byte; every later
  // message is a type byte and a 4-byte length that counts itself.
  void pump_counting(int from, int to) {
    std::vector<char> pending;
    bool started = false;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(to, buf, static_cast<std::size_t>(n))) break;
      pending.insert(pending.end(), buf, buf + n);
      std::size_t at = 0;
      for (;;) {
        const std::size_t head = started ? 5 : 4;
        if (pending.size() - at < head) break;
        std::uint32_t len = 0;
        std::memcpy(&len, pending.data() + at + (started ? 1 : 0), 4);
        len = ntohl(len);
        const std::size_t whole = (started ? 1 : 0) + len;
        if (pending.size() - at < whole) break;
        if (started && (pending[at] == 'Q' || pending[at] == 'S')) ++exchanges_;
        started = true;
        at += whole;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ::shutdown(to, SHUT_WR);
  }

  // The client's side of MySQL: every packet is a 3-byte little-endian
  // length and a sequence number, then the length's bytes.
  void pump_counting_mysql(int from, int to) {
    std::vector<char> pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(to, buf, static_cast<std::size_t>(n))) break;
      pending.insert(pending.end(), buf, buf + n);
      std::size_t at = 0;
      while (pending.size() - at >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + at);
        const std::size_t len = p[0] | (p[1] << 8) | (p[2] << 16);
        if (pending.size() - at < 4 + len) break;
        if (p[3] == 0) ++exchanges_;
        at += 4 + len;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ::shutdown(to, SHUT_WR);
  }

  std::string host_;
  std::uint16_t port_;
  Wire wire_;
  int listener_ = -1;
  std::uint16_t listen_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> exchanges_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace rz::bench
