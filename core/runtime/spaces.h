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

using WorkspaceLoader = std::function<std::optional<Workspace>(const std::string& id)>;

struct Spaces {
  std::shared_ptr<SharedWorkspaceId> default_workspace = std::make_shared<SharedWorkspaceId>();
  mutable std::shared_mutex cache_lock;
  std::map<std::string, std::shared_ptr<WorkspaceHandle>> cache;
  mutable std::shared_mutex screens_lock;
  std::map<std::string, std::string> screen_workspaces;
  WorkspaceLoader loader;  // installed once by the boot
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
