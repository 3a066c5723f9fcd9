// Placeholders for the MCP server handlers until that subsystem is built:
// each answers not_implemented for the method it serves.
#include "core/mcp/mcp.h"

namespace rz {

Result<Json> mcp_tokens_list(const CorePtr&, const Ctx& ctx, bool) {
  return fail(not_implemented(ctx.method));
}
Result<Json> mcp_tokens_create(const CorePtr&, const Ctx& ctx, Json) {
  return fail(not_implemented(ctx.method));
}
Task<Result<void>> reconfigure_mcp_server(CorePtr, Ctx ctx) {
  co_return fail(not_implemented(ctx.method));
}

}  // namespace rz
