// Placeholders for the agent runtime and tool-kit handlers until that
// subsystem is built: each answers not_implemented for the method it serves.
#include "core/agent/agent.h"
#include "core/agent/tool_paths.h"
#include "core/agent/toolkit.h"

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
// Stand-in until the tool kit's status builder (core/agent/toolkit.cpp)
// is merged: only the command-line tool's member.
Json tool_kit_status(const CorePtr& core, const Ctx& ctx) {
  return Json{{"tlm", tlm_status_member(core, ctx)}};
}

}  // namespace rz
