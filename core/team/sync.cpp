// The team sync cycle and the application of team documents.
#include "core/team/sync.h"

#include <algorithm>
#include <limits>

#include "base/json_scan.h"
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
#include "core/team/pairing.h"
#include "core/team/policy.h"
#include "core/team/recovery.h"
#include "core/team/rekey.h"
#include "core/team/succession.h"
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

// An answer may name its workspace in "workspaceId"; one that names
// another (or names it as anything but text) is refused. The cloud's
// documents need not name it at all: what holds a document to this
// workspace is its member ("me" → "memberId", checked against the stored
// one when it is applied) and the seals of its objects and keys, which are
// bound to this workspace's id.
bool names_workspace(const Json& answer, std::string_view ws_id) {
  const Json* named = member(answer, "workspaceId");
  return !named || (named->is_string() && named->get_ref<const std::string&>() == ws_id);
}

// Whether a document's member is the one stored for the workspace: a
// workspace's member id never changes, so another one is another
// workspace's document (or another member's). A document without "me" (a
// delta) and a workspace without a stored member say nothing here.
bool same_member(const Workspace& stored, const Json& doc) {
  if (stored.me.member_id.empty()) return true;
  const Json* me = member(doc, "me");
  if (!me || !me->is_object()) return true;
  const Json* id = member(*me, "memberId");
  return id && id->is_string() && id->get_ref<const std::string&>() == stored.me.member_id;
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

// The workspace's record as the document finds it stored: the row when
// there is one that reads, else what a whole document would start from (a
// delta over no stored row grants nothing it does not name).
Workspace stored_record(std::string_view ws_id, const std::optional<WorkspaceRowValues>& row) {
  if (row) {
    Workspace ws = Workspace::default_personal();
    ws.id = std::string(ws_id);
    ws.team = row->team;
    ws.version = row->version.value_or(0);
    if (read_workspace_document(row->data, ws)) return ws;
  }
  Workspace fresh = Workspace::team_stand_in(std::string(ws_id));
  fresh.name = Workspace::default_personal().name;
  return fresh;
}

// The members of a document's list, each entry that reads as one.
std::vector<MemberRec> members_of(const Json& list) {
  std::vector<MemberRec> out;
  out.reserve(list.size());
  for (const auto& m : list)
    if (auto rec = read_member(m)) out.push_back(std::move(*rec));
  return out;
}

// An answer read from its text. The member list, by far its longest part
// and one that seldom changes, is read apart: `members` holds what its
// entries read as (and `doc` then leaves "members" out) whenever it is an
// array. Without one, `doc` is the whole answer as parse_json reads it.
struct AnswerRead {
  Json doc;
  std::shared_ptr<const std::vector<MemberRec>> members;
};

// The members read from a list whose text is the one the last answer read
// here carried; none for another text.
std::shared_ptr<const std::vector<MemberRec>> members_read_before(const Core& core,
                                                                  std::string_view ws_id,
                                                                  std::string_view text) {
  const auto keys = team_keys_of(core);
  if (!keys) return nullptr;
  std::lock_guard lock(keys->members_lock);
  const auto& kept = keys->members_read;
  if (kept && kept->ws_id == ws_id && kept->text == text) return kept->members;
  return nullptr;
}

void keep_members_read(const Core& core, std::string_view ws_id, std::string_view text,
                       std::shared_ptr<const std::vector<MemberRec>> members) {
  const auto keys = team_keys_of(core);
  if (!keys) return;
  std::lock_guard lock(keys->members_lock);
  keys->members_read =
      TeamKeysState::MembersRead{std::string(ws_id), std::string(text), std::move(members)};
}

// Reads an answer's text as parse_json would, member by member: a member
// list whose text is the last one read here is taken as read then, any
// other is read and kept for the next answer. A text that does not read as
// one object is read whole, as before.
AnswerRead read_answer(const Core& core, std::string_view ws_id, std::string_view text) {
  AnswerRead out;
  JsonScan scan(text);
  if (scan.peek() == '{') {
    Json doc = Json::object();
    // A member given twice counts with its last value.
    std::optional<std::string_view> members;
    bool read = scan.object([&](std::string_view key) {
      if (key == "members") return scan.raw(members.emplace());
      Json value = scan.value();
      if (scan.failed()) return false;
      doc[std::string(key)] = std::move(value);
      return true;
    }) && scan.finish();
    if (read && members) {
      out.members = members_read_before(core, ws_id, *members);
      if (!out.members) {
        auto list = parse_json(*members);
        if (list && list->is_array()) {
          out.members = std::make_shared<const std::vector<MemberRec>>(members_of(*list));
          keep_members_read(core, ws_id, *members, out.members);
        } else if (list) {
          // Not a list: left in place for the document's check to refuse.
          doc["members"] = std::move(*list);
        } else {
          read = false;
        }
      }
    }
    if (read) {
      out.doc = std::move(doc);
      return out;
    }
    out.members.reset();
  }
  out.doc = answer_json(text);
  return out;
}

// The workspace row's record: the document read over the stored record.
// In a delta a missing "me", "roles" or "members" leaves the stored one.
// `read_members`, when given, are the document's members as read already
// from its text (which the document then leaves out).
Workspace merged_record(Workspace ws, const Json& doc, bool delta,
                        const std::optional<AccountRec>& account,
                        const std::vector<MemberRec>* read_members = nullptr) {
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
  if (read_members) {
    ws.members = *read_members;
  } else if (!delta || members) {
    ws.members.clear();
    if (members && members->is_array()) ws.members = members_of(*members);
  }
  return ws;
}

// The rows a document writes besides the workspace row: its environments
// and objects (a removed one comes as {"id", "deleted": true}), and the
// device keys and signed policy kept beside them. A delta replaces or
// removes the signed policy only when "workspace" is given.
DocRows doc_rows(const Json& doc, bool delta) {
  DocRows out;
  out.version = signed_integer(member(doc, "version")).value_or(0);
  const Json empty = Json::object();
  const Json* wsj = member(doc, "workspace");
  const Json& w = wsj && wsj->is_object() ? *wsj : empty;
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

// Whether writing a whole document would leave the store as it is: the
// device keys and signed policy beside the workspace's own rows.
Result<bool> unchanged_by(LocalStore::Tx& tx, const std::string& ws_key,
                          const std::optional<WorkspaceRowValues>& row, const DocRows& rows) {
  if (rows.device_keys) {
    auto held = kv_read_checked(tx, "devkeys:" + ws_key);
    if (!held) return fail(std::move(held.error()));
    if (*held != rows.device_keys) return false;
  }
  auto policy = kv_read_checked(tx, "policysrv:" + ws_key);
  if (!policy) return fail(std::move(policy.error()));
  if (rows.policy ? *policy != rows.policy : rows.policy_given && policy->has_value()) return false;
  return team_rows_unchanged(tx, ws_key, row, rows);
}

// A delta answers the incremental fetch with "since" equal to the version
// asked from and a different "version" of its own.
bool is_delta(const Json& answer, std::int64_t since) {
  const auto base = signed_integer(member(answer, "since"));
  const auto version = signed_integer(member(answer, "version"));
  return base && *base == since && version && *version > since;
}

RpcError gone_notice() {
  return RpcError::msg(ErrorCode::forbidden, tr("你已经不在这个团队工作区里了",
                                                "You're no longer in this team workspace"));
}

// What applying an answer came to.
struct Applied {
  enum class Kind {
    stale,      // a whole document older than the stored one: nothing written
    moved,      // a delta whose base is no longer the stored version: nothing written
    unchanged,  // a whole document that would leave everything as it is: nothing written
    written,
  } kind = Kind::written;
  // For a delta: the objects it wrote or removed, with the store's count of
  // object row writes around its transaction.
  std::vector<std::string> objects;
  std::uint64_t object_writes_before = 0, object_writes_after = 0;
  // The workspace's record as the row now holds it (none when stale or
  // moved), so that the steps after need not read it back; and the team
  // link the document carries, with whether it changed the stored record.
  std::optional<Workspace> record;
  // The store's counts of workspace and environment row writes around the
  // transaction, which the document's word kept under the first goes on
  // under after a write of the row alone.
  DocumentWrites writes_before, writes_after;
  bool links = false, link_changed = false;
  std::optional<std::string> link_id, session_name;
};

// Applies a whole document (`since` none) or a delta from `since` in one
// transaction, reading the workspace's row once: the base a delta needs,
// the stored version a whole document must not go below (with
// `refuse_stale`), the record the document is read over and the version
// the row keeps until the rest is written. A document that proved itself
// to a restored computer (`proven`) is not held to the member of a row no
// document has filled yet, which only the cloud's workspace list gave.
Result<Applied> apply_answer(const CorePtr& core, std::string_view ws_id, const Json& doc,
                             std::optional<std::int64_t> since, bool refuse_stale,
                             bool proven = false,
                             const std::vector<MemberRec>* read_members = nullptr) {
  const bool delta = since.has_value();
  DocRows rows = doc_rows(doc, delta);
  // Read before the store is held: the member's own address and user id
  // stand in for those a document that names this member leaves out.
  const Json* me = member(doc, "me");
  const auto account =
      !delta || (me && me->is_object()) ? load_account_record(*core) : std::nullopt;
  const std::string ws_key(ws_id);
  Applied applied;
  // The team link a document carries: its "teamId" (none when it names
  // none), with the team's name from the cloud session. A delta without
  // "workspace" leaves the link as it is.
  const Json* wsj = member(doc, "workspace");
  applied.links = !delta || wsj;
  if (applied.links) {
    if (wsj) applied.link_id = string_at(*wsj, "teamId");
    applied.session_name = team_session_name(*core, applied.link_id);
  }
  auto done = core->store->transaction([&](LocalStore::Tx& tx) -> Result<void> {
    applied.writes_before = {tx.table_writes("workspaces"), tx.table_writes("envs")};
    auto row = workspace_row(tx, ws_key);
    if (!row) return fail(std::move(row.error()));
    const std::int64_t stored = *row ? (*row)->version.value_or(-1) : -1;
    // Checked before the version: another member's document at a lower
    // version must not pass as a stale answer of this one.
    Workspace stored_ws = stored_record(ws_key, *row);
    if (*row && !(proven && stored < 0) && !same_member(stored_ws, doc))
      return fail(another_workspaces_doc());
    if (delta && (!*row || stored != *since)) {
      applied.kind = Applied::Kind::moved;
      return {};
    }
    applied.object_writes_before = tx.table_writes("objects");
    if (!delta && refuse_stale && rows.version < stored) {
      applied.kind = Applied::Kind::stale;
      return {};
    }
    Workspace merged = merged_record(std::move(stored_ws), doc, delta, account, read_members);
    rows.document = workspace_document(merged);
    // The link goes into the same write; a whole document that changes
    // nothing else still writes the link alone.
    applied.link_changed =
        applied.links && put_team_link(merged, applied.link_id, applied.session_name);
    std::string linked = applied.link_changed ? workspace_document(merged) : rows.document;
    merged.envs.clear();
    merged.objects.clear();
    merged.version = rows.version;
    if (!delta) {
      auto same = unchanged_by(tx, ws_key, *row, rows);
      if (!same) return fail(std::move(same.error()));
      if (*same) {
        if (applied.link_changed) {
          if (auto w = write_workspace_document(tx, ws_key, linked); !w) return w;
        }
        applied.writes_after = {tx.table_writes("workspaces"), tx.table_writes("envs")};
        applied.kind = Applied::Kind::unchanged;
        applied.record = std::move(merged);
        return {};
      }
    }
    rows.document = std::move(linked);
    // A row that already holds the document keeps it: only the version moves.
    rows.document_held = *row && (*row)->team && (*row)->data == rows.document;
    if (auto w = write_doc(tx, ws_key, rows, delta ? *since : stored, delta); !w) return w;
    applied.object_writes_after = tx.table_writes("objects");
    applied.writes_after = {tx.table_writes("workspaces"), tx.table_writes("envs")};
    applied.record = std::move(merged);
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  if (applied.kind != Applied::Kind::written && applied.kind != Applied::Kind::unchanged)
    applied.record.reset();
  if (applied.record)
    carry_document_policy(*core, *applied.record, applied.writes_before, applied.writes_after);
  if (delta && applied.kind == Applied::Kind::written) {
    applied.objects = rows.gone_objects;
    for (const auto& o : rows.objects) applied.objects.push_back(o.id);
  }
  return applied;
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
  auto applied = apply_answer(core, ws_id, doc, std::nullopt, false);
  if (!applied) return fail(std::move(applied.error()));
  return applied->kind == Applied::Kind::written;
}

Result<std::optional<std::vector<std::string>>> apply_team_delta(const CorePtr& core,
                                                                 std::string_view ws_id,
                                                                 const Json& delta,
                                                                 std::int64_t since) {
  if (auto checked = check_team_doc(delta, ws_id, true); !checked) return fail(checked.error());
  auto applied = apply_answer(core, ws_id, delta, since, false);
  if (!applied) return fail(std::move(applied.error()));
  if (applied->kind == Applied::Kind::moved) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(applied->objects));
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

// What a fetch brought, for the steps after it.
enum class Brought {
  nothing,  // the version held here: no document to apply
  delta,    // a delta, applied
  whole,    // a whole document, applied (or changing nothing)
};

// Asks the cloud for a pairing of this device and keeps the pairing's id;
// the "invite" event tells of it.
Task<std::monostate> request_pairing(CorePtr core, Ctx scoped, std::shared_ptr<TeamCloud> cloud,
                                     std::string ws_id) {
  auto dev = device_id(*core);
  if (!dev) co_return std::monostate{};
  Json body = Json::object();
  body["deviceId"] = *dev;
  auto reply = co_await cloud->call("POST", "/v1/workspaces/" + url_encode(ws_id) + "/devices/pair",
                                    std::move(body));
  if (!reply) co_return std::monostate{};
  const Json* pairing = member(*reply, "pairing");
  auto id = pairing ? string_at(*pairing, "id") : std::nullopt;
  if (!id) co_return std::monostate{};
  (void)kv_put(*core->store, pairing_wait_key(ws_id), *id);
  Json event = Json::object();
  event["id"] = *id;
  event["workspaceId"] = ws_id;
  event["kind"] = "device";
  const Json* status = member(*pairing, "status");
  event["status"] = status ? *status : Json(nullptr);
  emit_event(*core, scoped, "invite", std::move(event));
  co_return std::monostate{};
}

// The one sequence of steps after a fetch: the team link, the keys sealed
// to this device, a pairing request while no team key is held (after a
// document), the tree's refresh (after a document; of the changed rows only
// after a delta that brought no key; after the held version only when a key
// arrived), the grant push and the share sync, and after a document the
// "workspace" event. Answers whether a key arrived.
Task<Result<bool>> after_fetch(CorePtr core, Ctx scoped, std::shared_ptr<TeamCloud> cloud,
                               std::string ws_id, Json answer, Brought brought,
                               std::vector<std::string> changed, JoinHandle<Result<Json>> keys,
                               Applied applied = {}) {
  // The record the apply step wrote, passed on to the steps below instead
  // of being read back from the store.
  std::optional<Workspace>& record = applied.record;
  if (record) {
    // The apply step wrote the link with the document.
    if (applied.links)
      cache_team_link(core, ws_id, applied.link_id, applied.session_name,
                      applied.link_changed ? record : std::nullopt);
  } else if (const Json* w = member(answer, "workspace"); w || brought != Brought::delta) {
    // A delta without "workspace" leaves the team link as it is.
    const Json empty = Json::object();
    record_team_link(core, ws_id, string_at(w ? *w : empty, "teamId"));
  }
  if (brought != Brought::nothing) {
    keep_earlier_policy(*core, ws_id);
    // A newer signed policy that came with the document is kept at once, so
    // that a later answer cannot hand back an older one.
    adopt_signed_policy(*core, ws_id);
  }
  // The keys' list came beside the document; it is checked only now,
  // against what the store holds after the document.
  auto joined = co_await keys.join();
  Result<Json> listed =
      fail(RpcError::msg(ErrorCode::network, tr("取回这台电脑的密钥时中断了",
                                                "Fetching this computer's keys was stopped")));
  if (joined) listed = std::move(*joined);
  auto pulled = co_await take_sealed_keys(core, cloud, ws_id, std::move(listed), record);
  if (!pulled) co_return fail(std::move(pulled.error()));
  if (record) {
    note_earlier_devices(*core, *record);
  } else if (auto stored = load_workspace_record(*core, ws_id)) {
    note_earlier_devices(*core, *stored);
  }

  // A computer without the team key pairs for it; one that holds it but no
  // half of the Admin signature pairs for the half. The request goes out
  // beside the refresh and the pushes below, which do not wait on it; the
  // sync ends only once it is answered. After a whole document it always
  // goes out (a pairing the cloud ended is then asked for again); after a
  // delta only while no pairing the cloud answered is awaited here, since
  // the cloud answers a pairing still under way with that same pairing.
  auto wants_pairing = [&] {
    if (brought == Brought::delta && kv_get<std::string>(*core->store, pairing_wait_key(ws_id)))
      return false;
    return !latest_key_epoch(*core, ws_id, "", kSlotTeam) || awaits_signer_half(*core, ws_id);
  };
  std::optional<JoinHandle<std::monostate>> pairing;
  if (brought != Brought::nothing && wants_pairing())
    pairing.emplace(spawn(core->executor, request_pairing(core, scoped, cloud, ws_id)));
  struct StopUnanswered {
    std::optional<AbortHandle> abort;
    ~StopUnanswered() {
      if (abort) abort->abort();
    }
  } stop_pairing{pairing ? std::optional<AbortHandle>(pairing->abort_handle()) : std::nullopt};

  // A key that arrived may open any stored object: then every row is read.
  Result<void> refreshed;
  if (brought == Brought::delta && *pulled == 0) {
    refreshed = co_await tree_refresh_objects(core, scoped, std::move(changed), std::move(record));
  } else if (brought != Brought::nothing || *pulled > 0) {
    refreshed = co_await tree_refresh(core, scoped, std::move(record));
  }
  if (!refreshed) {
    // A refresh that failed still lets the pairing request be answered.
    if (pairing) (void)co_await pairing->join();
    co_return fail(std::move(refreshed.error()));
  }
  // The grant push reads the cached copy, which the refresh brought up to date.
  co_await after_keys_pulled(core, scoped, cloud, ws_id);
  WorkspaceSynced event{cloud, ws_id, nullptr};
  if (brought == Brought::delta && applied.kind == Applied::Kind::written)
    event.objects = ObjectRowsChanged{applied.object_writes_before, applied.object_writes_after,
                                      applied.objects};
  co_await core->hooks.publish(core, scoped, std::move(event));
  if (pairing) (void)co_await pairing->join();
  if (brought != Brought::nothing) {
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
  // The keys sealed to this device are fetched beside the document, so
  // that the two round trips overlap; a sync that ends before it takes
  // them stops the fetch.
  const auto keys = spawn(core->executor, fetch_sealed_keys(core, cloud, ws_id));
  struct StopUntaken {
    AbortHandle abort;
    ~StopUntaken() { abort.abort(); }
  } stop_keys{keys.abort_handle()};

  // Whether the incremental fetch said the workspace is gone: the full
  // fetch below is then the second answer.
  bool said_gone = false;
  // A restored computer takes a whole document until one proves itself.
  const bool unproven = restore_unproven(*core, ws_id);
  if (!full && version >= 0 && !unproven) {
    // Read from its text: a member list seen before is not read again.
    auto inc_text = co_await cloud->call_text("GET", base + std::to_string(version), std::nullopt);
    Result<Json> inc = Json(nullptr);
    std::shared_ptr<const std::vector<MemberRec>> inc_members;
    if (inc_text) {
      AnswerRead read = read_answer(*core, ws_id, *inc_text);
      inc = std::move(read.doc);
      inc_members = std::move(read.members);
    } else {
      inc = fail(std::move(inc_text.error()));
    }
    said_gone = !inc && cloud_says_gone(inc.error());
    // An answer for another workspace says nothing of this one: the whole
    // document is fetched instead.
    if (inc && !names_workspace(*inc, ws_id)) inc = fail(another_workspaces_doc());
    if (inc && signed_integer(member(*inc, "version")) == version) {
      co_return co_await after_fetch(core, scoped, cloud, ws_id, std::move(*inc), Brought::nothing,
                                     {}, keys);
    }
    // Only what changed since this computer's version: applied over the
    // stored rows when they are still at that version, else the whole
    // document is fetched.
    if (inc && is_delta(*inc, version)) {
      if (auto checked = check_team_doc(*inc, ws_id, true); !checked)
        co_return fail(std::move(checked.error()));
      auto applied = apply_answer(core, ws_id, *inc, version, false, false, inc_members.get());
      if (!applied) co_return fail(std::move(applied.error()));
      if (applied->kind == Applied::Kind::written) {
        // A delta moves the stored version on: the copy here changed.
        auto objects = applied->objects;
        auto after =
            co_await after_fetch(core, scoped, cloud, ws_id, std::move(*inc), Brought::delta,
                                 std::move(objects), keys, std::move(*applied));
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
  if (unproven) {
    if (auto checked = check_restored_document(*core, ws_id, *doc); !checked)
      co_return fail(std::move(checked.error()));
  }
  auto applied = apply_answer(core, ws_id, *doc, std::nullopt, true, unproven);
  if (!applied) co_return fail(std::move(applied.error()));
  if (applied->kind == Applied::Kind::stale) co_return false;
  if (unproven) settle_restored(*core, ws_id);
  const bool written = applied->kind == Applied::Kind::written;
  auto after = co_await after_fetch(core, scoped, cloud, ws_id, std::move(*doc), Brought::whole, {},
                                    keys, std::move(*applied));
  if (!after) co_return fail(std::move(after.error()));
  co_return written || *after;
}

}  // namespace rz
