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
Task<Result<Json>> team_members(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Task<Result<Json>> team_invite(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_confirm_pairing(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_set_role(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Result<Json> team_roles(const CorePtr&, const Ctx& ctx) {
  return fail(not_implemented(ctx.method));
}
Result<Json> team_policy(const CorePtr&, const Ctx& ctx) {
  return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_policy_confirm(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_roles_save(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> team_roles_delete(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_settings_save(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_invites(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Task<Result<Json>> team_accept_invite(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> team_leave(CorePtr, Ctx ctx, std::optional<std::string>) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_link(CorePtr, Ctx ctx, std::optional<std::string>,
                             std::optional<std::string>) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_device_pairings(CorePtr, Ctx ctx) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> team_confirm_device(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}

}  // namespace rz
