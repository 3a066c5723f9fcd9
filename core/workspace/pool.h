// The connection pool: the open engines of saved connections, one per
// pool key (connection, account, database, workspace), the pooled SSH
// tunnels, and the live state of every connection and tunnel that has one.
//
// Everything that works on a saved connection (browsing, statement runs,
// agent and MCP tools, tests) asks `open_pooled` for its engine and gets
// the one already open or a new one. Engines and tunnels are shared by
// reference count: a caller can go on using an engine after its entry left
// the pool, and its connections close when the last holder lets go.
//
// Live states are published as the events "conn" and "tunnel", scoped to
// the workspace the connection or tunnel belongs to, so that a screen on
// another workspace never hears of them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "engines/model.h"

namespace rz {

struct ResolvedConnection;

struct OpenedEngine {
  EnginePtr engine;
  std::optional<std::string> tunnel_name;  // the connection's tunnel, when it has one
};

// The engine of the connection for the read (or read-write) account, and
// for PostgreSQL the database asked for, in the call's workspace: the
// connection as `resolved` gives it (a call's permit holds it resolved),
// else as it resolves in the call's workspace.
Task<Result<OpenedEngine>> open_pooled(
    CorePtr core, Ctx ctx, std::string conn_id, bool write,
    std::optional<std::string> database = std::nullopt,
    std::shared_ptr<const ResolvedConnection> resolved = nullptr);

// The pool key: connection id, "read"/"write", the database (PostgreSQL
// only) and the workspace id, joined by "|".
std::string pool_key(std::string_view conn_id, bool write, std::string_view database,
                     std::string_view ws);

// `kind` is "conn" or "tunnel"; "closed" removes the entry and is published
// only when there was one, with the workspace the entry was published
// under. Nothing is published when the state and error are unchanged.
void set_live_state(Core& core, std::string_view kind, std::string_view id, std::string_view state,
                    const std::optional<RpcError>& error, std::string_view ws);

// Drops every pooled engine of the connection (all accounts, databases and
// workspaces) and its live state.
void close_pooled_connection(Core& core, std::string_view conn_id);
// Drops the tunnel in every workspace with the engines that go through it,
// ends its sessions in the background and clears its live state.
void close_tunnel(Core& core, std::string_view tunnel_id);
// After a failed use of a pooled engine: drops the connection's engines and
// records the error as its live state.
void drop_pool_entries(Core& core, std::string_view conn_id, const RpcError& error,
                       std::string_view ws);
// After the session of the pooled tunnel `tunnel_key` dropped: drops the
// engines that went through it and records the error as the live state of
// their connections. The engines are let go on the core's executor, not on
// the caller's thread (a tunnel's own).
void drop_tunnel_engines(Core& core, std::string_view tunnel_key, const RpcError& error,
                         std::string_view ws);
// Everything the pool holds for one workspace (its local removal).
void drop_workspace_pool(Core& core, std::string_view ws);

// The description of an open engine for the front end.
Json pool_info_json(const Engine& engine, const std::optional<std::string>& tunnel_name,
                    bool write);

}  // namespace rz
