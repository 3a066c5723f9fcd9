// The team sync cycle and the application of team documents.
#include "core/team/sync.h"

#include <algorithm>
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
#include "core/team/key_set.h"
#include "core/team/keys.h"
#include "core/team/policy.h"
#include "core/team/rekey.h"
#include "core/team/synced.h"
#include "core/team/team.h"
#include "core/workspace/active.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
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

constexpr auto& string_at = text_member;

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

// A team document read into the rows it writes: the workspace's rows (a
// removed environment or object comes as {"id", "deleted": true}), and the
// device keys and signed policy kept beside them.
struct DocRows : TeamDocRows {
  std::optional<std::string> device_keys;
  bool policy_given = true;  // false: the stored signed policy stays as it is
  std::optional<std::string> policy;
};

// Whether an answer reads as a team document: a JSON object with a
// non-negative integer "version" and this member's "me" object, whose
// "workspace" is an object and whose lists are arrays where given. A delta
// may leave "me" out. A page, an empty body, {}, [] or an error record
// from a proxy in the way is none, and must not empty the workspace.
bool reads_as_team_doc(const Json& doc, bool delta) {
  if (!doc.is_object()) return false;
  const auto version = signed_integer(member(doc, "version"));
  if (!version || *version < 0) return false;
  const Json* me = member(doc, "me");
  if (me ? !me->is_object() : !delta) return false;
  if (const Json* w = member(doc, "workspace"); w && !w->is_object()) return false;
  for (const char* list : {"roles", "members", "envs", "objects"}) {
    if (const Json* l = member(doc, list); l && !l->is_array()) return false;
  }
  return true;
}

RpcError not_a_team_doc() {
  return RpcError::msg(ErrorCode::network,
                       tr("云端的回答不是团队工作区的数据：这台电脑上什么都没有改",
                          "The cloud's answer isn't a team workspace document: nothing was "
                          "changed on this computer"));
}

// Every answer of a workspace's sync names that workspace: another
// workspace's document (or one that names none) would replace this one's
// rows and, at a higher version, keep the right document out after it.
bool names_workspace(const Json& answer, std::string_view ws_id) {
  const Json* named = member(answer, "workspaceId");
  return named && named->is_string() && named->get_ref<const std::string&>() == ws_id;
}

RpcError another_workspaces_doc() {
  return RpcError::msg(ErrorCode::network,
                       tr("云端发来的不是这个工作区的数据：这台电脑上什么都没有改",
                          "The cloud answered with another workspace's document: nothing was "
                          "changed on this computer"));
}

// Whether an answer is a document (or a delta) of this workspace.
Result<void> check_team_doc(const Json& doc, std::string_view ws_id, bool delta) {
  if (!reads_as_team_doc(doc, delta)) return fail(not_a_team_doc());
  if (!names_workspace(doc, ws_id)) return fail(another_workspaces_doc());
  return {};
}

// What a document writes of one workspace, as one text: the workspace row,
// its environments and objects (without the time of the write) and its
// device keys and signed policy. Two equal texts mean the document
// changed nothing here.
Result<std::string> stored_state(LocalStore::Tx& tx, const std::string& ws_key) {
  auto rows = workspace_rows_state(tx, ws_key);
  if (!rows) return fail(std::move(rows.error()));
  Json state = Json::array();
  state.push_back(std::move(*rows));
  for (const std::string key : {"devkeys:" + ws_key, "policysrv:" + ws_key}) {
    auto text = kv_read_checked(tx, key);
    if (!text) return fail(std::move(text.error()));
    state.push_back(text->has_value() ? Json(**text) : Json(nullptr));
  }
  return to_text(state);
}

