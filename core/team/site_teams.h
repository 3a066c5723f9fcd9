// Teams on the maker's site: making a new one (with a slug chosen again
// when the site refuses it), checking that the signed-in account may put a
// workspace into an existing one, and the Admin gate of linking.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// The site team of the answer's "team" (null without one); at most four
// attempts, the later three with a fresh slug after slug_taken or bad_slug.
Task<Result<Json>> create_site_team(CorePtr core, std::string name);
// Lowercase ASCII letters, digits and "-": a base of at most 22 characters
// ("team" when shorter than 2), "-", 6 random hexadecimal digits.
std::string make_team_slug(std::string_view name);
// The site team as GET gives it, when the account is one of its owners or
// admins; the cloud session is refreshed afterwards.
Task<Result<Json>> link_site_team(CorePtr core, std::string team_id);
bool site_role_can_manage(const Json& role);
// A team workspace in which this member is an Admin, else forbidden.
Result<void> require_workspace_admin(const Workspace& ws);

}  // namespace rz
