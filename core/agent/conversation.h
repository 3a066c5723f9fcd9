// Agent conversation: the model side of the agent (Messages API and the
// Claude Code program) as far as the core calls it directly.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// A short title for an editor tab from its statement; `context` may be empty.
Task<Result<Json>> tabs_title(CorePtr core, Ctx ctx, std::string stmt, std::string context);

}  // namespace rz
