// The body of one agent turn, started by agent.send and awaited by nobody.
// API mode talks to a custom model's Messages API round after round and
// runs the answer's tool calls through the tool host; Claude Code mode hands
// the turn to the tab's Claude Code session. Either way every event leaves
// through the turn's sink, the conversation row is kept up to date, and the
// tab's running-turn slot is released at the end.
//
// Only a current turn writes: one whose tab has not been cleared since the
// turn was sent (its generation is unchanged). A turn that was stopped and
// is still finishing when the tab's next turn starts leaves the newer
// turn's live message and running-turn entry alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/child.h"
#include "agent/events.h"
#include "agent/host.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/stop.h"

namespace rz::agent {

struct ClaudeReady {
  ClaudeCli cli;
  std::string model;
  EnvPairs env;
};
struct ClaudeFailed {
  std::string message;
};
using ClaudeResolution = std::variant<std::monostate, ClaudeReady, ClaudeFailed>;

struct TurnRequest {
  std::string tab_id;
  std::string message_id;
  std::string auth_identity;
  std::string account_label;
  std::string session_token;
  std::vector<Json> api_history;
  std::string text;
  std::vector<Json> attachments;
  std::string system_prompt;
  std::filesystem::path conversation_folder;
  std::optional<std::string> resume_session_id;
  ClaudeResolution claude;
  Json model_choice = Json::object();
  std::shared_ptr<TurnEnv> env;
  std::shared_ptr<AgentMaps> maps;
  StopToken turn_handle;
  std::uint64_t generation = 0;
  bool claude_code_mode = false;
};

inline constexpr unsigned kMaxToolRounds = 24;

Task<void> run_agent_turn(TurnRequest request);

// The Messages API body of one round.
Json round_body(const ApiEndpoint& endpoint, const std::vector<Json>& history,
                const std::string& system_prompt, const Json& tools);
// The person's text (and attachments) added to the API history.
void add_user_turn(std::vector<Json>& history, const std::string& text,
                   const std::vector<Json>& attachments);

}  // namespace rz::agent
