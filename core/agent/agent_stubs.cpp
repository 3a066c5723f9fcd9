// Placeholders for the command-line tool's handlers until they are built:
// each answers not_implemented for the method it serves.
#include "core/agent/agent.h"

namespace rz {

Task<Result<Json>> cli_install(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Task<Result<Json>> cli_uninstall(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }
Task<Result<Json>> cli_setup(CorePtr, Ctx ctx) { co_return fail(not_implemented(ctx.method)); }

}  // namespace rz
