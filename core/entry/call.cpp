#include "core/entry/call.h"

#include "core/runtime/dispatcher.h"
#include "core/workspace/scope.h"

namespace rz {

// Plain functions that hand over the dispatch's own task: the call runs in
// that one task, without a frame of its own around it.
Task<Result<Json>> core_call(CorePtr core, Ctx ctx, std::string method, Json params) {
  const MethodEntry* entry = find_method(method);
  return core_call(std::move(core), std::move(ctx), entry, std::move(method), std::move(params));
}

Task<Result<Json>> core_call(CorePtr core, Ctx ctx, const MethodEntry* entry, std::string method,
                             Json params) {
  std::optional<std::string> screen;
  if (ctx.caller) screen = ctx.caller->screen_id;
  ctx.workspace_scope = screen_workspace(core, screen);
  return dispatch(std::move(core), std::move(ctx), entry, std::move(method), std::move(params));
}

}  // namespace rz
