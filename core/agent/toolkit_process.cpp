// The child gets a process group of its own so that the kill at the limit
// also reaches what it started.
#include "core/agent/toolkit_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/process.h"

namespace rz {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. Fractions are cut: 1.9 ms
// gives 1 and 0.4 ms gives 0, which run_program treats as expired.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, std::size_t output_cap) {
  ProgramRun run;
  ProcessSpec spec;
  spec.argv = {program.string()};
  spec.in = ChildStream::null;
  spec.out = ChildStream::pipe;
  spec.err = ChildStream::pipe;
  // The kill below addresses `-pid`, which only names this child's group because of this setting.
  spec.own_group = true;
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto started = start_process(spec);
  if (!started) {
    run.start_error = started.error().message();
    return run;
  }
  const pid_t pid = started->pid;
  UniqueFd out_r = std::move(started->out), err_r = std::move(started->err);

  // One deadline covers both the reading and the wait for the exit, so the two phases together
  // stay within `limit`.
  const auto deadline = Clock::now() + limit;
  UniqueFd* fds[2] = {&out_r, &err_r};
  std::string* sinks[2] = {&run.out, &run.err};
  while (out_r.valid() || err_r.valid()) {
    pollfd p[2];
    int n = 0;
    // Maps a slot of the packed poll array back to its stream: once standard output has closed,
    // slot 0 holds standard error and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->valid()) continue;
      p[n] = pollfd{fds[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    // Worked out again on every pass, so neither signals nor steady output can stretch the limit.
    int left = ms_left(deadline);
    if (left == 0) {
      run.timed_out = true;
      break;
    }
    int r = ::poll(p, static_cast<nfds_t>(n), left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int k = 0; k < n; ++k) {
      // A hang-up or error also leads to a read, since that read returns the end of the stream and
      // lets the descriptor be closed.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[16384];
      ssize_t got = ::read(p[k].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Closing makes the stream invalid, which is what ends the outer loop once both are done.
        fds[which[k]]->reset();
        continue;
      }
      std::string& sink = *sinks[which[k]];
      // With a cap of 10, 8 bytes held and 5 read, 2 are appended. Later reads find room 0 but
      // still empty the pipe.
      std::size_t room = output_cap > sink.size() ? output_cap - sink.size() : 0;
      sink.append(chunk, std::min(room, static_cast<std::size_t>(got)));
    }
  }

  // Both outputs ended (or the limit passed): wait for the exit within what
  // is left of the limit; a program that closed its outputs and lingers is
  // killed like one that hangs.
  int status = 0;
  bool reaped = false;
  while (!run.timed_out) {
    // WNOHANG keeps this from blocking, so the deadline is checked between tries.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) return run;
    if (ms_left(deadline) == 0) {
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    // Collects the killed child so that no zombie remains, trying again when a signal interrupts
    // the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return run;
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace rz
