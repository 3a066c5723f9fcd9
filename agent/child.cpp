/*
 * Builds the environment and command line for a child program, starts it, and reads its output
 * until it ends. claude_command filters the inherited variables and puts the program's folder
 * first in PATH; Child::start turns the Command into a process whose pid, pidfd and pipe ends the
 * Child then owns. Output is drained either line by line through LineReader, by the pump tasks
 * that share a mutex-guarded buffer with their reader, or by collect, which wants everything at
 * once. waitpid gives an exit status only once, so running() caches it and kill() and wait()
 * depend on that cache.
 */
#include "agent/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>

#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace rz::agent {

// Overwrites the first entry of that name in place, so setting a variable that was inherited does
// not leave the child with two values for it.
void Command::set_env(std::string name, std::string value) {
  for (auto& [k, v] : env) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

bool removed_from_child_env(std::string_view name) {
  std::string up = to_ascii_upper(name);
  if (up.size() >= 10 && up.starts_with("ANTHROPIC_")) return true;
  if (up == "CLAUDE_CONFIG_DIR" || up == "CLAUDE_EFFORT" || up == "CLAUDECODE" ||
      up == "CLAUDE_PID")
    return true;
  return up.starts_with("CLAUDE_CODE_") && up != "CLAUDE_CODE_GIT_BASH_PATH";
}

EnvPairs current_environment() {
  EnvPairs out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // An entry with no name is skipped. Only the first '=' separates, so "A=b=c" becomes A with
    // the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

// For /opt/x/bin/claude and a PATH of "/usr/bin::/opt/x/bin/" the result is "/opt/x/bin:/usr/bin":
// the empty entry is dropped and the last one equals the first.
std::optional<std::string> path_with_program_dir(const fs::path& program,
                                                 std::optional<std::string_view> path_var) {
  std::vector<fs::path> entries;
  auto add = [&](fs::path p) {
    // An empty PATH entry means the current directory to a Unix lookup; leaving it out keeps the
    // child from searching wherever it happens to run.
    if (p.empty()) return;
    // Compared component by component, so "/a/b/" and "/a/b" are one entry.
    auto same = [&](const fs::path& q) {
      // A trailing slash leaves the file name empty, and parent_path then removes just that slash.
      auto strip = [](fs::path x) { return x.has_filename() ? x : x.parent_path(); };
      return strip(q) == strip(p);
    };
    for (const auto& e : entries)
      if (same(e)) return;
    entries.push_back(std::move(p));
  };
  add(program.parent_path());
  if (path_var) {
    std::string_view rest = *path_var;
    while (true) {
      auto colon = rest.find(':');
      // With no colon left, substr(0, npos) takes the whole remainder, so the last entry is added
      // before the loop breaks.
      add(fs::path(std::string(rest.substr(0, colon))));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (entries.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ':';
    out += entries[i].string();
  }
  return out;
}

Command claude_command(const ClaudeCli& cli, const EnvPairs& inherited) {
  Command cmd;
  cmd.program = cli.program;
  std::optional<std::string> path_var;
  for (const auto& [k, v] : inherited) {
    if (k == "PATH") path_var = v;
    if (!removed_from_child_env(k)) cmd.env.emplace_back(k, v);
  }
  // Must follow the filter above, which drops any inherited CLAUDE_CONFIG_DIR; the child sees the
  // variable only when this account has a folder of its own.
  if (cli.config_dir) cmd.set_env("CLAUDE_CONFIG_DIR", cli.config_dir->string());
  if (auto p = path_with_program_dir(cli.program, path_var)) cmd.set_env("PATH", *p);
  return cmd;
}

Command claude_command(const ClaudeCli& cli) { return claude_command(cli, current_environment()); }

Child::Child(Executor ex, pid_t pid, int pidfd) : ex_(std::move(ex)), pid_(pid), pidfd_(pidfd) {}

std::expected<std::unique_ptr<Child>, std::string> Child::start(Executor ex, const Command& cmd) {
  auto stream = [](bool piped) { return piped ? ChildStream::pipe : ChildStream::null; };
  ProcessSpec spec;
  spec.argv = {cmd.program.string()};
  spec.env = std::vector<std::string>{};
  spec.cwd = cmd.cwd;
  spec.in = stream(cmd.pipe_stdin);
  spec.out = stream(cmd.pipe_stdout);
  spec.err = stream(cmd.pipe_stderr);
  spec.own_group = true;
  spec.die_with_parent = true;
  spec.argv.insert(spec.argv.end(), cmd.args.begin(), cmd.args.end());
  for (const auto& [k, v] : cmd.env) spec.env->push_back(k + "=" + v);
  auto started = start_process(spec);
  if (!started) return std::unexpected(started.error().message());
  const pid_t pid = started->pid;
  // Yields -1 where the kernel lacks the call; wait() then polls instead.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::unique_ptr<Child> child(new Child(ex, pid, pidfd));
  // release() gives up the descriptor to the Pipe, which closes it when destroyed.
  if (cmd.pipe_stdin) child->stdin_pipe = std::make_unique<Pipe>(ex, started->in.release());
  if (cmd.pipe_stdout) child->stdout_pipe = std::make_unique<Pipe>(ex, started->out.release());
  if (cmd.pipe_stderr) child->stderr_pipe = std::make_unique<Pipe>(ex, started->err.release());
  return child;
}

// Blocks until the killed child is reaped, so no zombie stays behind; an interrupting signal only
// restarts the waitpid.
Child::~Child() {
  if (running()) {
    kill();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Child::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // A failed waitpid is stored as -1, which also ends the polling and makes wait() return -1.
  status_ = r == pid_ ? status : -1;
  return false;
}

void Child::kill() {
  // Once the child is reaped, its pid may be given to an unrelated process, so no signal may be
  // sent to it.
  if (status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

Task<int> Child::wait() {
  if (pidfd_ >= 0) {
    // The Pipe closes what it holds when it goes out of scope, so it gets a duplicate and pidfd_
    // stays open for the destructor.
    int dup = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) {
      Pipe watch(ex_, dup);
      while (running()) {
        boost::system::error_code ec;
        // A pidfd becomes readable when its process exits. The loop condition then reaps the
        // child, and any error but cancellation falls through to the polling loop below.
        co_await watch.async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) break;
      }
    }
  }
  while (running()) co_await sleep_for(std::chrono::milliseconds(20));
  int s = *status_;
  if (s < 0) co_return -1;
  if (WIFEXITED(s)) co_return WEXITSTATUS(s);
  // The shell's convention: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(s)) co_return 128 + WTERMSIG(s);
  co_return -1;
}

Task<std::optional<LineSplitter::Line>> LineReader::next() {
  std::array<char, 65536> buf;
  // One read may hold no complete line or several; spare lines wait in ready_ and are served by
  // later calls without touching the pipe.
  while (ready_.empty() && !ended_) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe_->async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    std::vector<LineSplitter::Line> lines;
    if (ec || n == 0) {
      ended_ = true;
      if (auto last = splitter_.finish()) lines.push_back(std::move(*last));
    } else {
      splitter_.feed(std::string_view(buf.data(), n), lines);
    }
    for (auto& l : lines) ready_.push_back(std::move(l));
  }
  if (ready_.empty()) co_return std::nullopt;
  auto line = std::move(ready_.front());
  ready_.pop_front();
  co_return line;
}

Task<void> pump_lines(std::unique_ptr<Pipe> pipe, std::shared_ptr<LineQueue> queue) {
  LineReader reader(std::move(pipe));
  for (;;) {
    std::optional<LineSplitter::Line> line;
    try {
      // A cancelled read throws. Swallowing it leaves `line` empty, so the queue is still marked
      // ended and its waiters do not sleep for good.
      line = co_await reader.next();
    } catch (const boost::system::system_error&) {
    }
    std::vector<Waker> w;
    {
      std::lock_guard lock(queue->m);
      if (line) {
        queue->lines.push_back(std::move(*line));
      } else {
        queue->ended = true;
      }
      w.swap(queue->waiters);
    }
    // The wakers run after the lock is released, as a woken reader may want the same mutex at
    // once.
    for (auto& x : w) x();
    if (!line) co_return;
  }
}

Task<void> pump_tail(std::unique_ptr<Pipe> pipe, std::shared_ptr<OutputTail> tail) {
  std::array<char, 4096> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe->async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    // Taken only after the read has finished, so the mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lock(tail->m);
    tail->bytes.insert(tail->bytes.end(), buf.data(), buf.data() + n);
    // With the limit at 16384, holding 16000 bytes and reading 4096 more makes 20096, so the
    // oldest 3712 go.
    if (tail->bytes.size() > tail->limit)
      tail->bytes.erase(tail->bytes.begin(),
                        tail->bytes.begin() + static_cast<long>(tail->bytes.size() - tail->limit));
  }
}

std::string captured_output_text(OutputTail& tail) {
  std::string bytes;
  {
    std::lock_guard lock(tail.m);
    bytes.assign(tail.bytes.begin(), tail.bytes.end());
  }
  // Decoding happens on a copy, outside the lock. Trimming by bytes can cut a character in half,
  // which the lossy decoding tolerates.
  return std::string(trim_space(utf8_lossy(bytes)));
}

namespace {
Task<std::string> read_to_end(Pipe* pipe) {
  std::string out;
  if (!pipe) co_return out;
  std::array<char, 65536> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe->async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec || n == 0) co_return out;
    out.append(buf.data(), n);
  }
}
}  // namespace

// The coroutine owns the child: when a caller's timeout cancels it, the Child is destroyed with it
// and its process group killed.
Task<Collected> collect(std::unique_ptr<Child> child) {
  using namespace asio::experimental::awaitable_operators;
  // Both pipes are read at the same time. Draining one first could hang, with the child blocked on
  // writing to the other once that pipe is full.
  auto [out, err] =
      co_await (read_to_end(child->stdout_pipe.get()) && read_to_end(child->stderr_pipe.get()));
  Collected c;
  c.out = std::move(out);
  c.err = std::move(err);
  c.status = co_await child->wait();
  co_return c;
}

}  // namespace rz::agent
