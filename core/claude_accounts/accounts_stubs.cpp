// Placeholders for the Claude Code account handlers until that subsystem
// is built: each answers not_implemented for the method it serves.
#include "core/claude_accounts/accounts.h"

namespace rz {

Result<Json> accounts_list(const CorePtr&, const Ctx& ctx) {
  return fail(not_implemented(ctx.method));
}
Task<Result<Json>> accounts_add(CorePtr, Ctx ctx, std::optional<std::string>, std::string, bool) {
  co_return fail(not_implemented(ctx.method));
}
Result<std::string> account_target(const CorePtr&, const Ctx& ctx, const Json&) {
  return fail(not_implemented(ctx.method));
}
Task<Result<Json>> accounts_sign_in(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> accounts_sign_out(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> accounts_status(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> accounts_rename(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> accounts_remove(CorePtr, Ctx ctx, std::string, bool) {
  co_return fail(not_implemented(ctx.method));
}

}  // namespace rz
