// Whether a workspace may be used on this computer, and its display name.
#include "base/lang.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"

namespace rz {

// Settles names and access by the workspace's id and the account record: a default personal name
// counts as no name and is replaced by a translated one, while a team's name is returned even when
// empty.
std::string workspace_display_name(const Workspace& ws) {
  if (ws.team) return ws.name;
  if (!ws.name.empty() && ws.name != "个人" && ws.name != "Personal") return ws.name;
  if (ws.id == "personal") return tr("这台电脑", "This computer");
  return tr("个人", "Personal");
}

bool workspace_usable_here(const CorePtr& core, std::string_view ws_id) {
  if (ws_id == "personal") return true;
  auto account = load_account_record(*core);
  if (ws_id.starts_with("personal:")) {
    // The prefix "personal:" is 9 characters, so "personal:u1" compares "u1". An empty user_id is
    // refused first, or the bare prefix would match it.
    return account && !account->user_id.empty() && ws_id.substr(9) == account->user_id;
  }
  if (!account) return false;
  auto ws = workspace_snapshot(core->spaces, std::string(ws_id));
  return ws->team && signed_in_as_member(*core, *ws);
}

}  // namespace rz
