// Re-reading a token or grant before a waited-for write runs.
#include "core/access/write_recheck.h"

#include <algorithm>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/access/grant_rows.h"
#include "core/access/grants.h"
#include "core/access/token_expiry.h"
#include "core/runtime/core.h"
#include "core/workspace/membership.h"

namespace rz {
namespace {

// Decides from the caller's stored record, loaded again here, whether a waiting write may still
// run. The assistant is turned away first; then a grant is checked for its state, or a token for
// its expiry, and both end in the same limits on workspace, writing and environment. Each refusal
// is a forbidden error with its own reason, and success carries no value.
RpcError gone(std::string_view zh, std::string_view en) {
  return RpcError::msg(ErrorCode::forbidden, tr(zh, en));
}

// A record's own limits: its workspace still one of this computer's
// account (a sign-out while the write waited ends it), read-only, and an
// environment list that leaves this one out.
Result<void> limits_allow(const Core& core, const Json& record, const std::string& env_id) {
  auto ws = record.find("workspaceId");
  // A record with no workspaceId, or one that isn't text, is refused like one from a foreign
  // workspace.
  if (ws == record.end() || !ws->is_string() ||
      !workspace_usable_here(core_handle(core), ws->get<std::string>())) {
    return fail(gone("这个调用方的工作区不在这台电脑当前登录的账号下，写入没有执行",
                     "This caller's workspace isn't one of the account signed in here: the "
                     "write did not run"));
  }
  if (record.value("readOnly", false) == true) {
    return fail(gone("这个调用方现在只能读，写入没有执行",
                     "This caller is read-only now: the write did not run"));
  }
  auto envs = record.find("envIds");
  // Without an envIds array there is no limit here, but an empty array refuses every environment.
  // With ["a", "b"], "b" passes and "c" is refused.
  if (envs != record.end() && envs->is_array() &&
      std::find(envs->begin(), envs->end(), Json(env_id)) == envs->end()) {
    return fail(gone("这个调用方已经不能用这个环境，写入没有执行",
                     "This caller may no longer use this environment: the write did not run"));
  }
  return {};
}

}  // namespace

Result<void> recheck_write_access(const Core& core, const ToolCaller& caller,
                                  const std::string& env_id) {
  if (caller.agent) {
    return fail(gone("助手不能写入", "The assistant never writes"));
  }
  // The grant decides alone: when one is set, a token id on the same caller is not looked at.
  if (caller.grant_id) {
    auto grant = load_mcp_grant(core, *caller.grant_id);
    // A missing state reads as the empty text, so it is refused too.
    if (!grant || grant->value("state", "") != "allowed") {
      return fail(gone("等待期间这个应用的授权被撤销了，写入没有执行",
                       "The app's access was revoked while the write waited: it did not run"));
    }
    return limits_allow(core, *grant, env_id);
  }
  if (caller.token_id) {
    auto token = mcp_token_by_id(*core.store, *caller.token_id);
    // Expiry is measured now, so a token that ran out during the wait fails.
    if (!token || token_expired(*token, std::chrono::system_clock::now())) {
      return fail(gone("等待期间这个 token 被吊销或过期了，写入没有执行",
                       "The token was revoked or expired while the write waited: it did not run"));
    }
    return limits_allow(core, *token, env_id);
  }
  return {};
}

}  // namespace rz
