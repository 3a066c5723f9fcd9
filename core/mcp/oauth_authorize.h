// Outside applications that present an access token signed by the maker's
// OAuth service instead of one of our own tokens.
//
// A request is let through only when the token verifies (signature,
// issuer, lifetime, this address, this space, a product scope), belongs to
// the maker account signed in here, names an application, and that
// application holds an allowed grant for the address's workspace. An
// application without a grant raises a consent request and waits for the
// person at this computer; one that was denied is refused at once.
#pragma once

#include <expected>
#include <string>

#include "base/exec.h"
#include "core/mcp/addresses.h"
#include "core/mcp/host.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// `address` is the personal or a team address the request came in on.
// May wait up to 5 seconds for the site and, for a new application, for
// the person's answer (ConsentTable::answer_wait).
Task<std::expected<McpPrincipal, AuthRefusal>> authorize_oauth_token(CorePtr core,
                                                                     RequestAddress request,
                                                                     McpAddress address,
                                                                     std::string token);

// The application's name from the site's grant listing: the entry whose
// "id" is the site grant, its app's "name" and, when given, "install" in
// parentheses. The listing is {"grants": [...]} or the bare array.
std::optional<std::string> app_name_from_site_grants(const Json& listing,
                                                     const std::string& site_grant_id);

}  // namespace rz
