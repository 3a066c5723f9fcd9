// Leaving a team workspace: the cloud deletes this member's membership,
// then the workspace goes from this computer as when someone removes them.
#include "base/lang.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/sync.h"
#include "core/team/team.h"
#include "core/workspace/scope.h"

namespace rz {

Task<Result<void>> team_leave(CorePtr core, Ctx ctx, std::optional<std::string> workspace_id) {
  std::string id;
  if (workspace_id) {
    id = *workspace_id;
  } else {
    auto ws = current_workspace(core->spaces, ctx);
    id = ws->id;
    ws.drop();
  }
  if (is_personal_id(id)) {
    co_return fail(
        RpcError::msg(ErrorCode::bad_request,
                      tr("个人工作区不能离开", "You can't leave the personal workspace")));
  }
  auto left = co_await account_cloud(core)->call("DELETE", workspace_path(id) + "/members/me",
                                                 std::nullopt);
  if (!left) co_return fail(std::move(left.error()));
  drop_removed_workspace(core, ctx, id);
  Json payload = Json::object();
  payload["left"] = id;
  publish_event(*core->bus, "workspaces", std::move(payload), std::nullopt);
  co_return Result<void>{};
}

}  // namespace rz
