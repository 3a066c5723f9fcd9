// The vocabulary of the rpc command: every method name the dispatcher
// accepts, in the dispatcher's order, each with its arm.
//
// An arm reads the parameters its method needs, in the listed order, calls
// the handler of the owning subsystem and turns the outcome into the answer
// ({} for a handler that succeeds without a value). Arms run with
// `ctx.method` set to the method name.
#pragma once

#include "base/context.h"
#include "core/runtime/core_fwd.h"
#include "base/error.h"
#include "base/exec.h"

#include <span>
#include <string_view>

namespace rz {

using Arm = Task<Result<Json>> (*)(CorePtr core, Ctx ctx, Json params);

struct MethodEntry {
  std::string_view name;
  int subsystem;  // the owning subsystem's number, for logs and tests
  Arm arm;
};

// All methods in the dispatcher's order.
std::span<const MethodEntry> method_table();
// Exact, byte-for-byte lookup; nullptr for an unknown name.
const MethodEntry* find_method(std::string_view name);

// The arms the dispatcher carries out itself (dispatcher.cpp).
Task<Result<Json>> arm_app_state(CorePtr, Ctx, Json);
Task<Result<Json>> arm_prefs_set(CorePtr, Ctx, Json);
Task<Result<Json>> arm_app_open_url(CorePtr, Ctx, Json);
Task<Result<Json>> arm_app_save_dialog(CorePtr, Ctx, Json);
Task<Result<Json>> arm_app_open_dialog(CorePtr, Ctx, Json);
Task<Result<Json>> arm_app_locale(CorePtr, Ctx, Json);
Task<Result<Json>> arm_app_copy(CorePtr, Ctx, Json);
Task<Result<Json>> arm_app_update(CorePtr, Ctx, Json);
Task<Result<Json>> arm_accounts_dismiss_note(CorePtr, Ctx, Json);
Task<Result<Json>> arm_ws_switch(CorePtr, Ctx, Json);
Task<Result<Json>> arm_env_reorder(CorePtr, Ctx, Json);
Task<Result<Json>> arm_conn_delete(CorePtr, Ctx, Json);
Task<Result<Json>> arm_tunnel_connect(CorePtr, Ctx, Json);
Task<Result<Json>> arm_run(CorePtr, Ctx, Json);
Task<Result<Json>> arm_cancel(CorePtr, Ctx, Json);
Task<Result<Json>> arm_explain(CorePtr, Ctx, Json);
Task<Result<Json>> arm_export(CorePtr, Ctx, Json);
Task<Result<Json>> arm_history_list(CorePtr, Ctx, Json);
Task<Result<Json>> arm_mongo_pipelines_delete(CorePtr, Ctx, Json);
Task<Result<Json>> arm_tabs_load(CorePtr, Ctx, Json);
Task<Result<Json>> arm_tabs_save(CorePtr, Ctx, Json);
Task<Result<Json>> arm_tools_status(CorePtr, Ctx, Json);
Task<Result<Json>> arm_mcp_configure(CorePtr, Ctx, Json);
Task<Result<Json>> arm_mcp_tokens_revoke(CorePtr, Ctx, Json);
Task<Result<Json>> arm_approval_answer(CorePtr, Ctx, Json);
Task<Result<Json>> arm_team_cancel_invite(CorePtr, Ctx, Json);
Task<Result<Json>> arm_team_settings(CorePtr, Ctx, Json);
Task<Result<Json>> arm_team_audit_export(CorePtr, Ctx, Json);
// Every speech.* method: hands the name and params to the speech subsystem.
Task<Result<Json>> arm_speech(CorePtr, Ctx, Json);

}  // namespace rz
