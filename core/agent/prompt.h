// What the model reads besides the person's words: the system prompt of a
// tab conversation, and the context block (editor, selection, focus, last
// error, result sample, screen state) appended to each message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/object_access.h"
#include "core/workspace/workspace_record.h"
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

// The system prompt of a conversation about the whole workspace ("ask:"
// tabs): the environments and connections that `access` (the person's
// access record) may reach, at most 200 connections by name and the rest
// counted, how to reach them (the MCP tools, or `tlm` in a shell) and the
// app's language. Environments whose AI policy is "off" are left out; with
// `team_account` only connections shared in the team are listed. Names
// are escaped so that they cannot open or close the message framing.
// `role` is the person's trusted role (`trusted_role`).
std::string connection_context_prompt(const Workspace& ws, const TrustedRole& role,
                                      const ToolCaller& access, bool shell_mode, bool team_account);
// The same for the current request's workspace and the person's access.
std::string connection_context_prompt(const CorePtr& core, const Ctx& ctx, bool shell_mode,
                                      bool team_account);

// The connection of a query tab's conversation: `connId` of its context
// (none when missing or not a text), returned as it is, empty included.
Result<std::string> require_tab_connection(const std::optional<std::string>& conn_id);

// Text set inside the framing of what the model reads (the context,
// screen-state and attachment elements), written so that it cannot open or
// close one of those elements.
std::string escape_tags(std::string_view text);

// The person's text followed by the <context> element and, when `ui` has
// members, the <ui_state> element. Text inside the fences cannot close
// them: a run of backticks as long as the fence is broken up, and angle
// brackets that would form one of the element tags are escaped.
std::string message_with_context(std::string_view text, const Json& context,
                                 std::string_view ai_policy);

}  // namespace rz
