#include "desktop/crash_report.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace rz {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Only async-signal-safe calls from here on: write, backtrace_symbols_fd,
// raise.
void put(const char* s) {
  std::size_t n = ::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void put_number(long v) {
  char digits[24];
  int i = sizeof digits - 1;
  digits[i] = '\0';
  bool negative = v < 0;
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && i > 1);
  if (negative) digits[--i] = '-';
  put(digits + i);
}

void on_fatal_signal(int sig) {
  // A second fatal signal while this one is written ends the process at
  // once: the handler was reset to the default action on entry.
  put("rozuzover: fatal signal ");
  put_number(sig);
  put(" (");
  put(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
  put(") in thread ");
  put_number(static_cast<long>(::gettid()));
  put("; stack:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  ::raise(sig);
}

}  // namespace

void install_crash_report() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  // backtrace loads its unwinder on first use, which allocates: done here,
  // not in the handler.
  void* warm[2];
  ::backtrace(warm, 2);
  // A stack overflow leaves no stack for the handler: it gets its own.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace rz
