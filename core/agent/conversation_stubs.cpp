// Placeholder for the agent-conversation handlers until that subsystem is
// built: it answers not_implemented for the method it serves.
#include "core/agent/conversation.h"

namespace rz {

Task<Result<Json>> tabs_title(CorePtr, Ctx ctx, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}

}  // namespace rz
