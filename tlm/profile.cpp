#include "tlm/profile.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rz::tlm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetUpHint = "set up tlm in Rozuzover first (Settings → Agent tools)";

// A string member that says something; empty text counts as none.
std::optional<std::string> filled_text(const Json& object, const char* key) {
  auto text = text_member(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<fs::path> default_profile_path() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (home && *home) {
    base = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "rozuzover" / "tlm.json";
}

std::expected<Profile, std::string> pick_profile(const Json& file,
                                                 const std::optional<std::string>& space) {
  if (!file.is_object())
    return std::unexpected(std::string("the profile file is not a JSON object"));
  const Json* entry = &file;
  Profile out;
  if (space) {
    auto profiles = file.find("profiles");
    if (profiles == file.end() || !profiles->is_object() || !profiles->contains(*space)) {
      return std::unexpected("no space named " + *space + " (see `tlm spaces`)");
    }
    entry = &(*profiles)[*space];
    out.space = *space;
  } else if (auto s = filled_text(file, "space")) {
    out.space = *s;
  }
  auto url = filled_text(*entry, "url");
  auto token = filled_text(*entry, "token");
  if (!url || !token) {
    return std::unexpected(
        std::string(space ? "that space has no address or token: " : "no default space: ") +
        kSetUpHint);
  }
  out.url = *url;
  out.token = *token;
  return out;
}

std::expected<Profile, std::string> load_profile(const fs::path& path,
                                                 const std::optional<std::string>& space) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("no profile at " + path.string() + ": " + kSetUpHint);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed) return std::unexpected(path.string() + " is not valid JSON: " + kSetUpHint);
  return pick_profile(*parsed, space);
}

}  // namespace rz::tlm
