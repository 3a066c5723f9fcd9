// Claude Code accounts: the account folders the agent can sign in with,
// per personal, team or workspace scope, and the agent's model choice kept
// per scope.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "core/runtime/core_fwd.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/team/workspace.h"

namespace rz {

Result<Json> accounts_list(const CorePtr& core, const Ctx& ctx);
Task<Result<Json>> accounts_add(CorePtr core, Ctx ctx, std::optional<std::string> workspace_id,
                                std::string label, bool link_usual);
// The account an accounts.* call is about: `account`, or the account of the
// scope named by `workspaceId`; bad_request "missing account" otherwise.
Result<std::string> account_target(const CorePtr& core, const Ctx& ctx, const Json& params);
Task<Result<Json>> accounts_sign_in(CorePtr core, Ctx ctx, std::string account);
Task<Result<Json>> accounts_sign_out(CorePtr core, Ctx ctx, std::string account);
Task<Result<Json>> accounts_status(CorePtr core, Ctx ctx, std::string account);
Task<Result<Json>> accounts_rename(CorePtr core, Ctx ctx, std::string account, std::string label);
Task<Result<Json>> accounts_remove(CorePtr core, Ctx ctx, std::string account, bool delete_folder);

// Account scopes and the agent choice stored per scope.
struct AccountScope {
  enum class Kind { personal, team, workspace } kind;
  std::string id;
};
AccountScope account_scope(const Core& core, const Workspace& ws);
// "personal", "team:<id>" or "ws:<id>".
std::string scope_key(const AccountScope& scope);
// "agent_choice:" and the scope key.
std::string agent_choice_key(const AccountScope& scope);
// The model choice of the current workspace's scope; never fails.
Json resolve_agent_choice(const CorePtr& core, const Ctx& ctx);

}  // namespace rz
