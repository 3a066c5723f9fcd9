// The one entry point of the core for method calls.
//
// `dispatch` finds the method by its exact name, runs its arm with the call
// context (whose workspace scope the call entry has already set) and
// answers the JSON result or the error record. The names and their arms
// are the method table (method_table.h); the arms the dispatcher carries
// out itself live in dispatcher.cpp.
#pragma once

#include "base/context.h"
#include "core/runtime/core_fwd.h"
#include "base/error.h"
#include "base/exec.h"

#include <string>

namespace rz {

Task<Result<Json>> dispatch(CorePtr core, Ctx ctx, std::string method, Json params);

}  // namespace rz
