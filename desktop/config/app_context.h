// The application context: everything the build fixed, in one record that
// the desktop shell builds once at start-up, before any window exists, and
// then only reads: the configuration, the package information, the
// embedded front end, the default window icon and the web content's
// access list.
//
// Start-up calls `create_app_context`, which builds the record on a thread
// of its own with an 8 MiB stack and waits for it. Building reads no file
// and waits on nothing; it fails only if a constant of the build does not
// parse, which ends the process with one line on standard error and exit
// status 101. The one tolerated failure is the default window icon (decoded
// from the embedded "/icon.png"): a warning, and the icon stays absent.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/config/app_config.h"
#include "desktop/config/command_access.h"
#include "desktop/config/embedded_files.h"
#include "desktop/config/icon_image.h"

namespace rz {

// The embedded file that serves as the default window icon.
inline constexpr std::string_view kDefaultIconPath = "/icon.png";

struct AppContext {
  AppConfig config;
  std::unique_ptr<const EmbeddedFilesSource> files;  // never null in a built context
  PackageInfo package;
  std::optional<IconImage> default_window_icon;
  CommandAccess command_access;
};

// The application icon from the embedded files; absent (with a warning
// "failed to load the default window icon from the application icon
// resource: <cause>") when it is missing or does not decode.
std::optional<IconImage> load_default_window_icon(const EmbeddedFilesSource& files);

// Builds the context on the calling thread, in this order: configuration,
// file provider, default window icon, package information, access list.
// The error names the constant that did not parse.
std::expected<AppContext, std::string> build_app_context(EmbeddedFiles files);

// Runs `build_app_context` on the context thread (8 MiB stack) and waits.
// The error is the builder's, or "unable to create thread with 8MiB stack".
std::expected<AppContext, std::string> build_app_context_on_thread(EmbeddedFiles files);

// Start-up's form: a failure writes one line to standard error and ends the
// process with exit status 101.
AppContext create_app_context(EmbeddedFiles files);

}  // namespace rz