// Reads the document over the workspace's stored record. In a delta a
// missing "me", "roles" or "members" leaves the stored one, and the signed
// policy is only replaced or removed when "workspace" is given.
DocRows read_doc(const CorePtr& core, std::string_view ws_id, const Json& doc, bool delta) {
  Workspace ws = [&] {
    // Only the row: the document replaces the environments and objects.
    auto loaded = load_workspace_record(*core, ws_id);
    if (loaded) return std::move(*loaded);
    // A whole document gives this member and the roles; a delta over no
    // stored row grants nothing it does not name.
    Workspace fresh = Workspace::team_stand_in(std::string(ws_id));
    fresh.name = Workspace::default_personal().name;
    return fresh;
  }();
  DocRows out;
  out.version = signed_integer(member(doc, "version")).value_or(0);
  const Json empty = Json::object();
  const Json* wsj = member(doc, "workspace");
  const Json& w = wsj && wsj->is_object() ? *wsj : empty;
  if (auto name = string_at(w, "name")) ws.name = *name;
  if (const Json* s = member(w, "settings"); s && s->is_object())
    ws.settings = read_team_settings(*s).value_or(TeamSettings{});
  if (auto team_id = string_at(w, "teamId")) ws.team_id = *team_id;
  ws.team = true;

  const Json* mej = member(doc, "me");
  if (!delta || (mej && mej->is_object())) {
    const Json& me = mej && mej->is_object() ? *mej : empty;
    const auto account = load_account_record(*core);
    ws.me = Me::empty();
    ws.me.member_id = string_at(me, "memberId").value_or("");
    ws.me.role_id = string_at(me, "roleId").value_or("");
    if (const Json* a = member(me, "isAdmin"); a && a->is_boolean())
      ws.me.is_admin = a->get<bool>();
    ws.me.email = string_at(me, "email").value_or(account ? account->email : "");
    ws.me.user_id = string_at(me, "userId").value_or(account ? account->user_id : "");
  }

  const Json* roles = member(doc, "roles");
  if (!delta || roles) {
    ws.roles.clear();
    if (roles && roles->is_array()) {
      for (const auto& r : *roles) {
        if (marked_deleted(r)) continue;
        if (auto role = read_role(r)) ws.roles.push_back(std::move(*role));
      }
    }
  }
  const Json* members = member(doc, "members");
  if (!delta || members) {
    ws.members.clear();
    if (members && members->is_array()) {
      for (const auto& m : *members)
        if (auto rec = read_member(m)) ws.members.push_back(std::move(*rec));
    }
  }

  if (const Json* list = member(doc, "envs"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (marked_deleted(e)) {
        if (auto id = string_at(e, "id")) out.gone_envs.push_back(std::move(*id));
        continue;
      }
      auto env = read_env(e);
      if (!env) continue;
      auto text = json_text_for_store(env_rec_json(*env));
      if (!text) continue;
      out.envs.push_back(EnvRowValues{env->id, std::move(*text), env->version});
    }
  }
  if (const Json* list = member(doc, "objects"); list && list->is_array()) {
    out.objects.reserve(list->size());
    for (const auto& o : *list) {
      auto id = string_at(o, "id");
      if (marked_deleted(o)) {
        if (id) out.gone_objects.push_back(std::move(*id));
        continue;
      }
      auto env_id = string_at(o, "envId");
      auto type = string_at(o, "type");
      if (!id || !env_id || !type) continue;
      ObjectRowValues row;
      row.id = std::move(*id);
      row.env_id = std::move(*env_id);
      row.type = std::move(*type);
      row.epoch = signed_integer(member(o, "epoch")).value_or(1);
      row.sealed_read = string_at(o, "sealedRead").value_or("");
      row.sealed_write = string_at(o, "sealedWrite");
      row.version = signed_integer(member(o, "version")).value_or(0);
      row.updated_by = string_at(o, "updatedBy").value_or("");
      auto meta = json_text_for_store(object_meta(o));
      if (!meta) continue;
      row.meta = std::move(*meta);
      out.objects.push_back(std::move(row));
    }
  }
  if (const Json* dk = member(doc, "deviceKeys"); dk && dk->is_object()) {
    if (auto text = json_text_for_store(*dk)) out.device_keys = std::move(*text);
  }
  out.policy_given = !delta || (wsj && wsj->is_object());
  if (const Json* p = member(w, "policy")) {
    if (auto s = signed_from_json(*p)) {
      Json j = *s;
      if (auto text = json_text_for_store(j)) out.policy = std::move(*text);
    }
  }
  out.document = workspace_document(ws);
  return out;
}

// Writes the rows inside the caller's transaction: the workspace row with
// its old version, the device keys and the signed policy, the environments
// and objects (all of them replaced for a whole document, the named ones
// for a delta), and last the version.
Result<void> write_doc(LocalStore::Tx& tx, const std::string& ws_key, const DocRows& rows,
                       std::int64_t previous, bool delta) {
  // The device keys and the policy are kept whenever they can be; the
  // workspace's rows all or nothing.
  const std::string devkeys_key = "devkeys:" + ws_key;
  const std::string policy_key = "policysrv:" + ws_key;
  if (rows.device_keys) (void)kv_put_text(tx, devkeys_key, *rows.device_keys);
  if (rows.policy) {
    (void)kv_put_text(tx, policy_key, *rows.policy);
  } else if (rows.policy_given) {
    (void)kv_delete(tx, policy_key);
  }
  return write_team_rows(tx, ws_key, rows, previous, delta);
}

// A delta answers the incremental fetch with "since" equal to the version
// asked from and a different "version" of its own.
bool is_delta(const Json& answer, std::int64_t since) {
  const auto base = signed_integer(member(answer, "since"));
  const auto version = signed_integer(member(answer, "version"));
  return base && *base == since && version && *version > since;
}

