// The dispatcher: a method call by name, through the one method table
// (method_table.h), answered with the JSON result or the error record. The
// call entry that first resolves the calling screen's workspace is
// core/entry/call.h.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/method_table.h"

namespace rz {

// Finds `method` by its exact name in the method table and runs its arm;
// the call's workspace scope is the caller's to set.
Task<Result<Json>> dispatch(CorePtr core, Ctx ctx, std::string method, Json params);
// The same for a caller that looked the method up already: `entry` is the
// table's row of `method`, nullptr when it has none.
Task<Result<Json>> dispatch(CorePtr core, Ctx ctx, const MethodEntry* entry, std::string method,
                            Json params);

}  // namespace rz
