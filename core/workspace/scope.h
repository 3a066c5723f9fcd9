// The cached workspaces: the read hold on one, the workspace of a call and
// of a screen, and the view of a workspace the front end and the
// "workspace" event show. The cache itself lives in the core's `Spaces`
// (core/runtime/spaces.h), which keeps these entries without knowing them.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/spaces.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// A workspace behind its own reader/writer lock, as the cache shares it.
struct WorkspaceHandle : CachedWorkspace {
  mutable std::shared_mutex lock;
  Workspace ws;
};
// A new cache entry holding `ws`.
std::shared_ptr<WorkspaceHandle> make_workspace_handle(Workspace ws);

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

// The cached entry, loaded on a miss (a workspace the store does not give
// is a stand-in: the default Personal record, or an empty team one).
std::shared_ptr<WorkspaceHandle> workspace_handle(Spaces& spaces, const std::string& id);
// The cached entry, if any, without loading one.
std::shared_ptr<WorkspaceHandle> cached_workspace(const Spaces& spaces, const std::string& id);
// A copy of the cached record with all of its `WorkspaceRecord` and none of
// its objects, for the team steps that read who is in the workspace and
// never what it holds: a large workspace is not copied whole for them.
Workspace workspace_record_copy(Spaces& spaces, const std::string& id);
WorkspaceRead current_workspace(Spaces& spaces, const Ctx& ctx);

// The workspace a call from this screen (none: the desktop) works in.
std::string screen_workspace(const CorePtr& core, const std::optional<std::string>& screen_id);

// The JSON view of a workspace for the front end and the "workspace" event.
Json workspace_kind_view(const Workspace& ws);

}  // namespace rz
