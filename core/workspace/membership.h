// Team sync and keys: what the core runtime uses of it so far.
#pragma once

#include <optional>

#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// The role whose id is this member's role id, or none.
std::optional<RoleRec> my_role(const Workspace& ws);

// Yes for a personal workspace; for a team workspace yes when the signed-in
// maker account's user id equals the workspace's own member user id.
bool signed_in_as_member(const Core& core, const Workspace& ws);

}  // namespace rz
