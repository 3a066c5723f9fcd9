// The per-user socket of the single running copy.
#include "desktop/window/single_instance.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "seal/primitives.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Settles at start-up whether this process listens for later starts or passes its arguments to a
// copy that already listens. claim_single_instance first connects as a client; when nobody answers
// it binds the socket and builds a SingleInstance, whose thread runs serve(). The client writes a
// JSON array, shuts its sending side and reads "ok", and advance() plays the other end of that
// exchange. The client polls one descriptor against one deadline, while the server polls its
// listener, its eventfd and its non-blocking connections together.
std::string call_failed(const char* what) { return std::string(what) + ": " + errno_text(errno); }

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating zero must fit too: with 108 bytes in sun_path, a path of 107 bytes passes and
  // one of 108 is refused.
  if (text.size() >= sizeof addr.sun_path) return std::unexpected("the socket path is too long");
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Both sides ask the kernel for the peer's uid rather than the peer itself. A failed query counts
// as another user.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Milliseconds left until `deadline` for poll, at least 0.
int ms_until(Clock::time_point deadline) {
  // Rounding up turns 0.4 ms left into 1, so poll does not return early with a zero timeout. The
  // upper bound keeps the cast to int in range.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events`, at most until `deadline`.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    // A hang-up or error also makes poll answer above 0; the send or recv that follows then
    // reports it. Only a timeout (0) or a poll failure gives false.
    return n > 0;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which ends the process by
    // default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side; none past `limit` bytes or the
// deadline.
std::optional<std::string> read_all(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The end of the stream is the one successful way out, so the answer is complete and not just
    // what has arrived so far.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

enum class Connect { handed_over, nobody_listens };

// copy_running is false here, so run_desktop logs the error and goes on without a single instance;
// running_copy_error sets it, and run_desktop then exits with 1.
std::unexpected<InstanceError> setup_error(std::string text) {
  return std::unexpected(InstanceError{std::move(text), false});
}

// A copy holds the socket but the hand-over did not complete.
std::unexpected<InstanceError> running_copy_error(std::string text) {
  return std::unexpected(InstanceError{std::move(text), true});
}

// One deadline covers both sending and waiting: with a limit of 5 s, a send that takes 2 s leaves
// 3 s for the answer.
std::expected<Connect, InstanceError> try_hand_over(const sockaddr_un& addr,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return setup_error(call_failed("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A socket file without a listener gives ECONNREFUSED and a missing file ENOENT. Both let the
    // caller bind; other failures count as a running copy.
    if (errno == ECONNREFUSED || errno == ENOENT) return Connect::nobody_listens;
    return running_copy_error(call_failed("connect"));
  }
  // Checked before the first byte goes out, so a process of another user never receives the
  // arguments.
  if (!peer_is_same_user(fd.get())) {
    return setup_error("the single-instance socket belongs to another user");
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
  if (!write_all(fd.get(), text, deadline))
    return running_copy_error("the running copy did not take the arguments");
  ::shutdown(fd.get(), SHUT_WR);
  // The server parses only after the shutdown above gives it the end of the message. read_all in
  // turn returns when serve() drops the connection, which is after on_args_ has run.
  auto answer = read_all(fd.get(), 16, deadline);
  if (!answer || *answer != "ok") return running_copy_error("the running copy did not confirm");
  return Connect::handed_over;
}

}  // namespace

std::expected<fs::path, std::string> single_instance_socket_path(const fs::path& data_dir,
                                                                 const EnvLookup& env) {
  // A short name, so that the socket address stays within its 108 bytes
  // however long the folder's path is.
  const std::string& text = data_dir.native();
  // Eight digest bytes make 16 digits, so the name has 10 + 16 + 5 = 31 characters. The path text
  // is hashed as given: two spellings of one folder give two sockets.
  auto digest = seal::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::string name =
      "rozuzover-" + hex_lower(std::span<const std::uint8_t>(digest).first(8)) + ".sock";
  auto runtime_dir = env("XDG_RUNTIME_DIR");
  // A relative value would depend on each start's working directory, so it is treated as unset.
  if (runtime_dir && !runtime_dir->empty() && fs::path(*runtime_dir).is_absolute()) {
    return fs::path(*runtime_dir) / name;
  }
  fs::path dir = fs::path("/tmp") / ("rozuzover-" + std::to_string(::getuid()));
  // An existing folder is no error yet; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(call_failed("mkdir"));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put in the folder's place fails the S_ISDIR
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(call_failed("lstat"));
  // Any group or other permission refuses the folder: 0755 & 077 leaves 055, while 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(dir.string() + " is not a private folder of this user");
  }
  return dir / name;
}

std::expected<InstanceClaim, InstanceError> claim_single_instance(
    const fs::path& socket_path, const std::vector<std::string>& args,
    SingleInstance::OnArguments on_args, std::chrono::milliseconds hand_over_limit) {
  auto addr = socket_address(socket_path);
  if (!addr) return setup_error(addr.error());

  // Two rounds: a start that loses the race to bind finds the winner on
  // its second connect.
  for (int round = 0; round < 2; ++round) {
    auto connected = try_hand_over(*addr, args, hand_over_limit);
    if (!connected) return std::unexpected(connected.error());
    // An empty claim has a null primary, which is what handed_over() tests.
    if (*connected == Connect::handed_over) return InstanceClaim{};

    // Nobody listens: a socket file left by a copy that died is removed;
    // any other kind of file there is not ours to delete.
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return setup_error(socket_path.string() + " is not a socket");
      ::unlink(socket_path.c_str());
    }
    // Non-blocking: the serving loop accepts until nothing is left.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return setup_error(call_failed("socket"));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      if (errno == EADDRINUSE) continue;
      return setup_error(call_failed("bind"));
    }
    // The mode is narrowed before listen, so by the time a connect can succeed the file is already
    // 0600.
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
      std::string why = call_failed("listen");
      ::unlink(socket_path.c_str());
      return setup_error(why);
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
      ::unlink(socket_path.c_str());
      return setup_error(call_failed("eventfd"));
    }
    InstanceClaim claim;
    // release() passes both descriptors on; from here the SingleInstance destructor closes them.
    claim.primary = std::make_unique<SingleInstance>(socket_path, fd.release(), wake.release(),
                                                     std::move(on_args));
    return claim;
  }
  // Someone binds the socket each time this start finds it free: another
  // copy is starting, and it will be the one.
  return running_copy_error("another copy is starting at the same moment");
}