// The cached record with the rows a delta changed read again; the rest of
// the cached objects stay as they were opened.
Result<Workspace> patched_workspace(const Core& core, Workspace cached,
                                    const std::vector<std::string>& changed) {
  auto fresh = load_workspace_record(core, cached.id);
  if (!fresh) return fail(std::move(fresh.error()));
  if (auto envs = load_workspace_envs(core, *fresh); !envs) return fail(std::move(envs.error()));
  fresh->objects = std::move(cached.objects);
  for (const auto& id : changed) {
    auto row = load_workspace_object(core, *fresh, id);
    if (!row) return fail(std::move(row.error()));
    auto at = std::find_if(fresh->objects.begin(), fresh->objects.end(),
                           [&id](const WorkspaceObject& o) { return o.id == id; });
    if (!*row) {
      if (at != fresh->objects.end()) fresh->objects.erase(at);
    } else if (at != fresh->objects.end()) {
      *at = std::move(**row);
    } else {
      fresh->objects.push_back(std::move(**row));
    }
  }
  return fresh;
}

RpcError gone_notice() {
  return RpcError::msg(ErrorCode::forbidden, tr("你已经不在这个团队工作区里了",
                                                "You're no longer in this team workspace"));
}

Result<std::int64_t> stored_version(const Core& core, std::string_view ws_id) {
  auto stored = workspace_row_version(*core.store, ws_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return std::int64_t{-1};
  return (*stored)->version.value_or(-1);
}

}  // namespace

bool cloud_says_gone(const RpcError& error) {
  if (!error.is(ErrorCode::forbidden) && !error.is(ErrorCode::not_found)) return false;
  if (!error.data) return false;
  auto said = string_at(*error.data, "error");
  return said && *said == code_text(error.code);
}

