// Who the application is and what its one window looks like: identity,
// package information, the main window's settings, and the build and
// bundle sections, together with the security policy and the service
// settings in one `AppConfig`. Every value is a constant of the build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/runtime/version.h"
#include "desktop/config/plugin_settings.h"
#include "desktop/config/security_policy.h"

namespace rz {

inline constexpr std::string_view kProductName = "Rozuzover";
inline constexpr std::string_view kMainWindowLabel = "main";

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, without the "-"
  std::string build;  // build part, without the "+"
  bool operator==(const SemanticVersion&) const = default;
};

// Strict semantic-version text: three numbers without leading zeros, an
// optional "-pre" and an optional "+build" of dot-separated identifiers.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;  // the program's own code package
};

// Nothing only if the version constant does not parse.
std::optional<PackageInfo> package_info();

enum class TitleBarStyle { visible, transparent, overlay };

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // a page of the embedded front end
  std::string title;               // empty: the window layer's own placeholder
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool drag_drop_enabled = true;
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;

  // The settings under their configuration keys (lower camel case), in the
  // order of the fields.
  Json to_json() const;
};

WindowSettings main_window_settings();

// An address of the form scheme://host[:port]/path, as the build section
// holds the front end's development server.
struct DevUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};
std::optional<DevUrl> parse_dev_url(std::string_view text);

struct BuildSettings {
  DevUrl dev_url;
  std::string frontend_dist;  // relative to the configuration's folder
};

struct DiskImageLayout {
  std::uint32_t window_width = 0, window_height = 0;
  std::pair<std::int32_t, std::int32_t> app_position, applications_position;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
  std::uint32_t android_min_sdk = 0;
  DiskImageLayout dmg;
};

struct AppConfig {
  std::string product_name;
  std::string version;     // the version as text, "0.3.3"
  std::string identifier;  // reverse-domain identifier; also the keyring service name
  std::vector<WindowSettings> windows;
  CspDirectives csp;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;

  const WindowSettings* window(std::string_view label) const;
};

// Nothing only if a constant (the development address) does not parse.
std::optional<AppConfig> app_config();

}  // namespace rz
