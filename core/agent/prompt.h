// What the model reads besides the person's words: the system prompt of a
// tab conversation, and the context block (editor, selection, focus, last
// error, result sample, screen state) appended to each message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/team/workspace.h"
#include "engines/model.h"

namespace rz {

struct TabFacts {
  std::string env_name;
  std::string ai_policy;
  bool env_protected = false;
  std::string conn_name;
  std::string engine;  // kind text: postgres, mysql, redis, mongo, elastic
};

std::string tab_system_prompt(const TabFacts& facts, std::string_view conn_id,
                              const std::optional<std::string>& database, std::string_view version);

// The prompt of the full-screen Agent, which is bound to no connection:
// the environments and connections it may use (at most 200 listed).
std::string workspace_agent_prompt(const Workspace& ws, std::string_view display_name, bool team_account);
// Whether a team object is shared with the team at all.
bool shared_in_team(const WorkspaceObject& obj);

// The person's text followed by the <context> element and, when `ui` has
// members, the <ui_state> element. Text inside the fences cannot close
// them: a run of backticks as long as the fence is broken up, and angle
// brackets that would form one of the element tags are escaped.
std::string message_with_context(std::string_view text, const Json& context, std::string_view ai_policy);

}  // namespace rz
