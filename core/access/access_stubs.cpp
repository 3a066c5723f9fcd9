// Placeholders for the access-control and approval handlers until that
// subsystem is built: each answers not_implemented for the method it serves.
#include "core/access/access.h"

namespace rz {

Result<Json> mcp_consent_pending(const CorePtr&, const Ctx& ctx) {
  return fail(not_implemented(ctx.method));
}
Result<Json> mcp_consent_answer(const CorePtr&, const Ctx& ctx, const std::string&, bool) {
  return fail(not_implemented(ctx.method));
}
Result<void> approval_respond(const CorePtr&, const Ctx& ctx, const std::string&, bool,
                              std::optional<std::string>) {
  return fail(not_implemented(ctx.method));
}
Result<Json> answer_approval(const CorePtr&, const Ctx& ctx, const std::string&, ApprovalAnswer,
                             std::optional<CallerContext>) {
  return fail(not_implemented(ctx.method));
}
Result<Json> approval_pending(const CorePtr&, const Ctx& ctx) {
  return fail(not_implemented(ctx.method));
}

}  // namespace rz
