// The Claude Code program on this computer: where its executable is, how
// it is run for a short question under a time limit, and what one check of
// its version and sign-in learned (`ClaudeStatus`).
//
// Nothing is cached here: every call searches and runs afresh; callers keep
// what they learn.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/child.h"
#include "agent/error.h"
#include "base/exec.h"
#include "base/json.h"

namespace rz::agent {

struct ClaudeStatus {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  bool logged_in = false;
  std::optional<std::string> account;
  std::optional<std::string> subscription;
  std::optional<std::string> auth_method;
  std::optional<std::string> error;
};
// The eight members in their order; absent values as null.
Json claude_status_json(const ClaudeStatus& status);

// $HOME; none when unset or empty.
std::optional<fs::path> home_dir();
fs::path expand_home(std::string_view path);
bool is_file_path(const fs::path& path);

inline constexpr std::chrono::seconds kShellLookupLimit{8};

// The configured path (trimmed; a folder holds "claude"), else the usual
// places, PATH and the login shell's `command -v claude`.
Task<std::expected<fs::path, AgentError>> find_claude_cli(std::optional<std::string> configured);

struct ClaudeRun {
  int status = -1;
  std::string out;
  std::string err;
};
Task<std::expected<ClaudeRun, AgentError>> run_claude(ClaudeCli cli, std::vector<std::string> args,
                                                      std::chrono::milliseconds limit);

Task<ClaudeStatus> claude_cli_status(std::optional<std::string> configured,
                                     std::optional<fs::path> config_dir);

// The next name from `pos` on that is a sign-in variable of the program.
std::optional<std::string> first_claude_auth_env_var(const std::vector<std::string>& names,
                                                     std::size_t& pos);

}  // namespace rz::agent
