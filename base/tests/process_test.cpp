#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"

namespace rz {
namespace {

std::string read_all(UniqueFd& fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

struct Ran {
  std::string out;
  std::string err;
  pid_t pid = -1;
  int status = -1;
};

// Runs a shell command with its output on a pipe and waits for it.
Ran run_shell(const std::string& script, ProcessSpec spec = {}) {
  spec.argv = {"/bin/sh", "-c", script};
  if (spec.out == ChildStream::inherit) spec.out = ChildStream::pipe;
  auto started = start_process(spec);
  EXPECT_TRUE(started.has_value()) << started.error().message();
  if (!started) return {};
  Ran ran;
  ran.pid = started->pid;
  if (started->out.valid()) ran.out = read_all(started->out);
  if (started->err.valid()) ran.err = read_all(started->err);
  while (::waitpid(started->pid, &ran.status, 0) < 0 && errno == EINTR) {
  }
  return ran;
}

// What the child begins with is the same whatever this process holds: a
// descriptor left open across exec, a signal ignored, signals blocked in the
// starting thread.
TEST(StartProcess, ChildGetsOnlyTheStandardStreamsAndCleanSignals) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  ASSERT_GE(::dup2(leaked, 57), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  Ran fds = run_shell("ls /proc/$$/fd");
  Ran sig = run_shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(57);
  ::close(leaked);

  EXPECT_EQ(fds.out, "0\n1\n2\n");
  EXPECT_NE(sig.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << sig.out;
  auto ign = sig.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << sig.out;
  unsigned long long ignored = std::strtoull(sig.out.c_str() + ign + 8, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << sig.out;
}

TEST(StartProcess, OwnProcessGroupOnlyWhenAsked) {
  for (bool own : {false, true}) {
    ProcessSpec spec;
    spec.own_group = own;
    // The fifth field of the stat line is the process group.
    Ran ran = run_shell("exec cut -d' ' -f5 /proc/self/stat", spec);
    EXPECT_EQ(ran.out, std::to_string(own ? ran.pid : ::getpgrp()) + "\n") << "own " << own;
  }
}

TEST(StartProcess, EnvironmentFolderAndStreamsAsAsked) {
  ProcessSpec spec;
  spec.env = std::vector<std::string>{"GREETING=hello there"};
  spec.cwd = "/tmp";
  spec.in = ChildStream::null;
  spec.out = ChildStream::to_stderr;
  spec.err = ChildStream::pipe;
  // Only the given environment: no HOME from this process.
  Ran ran = run_shell("pwd; echo \"$GREETING\" \"${HOME-none}\"; cat; echo end >&2", spec);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "/tmp\nhello there none\nend\n");
  EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0);
}

ProcessSpec spec_of(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

// A program that cannot be run is an error of the start, not an exit.
TEST(StartProcess, ProgramThatCannotRunIsAStartError) {
  ProcessSpec on_path = spec_of({"no-such-program-anywhere"});
  on_path.search_path = true;
  ProcessSpec no_folder = spec_of({"/bin/sh", "-c", "true"});
  no_folder.cwd = "/no/such/folder";
  struct Case {
    ProcessSpec spec;
    int expected;
  } cases[] = {
      {spec_of({"/no/such/program"}), ENOENT},
      {on_path, ENOENT},
      {spec_of({"/etc/passwd"}), EACCES},
      {no_folder, ENOENT},
  };
  for (const auto& c : cases) {
    auto started = start_process(c.spec);
    ASSERT_FALSE(started.has_value()) << c.spec.argv[0];
    EXPECT_EQ(started.error().value(), c.expected) << c.spec.argv[0];
  }
  ProcessSpec found = spec_of({"sh", "-c", "exit 0"});
  found.search_path = true;
  found.reap = true;
  EXPECT_TRUE(start_process(found).has_value());
}

// The reaper hands over the exit status, and it is a counted thread: asked
// to stop it stops waiting, and the child is left to whoever waits next.
TEST(StartProcess, ReaperSeesTheExitAndIsCounted) {
  std::promise<int> status;
  auto seen = status.get_future();
  ProcessSpec quick = spec_of({"/bin/sh", "-c", "exit 3"});
  quick.reap = true;
  quick.exited = [&status](int s) { status.set_value(s); };
  ASSERT_TRUE(start_process(quick).has_value());
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  int s = seen.get();
  EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 3);

  bool called = false;
  ProcessSpec waiting = spec_of({"/bin/sh", "-c", "read line"});
  waiting.in = ChildStream::pipe;
  waiting.reap = true;
  waiting.exited = [&called](int) { called = true; };
  auto started = start_process(waiting);
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(background::end_all(std::chrono::seconds(5)));
  int st = 0;
  EXPECT_EQ(::waitpid(started->pid, &st, WNOHANG), 0);
  // Once the child has ended (seen without reaping it), a reaper still at
  // work would take it within moments; none does.
  started->in.reset();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(started->pid), &info, WEXITED | WNOWAIT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(called);
  EXPECT_EQ(::waitpid(started->pid, &st, WNOHANG), started->pid);
}

}  // namespace
}  // namespace rz
