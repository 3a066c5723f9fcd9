// Who may see and change what in a workspace: lookups of environments and
// objects, this person's access to each, ownership, and the refusals that
// name an object's owner.
//
// All of these work on a `Workspace` the caller holds (a copy or the cached
// record under its read lock); none takes a lock or touches the store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/workspace_record.h"

namespace rz {

const EnvRec* find_env(const std::vector<EnvRec>& envs, std::string_view id);
const WorkspaceObject* find_object(const std::vector<WorkspaceObject>& objects,
                                   std::string_view id);

// None for an unknown environment; write in a personal workspace and for an
// Admin; else the entry of this person's role.
Access env_access(const Workspace& ws, std::string_view env_id);
// True in a personal workspace; else whether the object's owner is this
// member (a pipeline is judged by its parent connection).
bool owns_object(const Workspace& ws, const WorkspaceObject& obj);
Access object_access(const Workspace& ws, const WorkspaceObject& obj);

// This member's role as the role policy this computer trusts gives it. The
// roles and members of a team arrive from the cloud, so the cloud's own
// record never raises what a copy someone else shared may be used for: that
// is capped by this record, which only this computer's Admin checks vouch
// for. A role that gives nothing is the default.
struct TrustedRole {
  bool builtin = false;
  std::map<std::string, Access> access{};  // read and write entries only
  // Write everywhere for a built-in role, else the entry; none without one.
  Access env(std::string_view env_id) const;
};
// The trusted role of this computer's member in a team workspace, read here
// without any network call (the workspace's kind, workspace_kind.h).
// Personal workspaces have none.
TrustedRole trusted_role(const Core& core, const Workspace& ws);
// How many times this process asked for the role in force in a team
// workspace (a probe for tests and benchmarks).
std::uint64_t trusted_role_asks();
// This member's access to an environment for using a copy someone else
// shared: the workspace's own `env_access`, never above what the trusted
// role gives. Write in a personal workspace, as `env_access`.
Access trusted_env_access(const Workspace& ws, const TrustedRole& role, std::string_view env_id);
// The level that gates a run or an edit: `object_access`, where a copy
// someone else shared is never trusted beyond `trusted_env_access` for the
// object's environment. The tree's "sharedWithMe" shows the shared level as it is.
Access usable_object_access(const Workspace& ws, const TrustedRole& role,
                            const WorkspaceObject& obj);
// The level at which this member may use an object (run on it, browse it,
// hand it to a tool): the lower of `usable_object_access` and the
// workspace's `env_access`, so that an owner's own objects stay within the
// owner's role as well.
Access use_access(const Workspace& ws, const TrustedRole& role, const WorkspaceObject& obj);

// The member's name when it is not blank, else the e-mail; none for an
// unknown id.
std::optional<std::string> member_display_name(const std::vector<MemberRec>& members,
                                               std::string_view member_id);

// not_found "Not found" for an unknown object; passes for this person's own
// objects; otherwise forbidden, naming the owner.
Result<void> require_object_owner(const Workspace& ws, std::string_view object_id);
// Passes in a personal workspace and for an Admin.
Result<void> require_team_admin(const Workspace& ws);

// The answer of every write that must first reach the team service, until
// this computer can talk to it.
RpcError team_service_unavailable();

}  // namespace rz
