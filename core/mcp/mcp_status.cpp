// The MCP server's status record. The server itself is not part of this
// build yet, so it never runs and never fails; the record still lists the
// addresses it would serve.
#include "core/access/access.h"
#include "core/account/account.h"
#include "core/mcp/mcp.h"
#include "core/runtime/core.h"
#include "core/workspace/workspace.h"

#include <cstdlib>

namespace rz {
namespace {

constexpr std::string_view kSiteBaseUrl = "https://rivazeru.com";

std::string oauth_issuer() {
  std::string issuer(kSiteBaseUrl);
  const char* override_issuer = std::getenv("ROZUZOVER_OAUTH_ISSUER");
  if (override_issuer && *override_issuer && std::getenv("ROZUZOVER_ALLOW_ENV")) {
    issuer = override_issuer;
  }
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  return issuer;
}

}  // namespace

bool mcp_server_idle(const Core& /*core*/) { return false; }

Json mcp_status(const CorePtr& core, const Ctx& /*ctx*/) {
  Prefs p = core->prefs_copy();
  std::string base = "http://127.0.0.1:" + std::to_string(p.mcp_port);
  Json out = Json::object();
  out["running"] = false;
  out["port"] = p.mcp_port;
  out["url"] = base + "/mcp";
  out["error"] = nullptr;
  out["enabled"] = p.mcp_enabled;
  Json addresses = Json::array();
  {
    std::string id = personal_workspace_id(*core);
    auto handle = workspace_handle(core->spaces, id);
    std::shared_lock l(handle->lock);
    Json entry = Json::object();
    entry["workspaceId"] = id;
    entry["name"] = workspace_display_name(handle->ws);
    entry["kind"] = "personal";
    entry["teamId"] = nullptr;
    entry["url"] = base + "/mcp/personal";
    entry["oauth"] = load_account_record(*core).has_value();
    addresses.push_back(std::move(entry));
  }
  out["addresses"] = std::move(addresses);
  out["issuer"] = oauth_issuer();
  return out;
}

}  // namespace rz
