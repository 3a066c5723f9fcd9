// The per-user socket of the single running copy.
#include "desktop/window/single_instance.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "seal/primitives.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

constexpr int kIoTimeoutMs = 3000;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return std::unexpected("the socket path is too long");
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Waits until `fd` is ready for `events`, at most the I/O time limit.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, kIoTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side; none past `limit` bytes or on a
// time-out.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

enum class Connect { handed_over, nobody_listens };

std::expected<Connect, std::string> try_hand_over(const sockaddr_un& addr,
                                                  const std::vector<std::string>& args) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return Connect::nobody_listens;
    return std::unexpected(errno_text("connect"));
  }
  if (!peer_is_same_user(fd.get())) {
    return std::unexpected("the single-instance socket belongs to another user");
  }
  Json list = Json::array();
  for (const auto& a : args) list.push_back(a);
  std::string text = to_text(list);
  if (text.size() > kMaxHandOverBytes) {
    // The running copy would refuse it; hand over the program path only,
    // which still brings its window forward.
    Json shorter = Json::array();
    if (!args.empty()) shorter.push_back(args.front());
    text = to_text(shorter);
  }
  if (!write_all(fd.get(), text))
    return std::unexpected("the running copy did not take the arguments");
  ::shutdown(fd.get(), SHUT_WR);
  auto answer = read_all(fd.get(), 16);
  if (!answer || *answer != "ok") return std::unexpected("the running copy did not confirm");
  return Connect::handed_over;
}

}  // namespace

std::expected<fs::path, std::string> single_instance_socket_path(const fs::path& data_dir,
                                                                 const EnvLookup& env) {
  // A short name, so that the socket address stays within its 108 bytes
  // however long the folder's path is.
  const std::string& text = data_dir.native();
  auto digest = seal::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::string name =
      "rozuzover-" + seal::to_hex(std::span<const std::uint8_t>(digest).first(8)) + ".sock";
  auto runtime_dir = env("XDG_RUNTIME_DIR");
  if (runtime_dir && !runtime_dir->empty() && fs::path(*runtime_dir).is_absolute()) {
    return fs::path(*runtime_dir) / name;
  }
  fs::path dir = fs::path("/tmp") / ("rozuzover-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text("mkdir"));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("lstat"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(dir.string() + " is not a private folder of this user");
  }
  return dir / name;
}

std::expected<InstanceClaim, std::string> claim_single_instance(
    const fs::path& socket_path, const std::vector<std::string>& args,
    SingleInstance::OnArguments on_args) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  // Two rounds: a start that loses the race to bind finds the winner on
  // its second connect.
  for (int round = 0; round < 2; ++round) {
    auto connected = try_hand_over(*addr, args);
    if (!connected) return std::unexpected(connected.error());
    if (*connected == Connect::handed_over) return InstanceClaim{};

    // Nobody listens: a socket file left by a copy that died is removed;
    // any other kind of file there is not ours to delete.
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return std::unexpected(socket_path.string() + " is not a socket");
      ::unlink(socket_path.c_str());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(errno_text("socket"));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      if (errno == EADDRINUSE) continue;
      return std::unexpected(errno_text("bind"));
    }
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
      std::string why = errno_text("listen");
      ::unlink(socket_path.c_str());
      return std::unexpected(why);
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
      ::unlink(socket_path.c_str());
      return std::unexpected(errno_text("eventfd"));
    }
    InstanceClaim claim;
    claim.primary = std::make_unique<SingleInstance>(socket_path, fd.release(), wake.release(),
                                                     std::move(on_args));
    return claim;
  }
  return std::unexpected("another copy is starting at the same moment");
}

SingleInstance::SingleInstance(fs::path path, int listen_fd, int wake_fd, OnArguments on_args)
    : path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      on_args_(std::move(on_args)) {
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      spdlog::warn("single instance: poll: {}", std::strerror(errno));
      return;
    }
    if (p[1].revents != 0) return;
    if (p[0].revents & POLLIN) {
      Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() >= 0) serve_one(conn.get());
    }
  }
}

void SingleInstance::serve_one(int fd) {
  if (!peer_is_same_user(fd)) {
    spdlog::warn("single instance: refused a connection from another user");
    return;
  }
  auto text = read_all(fd, kMaxHandOverBytes);
  if (!text) return;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return;
  std::vector<std::string> args;
  for (const auto& a : *parsed) {
    if (!a.is_string()) return;
    args.push_back(a.get<std::string>());
  }
  write_all(fd, "ok");
  if (on_args_) on_args_(std::move(args));
}

}  // namespace rz
