// The one way this program starts another: the arguments travel as a vector
// to execve (no shell reads them), nothing of ours goes along but the three
// standard streams, and the child begins with an empty signal mask and
// SIGPIPE at its default (this process ignores SIGPIPE, and the thread that
// starts it may have signals blocked). What differs between callers is asked
// for: pipes or the null device for each stream, the working folder, the
// environment, a process group of its own, death with this process, and a
// reaper that waits for the child on a counted thread of its own (see
// background:: in base/exec.h) so that the program's way out waits for it
// or tells it to stop.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd.h"

namespace rz {

enum class ChildStream {
  inherit,    // the same as this process's
  null,       // the null device
  pipe,       // a pipe whose other end the caller gets
  to_stderr,  // standard output only: wherever the child's standard error goes
};

struct ProcessSpec {
  // argv[0] is the program: a path, or with `search_path` a name that is
  // looked up on this process's PATH when it holds no slash.
  std::vector<std::string> argv;
  bool search_path = false;
  // The child's whole environment, "NAME=value" each; none: this process's.
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  ChildStream in = ChildStream::null;
  ChildStream out = ChildStream::inherit;
  ChildStream err = ChildStream::inherit;
  // The child leads a process group of its own, so that a kill of the group
  // reaches whatever it starts in turn.
  bool own_group = false;
  // The child gets SIGKILL when the thread that started it ends (the
  // kernel's parent-death signal), and does not run at all when this
  // process is already gone.
  bool die_with_parent = false;
  // A counted thread waits for the child and hands its wait status to
  // `exited` (when set); the caller must then never wait for it itself.
  // Asked to stop, the reaper stops waiting and leaves the child be.
  bool reap = false;
  std::function<void(int status)> exited;
};

struct StartedProcess {
  pid_t pid = -1;
  // This process's ends of the pipes asked for (close-on-exec).
  UniqueFd in, out, err;
};

// Starts the child; the error is the system's (a program that cannot be
// executed is reported here, not by the child's exit). A reaper that cannot
// be started is logged; the child runs all the same.
std::expected<StartedProcess, std::error_code> start_process(const ProcessSpec& spec);

}  // namespace rz
