// Screens, the active workspace of each, and the workspace scope of a call.
// The cached workspaces themselves and the read hold on one are
// core/workspace/scope.h.
//
// The computer keeps one default active workspace (the desktop window and
// background work use it); each paired tablet screen keeps its own. Before
// a call is dispatched, the calling screen's workspace is resolved and
// validated and put into the call's context as its workspace scope;
// everything underneath asks the context which workspace it works on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/events.h"

namespace rz {

struct Workspace;        // core/workspace/workspace_record.h
struct WorkspaceHandle;  // core/workspace/scope.h
struct TrustedRole;      // core/workspace/object_access.h

using WorkspaceLoader = std::function<std::optional<Workspace>(const std::string& id)>;
// The role that the role policy this computer trusts gives its own member
// in a team workspace, read from this computer alone (core/team/policy.h).
using TrustedRoleReader = std::function<TrustedRole(const Core&, const Workspace&)>;
// Puts the role policy this computer holds in force in a team workspace
// freshly read from the store, before it enters the cache: the cloud's word
// on roles, settings and protection never acts by itself
// (core/team/policy.h).
using PolicyHold = std::function<void(const Core&, Workspace&)>;

// One connection, SSH tunnel or saved pipeline of a team workspace to write: its sealed
// parts go to the team's cloud copy first and the row is stored with the
// version the cloud gave it.
struct TeamObjectWrite {
  std::string env_id, object_id, type;
  Json read;
  std::optional<Json> write;
};

// The writes of a team workspace's records that go to the team's cloud copy
// before anything changes here (core/team/team_records.h), installed once
// by the boot. Each answers the cloud's refusal as it is, after a plain
// conflict has reloaded the workspace.
struct TeamRecordWriters {
  // Seals and sends the object, then stores its row.
  std::function<Task<Result<void>>(CorePtr, Ctx, TeamObjectWrite)> save_object;
  // The object's removal at the version it was read at.
  std::function<Task<Result<void>>(CorePtr, Ctx, std::string id, std::int64_t base_version)>
      delete_object;
  // The environment at its version; answers the cloud's new version.
  std::function<Task<Result<std::int64_t>>(CorePtr, Ctx, EnvRec)> put_env;
  // The environment's removal at its version.
  std::function<Task<Result<void>>(CorePtr, Ctx, std::string id, std::int64_t base_version)>
      delete_env;
  // After a new environment is stored: every role that is not built in gets
  // an access entry for it, then the workspace syncs. Failures are dropped.
  std::function<Task<void>(CorePtr, Ctx, std::string env_id)> grant_new_env;
};

struct Spaces {
  std::shared_ptr<SharedWorkspaceId> default_workspace = std::make_shared<SharedWorkspaceId>();
  mutable std::shared_mutex cache_lock;
  std::map<std::string, std::shared_ptr<WorkspaceHandle>> cache;
  mutable std::shared_mutex screens_lock;
  std::map<std::string, std::string> screen_workspaces;
  WorkspaceLoader loader;          // installed once by the boot
  TeamRecordWriters team_records;  // installed once by the boot
  TrustedRoleReader trusted_role;  // installed once by the boot
  PolicyHold hold_policy;          // installed once by the boot
};

void set_default_active_workspace(Spaces& spaces, std::string id);

// The scope of the call, if any.
std::optional<std::string> request_workspace(const Ctx& ctx);
// The scope, or the default active workspace outside any scope.
std::string current_workspace_id(const Spaces& spaces, const Ctx& ctx);

// Starts `task` with a copy of the caller's workspace scope only. The task
// body receives the context it runs in.
template <typename T, typename F>
JoinHandle<T> spawn_in_scope(Executor ex, const Ctx& ctx, F make_task) {
  return spawn(ex, make_task(ctx.for_spawn()));
}

}  // namespace rz
