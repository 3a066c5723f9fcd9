// Agent runtime and tool kit: conversations per tab (turns, history,
// files), the custom models, the tool kit the agent runs with, and the
// command-line tool.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/params.h"

namespace rz {

// Conversations.
Result<Json> ask_list(const CorePtr& core, const Ctx& ctx, const ReadParams& params);
Result<void> ask_update(const CorePtr& core, const Ctx& ctx, const ReadParams& params);
// Stops the tab's turn and deletes its conversation.
Result<void> chat_delete(const CorePtr& core, const Ctx& ctx, const std::string& tab_id);

// Turns.
Task<Result<Json>> agent_models(CorePtr core, Ctx ctx);
Task<Result<Json>> agent_send(CorePtr core, Ctx ctx, ReadParams params);
// Whether a turn was running in the tab.
Result<bool> stop_turn(const CorePtr& core, const Ctx& ctx, const std::string& tab_id);
Result<Json> agent_history(const CorePtr& core, const Ctx& ctx, const std::string& tab_id);
Result<Json> agent_file(const CorePtr& core, const Ctx& ctx, const ReadParams& params);

// Tool kit and command-line tool.
// Starts the tool-kit probe as a task on `ex`; the task yields the state.
JoinHandle<Result<Json>> tools_status(CorePtr core, Ctx ctx, Executor ex);
// Starts an installation unless one runs; answers the status record.
Task<Result<Json>> tools_install(CorePtr core, Ctx ctx);
Task<Result<Json>> cli_install(CorePtr core, Ctx ctx);
Task<Result<Json>> cli_uninstall(CorePtr core, Ctx ctx);
Task<Result<Json>> cli_setup(CorePtr core, Ctx ctx);

// Custom models.
Result<Json> models_save(const CorePtr& core, const Ctx& ctx, const ReadParams& params);
Result<void> models_delete(const CorePtr& core, const Ctx& ctx, const std::string& id);
Task<Result<Json>> models_test(CorePtr core, Ctx ctx, ReadParams params);

// The task's own answer, or internal with the text of a task that was
// stopped or ended by an exception.
Result<Json> map_internal_error(JoinResult<Result<Json>> outcome);

}  // namespace rz
