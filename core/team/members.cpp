// Members, roles and team settings: each change goes to the cloud first and
// is followed by a full team sync; a change of who holds which role, what a
// role may do or of the team settings is written ahead into the trusted
// role policy and put back when the cloud refuses it, so that the sync
// after it finds the Admin's own change trusted and signs it.
#include "base/lang.h"
#include "base/text.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/pairing.h"
#include "core/team/policy.h"
#include "core/team/team.h"
#include "core/workspace/edit.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "seal/random.h"

namespace rz {
namespace {

// Whether the workspace is a team one, with the Admin gate's refusal.
struct Target {
  std::string id;
  bool team = false;
  // A copy of the record, not a hold on it, so the handlers can keep it across co_await. It does
  // not follow later syncs: what a handler reads from it is the state at the start of the call.
  Workspace ws;
};

Target target_of(const CorePtr& core, const Ctx& ctx) {
  Target t;
  t.ws = workspace_copy(core, ctx);
  t.id = t.ws.id;
  t.team = t.ws.team;
  return t;
}

// The refusal of merged settings that don't read, naming the first member
// whose value is of the wrong form: each member is tried alone on the
// current settings, so the record's own reading stays the one judge.
RpcError settings_fault(const Json& merged, const TeamSettings& current, RpcError read_error) {
  struct Rule {
    const char* key;
    const char* zh;
    const char* en;
  };
  // The order decides which fault is named when several settings are wrong. If the reading refuses
  // both retentionDays and maxRows, only settings.retentionDays is reported. The keys are the same
  // four that team_settings_save merges, and a setting added there needs a rule here to be named.
  static constexpr Rule kRules[] = {
      {"audit", "应为 true 或 false", "must be true or false"},
      {"retentionDays", "应为整数", "must be a whole number"},
      {"maxRows", "应为 0 或更大的整数", "must be a whole number of 0 or more"},
      {"maxExport", "应为 0 或更大的整数", "must be a whole number of 0 or more"},
  };
  auto base = serialize_team_settings(current);
  // Without the current settings in serialized form there is nothing to try a single value on, so
  // the caller's own error is returned.
  if (!base) return read_error;
  for (const Rule& rule : kRules) {
    const Json* given = member(merged, rule.key);
    if (!given) continue;
    // Each trial starts again from the current settings, so a bad value tried earlier can't make a
    // later one look wrong.
    Json alone = *base;
    alone[rule.key] = *given;
    if (read_team_settings(alone)) continue;
    const std::string name = std::string("settings.") + rule.key;
    return RpcError::make(ErrorCode::bad_request, tr("无效数据：" + name + " " + rule.zh,
                                                     "invalid data: " + name + " " + rule.en));
  }
  // Each listed setting reads well alone, so no single one can be blamed and the first error
  // stands.
  return read_error;
}

// Call this only after the cloud has accepted the change. A failed sync is dropped, because
// reporting it would make a change that took effect look refused.
Task<void> sync_after_change(CorePtr core, Ctx ctx) {
  auto synced = co_await sync_team(core, ctx, true);
  (void)synced;  // the change stands in the cloud; a later sync catches up
}

}  // namespace

// Asks the cloud on each call instead of reading the local member list. A personal workspace
// answers an empty list without a request.
Task<Result<Json>> team_members(CorePtr core, Ctx ctx) {
  const Target t = target_of(core, ctx);
  if (!t.team) co_return Json::array();
  auto cloud = account_cloud(core);
  auto listed = co_await cloud->call("GET", workspace_path(t.id) + "/members", std::nullopt);
  if (!listed) co_return fail(std::move(listed.error()));
  const std::string me = signed_in_email(*core);
  Json views = Json::array();
  if (!listed->is_array()) co_return views;
  for (const auto& entry : *listed) {
    std::optional<std::string> code;
    if (entry.is_object()) {
      auto p = entry.find("pairing");
      if (p != entry.end() && p->is_object()) {
        // Pairings are advanced one after another while the list is built, so that a code can go
        // into the member's view. If advancing fails, the member is still listed, just without a
        // code.
        auto advanced = co_await advance_pairing(core, cloud, t.id, *p);
        if (advanced) code = advanced->first;
      }
    }
    views.push_back(member_view(entry, code, me));
  }
  co_return views;
}

Task<Result<Json>> team_set_role(CorePtr core, Ctx ctx, std::string member_id,
                                 std::string role_id) {
  const Target t = target_of(core, ctx);
  if (!t.team) co_return fail(personal_has_no_team_roles());
  if (auto admin = require_team_admin(t.ws); !admin) co_return fail(std::move(admin.error()));
  auto cloud = account_cloud(core);
  // This must come before the change below, which edits the trusted policy: a failure here ends
  // the call before the role change is written ahead or sent.
  auto verified = co_await require_verified_policy(core, ctx, cloud, t.id);
  if (!verified) co_return fail(std::move(verified.error()));
  Json body = Json::object();
  body["roleId"] = role_id;
  const std::string path = workspace_path(t.id) + "/members/" + url_encode(member_id);
  // The lambdas hold references to this coroutine's locals, which is sound only because the call
  // is awaited right here. insert_or_assign covers both a member the policy already lists and one
  // it doesn't.
  auto answer = co_await with_trusted_policy_change(
      core, t.id, [&](PolicyDoc& doc) { doc.members.insert_or_assign(member_id, role_id); },
      [&]() -> Task<Result<Json>> { co_return co_await cloud->call("PATCH", path, body); });
  if (!answer) co_return fail(std::move(answer.error()));
  co_await sync_after_change(core, ctx);
  co_return std::move(*answer);
}

Task<Result<Json>> team_roles_save(CorePtr core, Ctx ctx, ReadParams role) {
  const Target t = target_of(core, ctx);
  if (!t.team) co_return fail(personal_has_no_team_roles());
  if (auto admin = require_team_admin(t.ws); !admin) co_return fail(std::move(admin.error()));
  std::string name;
  // The trimmed name is what gets saved, and a name of spaces only is refused like a missing one.
  if (auto n = role.text("name")) name = std::string(trim_space(*n));
  if (name.empty()) {
    co_return fail(
        RpcError::msg(ErrorCode::bad_request, tr("角色名不能为空", "The role needs a name")));
  }
  // Without an id this is a new role under a fresh id. An id that matches no role in the local
  // copy is also handled as new: no stored access, no export right and base version 0.
  const std::string id = role.text("id").value_or(seal::new_id());
  // Points into t.ws.roles. It stays valid across the awaits below because t is const and lives as
  // long as the coroutine.
  const RoleRec* existing = nullptr;
  for (const auto& r : t.ws.roles) {
    if (r.id == id) existing = &r;
  }
  if (existing && existing->builtin) {
    co_return fail(
        RpcError::msg(ErrorCode::forbidden,
                      tr("内置的 Admin 角色不能修改", "The built-in Admin role can't be changed")));
  }
  std::map<std::string, Access> access;
  // Access that is sent replaces the stored map whole and is not merged: if the role covers
  // environments e1 and e2 and only e1 is sent, e2 is dropped. A value that isn't a string counts
  // as no access. When none is sent, an existing role keeps its map.
  if (role.value("access")) {
    for (const auto& [env, value] : role.entries("access")) {
      access[env] = value && value->is_string() ? parse_access(value->get_ref<const std::string&>())
                                                : Access::none;
    }
  } else if (existing) {
    access = existing->access;
  }
  bool export_right = role.flag("export").value_or(existing ? existing->export_right : false);
  const std::int64_t base_version = existing ? existing->version : 0;

  auto cloud = account_cloud(core);
  auto verified = co_await require_verified_policy(core, ctx, cloud, t.id);
  if (!verified) co_return fail(std::move(verified.error()));

  Json body = Json::object();
  body["name"] = name;
  body["export"] = export_right;
  body["access"] = access_json(access);
  body["baseVersion"] = base_version;
  const std::string path = workspace_path(t.id) + "/roles/" + url_encode(id);
  // Built from the same export right and access as the request body, so the trusted policy and the
  // cloud are given the same rights. A change to one must be made to the other.
  const PolicyRole policy_role = policy_role_of(false, export_right, access);
  auto answer = co_await with_trusted_policy_change(
      core, t.id, [&](PolicyDoc& doc) { doc.roles.insert_or_assign(id, policy_role); },
      [&]() -> Task<Result<Json>> { co_return co_await cloud->call("PUT", path, body); });
  if (!answer) co_return fail(std::move(answer.error()));
  co_await sync_after_change(core, ctx);
  // The answer is read back after the sync instead of being built from the request. Null means
  // only that the role wasn't found there, not that the save failed.
  auto roles = team_roles(core, ctx);
  if (roles) {
    if (const Json* r = find_by_id(*roles, id)) co_return *r;
  }
  co_return Json(nullptr);
}

Task<Result<void>> team_roles_delete(CorePtr core, Ctx ctx, std::string id) {
  const Target t = target_of(core, ctx);
  if (!t.team) co_return fail(personal_has_no_team_roles());
  if (auto admin = require_team_admin(t.ws); !admin) co_return fail(std::move(admin.error()));
  auto answer = co_await account_cloud(core)->call(
      "DELETE", workspace_path(t.id) + "/roles/" + url_encode(id), std::nullopt);
  if (!answer) co_return fail(std::move(answer.error()));
  co_await sync_after_change(core, ctx);
  co_return Result<void>{};
}

Task<Result<Json>> team_settings_save(CorePtr core, Ctx ctx, ReadParams settings) {
  const Target t = target_of(core, ctx);
  if (!t.team) {
    co_return fail(RpcError::msg(ErrorCode::bad_request, tr("个人工作区没有团队设置",
                                                            "Personal workspaces have no team "
                                                            "settings")));
  }
  if (!t.ws.me.is_admin) {
    co_return fail(RpcError::msg(ErrorCode::forbidden, tr("只有 Admin 可以修改团队设置",
                                                          "Only Admins can change team settings")));
  }
  // The current settings are the base, so the request carries the full set. With maxRows at 500
  // and only maxExport sent as 100, the body has maxRows 500 and maxExport 100.
  auto merged = serialize_team_settings(t.ws.settings);
  if (!merged) co_return fail(std::move(merged.error()));
  // Each setting sent goes over the current one as sent, null included,
  // and the settings' own reading then decides what it takes.
  for (const char* key : {"audit", "retentionDays", "maxRows", "maxExport"}) {
    if (!settings.sent(key)) continue;
    const Json* value = settings.value(key);
    (*merged)[key] = value ? *value : Json(nullptr);
  }
  auto read = read_team_settings(*merged);
  if (!read) co_return fail(settings_fault(*merged, t.ws.settings, std::move(read.error())));
  // Serialized again from what was read, not from the merged input, so the cloud gets the settings
  // in the form the reading gave them, the same values the policy change stores.
  auto body = serialize_team_settings(*read);
  if (!body) co_return fail(std::move(body.error()));
  auto cloud = account_cloud(core);
  const std::string path = workspace_path(t.id) + "/settings";
  const TeamSettings saved = *read;
  auto answer = co_await with_trusted_policy_change(
      core, t.id, [&](PolicyDoc& doc) { doc.settings = saved; },
      [&]() -> Task<Result<Json>> { co_return co_await cloud->call("PUT", path, *body); });
  if (!answer) co_return fail(std::move(answer.error()));
  co_await sync_after_change(core, ctx);
  co_return std::move(*body);
}

}  // namespace rz
