#include "core/agent/widget.h"

namespace rz {

Task<Result<Json>> agent_render_widget(CorePtr core, Ctx ctx, ToolCaller caller, Json args) {
  (void)core;
  (void)ctx;
  (void)args;
  if (!caller.tab) co_return fail(RpcError::msg("forbidden", "no conversation"));
  co_return fail(RpcError::msg("not_implemented", "visualize is not built yet"));
}

}  // namespace rz
