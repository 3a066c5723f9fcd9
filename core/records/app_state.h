// What the front end restores itself from besides the application state
// (core/entry/app_overview.h): the editor tabs, the run history, and the
// caller record of front-end calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/params.h"
#include "core/runtime/version.h"

namespace rz {

// The key of the tabs row: the workspace id, plus "#screen:" and the screen
// id for a call from a paired tablet.
std::string tabs_key(const CorePtr& core, const Ctx& ctx);
Result<Json> tabs_load(const CorePtr& core, const Ctx& ctx);
Result<Json> tabs_save(const CorePtr& core, const Ctx& ctx, const ReadParams& params);

Result<Json> history_list(const CorePtr& core, const Ctx& ctx, std::optional<std::string> conn_id,
                          std::uint64_t limit);

ToolCaller request_origin(const Ctx& ctx, std::optional<std::string> tab);

}  // namespace rz
