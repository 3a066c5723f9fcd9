// The program entry: reads the command line, sets up logging and the task
// runtime, and runs the desktop window, or the windowless host with
// --headless. A link of the program's scheme may be the one argument.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"
#include "base/work_gate.h"
#include "core/mcp/runtime_file.h"
#include "core/records/app_state.h"
#include "desktop/crash_report.h"
#include "desktop/headless.h"
#include "desktop/logging.h"
#include "desktop/memory.h"
#include "desktop/stop_signals.h"
#ifdef RZ_HAVE_WINDOW
#include "desktop/window/run_desktop.h"
#include "desktop/window_module.h"
#endif

namespace {

// Threads beside the runtime (tunnels, HTTP transfers) still ending when
// the runtime stops: the process waits for them this long.
constexpr std::chrono::seconds kBackgroundGoodbye{3};

// A blocking step (a driver's handshake, a file copy) cannot be stopped
// half-way; one left by a call that was cancelled on the way out may still
// run when the executors stop. Their threads are waited for this long; then
// the process ends without them, with its runtime file removed.
constexpr std::chrono::seconds kBlockingGoodbye{2};

// The cancels of statements and the kills of scripts still on their way
// to their servers get this long.
constexpr std::chrono::seconds kCleanupGoodbye{3};

// Detached tasks outside the core (the remote link's sessions, the shell's
// own follow-ups) get this long to unwind once their gate is closed.
constexpr std::chrono::milliseconds kDetachedGoodbye{1000};

// The way out, before the runtime is destroyed: the detached tasks still at
// work are stopped and waited for, then its executors stop, then the
// threads beside it end (they resume their waiters on those executors, and
// must not run inside libssh, OpenSSL or the logger while their exit
// handlers free them), then only a runtime file that names this process is
// removed.
void end_runtime(rz::Runtime& runtime, int status) {
  // What ends statements and scripts on servers goes out first: nothing the
  // program started may go on running there after it ended.
  if (!rz::cleanup_work().wait(kCleanupGoodbye)) {
    std::fputs("rozuzover: a server did not take a cancel in time; ending without it\n", stderr);
  }
  rz::cleanup_work().close();
  rz::process_work().close();
  if (!rz::process_work().wait(kDetachedGoodbye)) {
    std::fputs("rozuzover: a background task did not end in time; ending without it\n", stderr);
  }
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  std::thread watch([&] {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, kBlockingGoodbye, [&] { return stopped; })) return;
    std::fputs("rozuzover: a blocking step did not end in time; ending without it\n", stderr);
    rz::remove_runtime_file_at_exit();
    std::_Exit(status);
  });
  runtime.shutdown();
  {
    std::lock_guard lock(m);
    stopped = true;
  }
  cv.notify_all();
  watch.join();
  if (!rz::background::end_all(kBackgroundGoodbye)) {
    std::fputs("rozuzover: a tunnel or a transfer did not end in time; ending anyway\n", stderr);
  }
  rz::remove_runtime_file_at_exit();
}

constexpr int kUsageStatus = 2;
constexpr int kFatalStatus = 101;

struct Options {
  bool headless = false;
  bool version = false;
  bool help = false;
  std::optional<std::string> data_dir;
  std::vector<std::string> positional;  // a link handed over by the desktop
};

void print_usage(std::FILE* to) {
  std::fputs(
      "usage: rozuzover [--data-dir DIR] [rozuzover://LINK]\n"
      "       rozuzover --headless [--data-dir DIR]\n"
      "       rozuzover --version\n"
      "       rozuzover --help\n",
      to);
}

// Answers the options, or nothing after a usage message.
std::optional<Options> read_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      o.headless = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--data-dir") {
      if (i + 1 >= argc) {
        std::fputs("rozuzover: --data-dir needs a folder\n", stderr);
        return std::nullopt;
      }
      o.data_dir = argv[++i];
    } else if (arg.starts_with("--data-dir=")) {
      o.data_dir = std::string(arg.substr(std::string_view("--data-dir=").size()));
    } else if (!arg.starts_with("-")) {
      o.positional.emplace_back(arg);
    } else {
      std::fprintf(stderr, "rozuzover: unknown argument %.*s\n", static_cast<int>(arg.size()),
                   arg.data());
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  rz::bound_allocator();
  auto options = read_options(argc, argv);
  if (!options) {
    print_usage(stderr);
    return kUsageStatus;
  }
  if (options->help) {
    print_usage(stdout);
    return 0;
  }
  if (options->version) {
    std::printf("%.*s\n", static_cast<int>(rz::kAppVersion.size()), rz::kAppVersion.data());
    return 0;
  }
  rz::install_crash_report();
  // The MCP servers, the connection pools, tunnels and child programs all
  // hold descriptors; the usual soft limit of 1024 is far below what the
  // system allows.
  (void)rz::raise_descriptor_limit();
  // SIGTERM, SIGINT and SIGHUP take the ordinary way out; set before the
  // runtime's threads exist.
  rz::StopSignals stop;
  if (!options->headless) {
#ifdef RZ_HAVE_WINDOW
    try {
      rz::setup_logging(rz::LogStream::standard_output);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rozuzover: logging was not set up: %s\n", e.what());
    }
    try {
      rz::Runtime runtime;
      rz::WindowOptions window;
      window.data_dir = options->data_dir;
      window.stop = &stop;
      // The program path, then the arguments the desktop passed.
      window.arguments.emplace_back(argv[0]);
      for (auto& a : options->positional) window.arguments.push_back(a);
      int status = rz::run_window_module(runtime, std::move(window));
      end_runtime(runtime, status);
      return status;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "rozuzover: fatal: %s\n", e.what());
      return kFatalStatus;
    }
#else
    std::fputs(
        "rozuzover: the desktop window is not available in this build; "
        "run `rozuzover --headless` to serve calls as JSON lines on standard input and output\n",
        stderr);
    return kUsageStatus;
#endif
  }
  if (!options->positional.empty()) {
    std::fputs("rozuzover: --headless takes no links\n", stderr);
    print_usage(stderr);
    return kUsageStatus;
  }

  try {
    rz::setup_logging(rz::LogStream::standard_error);
  } catch (const std::exception& e) {
    // The program runs on without a logger of its own.
    std::fprintf(stderr, "rozuzover: logging was not set up: %s\n", e.what());
  }

  try {
    rz::Runtime runtime;
    rz::HeadlessOptions headless;
    headless.data_dir = options->data_dir;
    headless.stop = &stop;
    int status = rz::run_headless(runtime, headless);
    end_runtime(runtime, status);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rozuzover: fatal: %s\n", e.what());
    return kFatalStatus;
  } catch (...) {
    std::fputs("rozuzover: fatal: start-up failed\n", stderr);
    return kFatalStatus;
  }
}
