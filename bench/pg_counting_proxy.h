// A loopback proxy in front of a PostgreSQL server that counts the
// exchanges its clients make: every simple query ('Q') and every end of an
// extended-protocol batch ('S', Sync) is one message batch (`exchanges`);
// and the round trips (`round_trips`): each time a client sends after the
// server last spoke, however many batches it sends at once (a pipeline's
// syncs go in one round trip). With a delay, every byte reaches the other
// side that much later each way, so a round trip costs twice the delay.
// Plain connections only (the benchmarks connect without TLS); bytes pass
// through unchanged both ways, one thread per direction and connection
// (two with a delay).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

class PgCountingProxy {
 public:
  PgCountingProxy(std::string host, std::uint16_t port,
                  std::chrono::microseconds delay = std::chrono::microseconds(0))
      : host_(std::move(host)), port_(port), delay_(delay) {
    try {
      const testing::LoopbackListener l = testing::listen_loopback(64);
      listener_ = l.fd;
      listen_port_ = l.port;
    } catch (const std::runtime_error&) {
      return;
    }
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
  std::uint64_t round_trips() const { return round_trips_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      // Bytes go on as they come, as on a link: no waiting to gather small
      // writes (which, against the other side's delayed acknowledgement,
      // would hold a reply's tail for tens of milliseconds).
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
      auto spoke = std::make_shared<std::atomic<bool>>(true);
      pumps_.emplace_back([this, client, server, spoke] { pump_counting(client, server, *spoke); });
      pumps_.emplace_back([this, client, server, spoke] { pump(server, client, *spoke); });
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

  // Bytes on their way to one side, each chunk due at its time.
  struct Delayed {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
    bool ended = false;
  };

  // Sends what `line` holds once it is due, until the reader ends it.
  static void deliver(int to, Delayed& line) {
    for (;;) {
      std::unique_lock lock(line.m);
      line.cv.wait(lock, [&] { return line.ended || !line.chunks.empty(); });
      if (line.chunks.empty()) break;
      auto [due, bytes] = std::move(line.chunks.front());
      line.chunks.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(due);
      if (!send_all(to, bytes.data(), bytes.size())) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  // Reads from `from` and hands each chunk to `seen`, then passes it on
  // to `to`, at once or after the delay.
  template <typename Seen>
  void relay(int from, int to, Seen seen) {
    char buf[65536];
    if (delay_.count() == 0) {
      for (;;) {
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) break;
        seen(buf, static_cast<std::size_t>(n));
        if (!send_all(to, buf, static_cast<std::size_t>(n))) break;
      }
      ::shutdown(to, SHUT_WR);
      return;
    }
    Delayed line;
    std::thread sender([to, &line] { deliver(to, line); });
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(line.m);
      line.chunks.emplace_back(std::chrono::steady_clock::now() + delay_,
                               std::string(buf, static_cast<std::size_t>(n)));
      line.cv.notify_one();
    }
    {
      std::lock_guard lock(line.m);
      line.ended = true;
      line.cv.notify_one();
    }
    sender.join();
  }

  void pump(int from, int to, std::atomic<bool>& spoke) {
    relay(from, to, [&spoke](const char*, std::size_t) { spoke = true; });
  }

  // The client's side: the start-up packet has no type byte; every later
  // message is a type byte and a 4-byte length that counts itself.
  void pump_counting(int from, int to, std::atomic<bool>& spoke) {
    std::vector<char> pending;
    bool started = false;
    relay(from, to, [&](const char* buf, std::size_t n) {
      if (spoke.exchange(false)) ++round_trips_;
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
    });
  }

  std::string host_;
  std::uint16_t port_;
  std::chrono::microseconds delay_;
  int listener_ = -1;
  std::uint16_t listen_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> exchanges_{0};
  std::atomic<std::uint64_t> round_trips_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace rz::bench
