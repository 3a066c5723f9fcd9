// One running copy per user and data folder: the first start listens on a
// per-user Unix socket of its data folder; a later start on the same folder
// connects, hands over its arguments and ends. A start on another folder
// has a socket of its own and runs beside it.
//
// The socket is rozuzover-<folder>.sock, <folder> the first 16 hexadecimal
// digits of the SHA-256 of the data folder's absolute path, in
// $XDG_RUNTIME_DIR (that folder belongs to the user alone), or in
// /tmp/rozuzover-<uid>, a folder of mode 0700 that must belong to the user. The socket file itself
// is mode 0600, and both sides check that the peer runs as the same user (SO_PEERCRED), so no other
// account can hand links to the program or receive them.
//
// Protocol: the second start writes its argument list as one JSON array of
// texts (at most 64 KiB), shuts its sending side and waits for "ok". A socket
// file that nobody listens on (the first copy died) is replaced.
//
// The first copy serves every connection at once, each within an overall
// time limit, so one that trickles or never finishes neither delays another
// start nor stays open. A start that finds a copy listening but cannot hand
// over to it does not become a second copy: the error says so.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/data_dir.h"

namespace rz {

inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;
// How long the first copy gives one connection, from accept to "ok".
inline constexpr std::chrono::milliseconds kServeLimit{3000};
// How many connections it serves at once; more are closed at once.
inline constexpr std::size_t kMaxConnections = 32;

// The socket path for this user and data folder; a fallback folder is
// created when needed.
std::expected<std::filesystem::path, std::string> single_instance_socket_path(
    const std::filesystem::path& data_dir, const EnvLookup& env = process_env);

class SingleInstance {
 public:
  // Called on the listening thread with each later start's arguments.
  using OnArguments = std::function<void(std::vector<std::string> args)>;

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Private to claim(); public for make_unique.
  SingleInstance(std::filesystem::path path, int listen_fd, int wake_fd, OnArguments on_args);

 private:
  void serve();

  std::filesystem::path path_;
  int listen_fd_;
  int wake_fd_;
  OnArguments on_args_;
  std::thread thread_;
};

// The outcome of a start: the listening instance when this is the first
// copy, or null when the arguments went to the running copy.
struct InstanceClaim {
  std::unique_ptr<SingleInstance> primary;
  bool handed_over() const { return !primary; }
};

struct InstanceError {
  std::string text;
  // A copy is running (it holds the socket) but did not take the
  // arguments: this start must end rather than run beside it.
  bool copy_running = false;
};

// Connects to a running copy and hands over `args` within `hand_over_limit`,
// or becomes the first copy and listens. The error says why neither worked.
std::expected<InstanceClaim, InstanceError> claim_single_instance(
    const std::filesystem::path& socket_path, const std::vector<std::string>& args,
    SingleInstance::OnArguments on_args,
    std::chrono::milliseconds hand_over_limit = std::chrono::seconds(5));

}  // namespace rz
