// Who may see and change what in a workspace: lookups of environments and
// objects, this person's access to each, ownership, and the refusals that
// name an object's owner.
//
// All of these work on a `Workspace` the caller holds (a copy or the cached
// record under its read lock); none takes a lock or touches the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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
// The level that gates a run or an edit: `object_access`, where a copy
// someone else shared is never trusted beyond this member's role for the
// object's environment. The tree shows the shared level as it is.
Access usable_object_access(const Workspace& ws, const WorkspaceObject& obj);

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
