// Recovery codes of a team workspace: issuing a new one, and restoring the
// workspace's keys on a computer that holds only the code. The handlers of
// team.h are these with the signed-in account's cloud.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

class TeamCloud;

// A recovery code that no person asked for (a re-key that replaced the
// master key while a sync ran) stays on this computer, sealed under the
// vault key in the secret "recoverycode:<workspace>", until a person here
// has seen it; it is never sent anywhere else. A later code of the same
// workspace replaces it.
Result<void> keep_recovery_code(const Core& core, std::string_view ws_id, std::string_view code);
std::optional<std::string> kept_recovery_code(const Core& core, std::string_view ws_id);
void forget_recovery_code(const Core& core, std::string_view ws_id);

// A computer restored by a recovery code knows its workspace only by the
// master key the code opened: the member the cloud lists it as is the
// cloud's word. Until a whole document proves itself this workspace's (its
// signed policy checks under a master key held here and names the
// document's own member, "me" → "memberId"), the restore's mark (kv
// "restored:<workspace>") stays and the sync takes no document; the first
// one that proves itself is applied and takes the mark away, so that its
// member is the one every later document is held to.
Result<void> check_restored_document(const Core& core, std::string_view ws_id, const Json& doc);
bool restore_unproven(const Core& core, std::string_view ws_id);
void settle_restored(const Core& core, std::string_view ws_id);

Task<Result<Json>> team_recovery_rotate_with(CorePtr core, Ctx ctx,
                                             std::shared_ptr<TeamCloud> cloud);
Task<Result<Json>> team_recovery_use_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                          std::string workspace_id, std::string code);

}  // namespace rz
