// The desktop window as a part of the program that is loaded only when a
// window opens: the windowless host and the command line never load GTK,
// WebKitGTK or the tray and notification libraries.
//
// The module is built beside the program and carried inside the program
// file itself, so that the program stays one file (the updater replaces it
// as one) and the window can never come from anywhere else: it is copied
// into an anonymous memory file and loaded from there. Everything the
// module needs from the core it takes from the program, which exports its
// names; the module brings only the window, its configuration and the
// updater.
#pragma once

#include <string>

#include "base/exec.h"

namespace rz {

struct WindowOptions;

// Loads the window module and runs the window as `run_desktop` does.
// Answers the window's exit status, or 101 with a message on standard error
// when the module cannot be loaded.
int run_window_module(Runtime& runtime, WindowOptions options);

}  // namespace rz
