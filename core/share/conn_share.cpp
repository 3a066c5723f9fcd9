// conn.share and conn.shareInfo: the owner of a team connection sets who
// may use it and at which level, and sees who can, on which devices, with
// each device's safety code.
#include "base/lang.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/share/share.h"
#include "core/share/sharing.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/keys.h"
#include "core/team/policy.h"
#include "core/team/sync.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace.h"
#include "seal/codes.h"

namespace rz {

namespace {

RpcError personal_refusal() {
  return RpcError::msg(
      ErrorCode::bad_request,
      tr("个人工作区的连接不能共享：先建一个团队",
         "Connections of the Personal workspace aren't shared: create a team first"));
}

RpcError no_connection() {
  return RpcError::msg(ErrorCode::not_found, tr("没有这个连接", "Connection not found"));
}

// Returns a copy, so callers can go on using it, and pointers into it, across a co_await. It
// doesn't follow later changes, which is why a fresh copy is taken after a sync.
Workspace copy_current(const CorePtr& core, const Ctx& ctx) {
  auto held = current_workspace(core->spaces, ctx);
  return *held;
}

std::optional<std::string> text_in(const std::optional<Json>& part, std::string_view key) {
  if (!part || !part->is_object()) return std::nullopt;
  auto it = part->find(key);
  if (it == part->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The result points into ws.objects, so it lives no longer than ws. It is null when the connection
// can't be read here, names no tunnel, or names one this workspace copy doesn't hold.
const WorkspaceObject* tunnel_of(const Workspace& ws, const WorkspaceObject& conn) {
  auto id = text_in(conn.read, "tunnelId");
  return id ? find_object(ws.objects, *id) : nullptr;
}

std::vector<std::string> member_ids(const AccessMap& m) {
  std::vector<std::string> out;
  for (const auto& [id, level] : m) out.push_back(id);
  return out;
}

// The entry of the connection in the tree, or null.
Json tree_entry(const Json& tree, std::string_view id) {
  // The tree is walked defensively: an environment or connection of the wrong shape is passed
  // over, so a malformed entry doesn't hide the ones after it.
  if (!tree.is_object() || !tree.contains("envs") || !tree["envs"].is_array()) return nullptr;
  for (const auto& env : tree["envs"]) {
    if (!env.is_object() || !env.contains("connections") || !env["connections"].is_array())
      continue;
    for (const auto& c : env["connections"]) {
      if (c.is_object() && c.contains("id") && c["id"] == id) return c;
    }
  }
  return nullptr;
}

// Steps of the share between taking the busy mark and releasing it.
Task<Result<Json>> apply_share(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                               const ReadParams& params, std::string id) {
  const Workspace ws = copy_current(core, ctx);
  if (!ws.team) co_return fail(personal_refusal());
  // conn_share_with has already checked the owner, but its sync ran in between and may have
  // changed the workspace, so the check is repeated on this copy.
  if (auto owner = require_object_owner(ws, id); !owner) co_return fail(std::move(owner.error()));
  const WorkspaceObject* conn = find_object(ws.objects, id);
  if (!conn || conn->type != "connection") co_return fail(no_connection());
  if (!conn->read)
    co_return fail(RpcError::msg(ErrorCode::forbidden,
                                 tr("这台电脑还没有这个连接的密钥",
                                    "This computer doesn't hold this connection's key yet")));
  auto doc = parse_share_request(params, ws);
  if (!doc) co_return fail(std::move(doc.error()));
  auto policy = co_await require_verified_policy(core, ctx, cloud, ws.id);
  if (!policy) co_return fail(std::move(policy.error()));

  // A share document that can't be had counts as an empty one, so the comparison below starts from
  // a connection with no shares of its own.
  const ShareDoc old_doc = object_share_doc(*core, ws, *conn).value_or(ShareDoc{});
  // Both accesses are worked out from the same workspace copy and policy, with only the share
  // document swapped, so a difference between them comes from this request alone.
  const ShareOverride old_over{id, old_doc}, new_over{id, *doc};
  const AccessMap old_access =
      object_member_access(*core, ws, *policy, *conn, &old_over).value_or(AccessMap{});
  const AccessMap new_access =
      object_member_access(*core, ws, *policy, *conn, &new_over).value_or(AccessMap{});
  const std::vector<std::string> lowered = lowered_members(old_access, new_access);

  // Access to the tunnel is computed under the same two overrides, as a change to the connection's
  // shares can change who reaches its tunnel. Only members who drop out of the tunnel's map
  // altogether count as lost; a changed level does not.
  const WorkspaceObject* tunnel = tunnel_of(ws, *conn);
  AccessMap old_tunnel, new_tunnel;
  std::vector<std::string> tunnel_lost;
  if (tunnel) {
    old_tunnel = object_member_access(*core, ws, *policy, *tunnel, &old_over).value_or(AccessMap{});
    new_tunnel = object_member_access(*core, ws, *policy, *tunnel, &new_over).value_or(AccessMap{});
    for (const auto& [m, level] : old_tunnel) {
      if (!new_tunnel.contains(m)) tunnel_lost.push_back(m);
    }
  }

  // Both keys are fetched at the connection's current epoch before anything is sent, so a computer
  // lacking either one fails here with the cloud unchanged.
  auto read_key = load_key(*core, ws.id, id, kSlotRead, conn->epoch);
  if (!read_key)
    co_return fail(RpcError::msg(
        ErrorCode::forbidden,
        tr("这台电脑没有这个连接的密钥", "This computer doesn't hold this connection's key")));
  auto write_key = require_write_key(load_key(*core, ws.id, id, kSlotWrite, conn->epoch));
  if (!write_key) co_return fail(std::move(write_key.error()));

  // Who to seal to: those who gained, or everyone when nobody was lowered.
  AccessMap targets;
  // With old access a read, b write and new access a write, b read, b is lowered, so only a is
  // sealed to now, at write. b gets nothing in this request, since the keys are rotated further
  // down. Had b kept write, both would be sealed to.
  for (const auto& [m, level] : new_access) {
    auto old = old_access.find(m);
    if (lowered.empty() || old == old_access.end() || old->second < level) targets[m] = level;
  }
  auto sealed = seal_object_keys(*core, ws, *conn, targets, conn->epoch, *read_key, &*write_key);
  if (!sealed) co_return fail(std::move(sealed.error()));
  Json grants = Json::array();
  for (auto& g : sealed->grants) grants.push_back(std::move(g));
  if (tunnel) {
    // A tunnel key missing on this computer doesn't stop the share: the request then goes out with
    // the connection's grants alone.
    if (auto tunnel_key = load_key(*core, ws.id, tunnel->id, kSlotRead, tunnel->epoch)) {
      AccessMap tunnel_targets;
      for (const auto& [m, level] : new_tunnel) {
        if (targets.contains(m)) tunnel_targets[m] = level;
      }
      // The null in place of a write key means that sharing a connection hands out no write key
      // for its tunnel.
      auto t =
          seal_object_keys(*core, ws, *tunnel, tunnel_targets, tunnel->epoch, *tunnel_key, nullptr);
      if (!t) co_return fail(std::move(t.error()));
      for (auto& g : t->grants) grants.push_back(std::move(g));
    }
  }

  Json body = Json::object();
  body["all"] = doc->all ? Json(access_text(*doc->all)) : Json(nullptr);
  body["members"] = access_json(doc->members);
  body["sealedShares"] = seal_share_doc_with(*write_key, ws.id, id, conn->epoch, *doc);
  body["grants"] = std::move(grants);
  // Names the version this change was worked out from, so the cloud can tell a request based on an
  // older state.
  body["baseVersion"] = conn->version;
  // Copied out before body is moved into the call, because the check after the sync compares it
  // with what the cloud holds.
  const std::string sealed_shares = body["sealedShares"].get<std::string>();
  std::string path = workspace_path(ws.id) + "/objects/" + url_encode(id) + "/shares";
  std::string method = "PUT";
  auto sent = co_await cloud->call(std::move(method), std::move(path), std::move(body));
  (void)co_await sync_team_with(core, ctx, cloud, true);
  // The sealed document is sealed with a fresh nonce: the cloud holding
  // exactly this text means it took this very request, whatever became of
  // its answer (lost on the way, or a resent copy refused as a conflict).
  if (!sent && stored_sealed_shares(*core, ws.id, id) != sealed_shares) {
    co_return fail(std::move(sent.error()));
  }

  std::vector<Json> notices;
  // Nobody lost anything, so the keys stay as they are and only the snapshot of recipients needs
  // updating. The other branch has to rotate.
  if (lowered.empty() && tunnel_lost.empty()) {
    // The recipients are recorded only once this computer's copy of the
    // connection holds the new document. Recorded ahead of it, the share
    // sync would read the stale copy as somebody's access lowered and
    // rotate the keys away from the member just given them; left alone, the
    // next sync that brings the document re-seals to everyone instead.
    const Workspace fresh = copy_current(core, ctx);
    const WorkspaceObject* now = find_object(fresh.objects, id);
    // The snapshot is written only if the connection still exists, its epoch hasn't moved and its
    // document equals the one sent. Otherwise another change got in between and the recipients
    // computed above may not fit it.
    if (now && now->epoch == conn->epoch && object_share_doc(*core, fresh, *now) == *doc) {
      Snapshots snaps = load_share_snapshot(*core, ws.id);
      const DeviceMap devices = recipient_devices(*core, ws, new_access);
      snaps[id] = share_recipients(ws, conn->epoch, new_access, devices);
      store_share_snapshot(*core, ws.id, snaps);
    }
  } else {
    const Workspace fresh = copy_current(core, ctx);
    std::vector<std::string> ids;
    if (!lowered.empty()) {
      ids.push_back(id);
      bool write = false;
      for (const auto& m : lowered) {
        auto it = old_access.find(m);
        // Becomes true as soon as one lowered member held write before: write to read sets it,
        // read to none doesn't.
        write = write || (it != old_access.end() && it->second == Access::write);
      }
      if (const WorkspaceObject* c = find_object(fresh.objects, id))
        notices.push_back(share_notice_item(fresh, *c, lowered, write));
    }
    if (!tunnel_lost.empty()) {
      // tunnel can't be null here, since tunnel_lost is filled only when there is one. It points
      // into ws, which outlives the rotation.
      ids.push_back(tunnel->id);
      if (const WorkspaceObject* t = find_object(fresh.objects, tunnel->id))
        notices.push_back(share_notice_item(fresh, *t, tunnel_lost, false));
    }
    // The new document is handed to the rotation explicitly, and the tunnel is rotated in the same
    // call when it lost members.
    std::map<std::string, ShareDoc> overrides{{id, *doc}};
    auto rotated = co_await rotate_object_keys(core, ctx, cloud, ids, overrides);
    // By now the new shares are already with the cloud, so an error here means a share half done,
    // not one refused. The caller syncs again for that case.
    if (!rotated) co_return fail(std::move(rotated.error()));
  }
  Json answer = Json::object();
  answer["rotated"] = !notices.empty();
  Json list = Json::array();
  for (auto& n : notices) list.push_back(std::move(n));
  answer["changePasswords"] = std::move(list);
  // For conn_share_with only, which derives the waiting list from it and removes it from the
  // answer.
  Json recipients = Json::array();
  for (const auto& m : member_ids(new_access)) recipients.push_back(m);
  answer["recipients"] = std::move(recipients);
  co_return answer;
}

}  // namespace

// The order matters: sync first so the share is worked out from current state, apply it, run the
// share sync, and only then build the answer, so that the tree and the waiting list show the
// result.
Task<Result<Json>> conn_share_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                   ReadParams params) {
  auto given_id = params.need_text("id");
  if (!given_id) co_return fail(std::move(given_id.error()));
  const std::string id = std::move(*given_id);
  {
    const Workspace ws = copy_current(core, ctx);
    // Turns away a caller who isn't the owner before any call to the cloud is made.
    if (auto owner = require_object_owner(ws, id); !owner) co_return fail(std::move(owner.error()));
  }
  (void)co_await sync_team_with(core, ctx, cloud, true);
  const std::string ws_id = current_workspace_id(core->spaces, ctx);
  Result<Json> applied = fail(RpcError::msg(ErrorCode::internal, "share not applied"));
  {
    // Held only while the share is applied: the share sync below must run.
    auto guard = TeamGuard::try_acquire(share_of(*core)->busy, ws_id);
    // apply_share takes params by reference. That holds because this coroutine owns them and stays
    // suspended until the share is done.
    applied = co_await apply_share(core, ctx, cloud, params, id);
  }
  // A share that failed part-way (a re-key the cloud did not confirm, say)
  // leaves this computer on whatever epoch it last knew, and the member who
  // lost access on keys still in use: a full sync learns what the cloud
  // holds now, and its share sync tries the rotation again.
  if (!applied) (void)co_await sync_team_with(core, ctx, cloud, true);
  // Runs after a failed share too, as it is what retries the rotation; the error is returned only
  // afterwards.
  co_await sync_shares(core, cloud, ws_id);
  if (!applied) co_return applied;

  Json answer = std::move(*applied);
  auto tree = tree_get(core, ctx);
  answer["connection"] = tree ? tree_entry(*tree, id) : Json(nullptr);
  const Workspace ws = copy_current(core, ctx);
  Json waiting = Json::array();
  for (const auto& m : answer["recipients"]) {
    const std::string member = m.get<std::string>();
    // Lists the recipients who have access by the new document but no device verified on this
    // computer yet.
    if (!verified_devices_of(*core, ws, member).empty()) continue;
    Json w = Json::object();
    w["memberId"] = member;
    const MemberRec* rec = find_member(ws.members, member);
    w["email"] = rec ? Json(rec->email) : Json(nullptr);
    waiting.push_back(std::move(w));
  }
  answer.erase("recipients");
  answer["waiting"] = std::move(waiting);
  // Keys in the answer's order.
  Json out = Json::object();
  for (const char* k : {"rotated", "changePasswords", "waiting", "connection"}) out[k] = answer[k];
  co_return out;
}

// Changes nothing and doesn't call sync_team_with, so it describes the workspace as this computer
// holds it at the start.
Task<Result<Json>> conn_share_info_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                        std::string id) {
  const Workspace ws = copy_current(core, ctx);
  if (!ws.team) co_return fail(personal_refusal());
  if (auto owner = require_object_owner(ws, id); !owner) co_return fail(std::move(owner.error()));
  const WorkspaceObject* conn = find_object(ws.objects, id);
  if (!conn || conn->type != "connection") co_return fail(no_connection());
  auto policy = co_await require_verified_policy(core, ctx, cloud, ws.id);
  if (!policy) co_return fail(std::move(policy.error()));
  // A document that can't be had is shown as an empty one; the "trusted" member of the answer
  // tells that apart from a connection really shared with nobody.
  const auto trusted_doc = object_share_doc(*core, ws, *conn);
  const ShareDoc doc = trusted_doc.value_or(ShareDoc{});
  const EnvRec* env = find_env(ws.envs, conn->env_id);

  Json out = Json::object();
  out["id"] = id;
  auto name = text_in(conn->read, "name");
  out["name"] = name ? Json(*name) : Json(nullptr);
  out["envName"] = env ? Json(env->name) : Json(nullptr);
  out["envProtected"] = env ? env->is_protected : false;
  if (const WorkspaceObject* t = tunnel_of(ws, *conn)) {
    auto tname = text_in(t->read, "name");
    out["tunnel"] = Json{{"id", t->id}, {"name", tname ? Json(*tname) : Json(nullptr)}};
  } else {
    out["tunnel"] = nullptr;
  }
  out["all"] = doc.all ? Json(access_text(*doc.all)) : Json(nullptr);
  Json members = Json::array();
  for (const auto& m : ws.members) {
    // The owner asking is left out, as are members who aren't active.
    if (m.status != "active" || m.id == ws.me.member_id) continue;
    Json e = Json::object();
    e["memberId"] = m.id;
    e["email"] = m.email;
    e["name"] = m.name ? Json(*m.name) : Json(nullptr);
    Json role = nullptr;
    for (const auto& r : ws.roles) {
      if (r.id == m.role_id) role = r.name;
    }
    e["role"] = role;
    auto own = doc.members.find(m.id);
    // Null means no entry of the member's own, so only the level for all applies; an entry is
    // shown even when it adds nothing to that level.
    e["access"] = own == doc.members.end() ? Json(nullptr) : Json(access_text(own->second));
    const Access ceiling = policy->env_access(m.id, conn->env_id);
    e["ceiling"] = access_text(ceiling);
    // The higher of the two grants counts, capped by what the policy allows in the environment.
    // With all at read, the member's own at write and a ceiling of read, the effective level is
    // read. An own entry can raise a member above the level for all but not push them below it.
    const Access requested = std::max(doc.all.value_or(Access::none),
                                      own == doc.members.end() ? Access::none : own->second);
    e["effective"] = access_text(lower_access(ceiling, requested));
    Json devices = Json::array();
    for (const auto& d : m.devices) {
      Json dj = Json::object();
      dj["id"] = d.id;
      dj["label"] = d.label ? Json(*d.label) : Json(nullptr);
      dj["safetyCode"] = seal::safety_code(d.public_key);
      dj["verified"] = device_verified(*core, ws, m.id, d);
      devices.push_back(std::move(dj));
    }
    e["devices"] = std::move(devices);
    members.push_back(std::move(e));
  }
  out["members"] = std::move(members);
  out["trusted"] = trusted_doc.has_value();
  auto own_key = device_public_key_b64(*core);
  out["myCode"] = seal::safety_code(own_key ? *own_key : std::string());
  bool soft = false;
  // False unless the connection is readable here and holds a real boolean true; a value of another
  // type counts as false.
  if (conn->read && conn->read->is_object()) {
    auto s = conn->read->find("softReadOnly");
    soft = s != conn->read->end() && s->is_boolean() && s->get<bool>();
  }
  out["softReadOnly"] = soft;
  co_return out;
}

Task<Result<Json>> conn_share(CorePtr core, Ctx ctx, ReadParams params) {
  // The cloud is taken from core before core is moved into the call; folding the two into one
  // expression could read a core already moved from.
  auto cloud = account_cloud(core);
  co_return co_await conn_share_with(std::move(core), std::move(ctx), std::move(cloud),
                                     std::move(params));
}

Task<Result<Json>> conn_share_info(CorePtr core, Ctx ctx, std::string id) {
  auto cloud = account_cloud(core);
  co_return co_await conn_share_info_with(std::move(core), std::move(ctx), std::move(cloud),
                                          std::move(id));
}

}  // namespace rz
