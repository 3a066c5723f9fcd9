// The records of a team workspace written through the team's cloud copy.
// A connection or SSH tunnel is sealed under the object's own keys (made, with grants
// to this member's verified devices, when the object is new), a saved pipeline
// under its connection's keys; each is sent to the
// cloud with the version it is based on, and stored here with the version
// the cloud answered. A plain conflict from the cloud reloads the
// workspace with a full sync before the conflict is answered.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/spaces.h"
#include "core/workspace/workspace_kind.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// The team kind's writers of its records.
Task<Result<void>> save_team_object(CorePtr core, Ctx ctx, ObjectWrite object);
Task<Result<void>> delete_team_object(CorePtr core, Ctx ctx, std::string id,
                                      std::int64_t base_version);
Task<Result<std::int64_t>> put_team_env(CorePtr core, Ctx ctx, EnvRec env);
// A refusal because members still own objects in the environment answers
// env_in_use naming them, with the cloud's data.
Task<Result<void>> delete_team_env(CorePtr core, Ctx ctx, std::string id,
                                   std::int64_t base_version);

// The access a role that is not built in gets to a new environment: what it
// has on every other environment of the same protection, when that is one
// and the same; else by the role's name.
Access new_env_access(const Workspace& ws, const RoleRec& role, const EnvRec& env);
Task<void> grant_new_team_env(CorePtr core, Ctx ctx, std::string env_id);

// The kind of every team workspace: its records written through the
// writers above, its role read from the policy this computer holds in force
// (core/team/policy.h).
const WorkspaceKind& team_workspace_kind();

}  // namespace rz
