// The methods the core carries out itself: those that join steps of more
// than one subsystem, or belong to the runtime and the shell. The method
// table (method_rows.cpp) names them like any other handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/params.h"

namespace rz {

// Methods the core carries out itself; each reads its parameters through
// the table like any other handler.
Task<Result<Json>> prefs_set(CorePtr core, Ctx ctx, ReadParams patch);
Result<void> app_open_url(const CorePtr& core, const Ctx& ctx, const std::string& url);
// The file dialogs, with the filters of the parameters.
Task<Result<Json>> app_save_dialog(CorePtr core, Ctx ctx, std::string default_name,
                                   ReadParams params);
Task<Result<Json>> app_open_dialog(CorePtr core, Ctx ctx, ReadParams params);
Result<void> app_locale(const CorePtr& core, const Ctx& ctx,
                        const std::optional<std::string>& lang);
Result<void> app_copy(const CorePtr& core, const Ctx& ctx, const std::string& text);
Task<Result<Json>> app_update(CorePtr core, Ctx ctx, std::string action);
Result<void> accounts_dismiss_note(const CorePtr& core, const Ctx& ctx);
Task<Result<Json>> switch_workspace(CorePtr core, Ctx ctx, std::string id);
// Deletes an object of the tree and refreshes the tree.
Task<Result<void>> delete_from_tree(CorePtr core, Ctx ctx, std::string id);
// As delete_from_tree, then pushes the shares of the workspace.
Task<Result<void>> conn_delete(CorePtr core, Ctx ctx, std::string id);
Task<Result<void>> tunnel_reconnect(CorePtr core, Ctx ctx, std::string tunnel_id);
Result<void> cancel_runs(const CorePtr& core, const Ctx& ctx, const std::string& tab_id);
Task<Result<Json>> tools_status_answer(CorePtr core, Ctx ctx);
Result<void> mcp_tokens_revoke(const CorePtr& core, const Ctx& ctx, const std::string& id);
Task<Result<void>> team_cancel_invite(CorePtr core, Ctx ctx, std::string member_id);
Result<Json> team_settings(const CorePtr& core, const Ctx& ctx);

// run: the statement on the connection, in the caller's tab; `confirm` is
// the confirmation of a write its needs_confirm error asked for.
Task<Result<Json>> run_call(CorePtr core, Ctx ctx, std::optional<std::string> tab,
                            std::string conn_id, std::optional<std::string> db, std::string stmt,
                            ReadParams confirm, bool auto_limit);

// Hand-written arms: their reading depends on what they read first.
Task<Result<Json>> arm_export(CorePtr, Ctx, ReadParams);
Task<Result<Json>> arm_team_audit_export(CorePtr, Ctx, ReadParams);

// What mcp.configure needs of the MCP server: to apply the live
// preferences to it (applying never fails, a failed start is recorded),
// and whether its last start found the port in use. A parameter, so that
// the change of the preferences can be driven without a real server.
struct McpServerSteps {
  std::function<Task<void>(CorePtr, Ctx)> reconfigure;
  std::function<bool(const Core&)> port_in_use;

  // The MCP subsystem's own steps.
  static McpServerSteps of_server();
};

// mcp.configure: stores the port and the switch, applies them to the
// server, and when the new port is found in use stores the old port again
// and applies that. The preferences in memory always end as the store
// holds them. A callable object, so that the method table can name it
// while the server steps stay a defaulted parameter.
struct McpConfigure {
  Task<Result<Json>> operator()(CorePtr core, Ctx ctx, std::optional<std::uint64_t> port,
                                std::optional<bool> enabled,
                                McpServerSteps server = McpServerSteps::of_server()) const;
};
inline constexpr McpConfigure mcp_configure{};

}  // namespace rz
