// The one table of the MCP tools, for outside MCP clients and the in-app
// agent alike. A row holds all there is to know of a tool: its name, the
// description and argument schema a model reads, which callers' catalogues
// list it, whose arguments are read against its schema, who may call it
// and the handler that answers. The catalogue (catalogue.h) and the call
// entry (tool_call.h) read it; nothing else names a tool's rules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

// A set of caller kinds.
class CallerKinds {
 public:
  constexpr CallerKinds() = default;
  constexpr CallerKinds(std::initializer_list<CallerKind> kinds) {
    for (CallerKind k : kinds) bits_ |= bit(k);
  }
  constexpr bool has(CallerKind kind) const { return (bits_ & bit(kind)) != 0; }

 private:
  static constexpr std::uint8_t bit(CallerKind kind) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(kind));
  }
  std::uint8_t bits_ = 0;
};

// One tool call; `ctx` already carries the call's workspace scope.
using McpToolHandler = Task<Result<Json>> (*)(CorePtr core, Ctx ctx, ToolCaller caller, Json args);

struct McpTool {
  std::string_view name;
  std::string description;
  // The JSON Schema of the arguments; agent sessions have a connection of
  // their conversation, so `connection` is never required of them.
  Json (*schema)(bool for_agent_session);
  // Whose catalogue lists the tool: MCP clients' (mcp) and agent
  // sessions' (agent). The shell tool is in neither: only the sessions
  // that run it see it, on its own.
  CallerKinds listed;
  // The callers whose arguments must match the schema (unknown and
  // workspace-like arguments refused); the front end is never checked.
  CallerKinds checked;
  // Who may call it; anyone else is told the tool does not exist.
  CallerKinds callers;
  McpToolHandler run;
};

// The work the agent sessions (core/agent) do for the tools: the widget
// and proposal tools, which only agent sessions call, and the database of
// the calling tab's context, as the agent's last turn in that tab set it
// (none outside a tab).
class AgentSessions {
 public:
  virtual ~AgentSessions() = default;
  virtual Task<Result<Json>> visualize(CorePtr core, Ctx ctx, ToolCaller caller,
                                       Json args) const = 0;
  virtual Task<Result<Json>> propose_query(CorePtr core, Ctx ctx, ToolCaller caller,
                                           Json args) const = 0;
  virtual std::optional<std::string> tab_database(const CorePtr& core,
                                                  const ToolCaller& caller) const = 0;
};

// The team's audit log that the audit tool lists in a team workspace
// (core/share); `filter` is null when none was given.
class TeamAuditLog {
 public:
  virtual ~TeamAuditLog() = default;
  virtual Task<Result<Json>> list(CorePtr core, Ctx ctx, Json filter) const = 0;
};

// What the core holds of both, made when it is opened and fixed from then
// on. Refuses a missing one.
Result<std::shared_ptr<SubsystemState>> make_tool_work(const AgentSessions* agent_sessions,
                                                       const TeamAuditLog* team_audit_log);
const AgentSessions& agent_sessions_of(const Core& core);
const TeamAuditLog& team_audit_log_of(const Core& core);

// The database of the calling tab's context; none outside a tab.
std::optional<std::string> caller_tab_database(const CorePtr& core, const ToolCaller& caller);

// Every tool, in the order the catalogues list them.
std::span<const McpTool> mcp_tools();
const McpTool* find_mcp_tool(std::string_view name);
// Whether `key` names one of the tool's arguments in its schema for agent
// sessions or for the others, read from names gathered once.
bool mcp_tool_takes(const McpTool& tool, bool for_agent_session, std::string_view key);

}  // namespace rz
