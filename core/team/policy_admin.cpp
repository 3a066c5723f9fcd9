// The role list, the review of the role policy and its confirmation by an
// Admin who holds the master key.
//
// The review compares the team document's own word (as stored) with the
// policy this computer checks against: on a computer holding the master key
// the signed or trusted reference of `check_signed_policy`, on any other the
// policy in force. Besides the members whose rights grew it lists every
// safety setting that differs ("safety"), an environment the document left
// out and an object it put elsewhere than its parts were sealed in among
// them; a computer that holds no policy it could verify says "unverified".
#include <algorithm>

#include "base/lang.h"
#include "core/runtime/core.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/policy.h"
#include "core/team/rekey.h"
#include "core/team/signer.h"
#include "core/team/team.h"
#include "core/workspace/edit.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace.h"

namespace rz {
namespace {

const RoleRec* role_by_id(const Workspace& ws, std::string_view id) {
  for (const auto& r : ws.roles) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

Json name_or_null(const Workspace& ws, const PolicyDoc& doc, const std::string& member_id) {
  auto it = doc.members.find(member_id);
  if (it == doc.members.end()) return nullptr;
  const RoleRec* role = role_by_id(ws, it->second);
  return role ? Json(role->name) : Json(nullptr);
}

Json env_name(const Workspace& ws, std::string_view env_id) {
  for (const auto& e : ws.envs) {
    if (e.id == env_id) return e.name;
  }
  return nullptr;
}

Json plain_view(const char* state) {
  return Json{{"state", state}, {"changes", Json::array()}, {"safety", Json::array()}};
}

Json safety_view(const Workspace& ws, const SafetyChange& c) {
  Json one = Json::object();
  one["envId"] = c.env_id.empty() ? Json(nullptr) : Json(c.env_id);
  one["envName"] = c.env_id.empty() ? Json(nullptr) : env_name(ws, c.env_id);
  one["setting"] = c.setting;
  one["signed"] = c.held;
  one["now"] = c.now;
  if (!c.object_id.empty()) one["objectId"] = c.object_id;
  return one;
}

Json change_view(const Workspace& ws, const PolicyDoc& before, const PolicyDoc& now,
                 const Escalation& e) {
  Json change = Json::object();
  change["memberId"] = e.member_id;
  const MemberRec* m = nullptr;
  for (const auto& rec : ws.members) {
    if (rec.id == e.member_id) m = &rec;
  }
  change["email"] = m ? Json(m->email) : Json(nullptr);
  change["name"] = m && m->name ? Json(*m->name) : Json(nullptr);
  change["roleBefore"] = name_or_null(ws, before, e.member_id);
  change["roleNow"] = name_or_null(ws, now, e.member_id);
  change["admin"] = e.becomes_admin;
  change["export"] = e.gains_export && !e.becomes_admin;
  Json envs = Json::array();
  if (!e.becomes_admin) {
    std::vector<EnvEscalation> sorted = e.envs;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.env_id < b.env_id; });
    for (const auto& env : sorted) {
      Json one = Json::object();
      one["envId"] = env.env_id;
      one["envName"] = env_name(ws, env.env_id);
      one["before"] = std::string(access_text(env.from));
      one["now"] = std::string(access_text(env.to));
      envs.push_back(std::move(one));
    }
  }
  change["envs"] = std::move(envs);
  return change;
}

// The review view of the workspace as this computer sees it.
Json review_of(const Core& core, const Workspace& ws) {
  if (!ws.team) return plain_view("ok");
  const std::optional<PolicyDoc> document = document_policy(core, ws.id);
  if (!document) return plain_view("unverified");
  const PolicyDoc& doc = *document;
  PolicyReview review;
  PolicyDoc before;
  if (load_master_key(core, ws.id)) {
    auto half = policy_signer_half(core, ws.id);
    if (!half) return plain_view("unverified");
    PolicyCheck check = check_signed_policy(core, ws.id, *half, doc);
    if (auto* found = std::get_if<PolicyReview>(&check)) review = std::move(*found);
    const auto trusted = load_policy_record(core, ws.id);
    if (trusted) before = trusted->doc;
  } else {
    // Nothing signed can be made here: the document is compared with the
    // policy in force, which only an Admin's signature moves.
    const auto held = policy_in_force(core, ws.id);
    if (!held) return plain_view("unverified");
    review = policy_review(doc, held->doc);
    before = held->doc;
  }
  // An object the document moved without its parts being sealed again is
  // held for review as well; no confirmation opens it, only a new seal.
  for (auto& c : object_place_changes(ws)) review.safety.push_back(std::move(c));
  if (review.empty()) return plain_view("ok");
  Json changes = Json::array();
  for (const auto& e : review.escalations) changes.push_back(change_view(ws, before, doc, e));
  Json safety = Json::array();
  for (const auto& c : review.safety) safety.push_back(safety_view(ws, c));
  Json view = Json::object();
  view["state"] = "review";
  view["digest"] = policy_digest(doc);
  view["changes"] = std::move(changes);
  view["safety"] = std::move(safety);
  return view;
}

}  // namespace

