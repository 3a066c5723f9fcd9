// What a workspace does by its kind: where the writes of its records go
// before they are stored here, and which role this computer trusts its own
// member with. A personal workspace stores its records on this computer
// alone and trusts the default role; a team workspace (core/team) writes
// them to the team's cloud copy first and reads the role from the policy
// this computer holds in force.
//
// The team's kind is given to the core when it is opened (core/entry's
// boot refuses to open without it) and fixed from then on, so a workspace
// has its kind from the moment it is loaded and no caller asks whether it
// is there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/spaces.h"
#include "core/runtime/subsystem_state.h"
#include "core/workspace/object_access.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// One connection, SSH tunnel or saved pipeline of the call's workspace to
// write, with its readable and its read-write part.
struct ObjectWrite {
  std::string env_id, object_id, type;
  Json read;
  std::optional<Json> write;
};

class WorkspaceKind {
 public:
  virtual ~WorkspaceKind() = default;

  // The role this computer trusts the workspace's own member with, read
  // without any network call.
  virtual TrustedRole trusted_role(const Core& core, const Workspace& ws) const = 0;
  // Puts the role policy in force in a record freshly read from the store,
  // before the record enters the cache, so that the cloud's word on roles,
  // settings and protection never acts by itself.
  virtual void hold_policy(const Core& core, Workspace& ws) const = 0;

  // Seals and stores the object (a team's: sent to its cloud copy first,
  // and stored with the version the cloud gave it). Answers the cloud's
  // refusal as it is, after a plain conflict has reloaded the workspace.
  virtual Task<Result<void>> save_object(CorePtr core, Ctx ctx, ObjectWrite object) const = 0;
  // What goes before the object's row is marked deleted here: a team's
  // removal from its cloud copy at the version it was read at.
  virtual Task<Result<void>> delete_object(CorePtr core, Ctx ctx, std::string id,
                                           std::int64_t base_version) const = 0;
  // The version the environment is stored at here: a team's is the one its
  // cloud copy answers to the change.
  virtual Task<Result<std::int64_t>> put_env(CorePtr core, Ctx ctx, EnvRec env) const = 0;
  // The keys of an environment written here: a personal workspace makes
  // them on this computer the first time; a team's come with its key
  // grants.
  virtual Result<void> keep_env_keys(const Core& core, const Workspace& ws,
                                     const std::string& env_id) const = 0;
  // What goes before the environment is marked deleted here.
  virtual Task<Result<void>> delete_env(CorePtr core, Ctx ctx, std::string id,
                                        std::int64_t base_version) const = 0;
  // After a new environment is stored and the tree refreshed: a team's
  // roles that are not built in get an access entry for it, then the
  // workspace syncs. Failures are dropped.
  virtual Task<void> env_added(CorePtr core, Ctx ctx, std::string env_id) const = 0;
};

// The kind of every personal workspace.
const WorkspaceKind& personal_workspace_kind();

// The kinds the core holds for its workspaces, made when the core is
// opened. Refuses a missing team kind.
Result<std::shared_ptr<SubsystemState>> make_workspace_kinds(const WorkspaceKind* team);

// The kind of `ws`, by its team flag.
const WorkspaceKind& workspace_kind(const Core& core, const Workspace& ws);

// The loader of the core's workspace cache: a workspace read from the store
// that this computer may use (in a team workspace, the signed-in account is
// its member), held to its kind's policy before it enters the cache; none
// otherwise. The boot makes the core with it.
std::shared_ptr<CachedWorkspace> load_cached_workspace(Core& core, const std::string& id);

}  // namespace rz
