// The one access decision of a call on a connection, and the rules it
// rests on. Given the version of the workspace the call took, the member's
// trusted role and the caller (the person at the front end or a tablet,
// the in-app agent, an outside client's token or application grant), the
// permit answers what the call may do with one connection: the connection
// resolved with its readable part read once, its environment, the
// caller's level, the rules its statements are read by and the row cap,
// or the refusal that caller gets.
//
// A connection the caller may not see is reported to agents and outside
// clients as missing, never as forbidden, so a token cannot probe for the
// ids of connections it was not given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/access/caller.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/object_access.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace_record.h"
#include "engines/model.h"

namespace rz {

// Whether an object of a team workspace is shared beyond its owner: one
// the member does not own counts as shared; a saved pipeline stands for its
// parent connection. Never outside a team workspace.
bool is_shared_in_team(const Workspace& ws, const WorkspaceObject& obj);

// The one test of whether a caller may use a connection at all: the
// caller's workspace binding, sharing, the member's own access, the AI
// policy (for agents and MCP clients), the caller's environments and its
// pinned connection.
// `role` is the member's trusted role (`trusted_role`), which caps a copy
// someone else shared.
bool session_can_use_connection(const ToolCaller& caller, const Workspace& ws,
                                const TrustedRole& role, const WorkspaceObject& obj);

// A level narrowed by the caller: none outside the caller's environments,
// read instead of write for a read-only caller.
Access cap_env_access(const ToolCaller& caller, std::string_view env_id, Access level);

// The caller's level on a connection of a workspace it already holds, and
// on an environment of it (the member's own access, capped).
Access connection_access_in(const Workspace& ws, const TrustedRole& role, const ToolCaller& caller,
                            const WorkspaceObject& obj);
Access env_access_in(const Workspace& ws, const ToolCaller& caller, std::string_view env_id);

// The id of a connection the caller may use, from its id, "environment/name"
// (split at the first "/") or a name no other usable connection has.
// Connections the caller may not use take no part: they are reported as
// missing and never make a name ambiguous.
Result<std::string> resolve_connection_in(const Workspace& ws, const TrustedRole& role,
                                          const ToolCaller& caller, const std::string& text);

// Whose refusals a permit answers, as each way in has always worded them.
enum class PermitDoor : std::uint8_t {
  // A tool of the agent or of an outside client (and the person's agent
  // tab): a pinned session held to its tab's connection; what the caller
  // may not see is missing for agents and clients; then the need.
  tool,
  // A statement run: the connection as it resolves first, then whether
  // this member may use it at all.
  run,
  // A data view of the front end: the connection and this member's access
  // to it, then what it resolves to.
  view,
  // The saved pipelines of a connection: the same steps as a data view,
  // where a connection this member has no access to is one it can't see.
  pipelines,
};

struct PermitAsk {
  PermitDoor door = PermitDoor::tool;
  // What the call needs: read, or write (the tool door refuses less).
  Access need = Access::read;
};

// What a call may do with one connection, on one version of its workspace.
struct AccessPermit {
  WorkspaceSnapshot ws;
  std::string conn_id;
  // Copies, nothing shared with the cached workspace.
  ResolvedConnection conn;
  // The engine its kind names; none for a kind this program doesn't know.
  std::optional<EngineKind> engine;
  // The caller's level: the member's own, narrowed by what the caller was
  // granted (its environments, read-only).
  Access access = Access::none;
  // The member's own level (`use_access`), which the person's writes and
  // the proposals of the agent are held to.
  Access member_access = Access::none;
  // How its statements are read: the agent's way for agents and outside
  // clients.
  Caller rules = Caller::person;
  // What a read of its data gets from the environment's AI policy, when it
  // is refused: the permit to look at its structure stands.
  std::optional<RpcError> data_refusal;
  // The team settings' row cap, at least 1.
  std::uint64_t row_cap = 1;
};

struct PermitRefusal {
  RpcError answer;
  // Refused by the rules of access rather than for a connection that is
  // missing or can't be opened here: a run records such a refusal.
  bool by_rule = false;
};

using PermitAnswer = std::expected<AccessPermit, PermitRefusal>;

// The permit, or the refusal of `ask`'s door.
PermitAnswer access_permit(const WorkspaceSnapshot& ws, const TrustedRole& role,
                           const ToolCaller& caller, std::string_view conn_id, PermitAsk ask);
// The same on the call's workspace (the version it took, when it took
// one), with the member's trusted role asked for once.
PermitAnswer access_permit(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                           std::string_view conn_id, PermitAsk ask);
// The permit, or its refusal's answer.
Result<AccessPermit> permit_or_answer(PermitAnswer answer);
// The connection as the permit resolved it, held as long as the permit.
std::shared_ptr<const ResolvedConnection> permitted_connection(
    const std::shared_ptr<const AccessPermit>& permit);

// How many permits this process answered, refusals included (a probe for
// tests and benchmarks).
std::uint64_t permits_answered();

// The call's context carrying the permit it works under: the history of
// its runs takes the workspace and the engine from it.
Ctx with_permit(Ctx ctx, std::shared_ptr<const AccessPermit> permit);
// The permit the call works under for `conn_id`, if it carries one.
const AccessPermit* call_permit(const Ctx& ctx, std::string_view conn_id);

}  // namespace rz
