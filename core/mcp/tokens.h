// The personal access tokens of outside MCP clients and the tlm command
// line, as the table mcp_tokens keeps them: only the SHA-256 of a token is
// stored, with a 12-character prefix for recognising it in lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// Lower-case hex SHA-256 of the whole token text.
std::string token_hash(std::string_view token);

// The stored record of a presented token, its lastUsedAt stamped now
// unless it was stamped within the last minute; none when it is unknown
// or its expiresAt has passed.
std::optional<Json> lookup_mcp_token(const Core& core, std::string_view token);
// The stored record of a token id; none when the row is gone.
std::optional<Json> load_mcp_token(const Core& core, std::string_view id);

}  // namespace rz
