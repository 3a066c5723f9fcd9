// Child processes of the Claude Code program: the command every start
// begins with (a cleaned environment, the account's configuration folder, a
// PATH that finds the program's own neighbours first), the started child
// with its pipes, and the launch fingerprint that tells whether a kept child
// was started with a new turn's settings.
//
// A child gets its own process group and is told to die with this process
// (PR_SET_PDEATHSIG); dropping a `Child` that still runs kills the whole
// group, so nothing the program started outlives the turn that owned it.
// Arguments always travel as a vector to execve: no shell ever reads them.
#pragma once

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/sse.h"
#include "base/exec.h"

namespace rz::agent {

namespace fs = std::filesystem;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ClaudeCli {
  fs::path program;
  std::optional<fs::path> config_dir;
};

struct Command {
  fs::path program;
  std::vector<std::string> args;
  EnvPairs env;  // the child's whole environment
  std::optional<fs::path> cwd;
  bool pipe_stdin = false;  // else the null device
  bool pipe_stdout = true;
  bool pipe_stderr = true;

  void set_env(std::string name, std::string value);
};

// The environment names a child of the program never inherits (ASCII case
// ignored): ANTHROPIC_*, CLAUDE_CODE_* but CLAUDE_CODE_GIT_BASH_PATH,
// CLAUDE_CONFIG_DIR, CLAUDE_EFFORT, CLAUDECODE, CLAUDE_PID.
bool removed_from_child_env(std::string_view name);
// The command for the program, from this process's environment.
Command claude_command(const ClaudeCli& cli);
// The same from a given environment (the tests' seam).
Command claude_command(const ClaudeCli& cli, const EnvPairs& inherited);
// The program's folder first, then PATH's entries, duplicates removed.
std::optional<std::string> path_with_program_dir(const fs::path& program,
                                                 std::optional<std::string_view> path_var);
EnvPairs current_environment();

using Pipe = asio::posix::stream_descriptor;

class Child {
 public:
  // Starts the command; the error is the system's message.
  static std::expected<std::unique_ptr<Child>, std::string> start(Executor ex, const Command& cmd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Without waiting: false once the child has exited (its status is kept).
  bool running();
  // Kills the child's process group (a child that has exited is fine).
  void kill();
  // Waits for the exit; the exit status, or -1 when it cannot be learned.
  Task<int> wait();

  std::unique_ptr<Pipe> stdin_pipe, stdout_pipe, stderr_pipe;

 private:
  Child(Executor ex, pid_t pid, int pidfd);
  Executor ex_;
  pid_t pid_;
  int pidfd_;
  std::optional<int> status_;
};

// Lines of a child's output; a line that is not UTF-8 is decoded with
// replacement characters, and an over-long one comes back marked.
class LineReader {
 public:
  explicit LineReader(std::unique_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  // The next line; none at the end of the output or on a read error.
  Task<std::optional<LineSplitter::Line>> next();

 private:
  std::unique_ptr<Pipe> pipe_;
  LineSplitter splitter_;
  std::deque<LineSplitter::Line> ready_;
  bool ended_ = false;
};

// The lines of a child's output as a pump task reads them, for a reader
// that must also wake for something else (a stop): `wake` rouses whoever
// waits without adding a line.
struct LineQueue {
  std::mutex m;
  std::vector<Waker> waiters;
  std::deque<LineSplitter::Line> lines;
  bool ended = false;

  void wake() {
    std::vector<Waker> w;
    {
      std::lock_guard lock(m);
      w.swap(waiters);
    }
    for (auto& x : w) x();
  }
};
// Reads the pipe's lines into the queue until the output ends.
Task<void> pump_lines(std::unique_ptr<Pipe> pipe, std::shared_ptr<LineQueue> queue);

// The last bytes a child wrote to one of its outputs.
struct OutputTail {
  std::mutex m;
  std::deque<char> bytes;
  std::size_t limit = 16384;
};
// Keeps the tail of the pipe until it ends.
Task<void> pump_tail(std::unique_ptr<Pipe> pipe, std::shared_ptr<OutputTail> tail);
// The tail's bytes decoded (invalid sequences replaced) and trimmed.
std::string captured_output_text(OutputTail& tail);

// Everything a child wrote, to the end, with its exit status.
struct Collected {
  int status = -1;
  std::string out;
  std::string err;
};
Task<Collected> collect(std::unique_ptr<Child> child);

}  // namespace rz::agent
