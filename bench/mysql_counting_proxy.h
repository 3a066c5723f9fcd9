// A loopback proxy in front of a MySQL or MariaDB server that counts the
// exchanges its clients make: a command packet (sequence number 0, after
// the login) that the client sends while nothing it sent before is still
// unanswered starts one round trip; commands sent behind it before its
// answer came back ride on the same one. The server's answers are followed
// packet by packet (OK, error, result sets with their columns and rows,
// further results, prepared-statement answers), so the proxy knows when
// every command sent so far has been answered. Each counted exchange is
// stamped with the time it began, so a caller can tell those before an
// answer from those after it. Plain connections only; bytes pass through
// unchanged, one thread per direction and connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace rz::bench {

class MySqlCountingProxy {
 public:
  using Clock = std::chrono::steady_clock;

  MySqlCountingProxy(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {
    try {
      const testing::LoopbackListener l = testing::listen_loopback(64);
      listener_ = l.fd;
      listen_port_ = l.port;
    } catch (const std::runtime_error&) {
      return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~MySqlCountingProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(m_);
    for (auto& l : links_) {
      ::shutdown(l->client, SHUT_RDWR);
      ::shutdown(l->server, SHUT_RDWR);
    }
    for (auto& t : pumps_)
      if (t.joinable()) t.join();
    for (auto& l : links_) {
      ::close(l->client);
      ::close(l->server);
    }
  }
  MySqlCountingProxy(const MySqlCountingProxy&) = delete;
  MySqlCountingProxy& operator=(const MySqlCountingProxy&) = delete;

  // 0 when the proxy could not listen.
  std::uint16_t port() const { return listen_port_; }
  std::uint64_t exchanges() const {
    std::lock_guard lock(stamps_m_);
    return stamps_.size();
  }
  // The exchanges that began after `t`.
  std::uint64_t exchanges_after(Clock::time_point t) const {
    std::lock_guard lock(stamps_m_);
    std::uint64_t n = 0;
    for (auto it = stamps_.rbegin(); it != stamps_.rend() && *it > t; ++it) ++n;
    return n;
  }
  // Connections the proxy has carried.
  std::uint64_t connections() const { return connections_.load(); }

  // Holds each piece of an answer this long before passing it on, so that
  // whatever the client sends without waiting for the answer has reached
  // the proxy first and is counted with it (for counting, not timing).
  void set_hold(std::chrono::microseconds hold) { hold_us_ = hold.count(); }

 private:
  // What one command's answer still needs before it is complete.
  enum class Want : std::uint8_t {
    First,        // the first packet of a text-protocol result
    Columns,      // column definitions still to come
    ColumnsEof,   // the EOF after the column definitions
    Rows,         // rows until the closing EOF or OK
    Prepared,     // the first packet of a prepare's answer
    PrepareDefs,  // parameter and column definitions of a prepare
    One,          // a single packet (OK or error)
  };
  struct Pending {
    Want want = Want::One;
    std::uint64_t left = 0;  // definitions still to come
    int eofs = 0;            // EOFs still to come after the definitions
  };
  struct Link {
    int client = -1;
    int server = -1;
    std::mutex m;
    bool logged_in = false;
    bool deprecate_eof = false;
    std::deque<Pending> pending;
    // Bytes the client had sent but the proxy not yet read when its last
    // answer went back: commands in them were sent without waiting.
    std::size_t unread_when_answered = 0;
  };

  static constexpr std::uint32_t kDeprecateEof = 1u << 24;
  static constexpr std::uint16_t kMoreResults = 0x0008;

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
      // Each chunk goes on at once, as it came.
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections_;
      auto link = std::make_shared<Link>();
      link->client = client;
      link->server = server;
      std::lock_guard lock(m_);
      links_.push_back(link);
      pumps_.emplace_back([this, link] { client_side(*link); });
      pumps_.emplace_back([this, link] { server_side(*link); });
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

  static std::uint64_t lenenc(const unsigned char* p, std::size_t n, std::size_t& at) {
    if (at >= n) return 0;
    const unsigned char c = p[at++];
    auto take = [&](int bytes) {
      std::uint64_t v = 0;
      for (int i = 0; i < bytes && at < n; ++i) v |= std::uint64_t(p[at++]) << (8 * i);
      return v;
    };
    if (c < 0xfb) return c;
    if (c == 0xfc) return take(2);
    if (c == 0xfd) return take(3);
    if (c == 0xfe) return take(8);
    return 0;
  }

  // The status flags of an OK packet (header 0x00 or 0xfe).
  static std::uint16_t ok_status(const unsigned char* p, std::size_t n) {
    std::size_t at = 1;
    (void)lenenc(p, n, at);
    (void)lenenc(p, n, at);
    if (at + 2 > n) return 0;
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
  }

  static bool is_eof(const unsigned char* p, std::size_t n) {
    return n > 0 && n < 9 && p[0] == 0xfe;
  }

  // One whole packet of the server's answer to the oldest pending command.
  // The link's lock is held.
  void server_packet(Link& l, const unsigned char* p, std::size_t n) {
    if (!l.logged_in) {
      // The greeting (0x0a), then the login's answers: an OK ends it.
      if (n > 0 && p[0] == 0x00) l.logged_in = true;
      return;
    }
    if (l.pending.empty() || n == 0) return;
    Pending& c = l.pending.front();
    auto done = [&](bool more) {
      if (more) {
        c = Pending{Want::First};
      } else {
        l.pending.pop_front();
      }
    };
    switch (c.want) {
      case Want::One:
        done(false);
        return;
      case Want::First: {
        if (p[0] == 0x00) return done((ok_status(p, n) & kMoreResults) != 0);
        if (p[0] == 0xff) return done(false);
        std::size_t at = 0;
        c.left = lenenc(p, n, at);
        c.want = Want::Columns;
        return;
      }
      case Want::Columns:
        if (--c.left == 0) c.want = l.deprecate_eof ? Want::Rows : Want::ColumnsEof;
        return;
      case Want::ColumnsEof:
        c.want = Want::Rows;
        return;
      case Want::Rows:
        if (p[0] == 0xff) return done(false);
        if (is_eof(p, n) || (l.deprecate_eof && p[0] == 0xfe && n < 0xffffff)) {
          const std::uint16_t status =
              l.deprecate_eof ? ok_status(p, n)
                              : static_cast<std::uint16_t>(n >= 5 ? p[3] | (p[4] << 8) : 0);
          return done((status & kMoreResults) != 0);
        }
        return;
      case Want::Prepared: {
        if (p[0] != 0x00 || n < 9) return done(false);
        const std::uint64_t cols = p[5] | (p[6] << 8);
        const std::uint64_t params = p[7] | (p[8] << 8);
        c.left = cols + params;
        c.eofs = l.deprecate_eof ? 0 : (cols > 0) + (params > 0);
        if (c.left + c.eofs == 0) return done(false);
        c.want = Want::PrepareDefs;
        return;
      }
      case Want::PrepareDefs:
        if (c.left > 0 && !is_eof(p, n)) {
          --c.left;
        } else if (c.eofs > 0) {
          --c.eofs;
        }
        if (c.left + c.eofs == 0) done(false);
        return;
    }
  }

  // One whole packet from the client. The link's lock is held.
  void client_packet(Link& l, const unsigned char* p, std::size_t n, bool sent_unanswered) {
    if (!l.logged_in) {
      // The login answer carries the client's capabilities.
      if (n >= 4 && p[-1] == 1) {
        const std::uint32_t caps = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
        l.deprecate_eof = (caps & kDeprecateEof) != 0;
      }
      return;
    }
    if (p[-1] != 0 || n == 0) return;  // a continuation of a long command
    const unsigned char command = p[0];
    if (command == 0x01 || command == 0x19 || command == 0x18) return;  // no answer
    if (l.pending.empty() && !sent_unanswered) {
      std::lock_guard lock(stamps_m_);
      stamps_.push_back(Clock::now());
    }
    Pending c;
    if (command == 0x03) c.want = Want::First;
    if (command == 0x16) c.want = Want::Prepared;
    l.pending.push_back(c);
  }

  // Splits a direction's bytes into packets (3-byte length, sequence
  // number) and hands each whole one on; `on_packet` sees the payload with
  // the sequence number just before it.
  template <typename F>
  static void packets(std::vector<unsigned char>& buf, F&& on_packet) {
    std::size_t at = 0;
    while (buf.size() - at >= 4) {
      const std::size_t len = buf[at] | (buf[at + 1] << 8) | (buf[at + 2] << 16);
      if (buf.size() - at < 4 + len) break;
      on_packet(buf.data() + at + 4, len);
      at += 4 + len;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void client_side(Link& l) {
    std::vector<unsigned char> buf;
    unsigned char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(l.client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(l.m);
        // The part of these bytes the client had sent before its last
        // answer was on its way back: what was left of a packet before,
        // and what lay unread in the socket then.
        const std::size_t fresh = std::min<std::size_t>(l.unread_when_answered, n);
        const std::size_t early = buf.size() + fresh;
        l.unread_when_answered -= fresh;
        buf.insert(buf.end(), chunk, chunk + n);
        std::size_t consumed = 0;
        packets(buf, [&](const unsigned char* p, std::size_t len) {
          client_packet(l, p, len, consumed < early);
          consumed += 4 + len;
        });
      }
      if (!send_all(l.server, reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n)))
        break;
    }
    ::shutdown(l.server, SHUT_WR);
  }

  void server_side(Link& l) {
    std::vector<unsigned char> buf;
    unsigned char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(l.server, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      if (const auto hold = hold_us_.load(); hold > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(hold));
      {
        std::lock_guard lock(l.m);
        const bool waiting = !l.pending.empty();
        buf.insert(buf.end(), chunk, chunk + n);
        packets(buf, [&](const unsigned char* p, std::size_t len) { server_packet(l, p, len); });
        if (waiting && l.pending.empty()) {
          // Everything is answered once these bytes reach the client:
          // what it has sent already, it sent without waiting.
          int queued = 0;
          if (::ioctl(l.client, FIONREAD, &queued) == 0 && queued > 0)
            l.unread_when_answered = static_cast<std::size_t>(queued);
        }
      }
      if (!send_all(l.client, reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n)))
        break;
    }
    ::shutdown(l.client, SHUT_WR);
  }

  std::string host_;
  std::uint16_t port_;
  int listener_ = -1;
  std::uint16_t listen_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::int64_t> hold_us_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> pumps_;
  mutable std::mutex stamps_m_;
  std::vector<Clock::time_point> stamps_;
};

}  // namespace rz::bench
