// Where the program keeps its data: the store, the vault key file and the
// folders of the other subsystems.
//
// An explicit folder (the --data-dir option) wins; otherwise the folder is
// "rozuzover" under $XDG_DATA_HOME, or under $HOME/.local/share when that
// variable is unset, empty or relative (the base-directory rules ignore a
// relative value). Without either variable there is no folder, and the
// boot fails with the text given here.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace rz {

inline constexpr const char* kAppFolderName = "rozuzover";

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The data folder as an absolute path, or why there is none.
std::expected<std::filesystem::path, std::string> resolve_data_dir(
    const std::optional<std::string>& explicit_dir, const EnvLookup& env = process_env);

}  // namespace rz
