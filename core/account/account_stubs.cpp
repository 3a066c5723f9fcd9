// Placeholders for the maker-account handlers until that subsystem is
// built: each answers not_implemented for the method it serves.
#include "core/account/account.h"

namespace rz {

Task<Result<Json>> account_sign_in(CorePtr, Ctx ctx, std::optional<std::string>) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> account_sign_out(CorePtr, Ctx ctx, bool) {
  co_return fail(not_implemented(ctx.method));
}
Result<Json> sign_out_plan(const CorePtr&, const Ctx& ctx) {
  return fail(not_implemented(ctx.method));
}
Task<Result<Json>> account_freshen(CorePtr, Ctx ctx) {
  co_return fail(not_implemented(ctx.method));
}

}  // namespace rz
