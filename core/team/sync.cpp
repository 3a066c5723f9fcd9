// The team sync cycle and the application of team documents.
#include "core/team/sync.h"

#include <limits>

#include "base/lang.h"
#include "core/account/account.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/events.h"
#include "core/runtime/kv.h"
#include "core/runtime/timestamps.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/keys.h"
#include "core/team/rekey.h"
#include "core/team/team.h"
#include "core/workspace/active.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"

namespace rz {
namespace {

std::optional<std::int64_t> signed_integer(const Json* j) {
  if (!j || !j->is_number_integer()) return std::nullopt;
  if (j->is_number_unsigned() &&
      j->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return j->get<std::int64_t>();
}

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool marked_deleted(const Json& entry) {
  const Json* d = member(entry, "deleted");
  return d && d->is_boolean() && d->get<bool>();
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// The stored meta of an object entry: all eight members, in their order.
Json object_meta(const Json& entry) {
  Json meta = Json::object();
  meta["owner"] = text_or_null(string_at(entry, "ownerId"));
  meta["parent"] = text_or_null(string_at(entry, "parentId"));
  meta["share"] = text_or_null(string_at(entry, "share"));
  Json share_all = nullptr;
  if (auto all = string_at(entry, "shareAll")) {
    if (*all == "read" || *all == "write") share_all = *all;
  }
  meta["shareAll"] = std::move(share_all);
  std::map<std::string, std::string> shares;
  if (const Json* s = member(entry, "shares"); s && s->is_object()) {
    for (const auto& [id, level] : s->items()) {
      if (level.is_string() && (level == "read" || level == "write"))
        shares[id] = level.get<std::string>();
    }
  }
  Json shares_json = Json::object();
  for (const auto& [id, level] : shares) shares_json[id] = level;
  meta["shares"] = std::move(shares_json);
  meta["sealedShares"] = text_or_null(string_at(entry, "sealedShares"));
  meta["transferFrom"] = text_or_null(string_at(entry, "transferFrom"));
  meta["updatedBy"] = text_or_null(string_at(entry, "updatedBy"));
  return meta;
}

struct ObjectRowValues {
  std::string id, env_id, type, sealed_read, updated_by, meta;
  std::optional<std::string> sealed_write;
  std::int64_t epoch = 1, version = 0;
};

RpcError gone_notice() {
  return RpcError::msg(ErrorCode::forbidden, tr("你已经不在这个团队工作区里了",
                                                "You're no longer in this team workspace"));
}

Result<std::int64_t> stored_version(const Core& core, std::string_view ws_id) {
  std::int64_t version = -1;
  auto ran = core.store->exec("SELECT version FROM workspaces WHERE id = ?", {ws_id},
                              [&version](const SqlRow& row) -> Result<void> {
                                version = row.integer(0).value_or(-1);
                                return {};
                              });
  if (!ran) return fail(std::move(ran.error()));
  return version;
}

}  // namespace

bool cloud_says_gone(const RpcError& error) {
  if (error.code != "forbidden" && error.code != "not_found") return false;
  if (!error.data) return false;
  auto said = string_at(*error.data, "error");
  return said && *said == error.code;
}

Result<void> apply_team_doc(const CorePtr& core, std::string_view ws_id, const Json& doc) {
  Workspace ws = [&] {
    auto loaded = load_workspace(*core, ws_id);
    if (loaded) return std::move(*loaded);
    Workspace fresh = Workspace::default_personal();
    fresh.id = std::string(ws_id);
    return fresh;
  }();
  const std::int64_t version = signed_integer(member(doc, "version")).value_or(0);
  const Json empty = Json::object();
  const Json* wsj = member(doc, "workspace");
  const Json& w = wsj && wsj->is_object() ? *wsj : empty;
  if (auto name = string_at(w, "name")) ws.name = *name;
  if (const Json* s = member(w, "settings"); s && s->is_object())
    ws.settings = read_team_settings(*s).value_or(TeamSettings{});
  if (auto team_id = string_at(w, "teamId")) ws.team_id = *team_id;
  ws.team = true;

  const Json* mej = member(doc, "me");
  const Json& me = mej && mej->is_object() ? *mej : empty;
  const auto account = load_account_record(*core);
  ws.me = Me::empty();
  ws.me.member_id = string_at(me, "memberId").value_or("");
  ws.me.role_id = string_at(me, "roleId").value_or("");
  if (const Json* a = member(me, "isAdmin"); a && a->is_boolean()) ws.me.is_admin = a->get<bool>();
  ws.me.email = string_at(me, "email").value_or(account ? account->email : "");
  ws.me.user_id = string_at(me, "userId").value_or(account ? account->user_id : "");

  ws.roles.clear();
  if (const Json* roles = member(doc, "roles"); roles && roles->is_array()) {
    for (const auto& r : *roles) {
      if (marked_deleted(r)) continue;
      if (auto role = read_role(r)) ws.roles.push_back(std::move(*role));
    }
  }
  ws.members.clear();
  if (const Json* members = member(doc, "members"); members && members->is_array()) {
    for (const auto& m : *members)
      if (auto rec = read_member(m)) ws.members.push_back(std::move(*rec));
  }

  std::vector<std::pair<std::string, std::int64_t>> envs;  // data text, version
  std::vector<std::string> env_ids;
  if (const Json* list = member(doc, "envs"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (marked_deleted(e)) continue;
      auto env = read_env(e);
      if (!env) continue;
      auto text = json_text_for_store(env_rec_json(*env));
      if (!text) continue;
      env_ids.push_back(env->id);
      envs.emplace_back(std::move(*text), env->version);
    }
  }
  std::vector<ObjectRowValues> objects;
  if (const Json* list = member(doc, "objects"); list && list->is_array()) {
    for (const auto& o : *list) {
      if (marked_deleted(o)) continue;
      auto id = string_at(o, "id");
      auto env_id = string_at(o, "envId");
      auto type = string_at(o, "type");
      if (!id || !env_id || !type) continue;
      ObjectRowValues row;
      row.id = *id;
      row.env_id = *env_id;
      row.type = *type;
      row.epoch = signed_integer(member(o, "epoch")).value_or(1);
      row.sealed_read = string_at(o, "sealedRead").value_or("");
      row.sealed_write = string_at(o, "sealedWrite");
      row.version = signed_integer(member(o, "version")).value_or(0);
      row.updated_by = string_at(o, "updatedBy").value_or("");
      auto meta = json_text_for_store(object_meta(o));
      if (!meta) continue;
      row.meta = std::move(*meta);
      objects.push_back(std::move(row));
    }
  }
  std::optional<std::string> device_keys;
  if (const Json* dk = member(doc, "deviceKeys"); dk && dk->is_object()) {
    if (auto text = json_text_for_store(*dk)) device_keys = std::move(*text);
  }
  std::optional<std::string> policy;
  if (const Json* p = member(w, "policy")) {
    if (auto s = signed_from_json(*p)) {
      Json j = *s;
      if (auto text = json_text_for_store(j)) policy = std::move(*text);
    }
  }

  auto previous = stored_version(*core, ws_id);
  if (!previous) return fail(std::move(previous.error()));
  const std::string document = workspace_document(ws);
  const std::string updated_at = now_timestamp();
  const std::string ws_key(ws_id);
  const std::string devkeys_key = "devkeys:" + ws_key;
  const std::string policy_key = "policysrv:" + ws_key;

  return core->store->transaction([&](LocalStore::Tx& tx) -> Result<void> {
    // The row keeps its old version until everything else is written.
    auto row = tx.exec(
        "INSERT INTO workspaces (id, team, data, version) VALUES (?, 1, ?, ?) ON CONFLICT(id) DO "
        "UPDATE SET team = 1, data = excluded.data",
        {std::string_view(ws_key), std::string_view(document), *previous});
    if (!row) return fail(std::move(row.error()));
    if (device_keys) {
      (void)tx.exec(
          "INSERT INTO kv (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
          {std::string_view(devkeys_key), std::string_view(*device_keys)});
    }
    if (policy) {
      (void)tx.exec(
          "INSERT INTO kv (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
          {std::string_view(policy_key), std::string_view(*policy)});
    } else {
      (void)tx.exec("DELETE FROM kv WHERE k = ?", {std::string_view(policy_key)});
    }
    for (const char* sql : {"DELETE FROM envs WHERE ws = ?", "DELETE FROM objects WHERE ws = ?"}) {
      if (auto d = tx.exec(sql, {std::string_view(ws_key)}); !d) return fail(std::move(d.error()));
    }
    for (std::size_t i = 0; i < envs.size(); ++i) {
      auto e = tx.exec(
          "INSERT INTO envs (ws, id, data, version, deleted) VALUES (?, ?, ?, ?, 0) "
          "ON CONFLICT(ws, id) DO UPDATE SET data = excluded.data, version = excluded.version, "
          "deleted = 0",
          {std::string_view(ws_key), std::string_view(env_ids[i]), std::string_view(envs[i].first),
           envs[i].second});
      if (!e) return fail(std::move(e.error()));
    }
    for (const auto& o : objects) {
      SqlParam write = nullptr;
      if (o.sealed_write) write = std::string_view(*o.sealed_write);
      auto r = tx.exec(
          kUpsertObjectSql,
          {std::string_view(ws_key), std::string_view(o.id), std::string_view(o.env_id),
           std::string_view(o.type), o.epoch, std::string_view(o.sealed_read), write, o.version,
           std::string_view(updated_at), std::string_view(o.updated_by), std::string_view(o.meta)});
      if (!r) return fail(std::move(r.error()));
    }
    auto v = tx.exec("UPDATE workspaces SET version = ? WHERE id = ?",
                     {version, std::string_view(ws_key)});
    if (!v) return fail(std::move(v.error()));
    return {};
  });
}

void drop_removed_workspace(const CorePtr& core, const Ctx& ctx, const std::string& ws_id) {
  remove_workspace_locally(core, ws_id);
  const auto screens = screens_on_workspace(core->spaces, ws_id);
  if (screens.empty()) return;
  const std::string personal = personal_workspace_id(*core);
  for (const auto& screen : screens) set_active_workspace(core, screen, personal);
  const Ctx in_personal = ctx.in_workspace(personal);
  {
    auto ws = current_workspace(core->spaces, in_personal);
    Json view = workspace_kind_view(*ws);
    ws.drop();
    emit_event(*core, in_personal, "workspace", std::move(view));
  }
  if (auto tree = tree_get(core, in_personal)) emit_event(*core, in_personal, "tree", *tree);
  Json toast = Json::object();
  toast["level"] = "warn";
  toast["text"] = gone_notice().message;
  emit_event(*core, ctx, "toast", std::move(toast));
}

Task<Result<bool>> sync_team(CorePtr core, Ctx ctx, bool full) {
  auto cloud = account_cloud(core);
  co_return co_await sync_team_with(std::move(core), std::move(ctx), std::move(cloud), full);
}

Task<Result<bool>> sync_team_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                  bool full) {
  std::string ws_id;
  std::int64_t version = 0;
  {
    auto ws = current_workspace(core->spaces, ctx);
    ws_id = ws->id;
    version = ws->version;
    const bool team = ws->team;
    ws.drop();
    if (!team) co_return false;
  }
  const Ctx scoped = ctx.in_workspace(ws_id);
  const std::string base = "/v1/workspaces/" + url_encode(ws_id) + "/sync?since=";

  if (!full && version >= 0) {
    auto inc = co_await cloud->call("GET", base + std::to_string(version), std::nullopt);
    if (!inc && cloud_says_gone(inc.error())) {
      drop_removed_workspace(core, scoped, ws_id);
      co_return fail(std::move(inc.error()));
    }
    if (inc && signed_integer(member(*inc, "version")) == version) {
      const Json empty = Json::object();
      const Json* w = member(*inc, "workspace");
      record_team_link(core, ws_id, string_at(w ? *w : empty, "teamId"));
      auto pulled = co_await pull_sealed_keys(core, cloud, ws_id);
      if (!pulled) co_return fail(std::move(pulled.error()));
      co_await after_keys_pulled(core, scoped, cloud, ws_id);
      if (*pulled > 0) {
        auto refreshed = co_await tree_refresh(core, scoped);
        if (!refreshed) co_return fail(std::move(refreshed.error()));
      }
      co_return *pulled > 0;
    }
  }

  auto doc = co_await cloud->call("GET", base + "0", std::nullopt);
  if (!doc) {
    if (cloud_says_gone(doc.error())) drop_removed_workspace(core, scoped, ws_id);
    co_return fail(std::move(doc.error()));
  }
  auto stored = stored_version(*core, ws_id);
  if (!stored) co_return fail(std::move(stored.error()));
  if (auto v = signed_integer(member(*doc, "version")); v && *v < *stored) co_return false;

  if (auto applied = apply_team_doc(core, ws_id, *doc); !applied)
    co_return fail(std::move(applied.error()));
  {
    const Json empty = Json::object();
    const Json* w = member(*doc, "workspace");
    record_team_link(core, ws_id, string_at(w ? *w : empty, "teamId"));
  }
  auto pulled = co_await pull_sealed_keys(core, cloud, ws_id);
  if (!pulled) co_return fail(std::move(pulled.error()));

  if (!latest_key_epoch(*core, ws_id, "", kSlotTeam)) {
    auto dev = device_id(*core);
    if (dev && !latest_key_epoch(*core, ws_id, "", kSlotTeam)) {
      Json body = Json::object();
      body["deviceId"] = *dev;
      auto answer = co_await cloud->call(
          "POST", "/v1/workspaces/" + url_encode(ws_id) + "/devices/pair", std::move(body));
      if (answer) {
        const Json* pairing = member(*answer, "pairing");
        auto id = pairing ? string_at(*pairing, "id") : std::nullopt;
        if (id) {
          (void)kv_put(*core->store, "devpair:" + ws_id, *id);
          Json event = Json::object();
          event["id"] = *id;
          event["workspaceId"] = ws_id;
          event["kind"] = "device";
          const Json* status = member(*pairing, "status");
          event["status"] = status ? *status : Json(nullptr);
          emit_event(*core, scoped, "invite", std::move(event));
        }
      }
    }
  }

  auto refreshed = co_await tree_refresh(core, scoped);
  if (!refreshed) co_return fail(std::move(refreshed.error()));
  // The grant push reads the cached copy, which the refresh brought up to date.
  co_await after_keys_pulled(core, scoped, cloud, ws_id);
  {
    auto ws = current_workspace(core->spaces, scoped);
    Json view = workspace_kind_view(*ws);
    ws.drop();
    emit_event(*core, scoped, "workspace", std::move(view));
  }
  co_return true;
}

}  // namespace rz
