// Application grants: one stored answer per outside application and
// workspace, saying whether the application may use the workspace and how.
//
// Changes to a stored grant are targeted updates of the members they
// change, never a save of a whole record read earlier: a grant revoked
// (deleted) or denied while an authorization or an edit was under way is
// not brought back or re-allowed by that operation's write, and a person's
// edit and an authorization's use stamp never undo each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

inline constexpr std::string_view kEndedGrantsKey = "oauth_ended";
inline constexpr std::size_t kMaxSiteGrantIds = 16;

std::optional<Json> load_mcp_grant(const Core& core, const std::string& id);
std::optional<Json> find_mcp_grant(const Core& core, const std::string& client_id,
                                   const std::string& ws_id);

// The record without "grantIds", with "workspace" {id, name} at the end.
Json grant_view(const CorePtr& core, const Json& grant);

// The host of an "https://" client id, else the id itself.
std::string app_name_from_client_id(std::string_view client_id);

// The site grant is among those the sign-in service reported as ended.
bool site_grant_ended(const Core& core, const std::optional<std::string>& site_grant_id);

// A new grant record as a consent answer makes it.
Json new_grant_record(const std::string& client_id, const std::string& client_name,
                      const std::string& ws_id, bool allowed, const Json& email);

// After an authorization with an allowed grant: stamps lastUsedAt and
// records the token's site grant id (first 16 kept). Touches only a row
// that still exists and is still allowed; answers whether it did.
bool record_grant_use(const Core& core, const std::string& grant_id,
                      const std::optional<std::string>& site_grant_id);

// RFC 3339 UTC with "+00:00" and the shortest exact fraction.
std::string grant_time_now();

}  // namespace rz
