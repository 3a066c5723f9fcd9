// Placeholders for the agent runtime and tool-kit handlers until that
// subsystem is built: each answers not_implemented for the method it serves.
#include "core/agent/agent.h"

namespace rz {

namespace {

Task<Result<Json>> tools_probe_stub(Ctx ctx) { co_return fail(not_implemented(ctx.method)); }

}  // namespace

JoinHandle<Result<Json>> tools_status(CorePtr, Ctx ctx, Executor ex) {
  return spawn(std::move(ex), tools_probe_stub(std::move(ctx)));
}
Result<Json> tools_install(const CorePtr&, const Ctx& ctx) {
  return fail(not_implemented(ctx.method));
}
Task<Result<Json>> cli_install(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Task<Result<Json>> cli_uninstall(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Task<Result<Json>> cli_setup(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }

}  // namespace rz
