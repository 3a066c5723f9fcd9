// The program file on Linux: whether this copy may update itself, the
// atomic replacement of the file by a verified download, and the restart.
//
// Rule for "installed by its installer": a copy updates itself when its
// program file (the target of /proc/self/exe, or the path the options name)
// is a regular file, no folder from the file's own folder up to the root
// holds a CMakeCache.txt (the mark of a build tree), and this user may write
// both the file and its folder (the replacement is a rename inside that
// folder). A copy installed by the system's package manager is not writable
// by the user and is left to that package manager.
//
// Replacement: the bytes go to a new file in the same folder (so the rename
// never crosses a file system), are synced, read back and checked again
// with the caller's verifier, get the old file's permission bits, and only
// then are renamed over the program file; the folder is synced after. Any
// failure removes the new file and leaves the old program untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace rz::update {

// The running program's file (the target of /proc/self/exe).
Result<std::filesystem::path> running_program_path();

// The text saying why this copy does not update itself, or none.
std::optional<std::string> not_installed_reason(const std::filesystem::path& program);

// A `wrong_kind` failure when `bytes` is not an ELF program of the same
// class, byte order and machine as the file at `program`.
Result<void> check_program_kind(const std::filesystem::path& program,
                                std::span<const std::uint8_t> bytes);

// Replaces `program` with `bytes` as described above. `verify` is run on
// the bytes read back from the new file before the rename.
Result<void> replace_program_file(
    const std::filesystem::path& program, std::span<const std::uint8_t> bytes,
    const std::function<Result<void>(std::span<const std::uint8_t>)>& verify);

// Starts `program` again in place of this process with the arguments this
// process was started with. Returns only on failure.
Result<void> reexec_program(const std::filesystem::path& program);

}  // namespace rz::update
