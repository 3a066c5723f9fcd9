// Tablet access: pairing tablets over the remote link, deciding pairing
// requests, revoking tablets and the connection log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

Result<Json> tablets_status(const CorePtr& core, const Ctx& ctx);
// Switches remote access on or off.
Result<Json> tablets_enable(const CorePtr& core, const Ctx& ctx, bool on);
// Allows or denies a pairing request.
Result<Json> tablets_decide(const CorePtr& core, const Ctx& ctx, const std::string& id, bool allow);
Result<Json> tablets_revoke(const CorePtr& core, const Ctx& ctx, const std::string& id);
Result<Json> tablets_log(const CorePtr& core, const Ctx& ctx, std::uint64_t limit,
                         std::optional<std::string> screen);

}  // namespace rz
