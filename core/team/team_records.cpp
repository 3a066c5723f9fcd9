// The cloud write of a team workspace's connection or SSH tunnel.
#include "core/team/team_records.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>

#include "base/give_up.h"
#include "base/lang.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/kv.h"
#include "core/runtime/timestamps.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/grants.h"
#include "core/team/key_grant.h"
#include "core/team/key_set.h"
#include "core/team/keys.h"
#include "core/team/policy.h"
#include "core/team/team.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {
namespace {

std::optional<std::string> sealed_part(const Core& core, std::string_view ws_id,
                                       std::string_view key_owner, const ObjectWrite& o,
                                       std::string_view slot, std::int64_t epoch, const Json& part,
                                       const std::string* sealed_read = nullptr) {
  auto key = load_env_key(core, ws_id, key_owner, slot, epoch);
  if (!key) return std::nullopt;
  return seal_team_part(*key, ws_id, o.env_id, o.object_id, o.type, slot, part, sealed_read);
}

// The version the cloud gave the object, or one above the base.
std::int64_t answered_version(const Json& answer, std::int64_t base) {
  if (answer.is_object()) {
    auto v = answer.find("version");
    if (v != answer.end() && v->is_number_integer() &&
        !(v->is_number_unsigned() &&
          v->get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      return v->get<std::int64_t>();
  }
  return base + 1;
}

// The connection's tunnel, or the saved pipeline's connection.
std::optional<std::string> reference_of(const ObjectWrite& o) {
  const char* field = o.type == "connection" ? "tunnelId" : o.type == "pipeline" ? "connId" : "";
  if (!*field || !o.read.is_object()) return std::nullopt;
  auto it = o.read.find(field);
  if (it == o.read.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

// The call's workspace id.
std::string workspace_of(const CorePtr& core, const Ctx& ctx) {
  auto ws = current_workspace(core->spaces, ctx);
  return ws->id;
}

// A write to the cloud, after which a plain conflict reloads the workspace
// with a full sync before it is answered.
Task<Result<Json>> cloud_write(CorePtr core, Ctx ctx, std::string method, std::string path,
                               std::optional<Json> body) {
  auto written =
      co_await account_cloud(core)->call(std::move(method), std::move(path), std::move(body));
  if (!written && written.error().is(ErrorCode::conflict))
    (void)co_await sync_team(core, ctx, true);
  co_return written;
}

// Whether the stored row of the object holds exactly these sealed parts.
bool row_holds(const Core& core, std::string_view ws_id, std::string_view id,
               const std::string& sealed_read, const std::optional<std::string>& sealed_write) {
  auto parts = live_object_parts(*core.store, ws_id, id);
  return parts && parts->read == sealed_read && parts->write == sealed_write;
}

// After a write of the object failed: whether the cloud holds it all the
// same. An answer lost on the way, or a copy of the request resent after
// it and refused as a conflict, leave the cloud with what was sent; the
// sealed parts carry fresh nonces, so the cloud's row matching them is this
// write and nobody else's. A full sync reads the cloud's rows back (the
// conflict path has already run one).
Task<bool> cloud_took_write(CorePtr core, Ctx ctx, const RpcError& error, std::string ws_id,
                            std::string id, std::string sealed_read,
                            std::optional<std::string> sealed_write) {
  const bool conflict = error.is(ErrorCode::conflict);
  if (!conflict && !error.is(ErrorCode::network)) co_return false;
  if (!conflict && !co_await sync_team(core, ctx, true)) co_return false;
  co_return row_holds(*core, ws_id, id, sealed_read, sealed_write);
}

// A write of an object that the cloud did not answer in time. The cloud
// may have taken it all the same (a late answer), so it is kept, by the
// workspace and the object's id, with the version it was based on and the
// sealed parts it carried, until a read of the cloud settles it: the cloud's
// row holds those parts (it was taken), or holds something else (another
// write came after), or the write is too old to still arrive. Kept in the
// store, so that a restart meanwhile settles it too; the parts are sealed.
struct PendingWrite {
  std::string ws, id, type;
  std::int64_t base_version = 0;
  std::string sealed_read;
  std::optional<std::string> sealed_write;
  std::int64_t at = 0;  // when it timed out, in seconds of the system clock
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kPendingPrefix = "team_write_pending:";
// How long a write the cloud did not answer may still arrive, and how often
// the cloud is read meanwhile.
constexpr std::chrono::minutes kPendingLife{10};
constexpr std::chrono::seconds kPendingLook{5};

std::string pending_key(std::string_view ws, std::string_view id) {
  return std::string(kPendingPrefix) + std::string(ws) + ":" + std::string(id);
}

Json pending_json(const PendingWrite& p) {
  Json j = Json::object();
  j["ws"] = p.ws;
  j["id"] = p.id;
  j["type"] = p.type;
  j["baseVersion"] = p.base_version;
  j["sealedRead"] = p.sealed_read;
  j["sealedWrite"] = p.sealed_write ? Json(*p.sealed_write) : Json(nullptr);
  j["at"] = p.at;
  return j;
}

std::optional<PendingWrite> load_pending(const Core& core, std::string_view ws,
                                         std::string_view id) {
  auto j = kv_get<Json>(*core.store, pending_key(ws, id));
  if (!j || !j->is_object()) return std::nullopt;
  PendingWrite p;
  p.ws = std::string(ws);
  p.id = std::string(id);
  p.type = j->value("type", "");
  auto base = j->find("baseVersion");
  auto read = j->find("sealedRead");
  if (base == j->end() || !base->is_number_integer() || read == j->end() || !read->is_string())
    return std::nullopt;
  p.base_version = base->get<std::int64_t>();
  p.sealed_read = read->get<std::string>();
  if (auto w = j->find("sealedWrite"); w != j->end() && w->is_string())
    p.sealed_write = w->get<std::string>();
  if (auto at = j->find("at"); at != j->end() && at->is_number_integer())
    p.at = at->get<std::int64_t>();
  return p;
}

bool pending_expired(const PendingWrite& p) {
  return now_seconds() - p.at > std::chrono::seconds(kPendingLife).count();
}

enum class Settled { still, taken, dropped };

// Settles the pending write of the object against what the last read of
// the cloud stored: taken (the cloud's row holds its parts), dropped
// (another write overtook it, or it is too old to still arrive), or still
// pending.
Settled settle_pending(Core& core, const PendingWrite& p) {
  Settled out = pending_expired(p) ? Settled::dropped : Settled::still;
  if (auto handle = workspace_handle(core.spaces, p.ws)) {
    WorkspaceRead cur(std::move(handle));
    if (const WorkspaceObject* stored = find_object(cur->objects, p.id);
        stored && stored->version > p.base_version)
      out = Settled::dropped;
  }
  if (row_holds(core, p.ws, p.id, p.sealed_read, p.sealed_write)) out = Settled::taken;
  if (out != Settled::still) (void)kv_delete(*core.store, pending_key(p.ws, p.id));
  return out;
}

// What a taken write still owes: the keys of a new connection or tunnel go
// into the recovery kit's key set, as after a write answered in time.
Task<void> after_taken(CorePtr core, const PendingWrite& p) {
  if (p.base_version != 0 || p.type == "pipeline") co_return;
  bool admin = false;
  if (auto handle = workspace_handle(core->spaces, p.ws)) {
    WorkspaceRead cur(std::move(handle));
    admin = cur->me.is_admin;
  }
  if (admin) co_await upload_keyring(core, account_cloud(core), p.ws);
}

// Reads the cloud until the pending write is settled; a write the cloud
// took shows up as the object's row, without the person saving again.
Task<void> confirm_pending(CorePtr core, Ctx ctx, std::string ws, std::string id) {
  for (;;) {
    co_await sleep_for(kPendingLook);
    auto p = load_pending(*core, ws, id);
    if (!p) co_return;
    if (auto synced = co_await sync_team(core, ctx, true); !synced) {
      if (pending_expired(*p)) (void)kv_delete(*core->store, pending_key(ws, id));
      continue;
    }
    auto settled = settle_pending(*core, *p);
    if (settled == Settled::still) continue;
    if (settled == Settled::taken) {
      spdlog::info("a write the cloud answered late was taken: {}", id);
      co_await after_taken(core, *p);
    }
    co_return;
  }
}

// The time-out of a write kept pending: the object's id goes with it, so
// that saving again with that id updates the object instead of adding a
// second one.
RpcError pending_timeout(const RpcError& cause, const std::string& id) {
  RpcError e = RpcError::make(
      ErrorCode::timeout,
      tr("云端没有及时回应；这次保存会在云端回应后确认。再次保存请带上 id " + id +
             "，这样会更新它而不是多出一份",
         "The cloud did not answer in time; the save is confirmed once the cloud answers. Save "
         "again with the id " +
             id + " to update it rather than add a copy"));
  Json data = cause.data && cause.data->is_object() ? *cause.data : Json::object();
  data["id"] = id;
  data["pending"] = true;
  e.data = std::move(data);
  return e;
}

// The answer of a write given up on (the program's stop) while the cloud
// had it: kept pending as at a time-out, since the cloud may still take it.
RpcError pending_given_up(const std::string& id) {
  RpcError e = RpcError::make(
      ErrorCode::timeout,
      tr("没等到云端回应就停止了等待；这次保存会在云端回应后确认。再次保存请带上 id " + id +
             "，这样会更新它而不是多出一份",
         "Stopped waiting before the cloud answered; the save is confirmed once the cloud "
         "answers. Save again with the id " +
             id + " to update it rather than add a copy"));
  Json data = Json::object();
  data["id"] = id;
  data["pending"] = true;
  e.data = std::move(data);
  return e;
}

Task<Result<void>> save_team_object_once(CorePtr core, Ctx ctx, ObjectWrite o) {
  if (o.type != "connection" && o.type != "tunnel" && o.type != "pipeline")
    co_return fail(RpcError::msg(ErrorCode::bad_request, "not a connection, tunnel or pipeline"));
  Workspace ws;
  {
    auto cur = current_workspace(core->spaces, ctx);
    ws = *cur;
  }
  const WorkspaceObject* stored = find_object(ws.objects, o.object_id);
  const std::int64_t base_version = stored ? stored->version : 0;
  ObjMeta meta = stored && stored->meta ? *stored->meta : ObjMeta{};
  meta.parent = reference_of(o);
  std::int64_t epoch = 1;
  // A connection or tunnel is sealed under its own keys, a saved pipeline
  // under its connection's.
  std::string key_owner = o.object_id;
  const bool pipeline = o.type == "pipeline";
  const bool made_keys = !stored && !pipeline;
  if (pipeline) {
    const WorkspaceObject* conn = meta.parent ? find_object(ws.objects, *meta.parent) : nullptr;
    if (!conn || conn->type != "connection")
      co_return fail(
          RpcError::msg(ErrorCode::not_found, tr("没有这个连接", "Connection not found")));
    if (object_access(ws, *conn) == Access::none)
      co_return fail(RpcError::msg(ErrorCode::forbidden,
                                   tr("你看不到这个连接", "You can't see this connection")));
    key_owner = conn->id;
    epoch = conn->epoch;
    if (!stored) meta.owner = ws.me.member_id;
  } else if (made_keys) {
    meta.owner = ws.me.member_id;
    auto keys = ensure_env_keys(*core, ws.id, o.object_id);
    if (!keys) co_return fail(std::move(keys.error()));
    epoch = *keys;
  } else {
    if (auto owner = require_object_owner(ws, o.object_id); !owner)
      co_return fail(std::move(owner.error()));
    epoch = stored->epoch;
  }
  auto sealed_read = sealed_part(*core, ws.id, key_owner, o, kSlotRead, epoch, o.read);
  if (!sealed_read) {
    co_return fail(RpcError::msg(ErrorCode::forbidden,
                                 tr("这台电脑还没有这个连接的密钥",
                                    "This computer doesn't hold this connection's key yet")));
  }
  std::optional<std::string> sealed_write;
  if (o.write) {
    sealed_write =
        sealed_part(*core, ws.id, key_owner, o, kSlotWrite, epoch, *o.write, &*sealed_read);
    if (!sealed_write) {
      co_return fail(RpcError::msg(
          ErrorCode::forbidden, tr("这台电脑没有这个连接的读写密钥",
                                   "This computer doesn't hold this connection's read-write key")));
    }
  }
  // New keys go to every verified device of this member, this one included.
  Json grants = Json::array();
  if (made_keys) {
    std::vector<std::string_view> slots{kSlotRead};
    if (o.type != "tunnel") slots.push_back(kSlotWrite);
    for (const auto& [device, public_key] : verified_devices_of(*core, ws, ws.me.member_id)) {
      for (auto slot : slots) {
        auto key = load_key(*core, ws.id, o.object_id, slot, epoch);
        if (!key) continue;
        auto grant = seal_key_grant(*core, ws.id, o.object_id, slot, epoch, device, public_key,
                                    key->fixed<32>());
        if (!grant) co_return fail(std::move(grant.error()));
        grants.push_back(std::move(*grant));
      }
    }
  }
  Json body = Json::object();
  body["envId"] = o.env_id;
  body["type"] = o.type;
  body["epoch"] = epoch;
  body["sealedRead"] = *sealed_read;
  body["sealedWrite"] = sealed_write ? Json(*sealed_write) : Json(nullptr);
  body["baseVersion"] = base_version;
  body["parentId"] = meta.parent ? Json(*meta.parent) : Json(nullptr);
  body["grants"] = std::move(grants);
  // Given up on from here on, the save is kept pending, as a time-out
  // keeps it, and the next save of the object settles it.
  auto held = GiveUpAnswer::hold(
      ctx.give_up, [core, p = PendingWrite{ws.id, o.object_id, o.type, base_version, *sealed_read,
                                           sealed_write, 0}]() mutable {
        p.at = now_seconds();
        log_if_failed(kv_put_json(*core->store, pending_key(p.ws, p.id), pending_json(p)),
                      "keeping a save the cloud had not answered");
        return pending_given_up(p.id);
      });
  auto written = co_await cloud_write(
      core, ctx, "PUT",
      "/v1/workspaces/" + url_encode(ws.id) + "/objects/" + url_encode(o.object_id),
      std::move(body));
  if (!written) {
    // Taken after all: the sync that found it stored the cloud's row.
    if (co_await cloud_took_write(core, ctx, written.error(), ws.id, o.object_id, *sealed_read,
                                  sealed_write))
      co_return Result<void>{};
    if (written.error().is(ErrorCode::timeout)) {
      PendingWrite p{ws.id,        o.object_id,  o.type,       base_version,
                     *sealed_read, sealed_write, now_seconds()};
      if (auto kept = kv_put_json(*core->store, pending_key(ws.id, o.object_id), pending_json(p));
          !kept)
        co_return fail(std::move(kept.error()));
      spawn_detached(core->work, core->executor,
                     confirm_pending(core, ctx.in_workspace(ws.id).for_spawn(), ws.id, o.object_id),
                     "a write the cloud did not answer");
      co_return fail(pending_timeout(written.error(), o.object_id));
    }
    co_return fail(std::move(written.error()));
  }
  if (made_keys) meta.share = "owner";
  const std::string meta_text = to_text(obj_meta_json(meta));
  const std::string now = now_timestamp();
  ObjectRowValues row{o.object_id,  o.env_id,    o.type,
                      *sealed_read, ws.me.email, meta_text,
                      sealed_write, epoch,       answered_version(*written, base_version)};
  auto r = upsert_object_row(*core->store, ws.id, row, now);
  if (!r) co_return fail(std::move(r.error()));
  // The recovery kit's key set takes the new keys, so that a computer
  // restored from the code opens this object too.
  if (made_keys && ws.me.is_admin) co_await upload_keyring(core, account_cloud(core), ws.id);
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> save_team_object(CorePtr core, Ctx ctx, ObjectWrite o) {
  // A save of an object whose earlier write is still pending first reads
  // the cloud: when that write was taken, this one is an update of it.
  std::optional<PendingWrite> pending = load_pending(*core, workspace_of(core, ctx), o.object_id);
  if (pending && (co_await sync_team(core, ctx, true)).has_value()) {
    auto settled = settle_pending(*core, *pending);
    if (settled == Settled::taken) co_await after_taken(core, *pending);
    if (settled != Settled::still) pending.reset();
  }
  auto first = co_await save_team_object_once(core, ctx, o);
  if (first || !pending || !first.error().is(ErrorCode::conflict)) co_return first;
  // The conflict's sync has stored the cloud's row: when it holds the
  // pending write, that write was taken, and this one goes on top of it.
  if (settle_pending(*core, *pending) != Settled::taken) co_return first;
  co_await after_taken(core, *pending);
  co_return co_await save_team_object_once(core, ctx, std::move(o));
}

Task<Result<void>> delete_team_object(CorePtr core, Ctx ctx, std::string id,
                                      std::int64_t base_version) {
  const std::string ws_id = workspace_of(core, ctx);
  auto done =
      co_await cloud_write(core, ctx, "DELETE",
                           "/v1/workspaces/" + url_encode(ws_id) + "/objects/" + url_encode(id) +
                               "?baseVersion=" + std::to_string(base_version),
                           std::nullopt);
  if (!done) co_return fail(std::move(done.error()));
  co_return Result<void>{};
}

Task<Result<std::int64_t>> put_team_env(CorePtr core, Ctx ctx, EnvRec env) {
  const std::string ws_id = workspace_of(core, ctx);
  // The environment's own members (its id is in the path), then the
  // version the change is based on.
  Json body = env_view_json(env);
  body.erase("id");
  body["baseVersion"] = env.version;
  // The Admin's own protection of the environment is trusted ahead of the
  // cloud's copy and, once the cloud took it, signed at once: no computer
  // holds it for review. The conflict's sync runs after the policy turn is
  // left.
  const std::string path = "/v1/workspaces/" + url_encode(ws_id) + "/envs/" + url_encode(env.id);
  const EnvSafety safety = env_safety_of(env);
  bool protection_changed = false;
  auto cloud = account_cloud(core);
  auto written = co_await with_trusted_policy_change(
      core, ws_id,
      [&](PolicyDoc& doc) {
        auto held = doc.envs.find(env.id);
        protection_changed = held == doc.envs.end() || held->second != safety;
        doc.envs.insert_or_assign(env.id, safety);
      },
      [&]() -> Task<Result<Json>> {
        auto put = co_await cloud->call("PUT", path, body);
        if (put && protection_changed) co_await publish_trusted_policy(core, cloud, ws_id);
        co_return put;
      });
  if (!written && written.error().is(ErrorCode::conflict))
    (void)co_await sync_team(core, ctx, true);
  if (!written) co_return fail(std::move(written.error()));
  // Only a non-negative version counts; anything else is one above.
  const std::int64_t next = answered_version(*written, env.version);
  co_return next >= 0 ? next : env.version + 1;
}

Task<Result<void>> delete_team_env(CorePtr core, Ctx ctx, std::string id,
                                   std::int64_t base_version) {
  Workspace ws;
  {
    auto cur = current_workspace(core->spaces, ctx);
    ws = *cur;
  }
  // The Admin's own removal of the environment leaves the trusted policy
  // with it and is signed at once, so that no computer holds its absence
  // for review.
  const std::string path = "/v1/workspaces/" + url_encode(ws.id) + "/envs/" + url_encode(id) +
                           "?baseVersion=" + std::to_string(base_version);
  bool was_signed = false;
  auto cloud = account_cloud(core);
  auto done = co_await with_trusted_policy_change(
      core, ws.id, [&](PolicyDoc& doc) { was_signed = doc.envs.erase(id) > 0; },
      [&]() -> Task<Result<Json>> {
        auto deleted = co_await cloud->call("DELETE", path, std::nullopt);
        if (deleted && was_signed) co_await publish_trusted_policy(core, cloud, ws.id);
        co_return deleted;
      });
  if (!done && done.error().is(ErrorCode::conflict)) (void)co_await sync_team(core, ctx, true);
  if (done) co_return Result<void>{};
  RpcError error = std::move(done.error());
  if (!error.is(ErrorCode::env_in_use)) co_return fail(std::move(error));
  // The members who still own connections or tunnels there, by name.
  std::string items;
  const Json data = error.data ? *error.data : Json(nullptr);
  if (data.is_object() && data.contains("owners") && data["owners"].is_array()) {
    for (const auto& owner : data["owners"]) {
      std::string name = "?";
      if (owner.is_object() && owner.contains("memberId") && owner["memberId"].is_string()) {
        if (auto n = member_display_name(ws.members, owner["memberId"].get<std::string>()))
          name = *n;
      }
      const Json count = owner.is_object() ? owner.value("count", Json(nullptr)) : Json(nullptr);
      if (!items.empty()) items += ", ";
      items += name + " (" + to_text(count) + ")";
    }
  }
  const EnvRec* env = find_env(ws.envs, id);
  const std::string env_name = env ? env->name : id;
  RpcError refused = RpcError::make(
      ErrorCode::env_in_use,
      tr(env_name + " 里还有其他成员自己的连接或隧道：" + items +
             "。请他们先移走或删除，再删除这个环境",
         env_name + " still holds other members' own connections or tunnels: " + items +
             ". Ask them to move or delete those first"));
  refused.data = data;
  co_return fail(std::move(refused));
}

Access new_env_access(const Workspace& ws, const RoleRec& role, const EnvRec& env) {
  std::optional<Access> same;
  bool alike = true;
  for (const auto& other : ws.envs) {
    if (other.id == env.id || other.is_protected != env.is_protected) continue;
    auto it = role.access.find(other.id);
    const Access a = it == role.access.end() ? Access::none : it->second;
    if (same && *same != a) alike = false;
    same = a;
  }
  if (same && alike) return *same;
  std::string name = role.name;
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name == "developer" || name == "开发") return env.is_protected ? Access::read : Access::write;
  if (name == "readonly" || name == "read-only" || name == "只读") return Access::read;
  return Access::none;
}

Task<void> grant_new_team_env(CorePtr core, Ctx ctx, std::string env_id) {
  Workspace ws;
  {
    auto cur = current_workspace(core->spaces, ctx);
    ws = *cur;
  }
  auto cloud = account_cloud(core);
  (void)co_await require_verified_policy(core, ctx, cloud, ws.id);
  const EnvRec* env = find_env(ws.envs, env_id);
  if (!env) co_return;
  for (const auto& role : ws.roles) {
    if (role.builtin || role.access.contains(env_id)) continue;
    std::map<std::string, Access> access = role.access;
    access[env_id] = new_env_access(ws, role, *env);
    Json body = Json::object();
    body["name"] = role.name;
    body["export"] = role.export_right;
    body["access"] = access_json(access);
    body["baseVersion"] = role.version;
    const std::string path =
        "/v1/workspaces/" + url_encode(ws.id) + "/roles/" + url_encode(role.id);
    const PolicyRole entry = policy_role_of(false, role.export_right, access);
    auto written = co_await with_trusted_policy_change(
        core, ws.id, [&](PolicyDoc& doc) { doc.roles.insert_or_assign(role.id, entry); },
        [&]() -> Task<Result<Json>> { co_return co_await cloud->call("PUT", path, body); });
    log_if_failed(written, "giving a role access to the new environment");
  }
  log_if_failed(co_await sync_team(core, ctx, false), "syncing after a new environment");
}

namespace {

class TeamKind final : public WorkspaceKind {
 public:
  TrustedRole trusted_role(const Core& core, const Workspace& ws) const override {
    return trusted_role_of(core, ws);
  }
  void hold_policy(const Core& core, Workspace& ws) const override {
    hold_policy_in_force(core, ws);
  }
  Task<Result<void>> save_object(CorePtr core, Ctx ctx, ObjectWrite object) const override {
    return save_team_object(std::move(core), std::move(ctx), std::move(object));
  }
  Task<Result<void>> delete_object(CorePtr core, Ctx ctx, std::string id,
                                   std::int64_t base_version) const override {
    return delete_team_object(std::move(core), std::move(ctx), std::move(id), base_version);
  }
  Task<Result<std::int64_t>> put_env(CorePtr core, Ctx ctx, EnvRec env) const override {
    return put_team_env(std::move(core), std::move(ctx), std::move(env));
  }
  Result<void> keep_env_keys(const Core&, const Workspace&, const std::string&) const override {
    return {};
  }
  Task<Result<void>> delete_env(CorePtr core, Ctx ctx, std::string id,
                                std::int64_t base_version) const override {
    return delete_team_env(std::move(core), std::move(ctx), std::move(id), base_version);
  }
  Task<void> env_added(CorePtr core, Ctx ctx, std::string env_id) const override {
    return grant_new_team_env(std::move(core), std::move(ctx), std::move(env_id));
  }
};

}  // namespace

const WorkspaceKind& team_workspace_kind() {
  static const TeamKind team;
  return team;
}

}  // namespace rz
