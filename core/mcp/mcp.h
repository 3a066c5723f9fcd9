// The MCP server: the two loopback servers through which outside agents and
// the in-app agent's Claude Code sessions reach the workspaces, their
// restarts, runtime file and status, the access tokens, the agent-session
// table and the tool calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/params.h"
#include "core/runtime/state.h"

namespace rz {

// The MCP members of the core state (lifecycle.h).
class McpServers;
std::shared_ptr<McpServers> make_mcp_servers();

// mcp.tokens and mcp.tokens.create.
Result<Json> mcp_tokens_list(const CorePtr& core, const Ctx& ctx, bool all);
Result<Json> mcp_tokens_create(const CorePtr& core, const Ctx& ctx, const ReadParams& params);

// What a token is made with.
struct TokenRequest {
  std::string name;  // trimmed; empty is refused
  // The command-line token, which replaces the workspace's last one; else
  // a personal access token.
  bool cli = false;
  // The environments it reaches (ids of no environment are left out);
  // none: every environment.
  std::optional<std::vector<std::string>> env_ids;
  bool read_only = false;
  bool auto_approve_writes = false;
  std::int64_t expires_days = 0;  // 0: never
};
// Makes a token in the current workspace: {token, info}.
Result<Json> make_mcp_token(const CorePtr& core, const Ctx& ctx, TokenRequest request);

// Starts the agent-only server on a free port, then the public one as the
// preferences say. Spawned once when the core is ready.
Task<void> start_mcp_server(CorePtr core);
// Stops the public server and starts it again as the preferences now say;
// never fails (a failed start is recorded for the status). Reconfigurations
// run one at a time.
Task<void> reconfigure_mcp_server(CorePtr core, Ctx ctx);
// The program is ending: both servers answer every call still open (its
// result within `grace`, else an error saying the program is ending) and
// stop; no reconfiguration starts a server after it.
Task<void> end_mcp_servers(CorePtr core, std::chrono::milliseconds grace);

// The status the method mcp.status answers; never fails, never waits.
Json mcp_status(const CorePtr& core, const Ctx& ctx);
// What mcp_status rests on, read before it: the same stamp, the same status.
SourceStamp mcp_status_stamp(const Core& core);
// True exactly when the last start of the public server found its port taken.
bool mcp_port_in_use(const Core& core);
// "http://127.0.0.1:{port}/mcp" of the agent-only server, once it listens.
std::optional<std::string> agent_mcp_url(const Core& core);

// The agent-session table: the in-memory tokens of in-app agent sessions
// and their callers. Entries are made and dropped by the agent runtime.
void register_agent_session(Core& core, const std::string& token, ToolCaller caller);
void drop_agent_session(Core& core, const std::string& token);
std::optional<ToolCaller> find_agent_session(const Core& core, const std::string& token);
// The token of a conversation's session: the one registered with the same
// tab, workspace, shared-only mark and pinned connection as `caller`, else a
// new one registered for `caller` after the tab's other sessions are dropped.
// One critical section, so a tab never holds two live sessions.
std::string agent_session_for(Core& core, ToolCaller caller);
// Drops every session of the tab; their tokens stop authenticating.
void drop_tab_agent_sessions(Core& core, std::string_view tab);
// Drops every session of every tab: no agent token authenticates after it.
void clear_agent_tokens(Core& core);
// Shell-mode sessions (offered only the sandboxed shell tool). This
// platform runs no shell-mode turns, so nothing enters the set here.
void add_shell_session(Core& core, const std::string& token);
bool is_shell_session(const Core& core, const std::string& token);

// A kind tag of 8 characters followed by 40 random characters of the
// token alphabet.
std::string random_id(std::string_view prefix);

}  // namespace rz
