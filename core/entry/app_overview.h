// app.state: what the front end restores itself from at start, read from
// every subsystem (the account, the workspace, the MCP servers, the
// preferences, the Claude status and the vault). It sits in core/entry,
// above the folders it reads.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

Result<Json> app_state(const CorePtr& core, const Ctx& ctx);

}  // namespace rz
