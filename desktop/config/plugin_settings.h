// Settings of the shell's deep-link and update services.
//
// Both are constants of the build. The deep-link service makes the program
// the handler of the "rozuzover" URL scheme; the updater reads the one
// manifest address over HTTPS and installs only downloads whose minisign
// signature verifies with the built-in key and names the announced version.
// The JSON objects keep their keys in insertion order (lower camel case),
// which is the order the services and the tests expect.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rz {

inline constexpr std::string_view kDeepLinkScheme = "rozuzover";
inline constexpr std::string_view kUpdateManifestUrl =
    "https://rivazeru.com/downloads/rozuzover/latest.json";

// Service name ("deep-link", "updater") -> its settings.
using PluginSettings = std::map<std::string, Json>;

// {"desktop": {"schemes": ["rozuzover"]}, "mobile": [{"appLink": false, "scheme": ["rozuzover"]}]}
Json deep_link_settings();
// {"endpoints": [...], "pubkey": ..., "requireSignedVersion": true, "windows": {"installMode":
// "passive"}}
Json updater_settings();
PluginSettings plugin_settings();

// The updater's verification key: the base64 form (152 characters) of a
// minisign public-key file. Set when the program is built (the CMake cache
// variable RZ_UPDATER_PUBKEY); a release build carries the maker's key.
std::string_view updater_public_key();

}  // namespace rz
