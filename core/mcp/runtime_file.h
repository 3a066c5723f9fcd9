// The runtime file: a small JSON file that tells other programs on this
// computer where the public MCP server listens. There is one per data
// folder, so that programs on different folders never share one; it exists
// while this process's public server runs, and a file written by another
// process (its "pid" is not ours) is never removed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace rz {

// For the program on `data_dir`: $HOME/.rivazeru/rozuzover/runtime.json
// when that is the usual folder $HOME/.local/share/rozuzover, else
// runtime.json inside the data folder itself; ROZUZOVER_RUNTIME_FILE when
// ROZUZOVER_ALLOW_ENV is set. None only without any folder.
std::optional<std::filesystem::path> runtime_file_path(const std::filesystem::path& data_dir);

// Writes the file for `port` atomically (a temporary file beside it,
// flushed, then renamed over it), readable by this user only.
std::expected<void, std::string> write_runtime_file(const std::filesystem::path& path,
                                                    std::uint16_t port);
// Removes the file only when it names this process.
std::expected<void, std::string> remove_runtime_file(const std::filesystem::path& path);

// The removal at exit of the file this process last wrote; errors are
// dropped.
void remove_runtime_file_at_exit();

}  // namespace rz
