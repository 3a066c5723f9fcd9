// team.remove and team.cancelInvite.
#include "core/team/member_removal.h"

#include "base/lang.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/grants.h"
#include "core/team/policy.h"
#include "core/team/rekey.h"
#include "core/team/sync.h"
#include "core/team/synced.h"
#include "core/team/team.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"

namespace rz {
namespace {

struct Standing {
  bool active = false;
  bool was_admin = false;
};

Standing standing_of(const CorePtr& core, const Ctx& ctx, const std::string& member_id) {
  Standing s;
  std::string ws_id;
  {
    auto ws = current_workspace(core->spaces, ctx);
    ws_id = ws->id;
    if (const MemberRec* m = find_member(ws->members, member_id)) {
      s.active = m->status == "active";
      for (const auto& r : ws->roles)
        if (r.builtin && r.id == m->role_id) s.was_admin = true;
    }
  }
  if (!s.was_admin) {
    if (auto trusted = load_policy_record(*core, ws_id)) {
      if (const PolicyRole* role = trusted->doc.role_of(member_id)) s.was_admin = role->builtin;
    }
  }
  return s;
}

std::size_t array_size(const Json& answer, const char* name) {
  if (!answer.is_object()) return 0;
  auto it = answer.find(name);
  return it != answer.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

ShareSync default_share_sync() {
  return [](CorePtr core, Ctx ctx, std::shared_ptr<RekeyNotices> notices) -> Task<void> {
    std::string ws_id;
    {
      auto ws = current_workspace(core->spaces, ctx);
      ws_id = ws->id;
    }
    WorkspaceSynced event{account_cloud(core), std::move(ws_id), std::move(notices)};
    const Hooks& hooks = core->hooks;
    co_await hooks.publish(std::move(core), std::move(ctx), std::move(event));
  };
}

Task<Result<void>> cancel_member_in_cloud(std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                                          std::string member_id) {
  auto answer = co_await cloud->call(
      "DELETE", "/v1/workspaces/" + url_encode(ws_id) + "/members/" + url_encode(member_id),
      std::nullopt);
  if (!answer) co_return fail(std::move(answer.error()));
  co_return Result<void>{};
}

Task<Result<Json>> team_remove_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                    std::string member_id, bool cancel_invite,
                                    ShareSync share_sync) {
  std::string ws_id;
  {
    auto ws = current_workspace(core->spaces, ctx);
    if (auto gate = require_team_admin(*ws); !gate) co_return fail(std::move(gate.error()));
    ws_id = ws->id;
  }
  const Ctx scoped = ctx.in_workspace(ws_id);
  // A member the cloud doesn't list is refused before anything changes:
  // the sync below rewrites the local copy and announces it, which a
  // refusal must not do. Without a listing the removal itself decides.
  if (auto listed = co_await cloud->call("GET", workspace_path(ws_id) + "/members", std::nullopt);
      listed && listed->is_array() && !find_by_id(*listed, member_id)) {
    co_return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个成员", "Member not found")));
  }
  // The local copy may be older than the cloud's: a member who became
  // active since would otherwise leave without a rotation.
  (void)co_await sync_team_with(core, scoped, cloud, true);
  const Standing standing = standing_of(core, scoped, member_id);

  // The syncs and the rotation below leave the share sync to this call,
  // which runs it once the member is gone, with its own collector.
  auto share_hold = sync_follow_ups_of(*core).hold(*core, ws_id);
  auto removed = co_await cloud->call(
      "DELETE", "/v1/workspaces/" + url_encode(ws_id) + "/members/" + url_encode(member_id),
      std::nullopt);
  if (!removed) co_return fail(std::move(removed.error()));
  // From here on none of the member's devices verifies on this computer,
  // whatever the cloud lists: nothing new is sealed to them, even while the
  // re-key below is pending.
  forget_member_devices(*core, workspace_record_copy(core->spaces, ws_id), member_id);

  auto notices = std::make_shared<RekeyNotices>();
  // This call rotates the team key itself: the grant push of the syncs
  // below must not rotate it once more on finding the member's devices gone.
  auto push_hold = TeamGuard::try_acquire(team_keys_of(*core)->grant_pushes, ws_id);
  (void)co_await sync_team_with(core, scoped, cloud, true);

  std::optional<RpcError> rotation_error;
  std::optional<std::string> code;
  if (standing.active) {
    auto outcome = co_await rekey_team(core, scoped, cloud, ws_id, standing.was_admin);
    if (outcome) {
      code = std::move(outcome->recovery_code);
    } else {
      rotation_error = std::move(outcome.error());
      record_pending_rekey(*core, ws_id, standing.was_admin);
    }
  }
  push_hold.reset();
  share_hold.reset();
  if (share_sync) co_await share_sync(core, scoped, notices);
  const std::vector<Json> items = notices->take();

  Json rotated = Json::array();
  Json change = Json::array();
  for (const auto& item : items) {
    const Json name = member_or_null(item, "name");
    rotated.push_back(name.is_string() ? name : Json(""));
    Json entry = Json::object();
    entry["envName"] = member_or_null(item, "envName");
    entry["connName"] = name;
    entry["kind"] = member_or_null(item, "kind");
    entry["members"] = member_or_null(item, "members");
    entry["transferredFrom"] = member_or_null(item, "transferredFrom");
    // Listed whether or not its keys could be rotated: the member has seen
    // the password either way. Said only when they still are the old ones.
    if (const Json rotated = member_or_null(item, "rotated"); rotated == Json(false))
      entry["rotated"] = false;
    change.push_back(std::move(entry));
  }
  if (cancel_invite && !items.empty()) {
    Json payload = Json::object();
    payload["items"] = Json(items);
    payload["envNames"] = Json::array();
    payload["reason"] = tr("成员已移除：TA 能用这些连接，请到数据库里改这些账号的密码",
                           "Member removed: they could use these connections — change those "
                           "accounts' passwords in the databases");
    emit_event(*core, scoped, "rekey", std::move(payload));
  }

  Json out = Json::object();
  out["rotatedEnvs"] = std::move(rotated);
  out["changePasswordsIn"] = std::move(change);
  out["newRecoveryCode"] = code ? Json(*code) : Json(nullptr);
  out["transferred"] = array_size(*removed, "transferred");
  out["deleted"] = array_size(*removed, "deleted");
  if (rotation_error) {
    out["rekeyPending"] = true;
    out["rekeyError"] = rotation_error->to_json();
  }
  co_return out;
}

Task<Result<Json>> team_remove(CorePtr core, Ctx ctx, std::string member_id, bool cancel_invite) {
  auto cloud = account_cloud(core);
  co_return co_await team_remove_with(std::move(core), std::move(ctx), std::move(cloud),
                                      std::move(member_id), cancel_invite, default_share_sync());
}

}  // namespace rz
