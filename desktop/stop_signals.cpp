// The stop signals through a pipe written by an async-signal-safe handler.
#include "desktop/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace rz {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler's end of the pipe; -1 when none is installed.
std::atomic<int> g_write_fd{-1};

void restore_defaults() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s : kStopSignals) ::sigaction(s, &dfl, nullptr);
}

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  // A second stop signal is not waited for: it ends the process.
  restore_defaults();
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  g_write_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  for (int s : kStopSignals) {
    if (::sigaction(s, &sa, nullptr) != 0) {
      restore_defaults();
      ::close(g_write_fd.exchange(-1));
      ::close(read_fd_);
      read_fd_ = -1;
      return;
    }
  }
}

StopSignals::~StopSignals() {
  if (read_fd_ < 0) return;
  restore_defaults();
  ::close(g_write_fd.exchange(-1));
  ::close(read_fd_);
}

std::optional<int> StopSignals::taken() {
  if (read_fd_ < 0) return std::nullopt;
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n == 1) return static_cast<int>(byte);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

const char* stop_signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a stop signal";
  }
}

}  // namespace rz
