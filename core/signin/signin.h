// The maker account's comings and goings across the whole core: the
// sign-in through the system browser, the sign-out, and the binding of
// this computer's Personal workspace to the first account signed in.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// account.signIn. `dev_user` signs in without the browser under the
// placeholder token "dev"; only debug builds know it.
Task<Result<Json>> account_sign_in(CorePtr core, Ctx ctx, std::optional<std::string> dev_user);
Task<Result<Json>> account_sign_out(CorePtr core, Ctx ctx, bool remove_device);
// What a sign-out with device removal would remove from this computer.
Result<Json> sign_out_plan(const CorePtr& core, const Ctx& ctx);

// Moves the rows of "personal" to the signed-in account's personal id,
// once per computer; never fails towards its caller.
void bind_personal_workspace(const CorePtr& core);

// Brings the remote host in line with the account and emits "tablets".
void refresh_tablets_state(const CorePtr& core, const Ctx& ctx);
// Drops every cached workspace but "personal".
void clear_workspace_cache(const CorePtr& core);

}  // namespace rz
