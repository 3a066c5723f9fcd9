// The one entry point of the core for method calls: resolves the calling
// screen's workspace, puts it into the call's context as its workspace
// scope, then dispatches inside that scope (core/runtime/dispatcher.h).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/method_table.h"

namespace rz {

Task<Result<Json>> core_call(CorePtr core, Ctx ctx, std::string method, Json params);
// The same for a caller that looked the method up already (`entry`, the
// table's row of `method`; nullptr when it has none).
Task<Result<Json>> core_call(CorePtr core, Ctx ctx, const MethodEntry* entry, std::string method,
                             Json params);

}  // namespace rz
