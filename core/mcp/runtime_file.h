// The runtime file: a small JSON file in the user's home folder that tells
// other programs on this computer where the public MCP server listens. It
// exists while this process's public server runs; a file written by another
// process (its "pid" is not ours) is never removed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace rz {

// $HOME/.rivazeru/rozuzover/runtime.json, or ROZUZOVER_RUNTIME_FILE when
// ROZUZOVER_ALLOW_ENV is set; none without a home folder.
std::optional<std::filesystem::path> runtime_file_path();

// Writes the file for `port` atomically (a temporary file beside it,
// flushed, then renamed over it), readable by this user only.
std::expected<void, std::string> write_runtime_file(const std::filesystem::path& path,
                                                    std::uint16_t port);
// Removes the file only when it names this process.
std::expected<void, std::string> remove_runtime_file(const std::filesystem::path& path);

// The removal at exit; errors are dropped.
void remove_runtime_file_at_exit();

}  // namespace rz