SingleInstance::SingleInstance(fs::path path, int listen_fd, int wake_fd, OnArguments on_args)
    : path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      on_args_(std::move(on_args)) {
  // Started in the body, once the members that serve() reads are set.
  thread_ = std::thread([this] { serve(); });
}

// The order matters: wake the thread, join it, then close. Closing first would leave poll on
// descriptor numbers that may be reused. The join also waits for a running on_args_, so that
// callback must not destroy this object.
SingleInstance::~SingleInstance() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

namespace {

// One later start being served: its arguments come in, "ok" goes out.
struct Connection {
  Connection(int fd_, Clock::time_point deadline_) : fd(fd_), deadline(deadline_) {}
  UniqueFd fd;
  Clock::time_point deadline;
  std::string in;
  std::string out;  // non-empty once the arguments are read
  std::vector<std::string> args;
};

// The arguments of a complete message, or none when it is not a JSON array
// of texts.
std::optional<std::vector<std::string>> read_arguments(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& a : *parsed) {
    // One element that is not a text rejects the whole message; an empty array is valid and gives
    // no arguments.
    if (!a.is_string()) return std::nullopt;
    args.push_back(a.get<std::string>());
  }
  return args;
}

// more waits for the next poll, done means "ok" was sent in full, and drop closes the connection
// without calling on_args_.
enum class Step { more, done, drop };

// Moves one connection on as far as it goes without blocking.
Step advance(Connection& c) {
  // An empty `out` means the message is still being read. It turns empty again only on the way to
  // done, so a later call resumes in the right half.
  while (c.out.empty()) {
    char buf[4096];
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Step::more : Step::drop;
    if (n == 0) {
      auto args = read_arguments(c.in);
      if (!args) return Step::drop;
      c.args = std::move(*args);
      c.out = "ok";
      break;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    // The bound is inclusive, as on the client's side: 65,536 bytes pass and 65,537 are dropped.
    if (c.in.size() > kMaxHandOverBytes) return Step::drop;
  }
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Step::more : Step::drop;
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  return Step::done;
}

}  // namespace

void SingleInstance::serve() {
  std::vector<std::unique_ptr<Connection>> conns;
  for (;;) {
    const auto now = Clock::now();
    std::erase_if(conns, [&](const auto& c) { return c->deadline <= now; });
    // Slots 0 and 1 are fixed, so connection i sits at i + 2. New connections are added only after
    // the loop that uses this mapping.
    std::vector<pollfd> p = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    auto next_deadline = Clock::time_point::max();
    for (const auto& c : conns) {
      p.push_back({c->fd.get(), static_cast<short>(c->out.empty() ? POLLIN : POLLOUT), 0});
      next_deadline = std::min(next_deadline, c->deadline);
    }
    // Without connections poll waits with no limit. The extra millisecond makes the wake-up fall
    // past the deadline, so erase_if above removes the expired connection.
    const int timeout = conns.empty() ? -1 : ms_until(next_deadline) + 1;
    int n = ::poll(p.data(), static_cast<nfds_t>(p.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      spdlog::warn("single instance: poll: {}", errno_text(errno));
      return;
    }
    // A stop comes before everything else; connections still open are closed unanswered.
    if (p[1].revents != 0) return;

    std::vector<std::unique_ptr<Connection>> open;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto& c = conns[i];
      Step step = p[i + 2].revents != 0 ? advance(*c) : Step::more;
      if (step == Step::more) {
        open.push_back(std::move(c));
      } else if (step == Step::done && on_args_) {
        // Runs on this thread, so a slow callback holds up the other connections.
        on_args_(std::move(c->args));
      }
    }
    // Destroys the finished and dropped connections, which closes their sockets and ends the
    // client's read.
    conns = std::move(open);

    if ((p[0].revents & POLLIN) == 0) continue;
    for (;;) {
      UniqueFd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) break;
      if (!peer_is_same_user(conn.get())) {
        spdlog::warn("single instance: refused a connection from another user");
        continue;
      }
      // The client sees the end of the stream without "ok" and reports that the copy did not
      // confirm.
      if (conns.size() >= kMaxConnections) {
        spdlog::warn("single instance: too many connections at once; one was closed");
        continue;
      }
      conns.push_back(std::make_unique<Connection>(conn.release(), Clock::now() + kServeLimit));
    }
  }
}

}  // namespace rz
