// Roles and membership of this computer's member in a workspace.
#include "core/workspace/membership.h"

#include "core/account/account.h"
#include "core/runtime/core.h"

namespace rz {

std::optional<RoleRec> my_role(const Workspace& ws) {
  for (const auto& r : ws.roles) {
    if (r.id == ws.me.role_id) return r;
  }
  return std::nullopt;
}

bool signed_in_as_member(const Core& core, const Workspace& ws) {
  if (!ws.team) return true;
  auto account = load_account_record(core);
  return account && !account->user_id.empty() && account->user_id == ws.me.user_id;
}

}  // namespace rz
