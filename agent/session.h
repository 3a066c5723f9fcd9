// Claude Code mode: one child of the program per tab, kept between turns,
// driven in stream-json mode. A launch prepares the turn folder (the MCP
// configuration with the session's bearer token, the system prompt, the
// settings), starts the child with the built-in MCP server as its only
// source of tools, and keeps the tail of its standard error. A turn writes
// one user record to the child and reads its output lines into turn events
// until the result record, an unusable MCP server, the end of the output or
// the person's stop.
//
// The turn folder is made with mkdtemp (mode 0700) and mcp.json, which holds
// the bearer token, with mode 0600. mcp.json goes when the turn ends (a kept
// child read it at its start), the folder when the session is dropped.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/child.h"
#include "agent/events.h"
#include "agent/turn_event.h"
#include "base/json.h"
#include "base/stop.h"

namespace rz::agent {

struct ClaudeLaunch {
  fs::path program;  // empty: not found
  std::optional<fs::path> config_dir;
  std::string model;
  std::string system_prompt;
  std::string user_text;
  std::string mcp_address;
  std::string session_token;
  fs::path working_folder;
  std::vector<std::string> extra_args;
  std::vector<Json> attachments;
  EnvPairs env;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> settings;
};

// SHA-256 over the ten settings that decide whether a kept child fits a
// launch (not the text, attachments or resume id), as 64 hex digits.
std::string launch_fingerprint(const ClaudeLaunch& launch);
// The argument list of a launch whose turn folder files are as given.
std::vector<std::string> launch_arguments(const ClaudeLaunch& launch, const fs::path& mcp_json,
                                          const std::optional<fs::path>& settings_json,
                                          const std::optional<fs::path>& system_md,
                                          const std::optional<std::string>& resume);

struct ClaudeSession {
  std::unique_ptr<Child> child;
  std::unique_ptr<Pipe> stdin_pipe;
  std::shared_ptr<LineQueue> stdout_lines;
  std::shared_ptr<OutputTail> stderr_tail;
  std::string fingerprint;
  std::optional<std::string> session_id;
  std::chrono::steady_clock::time_point turn_started;
  fs::path turn_folder;

  ClaudeSession() = default;
  ClaudeSession(const ClaudeSession&) = delete;
  ClaudeSession& operator=(const ClaudeSession&) = delete;
  ~ClaudeSession();
};

// Starts a child for the launch; an English error text on failure, with
// nothing left behind (no folder, no process).
std::expected<std::unique_ptr<ClaudeSession>, std::string> spawn_claude_code(
    Executor ex, const ClaudeLaunch& launch, const std::optional<std::string>& resume);

struct ClaudeTurnOutcome {
  std::optional<Usage> usage;
  std::string text;
  std::optional<std::string> session_id;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error;
  bool cancelled = false;
};

// One turn; exactly one Done or Error reaches the sink.
Task<ClaudeTurnOutcome> run_claude_code_session(ClaudeLaunch launch, StopToken handle,
                                                TurnSink sink, std::shared_ptr<AgentMaps> maps,
                                                std::string tab_id);

// Closes the tab's kept child, if any (killed, waited for, dropped).
Task<void> close_claude_session(std::shared_ptr<AgentMaps> maps, std::string tab_id);
// Closes every kept child whose latest turn started more than `idle`
// before `now` (exactly `idle` survives), one after another with the map
// locked, so a turn that needs its tab's child waits for the sweep. Answers
// the tabs whose children were closed.
Task<std::vector<std::string>> close_idle_claude_sessions(
    std::shared_ptr<AgentMaps> maps, std::chrono::steady_clock::duration idle,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace rz::agent