Result<Json> team_roles(const CorePtr& core, const Ctx& ctx) {
  auto ws = current_workspace(core->spaces, ctx);
  std::vector<const RoleRec*> order;
  for (const auto& r : ws->roles) order.push_back(&r);
  std::vector<std::string> keys;
  std::stable_sort(order.begin(), order.end(), [](const RoleRec* a, const RoleRec* b) {
    if (a->builtin != b->builtin) return a->builtin;
    return unicode_lower(a->name) < unicode_lower(b->name);
  });
  Json list = Json::array();
  for (const RoleRec* r : order) {
    Json access = Json::object();
    for (const auto& env : ws->envs) {
      Access a = Access::none;
      if (r->builtin) {
        a = Access::write;
      } else if (auto it = r->access.find(env.id); it != r->access.end()) {
        a = it->second;
      }
      access[env.id] = std::string(access_text(a));
    }
    Json entry = Json::object();
    entry["id"] = r->id;
    entry["name"] = r->name;
    entry["builtin"] = r->builtin;
    entry["export"] = r->builtin || r->export_right;
    entry["access"] = std::move(access);
    list.push_back(std::move(entry));
  }
  ws.drop();
  return list;
}

Result<Json> team_policy(const CorePtr& core, const Ctx& ctx) {
  const Workspace ws = workspace_copy(core, ctx);
  return review_of(*core, ws);
}

Task<Result<Json>> team_policy_confirm(CorePtr core, Ctx ctx, std::string digest) {
  Workspace ws = workspace_copy(core, ctx);
  // The Admin key is what signs: a computer holding it confirms even before
  // it holds a policy that names its member an Admin (a new team, or a
  // policy of an older form), since nothing else could.
  std::optional<seal::Signer> signer = ws.team ? own_signer(*core, ws.id) : std::nullopt;
  if (!signer) {
    if (auto admin = require_team_admin(ws); !admin) co_return fail(std::move(admin.error()));
  }
  if (!ws.team) co_return fail(personal_has_no_team_roles());
  if (!signer) {
    co_return fail(
        RpcError::msg(ErrorCode::forbidden,
                      tr("这台电脑没有 Admin 密钥", "This computer doesn't hold the Admin key")));
  }
  const std::optional<PolicyDoc> doc = document_policy(*core, ws.id);
  if (!doc || policy_digest(*doc) != digest) {
    co_return fail(RpcError::msg(ErrorCode::conflict,
                                 tr("角色在你核对时又变了：请重新核对",
                                    "The roles changed while you were reviewing them: review them "
                                    "again")));
  }
  auto cloud = account_cloud(core);
  {
    auto turn = co_await core->trusted_policy_turn(ws.id);
    auto published = co_await publish_policy(core, cloud, ws.id, *doc, std::move(*signer));
    if (!published) co_return fail(std::move(published.error()));
  }
  update_policy_alert(*core, ctx, ws.id, *doc, false);
  // What was confirmed is in force from now on, in the cached workspace too.
  (void)co_await tree_refresh(core, ctx);
  // Devices gain the keys the confirmed roles grant; the outcome stays there.
  co_await push_key_grants(core, ctx, cloud, ws.id);
  co_return review_of(*core, workspace_copy(core, ctx));
}

}  // namespace rz
