// The in-app agent's `propose_query`: a statement goes into the user's
// editor as a proposal card, classified and, for a write, with the number of
// rows it would touch. The agent never runs a write itself; the person
// reviews the card and decides.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/access/ai_policy.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"

namespace rz {

// The card is added to the tab's live message and sent as an `agent`
// event; the answer tells the model what the card shows. Nothing runs.
Task<Result<Json>> run_propose_query(CorePtr core, Ctx ctx, ToolCaller caller, Json args);

// The live message of the caller's tab takes a copy of `part`; then the
// `agent` event carries it to the front end. The message id is "" when the
// tab has no live message (the part is then only shown).
void publish_agent_part(const CorePtr& core, const Ctx& ctx, const std::string& tab_id,
                        const Json& part);

}  // namespace rz
