// The last check before a write that waited for a person runs: the
// caller's access is read again from the store at that moment, so a token
// revoked or made read-only, or an application grant revoked, denied or
// narrowed while the approval was pending, stops the write even though a
// person allowed it.
#pragma once

#include <string>

#include "base/error.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// forbidden, with the reason, when the caller may no longer write into the
// environment; the front end's own callers always may.
Result<void> recheck_write_access(const Core& core, const ToolCaller& caller,
                                  const std::string& env_id);

}  // namespace rz
