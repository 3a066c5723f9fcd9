// The active workspace of each screen and the personal workspace id.
#include "core/workspace/active.h"

#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace.h"

namespace rz {

// Keeps the choice of workspace for a screen, or for the default, both in memory and in the
// key-value store, and derives the personal workspace id from the account record. It also hands
// out read holds by id, and guards that mark a key busy in a shared set for as long as they live.
std::string personal_workspace_id_for(const std::optional<std::string>& user_id) {
  if (!user_id || user_id->empty()) return "personal";
  return "personal:" + *user_id;
}

std::string personal_workspace_id(const Core& core) {
  auto account = load_account_record(core);
  return personal_workspace_id_for(account ? std::optional<std::string>(account->user_id)
                                           : std::nullopt);
}

void set_active_workspace(const CorePtr& core, std::optional<std::string> screen_id,
                          std::string ws_id) {
  if (screen_id) {
    // Memory is switched before the store is written. The result of the write goes to
    // log_if_failed and isn't returned, so a caller gets no error when the choice wasn't stored.
    core->spaces.set_screen_workspace(*screen_id, ws_id);
    log_if_failed(kv_put(*core->store, "active_ws#screen:" + *screen_id, ws_id),
                  "storing the active workspace of a tablet");
  } else {
    set_default_active_workspace(core->spaces, ws_id);
    log_if_failed(kv_put(*core->store, "active_ws", ws_id), "storing the active workspace");
  }
}

std::vector<std::optional<std::string>> screens_on_workspace(const Spaces& spaces,
                                                             std::string_view ws_id) {
  std::vector<std::optional<std::string>> out;
  for (auto& screen : spaces.screens_on(ws_id)) out.emplace_back(std::move(screen));
  if (spaces.default_workspace->get() == ws_id) out.emplace_back(std::nullopt);
  return out;
}

void forget_workspace(Spaces& spaces, std::string_view ws_id) { spaces.forget(ws_id); }

WorkspaceRead read_workspace(Spaces& spaces, const std::string& ws_id) {
  return WorkspaceRead(workspace_handle(spaces, ws_id));
}

bool BusyKeys::take(const std::string& key) {
  std::lock_guard l(m_);
  // The test and the mark are one step under the lock: insert reports false in second when the key
  // was there already, so two callers can't both win it.
  return keys_.insert(key).second;
}

void BusyKeys::give_back(const std::string& key) {
  std::lock_guard l(m_);
  keys_.erase(key);
}

std::optional<TeamGuard> TeamGuard::try_acquire(const std::shared_ptr<BusyKeys>& set,
                                                std::string key) {
  // A refused key returns before any guard is built; otherwise that guard's destructor would erase
  // the mark of the holder.
  if (!set->take(key)) return std::nullopt;
  return TeamGuard(set, std::move(key));
}

TeamGuard::~TeamGuard() {
  // A moved-from guard has an empty set_, so moving a guard out of the optional doesn't give the
  // key back early.
  if (set_) set_->give_back(key_);
}

}  // namespace rz
