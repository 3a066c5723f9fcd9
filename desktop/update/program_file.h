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
// Replacement: the download is written as it arrives to a new file in the
// same folder (so the rename never crosses a file system), private to the
// user and not executable; it is synced and its bytes as they are on disk
// are checked by the caller; only then does it get the old file's permission
// bits, at most rwxr-xr-x, and is renamed over the program file; the folder
// is synced after. Any failure removes the new file and leaves the old
// program untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// A new program file being written beside the program it is to replace.
// The file is removed when this ends, unless it was installed.
class StagedProgram {
 public:
  // Creates the new file beside `program` (its real path).
  static Result<std::unique_ptr<StagedProgram>> create(const std::filesystem::path& program);
  ~StagedProgram();
  StagedProgram(const StagedProgram&) = delete;
  StagedProgram& operator=(const StagedProgram&) = delete;

  Result<void> append(std::span<const std::uint8_t> bytes);
  // Syncs the file and maps it read-only: the bytes as they are on disk,
  // valid while this lives. The file takes no more appends after this.
  Result<std::span<const std::uint8_t>> contents();
  // Gives the file the program's permission bits (without set-id, group
  // or other write bits) and renames it over the program.
  Result<void> install();
  // Removes the file now when it was not installed. A failed install calls
  // it, so that nothing is left beside the program by the time the failure
  // is answered, whichever thread lets go of this last.
  void discard();

  StagedProgram(std::filesystem::path target, int fd, std::filesystem::path path);

 private:
  std::filesystem::path target_;
  int fd_;
  std::filesystem::path path_;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  bool installed_ = false;
  bool discarded_ = false;
};

// Starts `program` again in place of this process with the arguments this
// process was started with. Returns only on failure.
Result<void> reexec_program(const std::filesystem::path& program);

}  // namespace rz::update
