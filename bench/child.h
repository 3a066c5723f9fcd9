// The programs the benchmarks start: clients kept open on pipes, programs
// run to their end, helpers left running beside a measurement. All of them
// start through base/process.h, as the program's own children do, so a
// benchmark's child gets the same clean start (no descriptors of ours, a
// default signal state) and is waited for here.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/process.h"

namespace rz::bench {

struct Exit {
  int status = -1;  // the exit code; -1 when the program did not end by itself
  double peak_mb = 0;
};

// Waits for a child to end: its exit code and its peak resident size. The
// peak starts from this process's size at the start (the kernel carries a
// replaced image's peak over an exec), so a caller that measures it stays
// small or starts the child from a small helper.
inline Exit wait_exit(pid_t pid) {
  int status = 0;
  rusage usage{};
  pid_t got;
  do {
    got = ::wait4(pid, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  Exit e;
  if (got != pid) return e;
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  e.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return e;
}

// Starts a program (a name is looked up on PATH) with the streams asked
// for; none, after a note, when it cannot be started.
inline std::optional<StartedProcess> start_program(ProcessSpec spec) {
  spec.search_path = true;
  const std::string name = spec.argv.empty() ? std::string() : spec.argv[0];
  auto started = start_process(spec);
  if (!started) {
    std::fprintf(stderr, "%s cannot be started: %s\n", name.c_str(),
                 started.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*started);
}

// A client kept open: its standard input and output on pipes, its standard
// error where asked (this process's by default). A benchmark whose client
// cannot start has nothing to compare against, so it stops.
inline StartedProcess start_piped(std::vector<std::string> argv,
                                  ChildStream err = ChildStream::inherit,
                                  std::optional<std::vector<std::string>> env = std::nullopt) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.in = ChildStream::pipe;
  spec.out = ChildStream::pipe;
  spec.err = err;
  auto started = start_program(std::move(spec));
  if (!started) std::abort();
  return std::move(*started);
}

// Runs a program to its end, its standard output to the null device (and
// its standard error where asked).
inline Exit run_program(std::vector<std::string> argv, ChildStream err = ChildStream::inherit) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.out = ChildStream::null;
  spec.err = err;
  auto started = start_program(std::move(spec));
  if (!started) return {};
  return wait_exit(started->pid);
}

// Runs a program to its end and answers what it wrote on its standard
// output; none when it did not start or did not exit with 0.
inline std::optional<std::string> program_output(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.out = ChildStream::pipe;
  auto started = start_program(std::move(spec));
  if (!started) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(started->out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  started->out.reset();
  if (wait_exit(started->pid).status != 0) return std::nullopt;
  return text;
}

}  // namespace rz::bench
