// One run of an outside program for the tool kit (the Python probe), made
// from a blocking thread: started with its arguments as a vector (no shell
// reads them), standard input from the null device, both outputs read
// together until they end so that a talkative program never stalls on a
// full pipe, and a time limit after which its whole process group is
// killed. A probe that hangs therefore costs the caller at most the limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rz {

struct ProgramRun {
  // The system's message when the program could not be started.
  std::optional<std::string> start_error;
  bool timed_out = false;
  // The exit code; none when it was ended by a signal (or killed at the limit).
  std::optional<int> exit_code;
  // What it wrote, each output kept up to `output_cap` bytes (the rest is
  // read and dropped).
  std::string out;
  std::string err;
};

inline constexpr std::size_t kRunOutputCap = 1u << 20;

// Blocking: waits until the program exits or `limit` has passed.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, std::size_t output_cap = kRunOutputCap);

}  // namespace rz
