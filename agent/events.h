// The events of a running turn on their way to the front end: the per-tab
// maps a turn shares with the agent methods, the live message that keeps the
// parts shown while streaming, the `agent` event payloads, the sign-in
// rewording of errors, and the sink and summary through which a turn emits.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host.h"
#include "agent/turn_event.h"
#include "base/json.h"
#include "base/stop.h"
#include "base/sync.h"

namespace rz::agent {

struct LiveMessage {
  std::string message_id;
  std::vector<Json> parts;
};

struct ClaudeSession;

// The agent's per-tab maps, each keyed by tab id and behind its own lock.
// Lock order: `generations_m` first; the others inside it one at a time,
// never two together, never across an await.
struct AgentMaps {
  std::mutex turns_m;
  std::map<std::string, StopToken> running_turns;
  std::mutex live_m;
  std::map<std::string, LiveMessage> live_messages;
  std::mutex generations_m;
  std::map<std::string, std::uint64_t> generations;
  // Held only to take a tab's child out or to put one back.
  std::shared_ptr<AsyncMutex> sessions_m = AsyncMutex::create();
  std::map<std::string, std::unique_ptr<ClaudeSession>> claude_sessions;

  AgentMaps();
  ~AgentMaps();
};

// Updates the tab's live message with the event (nothing without an entry),
// then publishes the `agent` event; SessionStarted is not published.
void agent_event_to_front_end(AgentMaps& maps, TurnEnv& env, const std::string& tab_id,
                              const std::string& message_id, const TurnEvent& event);
// The event's `agent` payload without `tabId` and `messageId`; none for
// SessionStarted.
std::optional<Json> event_payload(const TurnEvent& event);

// A person-facing message for a recognised sign-in or start-up failure.
std::optional<std::string> claude_code_error_message(std::string_view text,
                                                     std::string_view auth_identity,
                                                     std::string_view label);

struct TurnSink {
  std::string auth_identity;
  std::string account_label;
  std::string tab_id;
  std::string message_id;
  std::shared_ptr<AgentMaps> maps;
  std::shared_ptr<TurnEnv> env;

  void emit(TurnEvent event) const;
};

// API mode's running account of a turn.
struct TurnSummary {
  Usage usage;
  std::vector<Json> messages;
  std::string text;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error;
  bool cancelled = false;

  void emit(const TurnSink& sink, TurnEvent event);
  void emit_cancelled(const TurnSink& sink);
};

}  // namespace rz::agent
