// Access control and write approvals: the gate every statement run passes
// (read-only checks, approvals for writes, confirmations for protected
// environments), the app grants and consent requests of the MCP server, and
// the rules for which workspaces may be used on this computer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/params.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// App grants and consent requests.
Result<Json> list_mcp_grants(const CorePtr& core, const Ctx& ctx,
                             std::optional<std::string> workspace_id);
Result<Json> mcp_grants_update(const CorePtr& core, const Ctx& ctx, const ReadParams& params);
Task<Result<void>> mcp_grants_revoke(CorePtr core, Ctx ctx, std::string id);
Result<Json> mcp_consent_pending(const CorePtr& core, const Ctx& ctx);
Result<Json> mcp_consent_answer(const CorePtr& core, const Ctx& ctx, const std::string& id,
                                bool allow);

// Write approvals.
Result<void> approval_respond(const CorePtr& core, const Ctx& ctx, const std::string& id,
                              bool allow, std::optional<std::string> confirm_text);
// Reads the answer from a call's params: the object {decision,
// typedEnvName, signature} or the array [decision, typedEnvName, signature]
// (trailing elements may be left out). decision must be "allow" or "deny";
// the other two are optional texts (null counts as absent). `repeated`
// names the members the params' text gave more than once: one of the three
// is refused. The error is a description of what was wrong.
std::expected<ApprovalAnswer, std::string> parse_approval_answer(
    Json params, const std::vector<std::string>& repeated = {});
Result<Json> approval_answer(const CorePtr& core, const Ctx& ctx, ApprovalAnswer answer,
                             const std::string& id);
Result<Json> approval_pending(const CorePtr& core, const Ctx& ctx);

}  // namespace rz
