// app.state: what the front end restores itself from at start, read from
// every subsystem (the account, the workspace, the MCP servers, the
// preferences, the Claude status and the vault). It sits in core/entry,
// above the folders it reads.
//
// Each part is read afresh on every call, but the text it is written as is
// kept with the part it was written from and reused while the part reads
// the same, member for member and of the same kinds; so with a core that
// keeps them (`make_app_state_parts`), the answer's five parts from
// `account` to `claude` are text values (base/json.h): a caller that looks
// inside them, rather than writing the answer out, expands them first.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

Result<Json> app_state(const CorePtr& core, const Ctx& ctx);

// The kept parts' holder, for the core record's `app_state_parts`.
std::shared_ptr<SubsystemState> make_app_state_parts();

// Whether two values would be written as the same text: the same kinds
// (an integer is no float, a signed number no unsigned one), the same
// members in the same order, the same values.
bool same_written_json(const Json& a, const Json& b);

}  // namespace rz
