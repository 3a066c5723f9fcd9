// Large transfers both ways through a forward, many times over, with
// several connections at once and readers that now keep up and now
// pause: every byte arrives in order, and a transfer that stops moving
// fails at once with what each connection had moved.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tunnel/tests/ssh_peers.h"
#include "tunnel/tunnel.h"

namespace rz::tunnel {
namespace {

using testing::Env;
using testing::run;
using Clock = std::chrono::steady_clock;

// No byte moving this long is a stall.
constexpr auto kStall = std::chrono::seconds(4);

// The byte at position i of a stream seeded with `seed`.
char pattern(std::uint64_t seed, std::uint64_t i) {
  return static_cast<char>((i * 2654435761u + seed * 40503u + (i >> 13)) & 0xff);
}

std::uint16_t port_of(const Env& env, const char* key) {
  return static_cast<std::uint16_t>(std::stoi(env.at(key)));
}

SshSettings settings_of(const Env& env) {
  SshSettings s;
  s.host = env.at("RZ_SSH_HOST");
  s.port = port_of(env, "RZ_SSH_PORT");
  s.user = env.at("RZ_SSH_PASSWORD_USER");
  s.credential = PasswordAuth{env.at("RZ_SSH_PASSWORD")};
  s.expected_host_key = env.at("RZ_SSH_HOST_KEY");
  return s;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One direction of a stream: the bytes to send or to check, and how far it got.
struct Stream {
  std::uint64_t seed = 0;
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  bool bad = false;  // a received byte differed
};

// Sends `out` and receives (and checks) `in` on one non-blocking socket at
// once; `pause_every` > 0 makes the reader stop for a moment after each
// that many bytes. Answers "" or what went wrong.
std::string exchange(int fd, Stream& out, Stream& in, std::uint64_t pause_every,
                     const std::atomic<bool>& give_up) {
  set_nonblocking(fd);
  std::string chunk(256 * 1024, '\0');
  std::string buf(256 * 1024, '\0');
  auto last = Clock::now();
  std::uint64_t next_pause = pause_every ? pause_every : ~std::uint64_t{0};
  bool shut = false;
  while ((out.done < out.size || in.done < in.size) && !give_up.load()) {
    if (out.done == out.size && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, 0, 0};
    if (out.done < out.size) p.events |= POLLOUT;
    if (in.done < in.size) p.events |= POLLIN;
    ::poll(&p, 1, 100);
    bool moved = false;
    if ((p.revents & POLLOUT) && out.done < out.size) {
      const std::size_t n = std::min<std::uint64_t>(chunk.size(), out.size - out.done);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(out.seed, out.done + i);
      const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN) return std::string("send failed: ") + std::strerror(errno);
      if (w > 0) {
        out.done += static_cast<std::uint64_t>(w);
        moved = true;
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && in.done < in.size) {
      const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r == 0) return "the other end closed early";
      if (r < 0 && errno != EAGAIN) return std::string("recv failed: ") + std::strerror(errno);
      for (ssize_t i = 0; i < r && !in.bad; ++i) {
        if (buf[static_cast<std::size_t>(i)] != pattern(in.seed, in.done + i)) in.bad = true;
      }
      if (in.bad) return "a received byte differs at about " + std::to_string(in.done);
      if (r > 0) {
        in.done += static_cast<std::uint64_t>(r);
        moved = true;
        if (in.done >= next_pause) {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          next_pause += pause_every;
        }
      }
    }
    if (moved) {
      last = Clock::now();
    } else if (Clock::now() - last > kStall) {
      return "stalled";
    }
  }
  return "";
}

// A server on 127.0.0.1 (reached through the tunnel from the SSH host): each
// connection names its streams in a 24-byte header (seed, bytes to send
// back, bytes it will send) and the server does both at once.
class FlowServer {
 public:
  FlowServer() {
    const auto listener = ::rz::testing::listen_loopback(64);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~FlowServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  // What went wrong on the server's side, if anything.
  std::string errors() {
    std::lock_guard lock(m_);
    return errors_;
  }

 private:
  void serve(int c) {
    std::uint64_t head[3];
    std::size_t got = 0;
    while (got < sizeof head) {
      const ssize_t n = ::recv(c, reinterpret_cast<char*>(head) + got, sizeof head - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == sizeof head) {
      Stream out{head[0] + 1, head[1]};
      Stream in{head[0], head[2]};
      const std::string e = exchange(c, out, in, 0, stop_);
      if (!e.empty()) {
        std::lock_guard lock(m_);
        errors_ += "server, stream " + std::to_string(head[0]) + ": " + e + "; ";
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::string errors_;
};

TEST(ForwardFlow, LargeTransfersBothWaysNeverStall) {
  RZ_REQUIRE_SSHD(env);
  testing::SshdLock lock(false);
  FlowServer server;
  auto opened = run(test_ssh_session(settings_of(env)));
  ASSERT_TRUE(opened) << opened.error();
  auto t = *opened;
  auto port = run(t->forward("127.0.0.1", server.port()));
  ASSERT_TRUE(port) << port.error();

  // Each round: connections at once, each with its own sizes both ways and
  // its own reader: one keeps up, one pauses now and then, one only sends
  // much and gets little back (and the other way round).
  struct Shape {
    std::uint64_t down, up, pause_every;
  };
  const std::vector<Shape> shapes = {
      {24u << 20, 24u << 20, 0},
      {16u << 20, 4u << 20, 512u << 10},
      {1u << 20, 16u << 20, 0},
      {12u << 20, 1u << 10, 2u << 20},
  };
  constexpr int kRounds = 20;
  const auto start = Clock::now();
  std::atomic<bool> give_up{false};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> clients;
    std::vector<std::string> outcome(shapes.size());
    std::vector<Stream> sent(shapes.size()), received(shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      clients.emplace_back([&, i] {
        const std::uint64_t seed = static_cast<std::uint64_t>(round) * 100 + i * 2;
        sent[i] = Stream{seed, shapes[i].up};
        received[i] = Stream{seed + 1, shapes[i].down};
        const int fd = rz::testing::connect_loopback(*port).release();
        if (fd < 0) {
          outcome[i] = "no connection to the forward";
          return;
        }
        const std::uint64_t head[3] = {seed, shapes[i].down, shapes[i].up};
        if (::send(fd, head, sizeof head, MSG_NOSIGNAL) != sizeof head) {
          outcome[i] = "the header did not go out";
        } else {
          outcome[i] = exchange(fd, sent[i], received[i], shapes[i].pause_every, give_up);
        }
        ::close(fd);
        if (!outcome[i].empty()) give_up = true;
      });
    }
    for (auto& c : clients) c.join();
    std::ostringstream seen;
    bool failed = false;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      failed = failed || !outcome[i].empty();
      seen << "connection " << i << ": sent " << sent[i].done << " of " << sent[i].size
           << ", received " << received[i].done << " of " << received[i].size << " ("
           << (outcome[i].empty() ? "done" : outcome[i]) << "); ";
    }
    ASSERT_FALSE(failed) << "round " << round << ": " << seen.str() << server.errors();
  }
  EXPECT_EQ(server.errors(), "");
  // Every round moved on the announced wake-ups alone.
  EXPECT_EQ(t->late_wakeups(), 0u);
  std::printf("%d rounds in %.1f s\n", kRounds,
              std::chrono::duration<double>(Clock::now() - start).count());
  run(t->close());
}

}  // namespace
}  // namespace rz::tunnel
