// The scripted MongoDB-shaped peer (tests/peers/mongo/peer.py on Debian's
// mockupdb) and microsocks, started by the tests themselves: each test
// needs a server scripted its own way (credentials, a replica set, no
// hello, TLS with a given certificate).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/missing_peer.h"

extern char** environ;

namespace rz::testing {

#ifndef RZ_MONGO_PEER
#define RZ_MONGO_PEER "tests/peers/mongo/peer.py"
#endif

// A loopback port nobody listens on right now.
inline std::uint16_t free_loopback_port() {
  const auto l = listen_loopback();
  ::close(l.fd);
  return l.port;
}

inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Debian's interpreter, where python3-mockupdb lives.
inline constexpr const char* kPeerPython = "/usr/bin/python3";

// A child process whose standard input we hold: closing it ends the peer.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts argv; with `ready`, reads its first output line into it.
  bool start(const std::vector<std::string>& argv, std::string* ready) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Their chatter (microsocks logs every client) stays out of the test log.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return false;
    }
    if (ready) {
      FILE* f = ::fdopen(out[0], "r");
      char line[256] = {};
      const bool got = std::fgets(line, sizeof line, f) != nullptr;
      std::fclose(f);
      *ready = got ? line : "";
      return got;
    }
    ::close(out[0]);
    return true;
  }

  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// One scripted peer; port() is 0 when it could not start.
class MongoPeer {
 public:
  explicit MongoPeer(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {kPeerPython, RZ_MONGO_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    if (child_.start(argv, &line) && line.starts_with("ready ")) {
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

// microsocks on a free loopback port, with a user and password.
class Socks {
 public:
  Socks(const std::string& user, const std::string& password) {
    port_ = free_loopback_port();
    if (::access("/usr/bin/microsocks", X_OK) != 0) return;
    if (!child_.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u",
                       user, "-P", password},
                      nullptr)) {
      port_ = 0;
      return;
    }
    for (int i = 0; i < 100 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

}  // namespace rz::testing

// Ends a test whose peer is missing (a failure under CI).
#define RZ_NEED_MONGO_PEER(peer)                                          \
  if ((peer).port() == 0) {                                               \
    RZ_MISSING_PEER(                                                      \
        "the MongoDB test peer did not start: it needs /usr/bin/python3 " \
        "with python3-mockupdb (scripts/setup)");                         \
  }
