// The Claude Code program's stream-json output, one JSON object per line,
// read into turn events: the session id, streamed text and thinking, tool
// starts and ends, and the final result with usage and cost.
//
// The program sends each answer twice when partial messages are on: as
// deltas ("stream_event") and then whole ("assistant"). Text of a message
// that arrived as deltas is not taken again from the whole message, while
// its tool uses are taken only from the whole message, where their input is
// complete.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/turn_event.h"
#include "base/json.h"

namespace rz::agent {

struct ClaudeResult {
  Usage usage;
  std::string subtype;
  std::vector<std::string> errors;
  std::optional<std::string> result;
  std::optional<std::string> stop_reason;
  std::optional<std::string> session_id;
  bool is_error = false;
};

struct ClaudeStreamState {
  std::optional<ClaudeResult> result;
  std::string answer_text;
  std::string mcp_server_name = "tlm";
  std::optional<std::string> session_id;
  std::optional<std::string> mcp_failure_status;
  std::set<std::string> streamed_message_ids;
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>>
      started_tools;
  std::set<std::string> finished_tool_ids;
  bool session_announced = false;
};

std::vector<TurnEvent> cli_event(ClaudeStreamState& state, std::string_view line);
std::vector<std::pair<std::string, std::string>> unfinished_tools(const ClaudeStreamState& state);

double sum_cost_usd(const Json& object);
Json tool_result_value(const Json& content);
std::string tool_display_name(std::string_view name);
std::string result_error_text(const ClaudeResult& result);
// The `content` of a user record: the text block, then copies of `blocks`.
Json cli_text_content(std::string_view text, const std::vector<Json>& blocks);

}  // namespace rz::agent
