// Stand-in until the tool kit (branch kit) is merged.
#pragma once

#include "base/context.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

Json tool_kit_status(const CorePtr& core, const Ctx& ctx);

}  // namespace rz
