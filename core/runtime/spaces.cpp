// The default active workspace and the workspace scope of a call.
#include "core/runtime/spaces.h"

namespace rz {

void set_default_active_workspace(Spaces& spaces, std::string id) {
  spaces.default_workspace->set(std::move(id));
}

std::optional<std::string> request_workspace(const Ctx& ctx) { return ctx.workspace_scope; }

std::string current_workspace_id(const Spaces& spaces, const Ctx& ctx) {
  if (ctx.workspace_scope) return *ctx.workspace_scope;
  return spaces.default_workspace->get();
}

}  // namespace rz
