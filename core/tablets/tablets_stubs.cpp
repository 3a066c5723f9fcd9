// Placeholders for the tablet-access handlers still to be built: each
// answers not_implemented for the method it serves.
#include "core/tablets/tablets.h"

namespace rz {

Result<Json> tablets_decide(const CorePtr&, const Ctx& ctx, const std::string&, bool) {
  return fail(not_implemented(ctx.method));
}
Result<Json> tablets_revoke(const CorePtr&, const Ctx& ctx, const std::string&) {
  return fail(not_implemented(ctx.method));
}
Result<Json> tablets_log(const CorePtr&, const Ctx& ctx, std::uint64_t,
                         std::optional<std::string>) {
  return fail(not_implemented(ctx.method));
}

}  // namespace rz
