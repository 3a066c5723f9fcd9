// app.state: what the front end restores itself from at start, read from
// every subsystem (the account, the workspace, the MCP servers, the
// preferences, the Claude status and the vault). It sits in core/entry,
// above the folders it reads.
//
// With a core that keeps them (`make_app_state_parts`), the text of each
// part is kept with the stamp of what it was read from (the counts of
// changes of its sources, core/runtime/state.h) and the part is read again
// only once that stamp moved; a part whose stamp moved, or that has none,
// is read afresh and its old text reused while it reads the same, member
// for member and of the same kinds. The answer's five parts from `account`
// to `claude` are then text values (base/json.h): a caller that looks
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
