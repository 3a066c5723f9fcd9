// Workspaces and the connection pool: environments, connections, SSH
// tunnels and saved objects of a workspace, the tree the front end shows,
// and the pool of open engine connections and tunnel sessions.
//
// Handlers that edit a record, or try one, take the view that reads their
// declared parameters (core/runtime/params.h) and hand a form they store as
// given (a connection's, a tunnel's) on as its JSON value; the others get
// the values the dispatcher already read.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/params.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// Environments.
Task<Result<Json>> env_save(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<void>> env_delete(CorePtr core, Ctx ctx, std::string id);
Task<Result<void>> env_reorder(CorePtr core, Ctx ctx, std::vector<std::string> ids);

// Connections.
Task<Result<Json>> conn_save(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> conn_test(CorePtr core, Ctx ctx, ReadParams params);
Result<Json> conn_copy_targets(const CorePtr& core, const Ctx& ctx);
Task<Result<Json>> conn_copy_to(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<void>> conn_trust_cert(CorePtr core, Ctx ctx, std::string conn_id,
                                   std::string fingerprint);
// Closes the pooled connections of one connection; never fails in practice.
Result<void> conn_close(const CorePtr& core, const Ctx& ctx, const std::string& conn_id);
// Live states of pooled connections and tunnels.
Result<Json> conn_live(const CorePtr& core, const Ctx& ctx);

// SSH tunnels.
Task<Result<Json>> tunnel_save(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<void>> tunnel_delete(CorePtr core, Ctx ctx, std::string id);
Task<Result<Json>> tunnel_test(CorePtr core, Ctx ctx, ReadParams params);
Result<void> tunnel_close(const CorePtr& core, const Ctx& ctx, const std::string& tunnel_id);
Task<Result<void>> tunnel_connect(CorePtr core, Ctx ctx, std::string tunnel_id);
Task<Result<void>> tunnel_trust_host_key(CorePtr core, Ctx ctx, std::string tunnel_id,
                                         std::string fingerprint);

// Objects of the tree (connections, tunnels, saved pipelines).
Task<Result<Json>> obj_move(CorePtr core, Ctx ctx, ReadParams params);
// Marks the object deleted. The method being served limits what it may
// remove: conn.delete only a connection, mongo.pipelines.delete only a
// saved pipeline of a connection the caller may write to.
Task<Result<void>> object_delete(CorePtr core, Ctx ctx, std::string id);
// Reloads the current workspace into the cache, closes the pooled
// connections and tunnels whose definition changed or disappeared, and
// emits "tree". Refreshes of one workspace run one at a time. A caller
// that has just written the workspace's row passes the record it wrote,
// which is then not read again.
Task<Result<void>> tree_refresh(CorePtr core, Ctx ctx, std::optional<Workspace> record = {});
// The same after a change of the workspace's row, its environments and the
// named objects only (a delta of its team document): those are read again
// into the cached record, whose other objects stay as they are, and only
// their fingerprints (and those of the connections through a named tunnel)
// are compared, unless the row or an environment changed.
Task<Result<void>> tree_refresh_objects(CorePtr core, Ctx ctx, std::vector<std::string> ids,
                                        std::optional<Workspace> record = {});
// The tree of the call's workspace.
Result<Json> tree_get(const CorePtr& core, const Ctx& ctx);

// The active workspace (load_workspace and the rest of the store: store.h).
// "personal", or "personal:" and the signed-in maker account's user id.
std::string personal_workspace_id(const Core& core);
// With a screen id: that screen's active workspace; without: the default one.
void set_active_workspace(const CorePtr& core, std::optional<std::string> screen_id,
                          std::string ws_id);

// The team workspaces held here that this computer may use for the
// signed-in account, in the order their rows were stored; none when no
// account is signed in.
std::vector<std::string> team_workspace_ids(const CorePtr& core);

}  // namespace rz
