// Team administration: team workspaces and their members, roles, role
// policy, settings, invitations, recovery codes and device pairings.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/params.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// Workspaces (workspaces.cpp).
Task<Result<Json>> ws_list(CorePtr core, Ctx ctx);
// Makes `id` the active workspace of the caller's screen.
Task<Result<void>> ws_switch(CorePtr core, Ctx ctx, std::string id);
Task<Result<Json>> ws_create_team(CorePtr core, Ctx ctx, std::string name, bool from_personal,
                                  std::optional<std::string> team_id, bool new_team);
Task<Result<Json>> ws_rename(CorePtr core, Ctx ctx, std::string name);
Task<Result<Json>> account_refresh(CorePtr core, Ctx ctx);
Task<Result<Json>> bw_teams(CorePtr core, Ctx ctx);
Task<Result<Json>> sync_now(CorePtr core, Ctx ctx);
// Records the site team the cloud names for a workspace, with the team's
// name from the cloud session; saves and emits "workspace" when changed.
void record_team_link(const CorePtr& core, const std::string& ws_id,
                      const std::optional<std::string>& team_id);
// The parts of record_team_link, for a caller that writes the record
// itself: the team's name as the cloud session gives it; the link put in a
// record (the name it keeps for the same team when the session names none),
// answering whether the record changed; and the cached record brought to
// the link, with "workspace" emitted when it or the stored record
// (`stored_changed`, as written) changed.
std::optional<std::string> team_session_name(const Core& core,
                                             const std::optional<std::string>& team_id);
bool put_team_link(Workspace& ws, const std::optional<std::string>& team_id,
                   const std::optional<std::string>& session_name);
void cache_team_link(const CorePtr& core, const std::string& ws_id,
                     const std::optional<std::string>& team_id,
                     const std::optional<std::string>& session_name,
                     std::optional<Workspace> stored_changed);

// After a session refresh changed the account's team list: syncs, one
// after another, each linked team workspace whose site team left the list.
Task<void> cloud_sync_task(CorePtr core);

// The team sync of the call's workspace: whether the local copy changed; a
// personal workspace answers false at once. `full` asks for the whole
// team document.
Task<Result<bool>> sync_team(CorePtr core, Ctx ctx, bool full);

// Members.
Task<Result<Json>> team_members(CorePtr core, Ctx ctx);
Task<Result<Json>> team_invite(CorePtr core, Ctx ctx, std::string email, std::string role_id);
Task<Result<Json>> team_confirm_pairing(CorePtr core, Ctx ctx, std::string member_id,
                                        std::string code);
// `cancel_invite` set for withdrawing an invitation, clear for removing a member.
Task<Result<Json>> team_remove(CorePtr core, Ctx ctx, std::string member_id, bool cancel_invite);
Task<Result<Json>> team_set_role(CorePtr core, Ctx ctx, std::string member_id, std::string role_id);

// Roles, policy and settings.
Result<Json> team_roles(const CorePtr& core, const Ctx& ctx);
Result<Json> team_policy(const CorePtr& core, const Ctx& ctx);
Task<Result<Json>> team_policy_confirm(CorePtr core, Ctx ctx, std::string digest);
Task<Result<Json>> team_roles_save(CorePtr core, Ctx ctx, ReadParams role);
Task<Result<void>> team_roles_delete(CorePtr core, Ctx ctx, std::string id);
Task<Result<Json>> team_settings_save(CorePtr core, Ctx ctx, ReadParams settings);

// Invitations, recovery, leaving and linking.
Task<Result<Json>> team_invites(CorePtr core, Ctx ctx);
Task<Result<Json>> team_accept_invite(CorePtr core, Ctx ctx, std::string invite_id);
Task<Result<Json>> team_recovery_rotate(CorePtr core, Ctx ctx);
// team.recovery.pending: {workspaceId, recoveryCode} of the current
// workspace, the code null when none waits (a code a background re-key
// made). team.recovery.seen: the person has written it down; it goes.
Result<Json> team_recovery_pending(const CorePtr& core, const Ctx& ctx);
Result<Json> team_recovery_seen(const CorePtr& core, const Ctx& ctx);
Task<Result<Json>> team_recovery_use(CorePtr core, Ctx ctx, std::string workspace_id,
                                     std::string code);
Task<Result<void>> team_leave(CorePtr core, Ctx ctx, std::optional<std::string> workspace_id);
Task<Result<Json>> team_link(CorePtr core, Ctx ctx, std::optional<std::string> team_id,
                             std::optional<std::string> new_team);

// Device pairings.
Task<Result<Json>> team_device_pairings(CorePtr core, Ctx ctx);
Task<Result<Json>> team_confirm_device(CorePtr core, Ctx ctx, std::string pairing_id,
                                       std::string code);

// Removes every trace of the workspace from this computer; never fails.
// An id that is empty, "." or "..", or holds NUL or a path separator, is
// refused as a whole.
void remove_workspace_locally(const CorePtr& core, const std::string& ws_id);

}  // namespace rz
