// An environment's AI policy, as every statement and tool of an agent or an
// outside MCP client meets it.
#pragma once

#include <optional>

#include "base/error.h"
#include "core/access/caller.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// What an environment's AI policy refuses an agent or MCP caller: "off"
// everything, "schema" the reads of data. A person is never refused.
std::optional<RpcError> ai_policy_refusal(CallerKind kind, const EnvRec& env, bool data_read);

}  // namespace rz
