// The sshd peer of scripts/peers and the servers behind it, for the tunnel
// tests: their details from $RZ_PEERS_DIR/peers.env, a lock that keeps a
// restart of sshd away from the tests using it, the ending of sshd's
// sessions, and a small blocking TCP client for the round trips through
// forwards and proxies.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/exec.h"
#include "tests/support/block_on.h"
#include "tests/support/missing_peer.h"
#include "tests/support/peers_env.h"

namespace rz::tunnel::testing {

using Env = ::rz::testing::Peers;

// The peers' details, or none when there is no peers.env or it has no sshd.
inline std::optional<Env> ssh_peers() {
  auto peers = ::rz::testing::load_peers();
  if (!peers || !peers->contains("RZ_SSH_PORT")) return std::nullopt;
  return peers;
}

inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Shared by the tests that use sshd, exclusive for the one that restarts it.
class SshdLock {
 public:
  explicit SshdLock(bool exclusive) {
    const char* dir = std::getenv("RZ_PEERS_DIR");
    if (!dir) return;
    fd_ = ::open((std::string(dir) + "/lock-sshd").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  }
  ~SshdLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SshdLock(const SshdLock&) = delete;
  SshdLock& operator=(const SshdLock&) = delete;

 private:
  int fd_ = -1;
};

// Puts the other sshd's host key in place of this one's for as long as it
// lives, and restarts sshd on either side.
class SwappedHostKey {
 public:
  explicit SwappedHostKey(const Env& env) : env_(env) {
    dir_ = env.at("RZ_SSH_KEY_DIR") + "/..";
    std::filesystem::copy_file(dir_ + "/host_key", dir_ + "/host_key.saved",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dir_ + "/other_host_key", dir_ + "/host_key",
                               std::filesystem::copy_options::overwrite_existing);
    ok_ = std::system(env.at("RZ_SSH_RESTART").c_str()) == 0;
  }
  ~SwappedHostKey() {
    std::filesystem::rename(dir_ + "/host_key.saved", dir_ + "/host_key");
    [[maybe_unused]] int rc = std::system(env_.at("RZ_SSH_RESTART").c_str());
  }
  bool ok() const { return ok_; }

 private:
  const Env& env_;
  std::string dir_;
  bool ok_ = false;
};

// The process ids whose parent is `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and ")".
    const std::string stat = file_text(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// The sshd of the peers (its listener), from its pid file; 0 when none.
inline pid_t sshd_pid(const Env& env) {
  const std::string text = file_text(env.at("RZ_SSH_KEY_DIR") + "/../sshd.pid");
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// Ends the sessions the sshd serves (its child processes, one per client),
// as a server that dropped its clients would; with `listener`, sshd
// itself too, so that nothing answers on its port until RZ_SSH_RESTART.
// Answers how many processes were told to end.
inline int end_sshd_sessions(const Env& env, bool listener = false) {
  const pid_t sshd = sshd_pid(env);
  if (sshd <= 0) return 0;
  // Listed first: once the listener is gone, they are no longer its children.
  const std::vector<pid_t> sessions = children_of(sshd);
  int told = 0;
  if (listener && ::kill(sshd, SIGTERM) == 0) {
    ++told;
    for (int i = 0; i < 100 && ::kill(sshd, 0) == 0; ++i) ::usleep(50 * 1000);
  }
  for (pid_t child : sessions) told += ::kill(child, SIGTERM) == 0 ? 1 : 0;
  return told;
}

template <typename T>
T run(Task<T> task) {
  return rz::testing::block_on(rz::testing::test_runtime().executor(), std::move(task));
}
inline Task<int> as_value(Task<void> task) {
  co_await std::move(task);
  co_return 0;
}
inline void run(Task<void> task) { run(as_value(std::move(task))); }

// A blocking client socket to address:port with a 10 s receive limit.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Exactly n bytes, or what came before the peer closed or the time ran out.
  std::string recv_n(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Whatever arrives first (up to 4 KiB); empty on close or time-out.
  std::string recv_some() {
    char buf[4096];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace rz::tunnel::testing

#define RZ_NO_SSHD_TEXT \
  "no sshd peer: set RZ_PEERS_DIR to a folder holding peers.env (scripts/peers start, as root)"

// Declares `env` (the peers' details), or ends the test when there is no sshd.
#define RZ_REQUIRE_SSHD(env)                                    \
  const auto env##_loaded = ::rz::tunnel::testing::ssh_peers(); \
  if (!env##_loaded) RZ_MISSING_PEER(RZ_NO_SSHD_TEXT);          \
  const auto& env = *env##_loaded
