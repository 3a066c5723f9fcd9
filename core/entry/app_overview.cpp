// The application state the front end starts from.
#include "core/entry/app_overview.h"

#include <shared_mutex>

#include "core/account/account.h"
#include "core/claude_accounts/accounts.h"
#include "core/mcp/mcp.h"
#include "core/runtime/core.h"
#include "core/runtime/prefs.h"
#include "core/runtime/version.h"
#include "core/workspace/scope.h"

namespace rz {

Result<Json> app_state(const CorePtr& core, const Ctx& ctx) {
  Json account = account_state(*core);
  auto prefs = core->prefs.json();
  if (!prefs) return fail(prefs.error());
  (*prefs)["model"] = resolve_agent_choice(core, ctx);
  Json out = Json::object();
  out["version"] = std::string(kAppVersion);
  out["platform"] = core->host ? core->host->platform() : std::string("linux");
  out["account"] = std::move(account);
  {
    auto ws = current_workspace(core->spaces, ctx);
    out["workspace"] = workspace_kind_view(*ws);
    ws.drop();
  }
  out["mcp"] = mcp_status(core, ctx);
  out["prefs"] = std::move(*prefs);
  out["claude"] = core->claude_status.get();
  out["vault"] = core->vault.source;
  return out;
}

}  // namespace rz
