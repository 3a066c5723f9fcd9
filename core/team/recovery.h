// Recovery codes of a team workspace: issuing a new one, and restoring the
// workspace's keys on a computer that holds only the code. The handlers of
// team.h are these with the signed-in account's cloud.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

class TeamCloud;

Task<Result<Json>> team_recovery_rotate_with(CorePtr core, Ctx ctx,
                                             std::shared_ptr<TeamCloud> cloud);
Task<Result<Json>> team_recovery_use_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                          std::string workspace_id, std::string code);

}  // namespace rz
