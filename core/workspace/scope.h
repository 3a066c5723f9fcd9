// The cached workspaces: the read hold on one, the workspace of a call and
// of a screen, and the view of a workspace the front end and the
// "workspace" event show. The cache itself lives in the core's `Spaces`
// (core/runtime/spaces.h), which keeps these entries without knowing them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "base/context.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/spaces.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// One version of a workspace as the cache gave it out. Nobody changes a
// version once it is given out, so it is read without any lock; an edit
// puts a new version in its place, and whoever holds the old one keeps it.
using WorkspaceSnapshot = std::shared_ptr<const Workspace>;

// A workspace behind its own reader/writer lock, as the cache shares it.
// The lock is held only to hand out the version in place or to put a new
// one there: nothing outside reads or takes it.
class WorkspaceHandle : public CachedWorkspace {
 public:
  explicit WorkspaceHandle(Workspace ws);

  // The version in place, under one hold of the read lock.
  WorkspaceSnapshot snapshot() const;
  // Puts `ws` in place of the version there.
  void replace(Workspace ws);
  // Gives `change` a copy of the version in place and puts the copy there
  // once it is done; answers what `change` answers. Edits of one workspace
  // take turns, and readers are held back only while the copy is put in.
  template <typename F>
  auto edit(F&& change) {
    std::lock_guard turn(edits_);
    Workspace next = *snapshot();
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Workspace&>>) {
      change(next);
      put(std::move(next));
    } else {
      auto answer = change(next);
      put(std::move(next));
      return answer;
    }
  }
  // The same, but when nobody holds the version in place, `change` is
  // given that version itself instead of a copy, and the entry hands out no
  // version until `change` is done: a small change of a large workspace
  // costs no copy of it. A version somebody holds is never changed.
  template <typename F>
  void edit_unshared(F&& change) {
    std::lock_guard turn(edits_);
    {
      std::unique_lock l(lock_);
      if (current_.use_count() == 1) {
        // What the last holder did with the version happened before it let
        // it go.
        std::atomic_thread_fence(std::memory_order_acquire);
        change(*unshared_);
        count_workspace_cache_change();
        return;
      }
    }
    Workspace next = *snapshot();
    change(next);
    put(std::move(next));
  }
  // How many versions this entry has handed out (a probe for tests and
  // benchmarks).
  std::uint64_t snapshots_taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  void put(Workspace ws);

  mutable std::shared_mutex lock_;
  std::mutex edits_;
  WorkspaceSnapshot current_;
  // The same version, which no holder of `current_` may change: only an
  // edit that finds nobody else holding it does.
  Workspace* unshared_ = nullptr;
  mutable std::atomic<std::uint64_t> taken_{0};
};
// A new cache entry holding `ws`.
std::shared_ptr<WorkspaceHandle> make_workspace_handle(Workspace ws);

// One version of a cached workspace, held for as long as it lives.
class WorkspaceRead {
 public:
  explicit WorkspaceRead(const std::shared_ptr<WorkspaceHandle>& h) : ws_(h->snapshot()) {}
  explicit WorkspaceRead(WorkspaceSnapshot ws) : ws_(std::move(ws)) {}
  const Workspace& operator*() const { return *ws_; }
  const Workspace* operator->() const { return ws_.get(); }
  const WorkspaceSnapshot& snapshot() const { return ws_; }
  // Lets the version go.
  void drop() { ws_.reset(); }

 private:
  WorkspaceSnapshot ws_;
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
// The version in place of the cached workspace `id`.
WorkspaceSnapshot workspace_snapshot(Spaces& spaces, const std::string& id);
// The call's workspace: the version the call took (`with_workspace_snapshot`)
// when it took one, else the version in place.
WorkspaceRead current_workspace(Spaces& spaces, const Ctx& ctx);
// The call's context holding the version of its workspace in place now,
// which every later `current_workspace` of the call reads: a call that
// takes it once decides everything on one version. A context that holds
// one already keeps it; `fresh` takes the version in place again (the
// re-check after a wait).
Ctx with_workspace_snapshot(Spaces& spaces, const Ctx& ctx, bool fresh = false);

// The workspace a call from this screen (none: the desktop) works in.
std::string screen_workspace(const CorePtr& core, const std::optional<std::string>& screen_id);

// The JSON view of a workspace for the front end and the "workspace" event.
Json workspace_kind_view(const Workspace& ws);

}  // namespace rz
