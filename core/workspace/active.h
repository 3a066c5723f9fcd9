// The active workspace of each screen, the personal workspace id, and the
// small guards that handlers share: the read hold on a workspace by id,
// forgetting a cached workspace, and the busy-key guard that keeps two
// share runs of one workspace apart.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/core_fwd.h"
#include "core/runtime/spaces.h"
#include "core/workspace/scope.h"

namespace rz {

// "personal" without a user id (or an empty one), else "personal:" + it.
std::string personal_workspace_id_for(const std::optional<std::string>& user_id);

// The screens whose entry names the workspace, then one empty entry when
// the default names it.
std::vector<std::optional<std::string>> screens_on_workspace(const Spaces& spaces,
                                                             std::string_view ws_id);

// Drops the cache's handle; the next use loads the workspace anew.
void forget_workspace(Spaces& spaces, std::string_view ws_id);

// A read hold on the workspace with this id, loaded when not cached.
WorkspaceRead read_workspace(Spaces& spaces, const std::string& ws_id);

// Texts that some task is busy with, each held by one guard at a time.
class BusyKeys {
 public:
  // Marks `key` busy; false when it is busy already.
  bool take(const std::string& key);
  void give_back(const std::string& key);

 private:
  std::mutex m_;
  std::set<std::string> keys_;
};

class TeamGuard {
 public:
  // A guard on `key`, or none when another guard holds it. Never waits.
  static std::optional<TeamGuard> try_acquire(const std::shared_ptr<BusyKeys>& set,
                                              std::string key);
  TeamGuard(TeamGuard&& other) noexcept = default;
  TeamGuard& operator=(TeamGuard&&) = delete;
  ~TeamGuard();

 private:
  TeamGuard(std::shared_ptr<BusyKeys> set, std::string key)
      : set_(std::move(set)), key_(std::move(key)) {}
  std::shared_ptr<BusyKeys> set_;
  std::string key_;
};

}  // namespace rz
