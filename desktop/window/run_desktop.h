// The window mode of the program as the entry point sees it: the options
// of one start and the function that runs the window until "quit". Kept
// apart from window.h so that the entry point needs no GTK or
// configuration headers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"

namespace rz {

class StopSignals;

struct WindowOptions {
  std::optional<std::string> data_dir;               // --data-dir
  std::vector<std::string> arguments;                // the command line, program path first
  std::optional<std::filesystem::path> socket_path;  // none: the per-user socket
  bool single_instance = true;
  bool register_scheme = true;
  bool tray = true;
  bool show_window = true;
  bool ephemeral_web_data = false;  // keep no web storage (tests)
  std::chrono::milliseconds start_link_delay{2000};
  // Where a link the person follows off the front end goes; none: the
  // core's app.openUrl, which hands it to the system opener under its rule.
  std::function<void(const std::string& url)> open_elsewhere;
  // A stop signal quits as the tray's "quit" does; none: only "quit" does.
  StopSignals* stop = nullptr;
};

// The program's window mode: single instance, GTK, the app, the event loop.
// Answers the exit status: 0 after "quit" (or a stop signal) or a hand-over to the running
// copy, 1 without a display or when a running copy did not take the
// hand-over, 101 when the start-up fails.
int run_desktop(Runtime& runtime, WindowOptions options);

}  // namespace rz
