// Screens, the active workspace of each, and the workspace scope of a call.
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
#include "core/runtime/core_fwd.h"
#include "core/runtime/events.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// A workspace behind its own reader/writer lock, as the cache shares it.
struct WorkspaceHandle {
  mutable std::shared_mutex lock;
  Workspace ws;
};

using WorkspaceLoader = std::function<std::optional<Workspace>(const std::string& id)>;

struct Spaces {
  std::shared_ptr<SharedWorkspaceId> default_workspace = std::make_shared<SharedWorkspaceId>();
  mutable std::shared_mutex cache_lock;
  std::map<std::string, std::shared_ptr<WorkspaceHandle>> cache;
  mutable std::shared_mutex screens_lock;
  std::map<std::string, std::string> screen_workspaces;
  WorkspaceLoader loader;  // installed once by the boot
};

// A read hold on one cached workspace: while it lives nobody can change it.
class WorkspaceRead {
 public:
  explicit WorkspaceRead(std::shared_ptr<WorkspaceHandle> h)
      : handle_(std::move(h)), lock_(handle_->lock) {}
  const Workspace& operator*() const { return handle_->ws; }
  const Workspace* operator->() const { return &handle_->ws; }
  // Releases the read hold, then the reference.
  void drop() {
    if (lock_.owns_lock()) lock_.unlock();
    handle_.reset();
  }

 private:
  std::shared_ptr<WorkspaceHandle> handle_;
  std::shared_lock<std::shared_mutex> lock_;
};

std::shared_ptr<WorkspaceHandle> workspace_handle(Spaces& spaces, const std::string& id);
void set_default_active_workspace(Spaces& spaces, std::string id);

// The scope of the call, if any.
std::optional<std::string> request_workspace(const Ctx& ctx);
// The scope, or the default active workspace outside any scope.
std::string current_workspace_id(const Spaces& spaces, const Ctx& ctx);
WorkspaceRead current_workspace(Spaces& spaces, const Ctx& ctx);

// The workspace a call from this screen (none: the desktop) works in.
std::string screen_workspace(const CorePtr& core, const std::optional<std::string>& screen_id);

// The JSON view of a workspace for the front end and the "workspace" event.
Json workspace_kind_view(const Workspace& ws);

// Starts `task` with a copy of the caller's workspace scope only. The task
// body receives the context it runs in.
template <typename T, typename F>
JoinHandle<T> spawn_in_scope(Executor ex, const Ctx& ctx, F make_task) {
  return spawn(ex, make_task(ctx.for_spawn()));
}

}  // namespace rz
