// The person's standing in a workspace: the member's role, whether the
// signed-in maker account is the member, whether the workspace may be used
// on this computer, and the name it is shown with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// The role whose id is this member's role id, or none.
std::optional<RoleRec> my_role(const Workspace& ws);

// Yes for a personal workspace; for a team workspace yes when the signed-in
// maker account's user id equals the workspace's own member user id.
bool signed_in_as_member(const Core& core, const Workspace& ws);

// Workspaces on this computer.
std::string workspace_display_name(const Workspace& ws);
bool workspace_usable_here(const CorePtr& core, std::string_view ws_id);

}  // namespace rz
