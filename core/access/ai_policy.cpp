/*
 * Looks at the kind of caller first, then at the environment's policy text, and gives back a
 * forbidden error or nullopt, which means no objection. It keeps no state.
 */
#include "core/access/ai_policy.h"

#include "base/lang.h"
#include "core/runtime/env_rows.h"

namespace rz {

std::optional<RpcError> ai_policy_refusal(CallerKind kind, const EnvRec& env, bool data_read) {
  if (kind == CallerKind::ui) return std::nullopt;
  if (env.ai_policy == "off") {
    return RpcError::make(
        ErrorCode::forbidden,
        tr("环境 " + env.name + " 的 AI 策略是「关闭」：Agent 和 MCP 不能访问",
           "The AI policy of " + env.name + " is Off: the Agent and MCP can't access it"));
  }
  // data_read comes from the caller, so a read of structure has to pass false to get through here.
  if (env.ai_policy == "schema" && data_read) {
    return RpcError::make(
        ErrorCode::forbidden,
        tr("环境 " + env.name + " 的 AI 策略是「仅结构」：Agent 只能看结构，不能查数据",
           "The AI policy of " + env.name +
               " is Schema only: AI tools (the Agent, MCP, tlm) can read structure, not data"));
  }
  return std::nullopt;
}

}  // namespace rz
