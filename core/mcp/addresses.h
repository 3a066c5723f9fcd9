// The three kinds of MCP address and the workspace each serves, the team
// workspaces an outside client can reach on this computer, and the
// protected-resource documents through which a client finds the OAuth
// service of an address. Nothing here fails towards its caller: a store or
// lookup failure reads as none or an empty list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"

namespace rz {

struct McpAddress {
  enum class Kind { plain, personal, team };
  Kind kind = Kind::plain;
  std::string segment;  // the team address's last segment
};

// Trailing slashes ignored: "/mcp", "/mcp/personal", "/mcp/t/{segment}".
std::optional<McpAddress> parse_mcp_address(std::string_view path);
// The workspace an address serves; none for plain or an unknown team.
std::optional<std::string> address_workspace(const CorePtr& core, const McpAddress& address);
// The last segment of a team workspace's address: its team id, else its id.
std::string team_address_segment(const Workspace& ws);
// The issuer of the access tokens that team addresses accept.
std::string oauth_issuer();
// The document of one address, or the root document for "/".
std::optional<Json> protected_resource_document(const CorePtr& core, std::string_view base_url,
                                                std::string_view path);

// The maker's site's domain, named in texts that send people there (its
// address is site_base_url() of core/access/trust_root.h).
inline constexpr std::string_view kSiteDomain = "rivazeru.com";

}  // namespace rz
