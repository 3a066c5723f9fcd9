// The in-app agent's `visualize`: numbers from one read-only statement or
// from a small inline table become a dashboard widget in the conversation.
// The widget is checked against its kind here and drawn by the front end.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// Adds the widget to the tab's live message, sends it as an `agent` event
// and answers the model with a summary and the first five rows.
Task<Result<Json>> agent_render_widget(CorePtr core, Ctx ctx, ToolCaller caller, Json args);

}  // namespace rz
