// One round of an API-mode turn: the streamed request to the Messages API
// and its answer, read while it arrives. Text and thinking reach the front
// end as they stream; the finished round hands back the content blocks in
// the server's own shape (so they go back unchanged in the next request),
// the stop reason and the usage. The whole round races the turn's stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/error.h"
#include "agent/events.h"
#include "agent/http.h"
#include "agent/turn_event.h"
#include "base/json.h"
#include "base/stop.h"

namespace rz::agent {

struct StreamOutcome {
  Usage usage;
  std::vector<Json> content;
  std::optional<std::string> stop_reason;
};
struct StreamCancelled {};
using StreamAnswer = std::variant<StreamOutcome, AgentError, StreamCancelled>;

inline constexpr std::chrono::seconds kStreamSilenceLimit{180};

Task<StreamAnswer> read_messages_stream(ApiEndpoint endpoint, Json body, std::string& text_buffer,
                                        const TurnSink& sink, StopToken handle,
                                        std::chrono::milliseconds silence = kStreamSilenceLimit);

struct ToolUse {
  std::string id;
  std::string name;
  Json input;
};
// The next "tool_use" block at or after `pos`, moving `pos` past it.
std::optional<ToolUse> next_tool_use(const std::vector<Json>& content, std::size_t& pos);

// Appends `piece` to the string member `key` (missing or not a string: "").
void append_to_member(Json& value, const char* key, std::string_view piece);

}  // namespace rz::agent
