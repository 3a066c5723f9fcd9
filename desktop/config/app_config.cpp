// Identity, package information, main window, build and bundle sections.
#include "desktop/config/app_config.h"

#include <charconv>

namespace rz {

namespace {

// A version number: digits, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Refused before conversion, because `from_chars` would read "01" as 1. A lone "0" has size 1
  // and passes.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // `ec` reports text with no leading digit or a value above 64 bits; the end check refuses
  // leftovers such as the "x" in "3x".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checks a dot-separated list in which each part needs at least one letter, digit or '-'. "rc.1"
// passes; "rc..1" and "rc." fail because they contain an empty part.
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    // With no further dot, `dot - start` is a huge count, which `substr` cuts down to the rest of
    // the text.
    const std::string_view part = s.substr(start, dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string_view title_bar_style_name(TitleBarStyle s) {
  switch (s) {
    case TitleBarStyle::transparent:
      return "transparent";
    case TitleBarStyle::overlay:
      return "overlay";
    case TitleBarStyle::visible:
    // A value outside the enumeration also gets the name "visible".
    default:
      return "visible";
  }
}

}  // namespace

// Peels the text from the back: "1.2.3-rc.1+build-5" gives build "build-5", then pre "rc.1", then
// the numbers 1, 2 and 3. The '+' has to be split off first, since a build part may itself contain
// '-' and would otherwise be cut there.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1))) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1))) return std::nullopt;
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  // Without a first dot, `d2` becomes npos too, so the single test below covers both missing dots.
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, d1));
  const auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = parse_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::optional<PackageInfo> package_info() {
  auto version = parse_semantic_version(std::string(kAppVersion));
  if (!version) return std::nullopt;
  return PackageInfo{
      std::string(kProductName),
      std::move(*version),
      "Rivazeru <hello@rivazeru.com>",
      "Rozuzover \u2014 a database client with an Agent beside every query box.",
      "rozuzover",
  };
}

Json WindowSettings::to_json() const {
  Json j = Json::object();
  j["label"] = label;
  j["url"] = url;
  j["title"] = title;
  j["width"] = width;
  j["height"] = height;
  // An unset minimum is written as null, so the key is present either way.
  j["minWidth"] = min_width ? Json(*min_width) : Json(nullptr);
  j["minHeight"] = min_height ? Json(*min_height) : Json(nullptr);
  j["center"] = center;
  j["dragDropEnabled"] = drag_drop_enabled;
  j["hiddenTitle"] = hidden_title;
  j["titleBarStyle"] = std::string(title_bar_style_name(title_bar_style));
  return j;
}

WindowSettings main_window_settings() {
  WindowSettings w;
  // The access list in command_access.cpp grants its operations to a window labelled "main"
  // through a constant of its own. Change both together, or the window loses the listed
  // operations.
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1340;
  w.height = 880;
  w.min_width = 1024;
  w.min_height = 700;
  w.center = true;
  // Drops stay with the page's own drag-and-drop events.
  w.drag_drop_enabled = false;
  w.hidden_title = true;
  w.title_bar_style = TitleBarStyle::overlay;
  return w;
}

std::optional<DevUrl> parse_dev_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  DevUrl url;
  url.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Searches the authority only, so a colon in the path is never taken for a port.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::uint16_t port = 0;
    const std::string_view digits = authority.substr(colon + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The 16-bit `port` makes `from_chars` report 70000 as out of range, so such an address is
    // refused rather than wrapped.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      return std::nullopt;
    }
    url.port = port;
    authority = authority.substr(0, colon);
  }
  // Tested after the port is cut off, so that ":5173" also counts as having no host.
  if (authority.empty()) return std::nullopt;
  url.host = std::string(authority);
  return url;
}

// Returns the first window with the label, or null. The pointer leads into `windows` and is good
// only while that vector is neither changed nor destroyed.
const WindowSettings* AppConfig::window(std::string_view label) const {
  for (const WindowSettings& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::optional<AppConfig> app_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);
  c.windows.push_back(main_window_settings());
  c.csp = security_policy();

  auto dev_url = parse_dev_url("http://localhost:5173/");
  if (!dev_url) return std::nullopt;
  c.build.dev_url = std::move(*dev_url);
  c.build.frontend_dist = "../ui/dist";

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.external_bins = {"binaries/tlm"};
  c.bundle.macos_minimum_system_version = "10.13";
  c.bundle.ios_minimum_system_version = "15.0";
  c.bundle.android_min_sdk = 24;
  // The two positions mirror each other about the middle of the 660-wide window: 180 from the
  // left, and 660 - 480 = 180 from the right.
  c.bundle.dmg = DiskImageLayout{660, 400, {180, 170}, {480, 170}};

  c.plugins = plugin_settings();
  return c;
}

}  // namespace rz
