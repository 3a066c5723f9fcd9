// Placeholders for the team-administration handlers until that subsystem
// is built: each answers not_implemented for the method it serves.
#include "core/runtime/core.h"
#include "core/team/team.h"
#include "core/workspace/scope.h"

namespace rz {

Task<Result<Json>> ws_create_team(CorePtr, Ctx ctx, std::string, bool, std::optional<std::string>,
                                  bool) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_confirm_pairing(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_confirm_device(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}

}  // namespace rz
