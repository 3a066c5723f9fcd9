// The one entry point of the core for method calls.
//
// `core_call` resolves the calling screen's workspace and puts it into the
// call's context as its workspace scope; `dispatch` then finds the method
// by its exact name in the method table (method_table.h), runs its arm and
// answers the JSON result or the error record.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// The call entry: resolves the calling screen's workspace, then dispatches
// inside that scope.
Task<Result<Json>> core_call(CorePtr core, Ctx ctx, std::string method, Json params);

Task<Result<Json>> dispatch(CorePtr core, Ctx ctx, std::string method, Json params);

// Hands a speech method (`ctx.method`) and its parameters, unread, to the
// speech subsystem.
Task<Result<Json>> speech_forward(CorePtr core, Ctx ctx, Json params);

}  // namespace rz
