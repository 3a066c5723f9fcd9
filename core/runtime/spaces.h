// Screens, the active workspace of each, the cache of loaded workspaces and
// the workspace scope of a call. The record a cache entry holds, and the
// read hold on one, are core/workspace/scope.h.
//
// The computer keeps one default active workspace (the desktop window and
// background work use it); each paired tablet screen keeps its own. Before
// a call is dispatched, the calling screen's workspace is resolved and
// validated and put into the call's context as its workspace scope;
// everything underneath asks the context which workspace it works on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/events.h"

namespace rz {

// One loaded workspace as the cache keeps it. The record and its own lock
// belong to the workspace folder, whose entry type derives from this one;
// the cache only keeps, hands out and drops entries.
class CachedWorkspace {
 public:
  virtual ~CachedWorkspace() = default;
};

class Spaces {
 public:
  // Reads a workspace from the store of `core` for the cache: none when the
  // store holds none this computer may use. The workspace folder's, given
  // when the core is made.
  using Loader = std::shared_ptr<CachedWorkspace>(Core& core, const std::string& id);

  // `core` is the record the cache belongs to.
  Spaces(Core& core, Loader& loader) : core_(&core), loader_(&loader) {}
  Spaces(const Spaces&) = delete;
  Spaces& operator=(const Spaces&) = delete;

  std::shared_ptr<SharedWorkspaceId> default_workspace = std::make_shared<SharedWorkspaceId>();

  // The loader's entry for `id`, read outside every lock.
  std::shared_ptr<CachedWorkspace> load(const std::string& id) const;

  // The cached entry, if any.
  std::shared_ptr<CachedWorkspace> cached(const std::string& id) const;
  // Keeps `entry` unless one is cached already, and answers the one kept:
  // of two concurrent misses, the first to arrive wins.
  std::shared_ptr<CachedWorkspace> keep(const std::string& id,
                                        std::shared_ptr<CachedWorkspace> entry);
  // Puts `entry` in place of whatever was cached.
  void put(const std::string& id, std::shared_ptr<CachedWorkspace> entry);
  void forget(std::string_view id);
  // Drops every entry but the one of `kept`.
  void forget_all_but(std::string_view kept);

  // The workspace a screen was last seen on, if it is known here.
  std::optional<std::string> screen_workspace(const std::string& screen) const;
  void set_screen_workspace(const std::string& screen, std::string ws);
  // The screens last seen on `ws`.
  std::vector<std::string> screens_on(std::string_view ws) const;

 private:
  Core* core_;
  Loader* loader_;
  mutable std::shared_mutex cache_lock_;
  std::map<std::string, std::shared_ptr<CachedWorkspace>, std::less<>> cache_;
  mutable std::shared_mutex screens_lock_;
  std::map<std::string, std::string> screen_workspaces_;
};

void set_default_active_workspace(Spaces& spaces, std::string id);

// How many times a cached workspace changed in this process, over every
// cache: an entry kept, replaced or dropped, or a new version of one put in
// place (core/workspace/scope.h). Counted once the change is in place, so
// that an unchanged count read before a workspace means the same version.
std::uint64_t workspace_cache_changes();
void count_workspace_cache_change();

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
