// The rows core/team registers for the team workspaces this folder keeps:
// the writers of their records through the team's cloud copy, and the role
// policy in force on this computer. The boot registers both (runtime/hooks.h)
// before the core is handed out; a core without them (a test's own) writes
// no team record and trusts no role beyond the default.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/object_access.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// One connection, SSH tunnel or saved pipeline of a team workspace to write: its sealed
// parts go to the team's cloud copy first and the row is stored with the
// version the cloud gave it.
struct TeamObjectWrite {
  std::string env_id, object_id, type;
  Json read;
  std::optional<Json> write;
};

// The writes of a team workspace's records that go to the team's cloud copy
// before anything changes here. Each answers the cloud's refusal as it is,
// after a plain conflict has reloaded the workspace.
struct TeamRecordWriters {
  // Seals and sends the object, then stores its row.
  std::function<Task<Result<void>>(CorePtr, Ctx, TeamObjectWrite)> save_object;
  // The object's removal at the version it was read at.
  std::function<Task<Result<void>>(CorePtr, Ctx, std::string id, std::int64_t base_version)>
      delete_object;
  // The environment at its version; answers the cloud's new version.
  std::function<Task<Result<std::int64_t>>(CorePtr, Ctx, EnvRec)> put_env;
  // The environment's removal at its version.
  std::function<Task<Result<void>>(CorePtr, Ctx, std::string id, std::int64_t base_version)>
      delete_env;
  // After a new environment is stored: every role that is not built in gets
  // an access entry for it, then the workspace syncs. Failures are dropped.
  std::function<Task<void>(CorePtr, Ctx, std::string env_id)> grant_new_env;
};

// The role policy this computer holds in force in a team workspace: the
// role it gives this computer's own member, read from this computer alone,
// and putting it in place in a record freshly read from the store before
// the record enters the cache, so that the cloud's word on roles, settings
// and protection never acts by itself.
struct TeamPolicyInForce {
  TrustedRole (*role)(const Core& core, const Workspace& ws) = nullptr;
  void (*hold)(const Core& core, Workspace& ws) = nullptr;
};

// The registered rows, or rows with nothing in them.
const TeamRecordWriters& team_record_writers_of(const Core& core);
const TeamPolicyInForce& team_policy_in_force(const Core& core);

}  // namespace rz
