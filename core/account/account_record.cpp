// The signed-in maker account as the rest of the core sees it.
//
// The account record is written by the sign-in, which is not part of this
// build yet; until it is, no record can exist and every reader sees the
// signed-out state.
#include "core/account/account.h"
#include "core/runtime/core.h"

namespace rz {

std::optional<AccountRec> load_account_record(const Core& /*core*/) { return std::nullopt; }

Json account_state(const Core& core) {
  Json out = Json::object();
  out["signedIn"] = load_account_record(core).has_value();
  return out;
}

void bind_personal_workspace(const CorePtr& core) {
  // Only a stored account moves the Personal workspace; without one there
  // is nothing to bind.
  if (!load_account_record(*core)) return;
}

}  // namespace rz
