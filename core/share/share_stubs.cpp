// Placeholders for the sharing and audit handlers until that subsystem is
// built: each answers not_implemented for the method it serves.
#include "core/share/share.h"

namespace rz {

Task<Result<Json>> conn_share(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> conn_share_info(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> push_shares_task(CorePtr, Ctx ctx) {
  co_return fail(not_implemented(ctx.method));
}

}  // namespace rz
