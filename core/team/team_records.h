// A connection or SSH tunnel of a team workspace written through the
// team's cloud copy: sealed under the object's own keys (made, with grants
// to this member's verified devices, when the object is new), sent to the
// cloud with the version it is based on, and stored here with the version
// the cloud answered. A plain conflict from the cloud reloads the
// workspace with a full sync before the conflict is answered.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/spaces.h"

namespace rz {

// The boot installs this as the workspace's team object writer.
Task<Result<void>> save_team_object(CorePtr core, Ctx ctx, TeamObjectWrite object);

}  // namespace rz
