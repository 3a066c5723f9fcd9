/*
 * Turns a request path into an MCP address, the address into a workspace id, and either into the
 * JSON that tells a client which OAuth issuer to use. protected_resource_document drives the rest:
 * it parses the path, finds a team's workspace by its segment, and fills one document shape shared
 * by the root, personal and team answers. Links are built and matched through the same
 * team_address_segment, so the two stay in step. No state is kept here between calls.
 */
#include "core/mcp/addresses.h"

#include "core/access/access.h"
#include "core/access/trust_root.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace.h"

namespace rz {

std::optional<McpAddress> parse_mcp_address(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path == "/mcp") return McpAddress{McpAddress::Kind::plain, {}};
  if (path == "/mcp/personal") return McpAddress{McpAddress::Kind::personal, {}};
  // The prefix is 7 characters long, so "/mcp/t/abc" leaves "abc", while "/mcp/t/a/b" is refused
  // for its inner slash. "/mcp/t/" has already lost its last slash above and no longer matches the
  // prefix.
  if (path.starts_with("/mcp/t/")) {
    auto rest = path.substr(7);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      return McpAddress{McpAddress::Kind::team, std::string(rest)};
    }
  }
  return std::nullopt;
}

std::string team_address_segment(const Workspace& ws) { return ws.team_id ? *ws.team_id : ws.id; }

std::optional<std::string> address_workspace(const CorePtr& core, const McpAddress& address) {
  switch (address.kind) {
    case McpAddress::Kind::plain:
      return std::nullopt;
    case McpAddress::Kind::personal:
      return personal_workspace_id(*core);
    case McpAddress::Kind::team:
      for (const auto& id : team_workspace_ids(core)) {
        // The comparison is exact, case included; if two workspaces share a segment, the first in
        // the list's order is served.
        if (team_address_segment(*workspace_snapshot(core->spaces, id)) == address.segment)
          return id;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// The checked override, so that a plain-http issuer off this computer is
// never advertised to clients.
std::string oauth_issuer() { return trusted_oauth_issuer(); }

namespace {

// Joins base and path as they come, so the base must have no trailing slash; the root passes an
// empty path.
Json document(std::string_view base, std::string_view path, std::string name) {
  Json doc = Json::object();
  doc["resource"] = std::string(base) + std::string(path);
  doc["authorization_servers"] = Json::array({oauth_issuer()});
  doc["scopes_supported"] = Json::array({"rozuzover:read", "rozuzover:write"});
  doc["bearer_methods_supported"] = Json::array({"header"});
  doc["resource_name"] = std::move(name);
  return doc;
}

}  // namespace

std::optional<Json> protected_resource_document(const CorePtr& core, std::string_view base_url,
                                                std::string_view path) {
  std::string base(base_url);
  while (base.ends_with('/')) base.pop_back();
  // Handled before parsing, because parse_mcp_address would strip "/" to an empty path and answer
  // none.
  if (path == "/") {
    Json doc = document(base, "", "Rozuzover (this computer)");
    Json resources = Json::array({base + "/mcp/personal"});
    for (const auto& id : team_workspace_ids(core)) {
      resources.push_back(base + "/mcp/t/" +
                          team_address_segment(*workspace_snapshot(core->spaces, id)));
    }
    doc["resources"] = std::move(resources);
    return doc;
  }
  auto address = parse_mcp_address(path);
  // A plain address is tied to no workspace, so it gets no document, just like an unknown path.
  if (!address || address->kind == McpAddress::Kind::plain) return std::nullopt;
  if (address->kind == McpAddress::Kind::personal) {
    return document(base, path, "Rozuzover · Personal (this computer)");
  }
  auto ws_id = address_workspace(core, *address);
  if (!ws_id) return std::nullopt;
  const std::string name = workspace_display_name(*workspace_snapshot(core->spaces, *ws_id));
  return document(base, path, "Rozuzover · " + name + " (this computer)");
}

}  // namespace rz
