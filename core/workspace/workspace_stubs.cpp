// Placeholders for the connection-pool handlers until the pool is built:
// each answers not_implemented for the method it serves.
#include "core/workspace/workspace.h"

namespace rz {

// Refuses each call with an error built from the context's method, so the handlers share one body
// and differ only in signature; their other parameters stay unnamed because nothing reads them.
Task<Result<Json>> conn_test(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> conn_trust_cert(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}
// Answers directly and not through a Task, as do conn_live and tunnel_close, so the caller has the
// refusal without awaiting it.
Result<void> conn_close(const CorePtr&, const Ctx& ctx, const std::string&) {
  return fail(not_implemented(ctx.method));
}
Result<Json> conn_live(const CorePtr&, const Ctx& ctx) { return fail(not_implemented(ctx.method)); }
Task<Result<Json>> tunnel_test(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Result<void> tunnel_close(const CorePtr&, const Ctx& ctx, const std::string&) {
  return fail(not_implemented(ctx.method));
}
Task<Result<void>> tunnel_connect(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<void>> tunnel_trust_host_key(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}
}  // namespace rz
