// The agent's state in the core: the per-tab maps a turn shares with the
// agent methods, the in-app agent sessions by token, the database of each
// tab's context, and the tool kit's log. Each map has its own lock; see
// agent/events.h for the order they are taken in.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "base/error.h"
#include "base/sync.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// One in-app agent session: a read-only caller pinned to its conversation.
struct AgentSession {
  std::string tab_id;
  std::string workspace;
  bool shared_only = false;
  std::optional<std::string> pinned_connection;
};

struct AgentRuntime {
  std::shared_ptr<agent::AgentMaps> maps = std::make_shared<agent::AgentMaps>();
  std::mutex sessions_m;
  std::map<std::string, AgentSession> sessions;  // by agent-session token
  std::mutex tab_db_m;
  std::map<std::string, std::optional<std::string>> tab_db;
  std::mutex tools_m;
  std::vector<std::string> tools_log;
  std::atomic<bool> installing{false};
  // One command-line set-up at a time: each revokes the token of the one
  // before, so two at once could leave a revoked token in the profile.
  std::shared_ptr<AsyncMutex> cli_setup = AsyncMutex::create();
};

AgentRuntime& agent_runtime(Core& core);

// A tab id names a folder: it must be a plain name (not empty, ".", "..",
// and without NUL, "/" or "\"); bad_request "invalid tabId" otherwise.
Result<void> check_tab_id(std::string_view tab_id);
// The tab's conversation folder, known to lie directly inside the data
// folder's "agent" folder; none for an id that is not a plain name.
std::optional<std::filesystem::path> conversation_folder(const Core& core, std::string_view tab_id);

}  // namespace rz
