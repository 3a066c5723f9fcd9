// Everything the child needs is built before the fork: between fork and exec
// only async-signal-safe calls are made (another thread may have held the
// allocator's lock at the moment of the fork). A close-on-exec status pipe
// carries the child's errno back when a step before the exec, or the exec
// itself, fails; it closes unread when the exec succeeds.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/exec.h"

extern char** environ;

namespace rz {

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Keeps a descriptor clear of 0, 1 and 2, so that placing the standard
// streams in the child never overwrites one that is still to be placed
// (a process started with its standard streams closed hands those out).
bool above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool make_pipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return above_stdio(r) && above_stdio(w);
}

// The program file a name stands for on PATH, as the shell finds it: the
// first entry holding an executable file of that name (an empty entry is
// the working folder). EACCES when only files that may not be run were
// found, ENOENT when none.
std::expected<std::string, std::error_code> find_on_path(const std::string& name) {
  if (name.empty()) return std::unexpected(errno_code(ENOENT));
  if (name.find('/') != std::string::npos) return name;
  const char* path_var = std::getenv("PATH");
  std::string_view rest = path_var ? path_var : "/bin:/usr/bin";
  int fault = ENOENT;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = dir.empty() ? name : dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      fault = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(errno_code(fault));
}

// Child side: reports errno on the status pipe and ends.
[[noreturn]] void child_fails(int status_fd) {
  int e = errno;
  (void)!::write(status_fd, &e, sizeof e);
  ::_exit(127);
}

// Child side: makes `from` the descriptor `to`, open across the exec.
bool place(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) >= 0;
}

// Child side: every descriptor above 2 closes on the exec (the status pipe
// too, which must stay open until then). A kernel without the close-on-exec
// form of close_range closes them now, around the status pipe.
void close_above_stdio(int status_fd) {
  constexpr unsigned kCloexec = 4u;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3u, ~0u, kCloexec) == 0) return;
  auto keep = static_cast<unsigned>(status_fd);
  if (keep > 3u) ::syscall(SYS_close_range, 3u, keep - 1, 0u);
  ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
}

// Waits for the child on a counted thread until it ends or the census asks
// the thread to stop. With a pidfd the wait is a poll on it and the stop
// descriptor; without one (an old kernel) the child is looked at every few
// milliseconds.
void start_reaper(pid_t pid, const std::string& name, std::function<void(int)> exited) {
  auto stop_fd = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto stop = [stop_fd] {
    std::uint64_t one = 1;
    (void)!::write(stop_fd->get(), &one, sizeof one);
  };
  auto body = [pid, stop_fd, pidfd = std::move(pidfd), exited = std::move(exited)] {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        if (exited) exited(status);
        return;
      }
      if (r < 0 && errno != EINTR) return;
      pollfd p[2] = {{stop_fd->get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
      int n = ::poll(p, 2, pidfd.valid() ? -1 : 20);
      if (n > 0 && (p[0].revents & POLLIN)) return;
    }
  };
  try {
    background::start_thread(std::move(stop), std::move(body));
  } catch (const std::system_error& e) {
    // Without a reaper the child stays a zombie until this process ends.
    spdlog::warn("{} started, but cannot be reaped: {}", name, e.what());
  }
}

}  // namespace

std::expected<StartedProcess, std::error_code> start_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(errno_code(EINVAL));
  std::string program = spec.argv[0];
  if (spec.search_path) {
    auto found = find_on_path(program);
    if (!found) return std::unexpected(found.error());
    program = std::move(*found);
  }
  std::vector<std::string> argv_s = spec.argv;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  if (spec.env) {
    env_s = *spec.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** child_env = spec.env ? envp.data() : environ;
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();

  // The ends the child gets (for a pipe, the read end of its input and the
  // write ends of its outputs) and the ends this process keeps.
  UniqueFd in_child, in_ours, out_child, out_ours, err_child, err_ours, st_r, st_w, null_fd;
  auto fault = [] { return std::unexpected(errno_code(errno)); };
  if ((spec.in == ChildStream::pipe && !make_pipe(in_child, in_ours)) ||
      (spec.out == ChildStream::pipe && !make_pipe(out_ours, out_child)) ||
      (spec.err == ChildStream::pipe && !make_pipe(err_ours, err_child)) || !make_pipe(st_r, st_w))
    return fault();
  if (spec.in == ChildStream::null || spec.out == ChildStream::null ||
      spec.err == ChildStream::null) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.valid() || !above_stdio(null_fd)) return fault();
  }
  auto source = [&](ChildStream s, const UniqueFd& piped) {
    return s == ChildStream::pipe ? piped.get() : s == ChildStream::null ? null_fd.get() : -1;
  };
  const int in = source(spec.in, in_child);
  const int out = source(spec.out, out_child);
  const int err = source(spec.err, err_child);
  const bool out_to_err = spec.out == ChildStream::to_stderr;

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fault();
  if (pid == 0) {
    const int st = st_w.get();
    if (spec.own_group) ::setpgid(0, 0);
    if (spec.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard error first: an output sent to it goes wherever it was put.
    if ((in >= 0 && !place(in, STDIN_FILENO)) || (err >= 0 && !place(err, STDERR_FILENO)) ||
        (out >= 0 && !place(out, STDOUT_FILENO)) ||
        (out_to_err && !place(STDERR_FILENO, STDOUT_FILENO)))
      child_fails(st);
    close_above_stdio(st);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fails(st);
    ::execve(program.c_str(), argv.data(), child_env);
    child_fails(st);
  }
  // The child does the same; whichever runs first wins, and a kill of the
  // group right after the start reaches the child either way.
  if (spec.own_group) ::setpgid(pid, pid);
  st_w.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(st_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(child_errno));
  }

  StartedProcess started;
  started.pid = pid;
  started.in = std::move(in_ours);
  started.out = std::move(out_ours);
  started.err = std::move(err_ours);
  if (spec.reap) start_reaper(pid, spec.argv[0], spec.exited);
  return started;
}

}  // namespace rz
