// The signals that end the program the way the end of its input does:
// SIGTERM, SIGINT and SIGHUP. Each is turned into a byte on a pipe that the
// host's loop watches, so the way out (answer what is in flight, close the
// servers, remove the runtime file, release the data folder) runs on the
// ordinary path rather than inside a signal handler. After the first such
// signal the defaults are back, so a second one ends the process at once.
#pragma once

#include <csignal>
#include <optional>

namespace rz {

class StopSignals {
 public:
  // Installs the handlers; on failure (no pipe, no handler) the signals keep
  // their default action and `fd()` is -1.
  StopSignals();
  ~StopSignals();  // the defaults again, the pipe closed
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable once a stop signal arrived; -1 when none was installed.
  int fd() const { return read_fd_; }
  // The signal that arrived, read off the pipe; none while none did.
  std::optional<int> taken();

 private:
  int read_fd_ = -1;
};

// The signal's name for a log line ("SIGTERM").
const char* stop_signal_name(int signal);

}  // namespace rz
