// The profile file that Rozuzover writes for this tool
// ($XDG_CONFIG_HOME/rozuzover/tlm.json): per workspace ("space") the MCP
// address and the access token, and which space is the default.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace rz::tlm {

struct Profile {
  std::string space;  // empty for a file without named profiles
  std::string url;
  std::string token;
};

// $XDG_CONFIG_HOME (absolute) or ~/.config, then rozuzover/tlm.json.
std::optional<std::filesystem::path> default_profile_path();

// The named space's profile, or the file's default (its top-level url and
// token); a text for the person when there is none.
std::expected<Profile, std::string> pick_profile(const Json& file,
                                                 const std::optional<std::string>& space);
std::expected<Profile, std::string> load_profile(const std::filesystem::path& path,
                                                 const std::optional<std::string>& space);

}  // namespace rz::tlm