Result<bool> apply_team_doc(const CorePtr& core, std::string_view ws_id, const Json& doc) {
  if (auto checked = check_team_doc(doc, ws_id, false); !checked) return fail(checked.error());
  const DocRows rows = read_doc(core, ws_id, doc, false);
  auto previous = stored_version(*core, ws_id);
  if (!previous) return fail(std::move(previous.error()));
  const std::string ws_key(ws_id);
  bool changed = false;
  auto done = core->store->transaction([&](LocalStore::Tx& tx) -> Result<void> {
    auto before = stored_state(tx, ws_key);
    if (!before) return fail(std::move(before.error()));
    if (auto w = write_doc(tx, ws_key, rows, *previous, false); !w) return w;
    auto after = stored_state(tx, ws_key);
    if (!after) return fail(std::move(after.error()));
    changed = *before != *after;
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return changed;
}

Result<std::optional<std::vector<std::string>>> apply_team_delta(const CorePtr& core,
                                                                 std::string_view ws_id,
                                                                 const Json& delta,
                                                                 std::int64_t since) {
  if (auto checked = check_team_doc(delta, ws_id, true); !checked) return fail(checked.error());
  const DocRows rows = read_doc(core, ws_id, delta, true);
  const std::string ws_key(ws_id);
  bool moved = false;
  auto done = core->store->transaction([&](LocalStore::Tx& tx) -> Result<void> {
    // The base is checked under the same hold of the store as the writes:
    // a document applied in between makes this delta meaningless.
    auto stored = workspace_version(tx, ws_key);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored != since) {
      moved = true;
      return {};
    }
    return write_doc(tx, ws_key, rows, since, true);
  });
  if (!done) return fail(std::move(done.error()));
  if (moved) return std::optional<std::vector<std::string>>();
  std::vector<std::string> changed = rows.gone_objects;
  for (const auto& o : rows.objects) changed.push_back(o.id);
  return std::optional<std::vector<std::string>>(std::move(changed));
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
  auto synced = co_await sync_team_with(core, ctx, cloud, full);
  // With the keys of this sync taken, an Admin's computer puts its
  // recovery wrapping back should the cloud's copy have lost it.
  if (synced) co_await check_recovery_doc(core, cloud, current_workspace_id(core->spaces, ctx));
  co_return synced;
}

namespace {

// The steps after a document was applied: the team link, the keys sealed
// to this device, a pairing request while no team key is held, the
// tree's refresh (of the changed rows only after a delta that brought no
// key), the grant push and the share sync, and the "workspace" event.
Task<Result<bool>> after_apply(CorePtr core, Ctx scoped, std::shared_ptr<TeamCloud> cloud,
                               std::string ws_id, Json doc,
                               std::optional<std::vector<std::string>> changed) {
  // A delta without "workspace" leaves the team link as it is.
  if (const Json* w = member(doc, "workspace"); w || !changed) {
    const Json empty = Json::object();
    record_team_link(core, ws_id, string_at(w ? *w : empty, "teamId"));
  }
  // A newer signed policy that came with the document is kept at once, so
  // that a later answer cannot hand back an older one.
  adopt_signed_policy(*core, ws_id);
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

  // A key that arrived may open any stored object: then every row is read.
  Result<void> refreshed;
  if (changed && *pulled == 0) {
    // A named reload: a temporary made in a co_await'ed call's arguments
    // is destroyed twice by this compiler.
    WorkspaceReload reload = [ids = std::move(*changed)](const Core& c, Workspace cached) {
      return patched_workspace(c, std::move(cached), ids);
    };
    refreshed = co_await tree_refresh_with(core, scoped, std::move(reload));
  } else {
    refreshed = co_await tree_refresh(core, scoped);
  }
  if (!refreshed) co_return fail(std::move(refreshed.error()));
  // The grant push reads the cached copy, which the refresh brought up to date.
  co_await after_keys_pulled(core, scoped, cloud, ws_id);
  WorkspaceSynced event{cloud, ws_id, nullptr};
  co_await core->hooks.publish(core, scoped, std::move(event));
  {
    auto ws = current_workspace(core->spaces, scoped);
    Json view = workspace_kind_view(*ws);
    ws.drop();
    emit_event(*core, scoped, "workspace", std::move(view));
  }
  co_return *pulled > 0;
}

// Whether the account's workspace list, as the cloud answers it now, no
// longer names the workspace. A list that cannot be had confirms nothing.
Task<bool> no_longer_listed(std::shared_ptr<TeamCloud> cloud, std::string ws_id) {
  auto listed = co_await cloud->call("GET", "/v1/workspaces", std::nullopt);
  if (!listed || !listed->is_array()) co_return false;
  for (const auto& entry : *listed) {
    if (string_at(entry, "id") == ws_id) co_return false;
  }
  co_return true;
}

}  // namespace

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

  // Whether the incremental fetch said the workspace is gone: the full
  // fetch below is then the second answer.
  bool said_gone = false;
  if (!full && version >= 0) {
    auto inc = co_await cloud->call("GET", base + std::to_string(version), std::nullopt);
    said_gone = !inc && cloud_says_gone(inc.error());
    // An answer for another workspace says nothing of this one: the whole
    // document is fetched instead.
    if (inc && !names_workspace(*inc, ws_id)) inc = fail(another_workspaces_doc());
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
      WorkspaceSynced event{cloud, ws_id, nullptr};
      co_await core->hooks.publish(core, scoped, std::move(event));
      co_return *pulled > 0;
    }
    // Only what changed since this computer's version: applied over the
    // stored rows when they are still at that version, else the whole
    // document is fetched.
    if (inc && is_delta(*inc, version)) {
      auto applied = apply_team_delta(core, ws_id, *inc, version);
      if (!applied) co_return fail(std::move(applied.error()));
      if (*applied) {
        auto changed = std::move(**applied);
        // A delta moves the stored version on: the copy here changed.
        auto after =
            co_await after_apply(core, scoped, cloud, ws_id, std::move(*inc), std::move(changed));
        if (!after) co_return fail(std::move(after.error()));
        co_return true;
      }
    }
  }

  auto doc = co_await cloud->call("GET", base + "0", std::nullopt);
  if (!doc && cloud_says_gone(doc.error()) && !said_gone) {
    // One refusal never removes the workspace: a second fetch must say so
    // too. When it answers instead, the refusal is still this sync's
    // answer (the person hears that the cloud refused), and what the
    // second answer holds is left for the next sync to apply.
    auto again = co_await cloud->call("GET", base + "0", std::nullopt);
    if (again) co_return fail(std::move(doc.error()));
    doc = std::move(again);
  }
  if (!doc) {
    // Two answers saying so, and the account's workspace list no longer
    // naming it: only then does the workspace leave this computer.
    if (cloud_says_gone(doc.error())) {
      const bool gone = co_await no_longer_listed(cloud, ws_id);
      if (gone) drop_removed_workspace(core, scoped, ws_id);
    }
    co_return fail(std::move(doc.error()));
  }
  // Checked before its version is looked at: another workspace's lower
  // version must not pass as a stale answer of this one.
  if (auto checked = check_team_doc(*doc, ws_id, false); !checked)
    co_return fail(std::move(checked.error()));
  auto stored = stored_version(*core, ws_id);
  if (!stored) co_return fail(std::move(stored.error()));
  if (auto v = signed_integer(member(*doc, "version")); v && *v < *stored) co_return false;

  auto applied = apply_team_doc(core, ws_id, *doc);
  if (!applied) co_return fail(std::move(applied.error()));
  auto after = co_await after_apply(core, scoped, cloud, ws_id, std::move(*doc), std::nullopt);
  if (!after) co_return fail(std::move(after.error()));
  co_return *applied || *after;
}

}  // namespace rz
