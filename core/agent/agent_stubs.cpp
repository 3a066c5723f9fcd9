// Placeholders for the agent runtime and tool-kit handlers until that
// subsystem is built: each answers not_implemented for the method it serves.
#include "core/agent/agent.h"

namespace rz {

namespace {

Task<Result<Json>> tools_probe_stub(Ctx ctx) { co_return fail(not_implemented(ctx.method)); }

}  // namespace

Result<Json> ask_list(const CorePtr&, const Ctx& ctx, const Json&) {
  return fail(not_implemented(ctx.method));
}
Result<void> ask_update(const CorePtr&, const Ctx& ctx, const Json&) {
  return fail(not_implemented(ctx.method));
}
Result<void> chat_delete(const CorePtr&, const Ctx& ctx, const std::string&) {
  return fail(not_implemented(ctx.method));
}
Task<Result<Json>> agent_models(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Task<Result<Json>> agent_send(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Result<bool> stop_turn(const CorePtr&, const Ctx& ctx, const std::string&) {
  return fail(not_implemented(ctx.method));
}
Result<Json> agent_history(const CorePtr&, const Ctx& ctx, const std::string&) {
  return fail(not_implemented(ctx.method));
}
Result<Json> agent_file(const CorePtr&, const Ctx& ctx, const Json&) {
  return fail(not_implemented(ctx.method));
}
JoinHandle<Result<Json>> tools_status(CorePtr, Ctx ctx, Executor ex) {
  return spawn(std::move(ex), tools_probe_stub(std::move(ctx)));
}
Result<Json> tools_install(const CorePtr&, const Ctx& ctx) {
  return fail(not_implemented(ctx.method));
}
Task<Result<Json>> cli_install(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Task<Result<Json>> cli_uninstall(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Task<Result<Json>> cli_setup(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Result<Json> models_save(const CorePtr&, const Ctx& ctx, Json) {
  return fail(not_implemented(ctx.method));
}
Result<void> models_delete(const CorePtr&, const Ctx& ctx, const std::string&) {
  return fail(not_implemented(ctx.method));
}
Task<Result<Json>> models_test(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}

}  // namespace rz
