// The maker account and the cloud client: sign-in and sign-out of the
// person's account with the maker's service, the stored account record,
// and the binding of this computer's Personal workspace to it.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

Task<Result<Json>> account_sign_in(CorePtr core, Ctx ctx, std::optional<std::string> dev_user);
Task<Result<Json>> account_sign_out(CorePtr core, Ctx ctx, bool remove_device);
// What a sign-out would remove from this computer.
Result<Json> sign_out_plan(const CorePtr& core, const Ctx& ctx);
// Re-reads the account and cloud state.
Task<Result<Json>> account_freshen(CorePtr core, Ctx ctx);

// The stored account record.
struct AccountRec {
  std::string token, name, email, picture, user_id;
};
// None when there is no record or it cannot be opened or read.
std::optional<AccountRec> load_account_record(const Core& core);
// Writes the record sealed under the vault key, or deletes it; store
// errors are dropped. Empty picture and user id are written as null.
void store_account_record(const Core& core, const std::optional<AccountRec>& record);
// The account's token for the maker's site; none when signed out or when
// the stored token is the placeholder "dev".
std::optional<std::string> signed_in_token(const Core& core);
// {signedIn, name, email, avatar, bwTeams, teams} for the front end.
Json account_state(const Core& core);
// Moves the rows of "personal" to the signed-in account's personal id.
void bind_personal_workspace(const CorePtr& core);

}  // namespace rz
