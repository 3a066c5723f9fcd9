// Placeholders for the workspace and connection-pool handlers until that
// subsystem is built: each answers not_implemented for the method it serves.
#include "core/workspace/workspace.h"

namespace rz {

Task<Result<Json>> env_save(CorePtr, Ctx ctx, Json) { co_return fail(not_implemented(ctx.method)); }
Task<Result<void>> env_delete(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> env_reorder(CorePtr, Ctx ctx, std::vector<std::string>) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> conn_save(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> conn_test(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Result<Json> conn_copy_targets(const CorePtr&, const Ctx& ctx) {
  return fail(not_implemented(ctx.method));
}
Task<Result<Json>> conn_copy_to(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> conn_trust_cert(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Result<void> conn_close(const CorePtr&, const Ctx& ctx, const std::string&) {
  return fail(not_implemented(ctx.method));
}
Result<Json> conn_live(const CorePtr&, const Ctx& ctx) { return fail(not_implemented(ctx.method)); }
Task<Result<Json>> tunnel_save(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> tunnel_delete(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> tunnel_test(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> obj_move(CorePtr, Ctx ctx, Json) { co_return fail(not_implemented(ctx.method)); }
Result<void> tunnel_close(const CorePtr&, const Ctx& ctx, const std::string&) {
  return fail(not_implemented(ctx.method));
}
Task<Result<void>> tunnel_connect(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> tunnel_trust_host_key(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> object_delete(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> tree_refresh(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Result<Json> tree_get(const CorePtr&, const Ctx& ctx) { return fail(not_implemented(ctx.method)); }

}  // namespace rz
