// Loading and saving workspaces, stored keys and sealed object parts.
#include "core/workspace/store.h"

#include <map>
#include <tuple>

#include "base/lang.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/kv.h"
#include "core/runtime/spaces.h"
#include "core/runtime/timestamps.h"
#include "core/workspace/membership.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/tables.h"
#include "core/workspace/workspace_kind.h"
#include "seal/base64.h"
#include "seal/primitives.h"
#include "seal/sym.h"

namespace rz {
namespace {

// Fixed labels of the two contexts; they appear nowhere else, so a key or
// part sealed here opens nowhere else.
constexpr std::string_view kKeyLabel = "rozuzover-ws-key";
constexpr std::string_view kPartLabel = "rozuzover-ws-part";
constexpr std::string_view kSep = "|";
// The member of a team object's sealed part that names where it was
// sealed; the earlier version's readers pass over it.
constexpr std::string_view kSealedIn = "sealedIn";

// Joins with the separator between parts, and an empty part keeps its place: "a", "" and "b" give
// "a||b".
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += kSep;
    out += p;
    first = false;
  }
  return out;
}

// A row as read, with its parts still sealed. Rows are gathered first and opened after the query
// has ended, because opening may need key queries of its own.
struct ObjectRow {
  WorkspaceObject obj;
  std::optional<std::string> sealed_read, sealed_write;
};

// Tells a column that is merely empty from one holding a number or a blob, which makes the loader
// skip the row.
bool text_or_null(const SqlRow& row, int col) {
  int t = row.column_type(col);
  return t == SQLITE_TEXT || t == SQLITE_NULL;
}

}  // namespace

// Binds a sealed key to its exact row: workspace "w1", scope "e1", slot "read" and epoch 1 give
// "rozuzover-ws-key|w1|e1|read|1". save_key and load_env_key must build the same text, so a change
// to its form would leave stored keys unopenable.
std::string key_context(std::string_view ws, std::string_view scope, std::string_view slot,
                        std::int64_t epoch) {
  return joined({kKeyLabel, ws, scope, slot, std::to_string(epoch)});
}

// Names the object, its type and the slot, but neither workspace nor environment. For team objects
// those two are written inside the part by seal_team_part and compared on loading by SeenPlaces.
std::string object_context(std::string_view object_id, std::string_view type,
                           std::string_view slot) {
  return joined({kPartLabel, object_id, type, slot});
}

// Picks the `env_id` value under which an object's keys are stored. In a personal workspace the
// objects of an environment share its keys. In a team each object has its own, except a pipeline,
// which uses the keys of its parent connection.
std::string key_scope(bool team, const WorkspaceObject& obj) {
  if (!team) return obj.env_id;
  if (obj.type != "pipeline") return obj.id;
  if (obj.meta && obj.meta->parent) return *obj.meta->parent;
  return "";
}

// A failed query, a missing row, a text the vault can't open and a key of the wrong size all come
// back as none, so callers can only tell that there is no usable key.
std::optional<seal::SecretBytes> load_env_key(const Core& core, std::string_view ws,
                                              std::string_view scope, std::string_view slot,
                                              std::int64_t epoch) {
  std::optional<std::string> enc;
  auto r = core.store->exec(
      "SELECT enc FROM keys WHERE ws = ? AND env_id = ? AND slot = ? AND epoch = ?",
      {ws, scope, slot, epoch}, [&enc](const SqlRow& row) -> Result<void> {
        if (!enc) enc = row.text(0);
        return {};
      });
  if (!r || !enc) return std::nullopt;
  auto plain = open_sealed_b64(core.vault, *enc, key_context(ws, scope, slot, epoch));
  if (!plain) return std::nullopt;
  seal::SecretBytes key(*plain);
  // The key now lives in `key`; the plain copy is wiped before the size test, so that the early
  // return doesn't leave it behind.
  seal::secure_wipe(*plain);
  // open_part_with and seal_part take the key as exactly 32 bytes.
  if (key.size() != 32) return std::nullopt;
  return key;
}

// Saving the same workspace, scope, slot and epoch again replaces the stored key, and parts sealed
// with the replaced one no longer open with what is stored. The context must match the one
// load_env_key uses.
Result<void> save_key(const Core& core, std::string_view ws, std::string_view scope,
                      std::string_view slot, std::int64_t epoch, const seal::SecretBytes& key) {
  std::string enc = seal_sym_b64(core.vault, std::span<const std::uint8_t>(key.data(), key.size()),
                                 key_context(ws, scope, slot, epoch));
  auto r = core.store->exec(
      "INSERT INTO keys (ws, env_id, slot, epoch, enc) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(ws, env_id, slot, epoch) DO UPDATE SET enc = excluded.enc",
      {ws, scope, slot, epoch, std::string_view(enc)});
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Answers the newest read epoch, creating both keys at epoch 1 when the scope has none. Only the
// read slot is asked about, which relies on the order of the two saves below.
Result<std::int64_t> ensure_env_keys(const Core& core, std::string_view ws,
                                     std::string_view scope) {
  std::optional<std::int64_t> latest;
  auto r =
      core.store->exec("SELECT MAX(epoch) FROM keys WHERE ws = ? AND env_id = ? AND slot = 'read'",
                       {ws, scope}, [&latest](const SqlRow& row) -> Result<void> {
                         // MAX over no rows still yields one row, holding NULL, so `latest` stays
                         // empty for a new scope.
                         latest = row.integer(0);
                         return {};
                       });
  if (!r) return fail(std::move(r.error()));
  if (latest) return *latest;
  // The write key goes in first: a stored read key then always has its
  // write key beside it, even when the process dies between the two.
  auto write = seal::SecretBytes::random(32);
  // If an earlier run stopped after this save, the next one finds no read key, comes here again
  // and replaces the lone write key.
  if (auto w = save_key(core, ws, scope, "write", 1, write); !w) return fail(std::move(w.error()));
  auto read = seal::SecretBytes::random(32);
  if (auto w = save_key(core, ws, scope, "read", 1, read); !w) return fail(std::move(w.error()));
  return 1;
}

namespace {

// Decodes, opens and parses one part; a failure at any of the three steps gives none. The context
// must be built from the same object id, type and slot as when the part was sealed.
std::optional<Json> open_part_with(const seal::SecretBytes& key, std::string_view object_id,
                                   std::string_view type, std::string_view slot,
                                   std::string_view sealed_text) {
  auto sealed = seal::decode_base64_std(sealed_text);
  if (!sealed) return std::nullopt;
  auto plain = seal::open_sym(key.fixed<32>(), *sealed,
                              seal::as_bytes(object_context(object_id, type, slot)));
  if (!plain) return std::nullopt;
  // Wipes the opened bytes on every way out; the text copy made next needs a wipe of its own.
  seal::WipeGuard guard(*plain);
  std::string text(plain->begin(), plain->end());
  auto value = parse_json(text);
  seal::secure_wipe(text);
  return value;
}

// Where a part of a team object says it was sealed.
struct SealedPlace {
  std::string workspace_id, env_id;
  // The readable part a read-write part was sealed beside.
  std::optional<std::string> read_part;
};

// What a read-write part names of the readable part sealed beside it.
std::string read_part_digest(std::string_view sealed_read) {
  return seal::b64_encode_nopad(seal::sha256(seal::as_bytes(sealed_read)));
}

// Takes the place a part of object `object_id` names out of it: none for a
// part sealed without one (by the earlier version), or with the place of
// another object (the earlier version copies a part's members as they are,
// and only a holder of this object's key seals its parts); an empty place
// for a member that does not read, which matches nowhere.
std::optional<SealedPlace> take_place(Json& part, std::string_view object_id) {
  if (!part.is_object()) return std::nullopt;
  auto it = part.find(kSealedIn);
  if (it == part.end()) return std::nullopt;
  std::optional<SealedPlace> place;
  // Starts as a place with empty ids. If the member turns out malformed these stay empty, and
  // moved_from then finds no match.
  place.emplace();
  if (it->is_object()) {
    auto ws = it->find("workspaceId"), env = it->find("envId"), id = it->find("objectId");
    if (ws != it->end() && ws->is_string() && env != it->end() && env->is_string() &&
        id != it->end() && id->is_string()) {
      // A place naming another object counts as no place at all, so the object is judged by the
      // record of where it was last seen.
      if (id->get_ref<const std::string&>() != object_id) {
        place.reset();
      } else {
        place->workspace_id = ws->get<std::string>();
        place->env_id = env->get<std::string>();
        if (auto read = it->find("readPart"); read != it->end() && read->is_string())
          place->read_part = read->get<std::string>();
      }
    }
  }
  // Removed once its texts are copied out, so that readers of the part get the members without the
  // place.
  part.erase(it);
  return place;
}

// Where this computer last saw each team object sealed without a place,
// kv "sealedin:<ws>": object id -> {"env", "parts" (a digest of its sealed
// parts), "bound" (a part with its place was seen here)}. Applying a team
// document replaces the object rows, so this record is kept apart from
// them; entries stay when an object leaves the document, so that parts
// put back later are held to where they were last seen.
class SeenPlaces {
 public:
  // A missing record, or one that isn't an object, starts empty, and each object is then met as if
  // for the first time.
  SeenPlaces(const Core& core, std::string_view ws) : core_(core), key_("sealedin:") {
    key_ += ws;
    if (auto held = kv_get<Json>(*core.store, key_); held && held->is_object()) seen_ = *held;
  }

  // The environment the object opens in, decided by its opened parts'
  // places and this record: none when it opens where the document puts it.
  std::optional<std::string> moved_from(std::string_view ws_id, const WorkspaceObject& obj,
                                        const std::vector<std::optional<SealedPlace>>& places,
                                        std::string_view parts_digest) {
    const std::string id = obj.id;
    bool bound = false;
    for (const auto& place : places) {
      if (!place) continue;
      bound = true;
      // A place that differs in either workspace or environment decides at once, without
      // consulting or changing the record. The answer may be an empty text, which still counts as
      // moved because the optional is set.
      if (place->workspace_id != ws_id || place->env_id != obj.env_id) return place->env_id;
    }
    Json& entry = seen_[id];
    // Each opened part with a place matched, so the record is brought up to date and marked as
    // bound.
    if (bound) {
      note(entry, obj.env_id, parts_digest, true);
      return std::nullopt;
    }
    // First sight of an object sealed without a place: it opens where it is found, and that
    // environment is recorded for later loads.
    if (!entry.is_object()) {
      note(entry, obj.env_id, parts_digest, false);
      return std::nullopt;
    }
    const std::string env = entry.value("env", "");
    const bool was_bound = entry.value("bound", false);
    if (env == obj.env_id) {
      // Carries the old mark on, so an object once seen with its place stays bound even if its
      // parts are later sealed without one.
      note(entry, obj.env_id, parts_digest, was_bound);
      return std::nullopt;
    }
    // Sealed again elsewhere by a computer of the earlier version: a move.
    // Parts this computer saw with their place, or the same parts in
    // another environment, are not.
    if (!was_bound && entry.value("parts", "") != parts_digest) {
      note(entry, obj.env_id, parts_digest, false);
      return std::nullopt;
    }
    return env;
  }

  // Called once after all rows are judged. A failed write is logged and doesn't fail the load; the
  // stored record then stays as it was.
  void keep() {
    if (!changed_) return;
    log_if_failed(kv_put_json(*core_.store, key_, seen_), "keeping where team objects were seen");
  }

 private:
  void note(Json& entry, std::string_view env, std::string_view digest, bool bound) {
    Json next{{"env", env}, {"parts", digest}, {"bound", bound}};
    // An entry that stays the same leaves `changed_` alone, so an ordinary reload writes nothing
    // to the store.
    if (entry == next) return;
    entry = std::move(next);
    changed_ = true;
  }

  const Core& core_;
  std::string key_;
  Json seen_ = Json::object();
  bool changed_ = false;
};

// The line break keeps the parts apart: "ab" with no second part and "a" with "b" give different
// texts. A missing part counts the same as an empty one.
std::string parts_digest(const std::optional<std::string>& read,
                         const std::optional<std::string>& write) {
  std::string text = read.value_or("");
  text += '\n';
  text += write.value_or("");
  return seal::b64_encode_nopad(seal::sha256(seal::as_bytes(text)));
}

// The keys that open a workspace's objects, each read and opened once per
// load. With `whole` the workspace's key rows are read in one query first;
// otherwise each key is read when first asked for.
class LoadKeys {
 public:
  LoadKeys(const Core& core, std::string_view ws, bool whole) : core_(core), ws_(ws) {
    if (!whole) return;
    rows_.emplace();
    auto r = core.store->exec("SELECT env_id, slot, epoch, enc FROM keys WHERE ws = ?", {ws},
                              [this](const SqlRow& row) -> Result<void> {
                                auto scope = row.text(0), slot = row.text(1), enc = row.text(3);
                                auto epoch = row.integer(2);
                                // A row with a NULL or a wrongly typed column is passed over, and
                                // its key then counts as missing.
                                if (scope && slot && epoch && enc)
                                  rows_->emplace(Id{*scope, *slot, *epoch}, std::move(*enc));
                                return {};
                              });
    // A failed read leaves each key to be read on its own.
    if (!r) rows_.reset();
  }

  // The pointer stays good for as long as this LoadKeys lives, because adding entries to a
  // std::map doesn't move the existing ones. Null means the key is missing or doesn't open.
  const seal::SecretBytes* get(std::string_view scope, std::string_view slot, std::int64_t epoch) {
    Id id{std::string(scope), std::string(slot), epoch};
    auto done = opened_.find(id);
    // Failures are remembered as well, so many objects under one missing key cost a single
    // attempt.
    if (done != opened_.end()) return done->second ? &*done->second : nullptr;
    std::optional<seal::SecretBytes> key;
    if (rows_) {
      auto row = rows_->find(id);
      if (row != rows_->end()) {
        if (auto plain =
                open_sealed_b64(core_.vault, row->second, key_context(ws_, scope, slot, epoch))) {
          // A key of another length is left out, but its bytes are wiped all the same.
          if (plain->size() == 32) key.emplace(*plain);
          seal::secure_wipe(*plain);
        }
      }
    } else {
      key = load_env_key(core_, ws_, scope, slot, epoch);
    }
    auto& slot_key = opened_[std::move(id)];
    slot_key = std::move(key);
    return slot_key ? &*slot_key : nullptr;
  }

 private:
  using Id = std::tuple<std::string, std::string, std::int64_t>;
  const Core& core_;
  std::string ws_;
  // None means keys are read one by one; an empty map means the workspace was read and has no
  // keys. A key not found in the map isn't looked for in the store again.
  std::optional<std::map<Id, std::string>> rows_;
  std::map<Id, std::optional<seal::SecretBytes>> opened_;
};

// The live object rows of a workspace, all of them or the one named
// `only`, in the order they were first stored (an upsert keeps its rowid,
// so lists that keep the object order stay stable across loads), with the
// parts this computer can open opened.
Result<std::vector<WorkspaceObject>> load_object_rows(const Core& core, std::string_view ws_id,
                                                      bool team, LoadKeys& keys,
                                                      std::optional<std::string_view> only) {
  std::vector<ObjectRow> rows;
  auto on_row = [&rows](const SqlRow& row) -> Result<void> {
    auto oid = row.text(0), env = row.text(1), type = row.text(2);
    auto epoch = row.integer(3), version = row.integer(6);
    // A row lacking one of these is skipped instead of failing the load, so one damaged row
    // doesn't take the whole workspace with it.
    if (!oid || !env || !type || !epoch || !version) return {};
    // The sealed parts, the update time and the meta may be NULL, but a value of another type
    // drops the row.
    for (int col : {4, 5, 7, 8}) {
      if (!text_or_null(row, col)) return {};
    }
    ObjectRow o;
    o.obj.id = std::move(*oid);
    o.obj.env_id = std::move(*env);
    o.obj.type = std::move(*type);
    o.obj.epoch = *epoch;
    o.obj.version = *version;
    o.obj.updated_at = row.text(7).value_or("");
    // Meta that doesn't parse or read leaves the object without meta; the object itself is kept.
    if (auto meta_text = row.text(8)) {
      if (auto meta_json = parse_json(*meta_text)) {
        if (auto meta = read_obj_meta(*meta_json)) o.obj.meta = std::move(*meta);
      }
    }
    o.sealed_read = row.text(4);
    o.sealed_write = row.text(5);
    rows.push_back(std::move(o));
    return {};
  };
  constexpr std::string_view kColumns =
      "SELECT id, env_id, type, epoch, sealed_read, sealed_write, version, updated_at, meta "
      "FROM objects WHERE ws = ? AND deleted = 0";
  auto objs = only ? core.store->exec(std::string(kColumns) + " AND id = ?", {ws_id, *only}, on_row)
                   : core.store->exec(std::string(kColumns) + " ORDER BY rowid", {ws_id}, on_row);
  if (!objs) return fail(std::move(objs.error()));
  std::vector<WorkspaceObject> out;
  out.reserve(rows.size());
  std::optional<SeenPlaces> seen;
  // Only team objects carry a place: save_object seals personal ones without it. The record is
  // read once for all rows, and not at all when there are none.
  if (team && !rows.empty()) seen.emplace(core, ws_id);
  for (auto& row : rows) {
    const std::string scope = key_scope(team, row.obj);
    // Without a key, or when the part doesn't open, `read` stays empty and the object is still
    // listed. That is how the resolvers know to report a missing key.
    if (row.sealed_read) {
      if (const auto* key = keys.get(scope, "read", row.obj.epoch))
        row.obj.read = open_part_with(*key, row.obj.id, row.obj.type, "read", *row.sealed_read);
    }
    if (row.sealed_write) {
      if (const auto* key = keys.get(scope, "write", row.obj.epoch))
        row.obj.write = open_part_with(*key, row.obj.id, row.obj.type, "write", *row.sealed_write);
    }
    // A team object opens only where its parts say they were sealed (or,
    // sealed without a place, where this computer last saw them): parts
    // the document puts elsewhere stay closed, and the object shows as
    // changed.
    if (seen && (row.obj.read || row.obj.write)) {
      // Holds one entry for each part that opened, the readable one first. An entry may itself be
      // empty, for a part sealed without a place.
      std::vector<std::optional<SealedPlace>> places;
      for (auto* part : {&row.obj.read, &row.obj.write})
        if (*part) places.push_back(take_place(**part, row.obj.id));
      // A readable part other than the one the read-write part was sealed
      // beside was sealed by a reader: neither part opens.
      if (row.obj.write && places.back() && places.back()->read_part &&
          *places.back()->read_part != read_part_digest(row.sealed_read.value_or(""))) {
        row.obj.read.reset();
        row.obj.write.reset();
      } else if (auto from = seen->moved_from(ws_id, row.obj, places,
                                              parts_digest(row.sealed_read, row.sealed_write))) {
        row.obj.read.reset();
        row.obj.write.reset();
        // Marks the object as moved. resolve_connection and resolve_tunnel refuse it by this mark,
        // before they look at the emptied parts.
        row.obj.sealed_in = std::move(*from);
      }
    }
    out.push_back(std::move(row.obj));
  }
  // One write for the whole load, after each object has updated its entry.
  if (seen) seen->keep();
  return out;
}

}  // namespace

// Opens one sealed text given by the caller, fetching the key from the store each time. Unlike the
// loader, it compares no places, and a team part comes back with its "sealedIn" member still
// inside.
std::optional<Json> open_object_part(const Core& core, std::string_view ws,
                                     std::string_view object_id, std::string_view type,
                                     std::string_view scope, std::int64_t epoch,
                                     std::string_view slot, std::string_view sealed_text) {
  auto key = load_env_key(core, ws, scope, slot, epoch);
  if (!key) return std::nullopt;
  return open_part_with(*key, object_id, type, slot, sealed_text);
}

Result<Workspace> load_workspace_record(const Core& core, std::string_view id) {
  std::optional<Workspace> found;
  std::optional<std::string> data;
  auto row = workspace_row(*core.store, id);
  if (!row) return fail(std::move(row.error()));
  if (*row) {
    // The defaults are only a base: the row's columns and then its document are read over them.
    Workspace ws = Workspace::default_personal();
    ws.id = std::string(id);
    ws.team = (*row)->team;
    ws.version = (*row)->version.value_or(0);
    data = std::move((*row)->data);
    found = std::move(ws);
  }
  if (!found) {
    // A missing team workspace is an error, while a missing personal one is created from the
    // defaults and saved, so this load can write to the store.
    if (!is_personal_id(id)) {
      return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个工作区", "Workspace not found")));
    }
    found = Workspace::default_personal();
    found->id = std::string(id);
    if (auto saved = save_workspace(core, *found); !saved) return fail(std::move(saved.error()));
  } else {
    auto read = read_workspace_document(data.value_or(""), *found);
    if (!read) return fail(std::move(read.error()));
    // Environments and objects have tables of their own, and load_workspace_rows fills both lists
    // from there.
    found->envs.clear();
    found->objects.clear();
  }
  return std::move(*found);
}

Result<void> load_workspace_envs(const Core& core, Workspace& ws) {
  auto envs = query_json_rows(
      *core.store, "SELECT data FROM envs WHERE ws = ? AND deleted = 0 ORDER BY rowid", {ws.id});
  if (!envs) return fail(std::move(envs.error()));
  // Cleared only after the query succeeded, so a failure leaves the list as it was.
  ws.envs.clear();
  for (const auto& e : *envs) {
    // An environment that doesn't read is left out without failing the load.
    if (auto env = read_env(e)) ws.envs.push_back(std::move(*env));
  }
  sort_envs(ws.envs);
  return {};
}

// Has three outcomes: an error when the query fails, an empty optional when there is no live row
// with this id, and otherwise the object, which has gone through the same place checks as in a
// full load.
Result<std::optional<WorkspaceObject>> load_workspace_object(const Core& core, const Workspace& ws,
                                                             std::string_view object_id) {
  // One object needs two keys at most, so the workspace's key rows aren't read in bulk.
  LoadKeys keys(core, ws.id, false);
  auto rows = load_object_rows(core, ws.id, ws.team, keys, object_id);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<WorkspaceObject>();
  return std::optional<WorkspaceObject>(std::move(rows->front()));
}

Result<Workspace> load_workspace(const Core& core, std::string_view id) {
  auto found = load_workspace_record(core, id);
  if (!found) return fail(std::move(found.error()));
  return load_workspace_rows(core, std::move(*found));
}

Result<Workspace> load_workspace_rows(const Core& core, Workspace ws) {
  if (auto envs = load_workspace_envs(core, ws); !envs) return fail(std::move(envs.error()));
  // Many objects may ask for many keys, so all key rows are fetched in one query; each key is
  // still opened only when first asked for.
  LoadKeys keys(core, ws.id, true);
  auto objects = load_object_rows(core, ws.id, ws.team, keys, std::nullopt);
  if (!objects) return fail(std::move(objects.error()));
  ws.objects = std::move(*objects);
  return ws;
}

// Writes the row in "workspaces" only; the environment and object tables aren't touched, so
// changes to those lists need their own saves.
Result<void> save_workspace(const Core& core, const Workspace& ws) {
  std::string doc = workspace_document(ws);
  auto r = core.store->exec(
      "INSERT INTO workspaces (id, team, data, version) VALUES (?, ?, ?, ?) ON CONFLICT(id) DO "
      "UPDATE SET team = excluded.team, data = excluded.data, version = excluded.version",
      {std::string_view(ws.id), std::int64_t{ws.team ? 1 : 0}, std::string_view(doc), ws.version});
  if (!r) return fail(std::move(r.error()));
  return {};
}

namespace {

RpcError read_key_missing() {
  return RpcError::msg(
      ErrorCode::forbidden,
      tr("这台电脑还没有这个连接的密钥", "This computer doesn't hold this connection's key yet"));
}
RpcError write_key_missing() {
  return RpcError::msg(ErrorCode::forbidden,
                       tr("这台电脑没有这个连接的读写密钥",
                          "This computer doesn't hold this connection's read-write key"));
}

// The counterpart of open_part_with, with the same context. The plain text is wiped as soon as it
// is sealed.
std::optional<std::string> seal_part(const seal::SecretBytes& key, const Json& part,
                                     std::string_view object_id, std::string_view type,
                                     std::string_view slot) {
  std::string text = to_text(part);
  auto sealed = seal::seal_sym(key.fixed<32>(), seal::as_bytes(text),
                               seal::as_bytes(object_context(object_id, type, slot)));
  seal::secure_wipe(text);
  return seal::b64_encode_nopad(sealed);
}

}  // namespace

std::string seal_team_part(const seal::SecretBytes& key, std::string_view ws,
                           std::string_view env_id, std::string_view object_id,
                           std::string_view type, std::string_view slot, const Json& part,
                           const std::string* sealed_read) {
  // A copy, because the place is added to the part and the caller's JSON must stay as it is.
  Json placed = part;
  // A part that isn't an object can't hold the member and is sealed without a place; take_place
  // answers none for it in turn.
  if (placed.is_object()) {
    Json place{{"workspaceId", ws}, {"envId", env_id}, {"objectId", object_id}};
    // Given only for a read-write part. It ties that part to one sealed readable text, and the
    // loader closes both when the row holds a different one.
    if (sealed_read) place["readPart"] = read_part_digest(*sealed_read);
    placed[std::string(kSealedIn)] = std::move(place);
  }
  auto sealed = seal_part(key, placed, object_id, type, slot);
  // seal_part returns a value on its only way out, so the result is used without a test.
  return std::move(*sealed);
}

namespace {

// The object's parent: the tunnel of a connection, the connection of a
// pipeline.
std::optional<std::string> parent_of_part(std::string_view type, const Json& read) {
  // Other types have no parent. A connection whose "tunnelId" is missing, not a text or empty has
  // none either.
  const char* key = type == "connection" ? "tunnelId" : type == "pipeline" ? "connId" : nullptr;
  if (!key || !read.is_object()) return std::nullopt;
  auto it = read.find(key);
  if (it == read.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

Result<SealedParts> seal_object_parts(const Core& core, std::string_view ws,
                                      std::string_view env_id, std::string_view object_id,
                                      std::string_view type, std::string_view key_owner,
                                      std::int64_t epoch, const Json& read,
                                      const std::optional<Json>& write) {
  auto read_key = load_env_key(core, ws, key_owner, "read", epoch);
  if (!read_key) return fail(read_key_missing());
  // The readable part has to be sealed first, because the read-write part takes in the digest of
  // its sealed text.
  SealedParts parts{seal_team_part(*read_key, ws, env_id, object_id, type, "read", read),
                    std::nullopt};
  if (write) {
    auto write_key = load_env_key(core, ws, key_owner, "write", epoch);
    // The readable part already sealed is dropped here, so the caller gets both parts or an error.
    if (!write_key) return fail(write_key_missing());
    parts.sealed_write = seal_team_part(*write_key, ws, env_id, object_id, type, "write", *write,
                                        &parts.sealed_read);
  }
  return parts;
}

// Stores a personal object: takes what it needs from the call's workspace, makes sure the
// environment has keys, seals the parts and upserts the row with the next version number. A team
// workspace is refused before anything is written.
Result<void> save_object(const CorePtr& core, const Ctx& ctx, std::string_view env_id,
                         std::string_view object_id, std::string_view type, const Json& read,
                         const std::optional<Json>& write,
                         const std::optional<std::string>& parent) {
  std::string ws_id;
  bool team;
  std::int64_t old_version = 0;
  ObjMeta meta;
  // A parent given by the caller wins over the one named in the readable part.
  const std::optional<std::string> parent_id = parent ? parent : parent_of_part(type, read);
  {
    auto ws = current_workspace(core->spaces, ctx);
    ws_id = ws->id;
    team = ws->team;
    meta.owner = ws->me.member_id;
    if (const WorkspaceObject* old = find_object(ws->objects, object_id)) {
      old_version = old->version;
      // The existing meta replaces the fresh one whole, so an edit keeps the recorded owner; only
      // a new object, or one without meta, gets the current member.
      if (old->meta) meta = *old->meta;
    }
    // A pipeline needs a connection that exists and that the member can see. These tests run
    // before the team refusal, so their errors come first.
    if (type == "pipeline") {
      const WorkspaceObject* conn = parent_id ? find_object(ws->objects, *parent_id) : nullptr;
      if (!conn || conn->type != "connection") {
        return fail(
            RpcError::msg(ErrorCode::not_found, tr("没有这个连接", "Connection not found")));
      }
      if (object_access(*ws, *conn) == Access::none) {
        return fail(RpcError::msg(ErrorCode::forbidden,
                                  tr("你看不到这个连接", "You can't see this connection")));
      }
    }
  }
  if (team) return fail(team_service_unavailable());
  // Set after the old meta was copied in, so that a connection saved without its tunnel also loses
  // the old parent.
  meta.parent = parent_id;

  auto epoch = ensure_env_keys(*core, ws_id, env_id);
  if (!epoch) return fail(std::move(epoch.error()));
  // The environment id is the key scope here, in line with what key_scope answers for a personal
  // workspace.
  auto read_key = load_env_key(*core, ws_id, env_id, "read", *epoch);
  if (!read_key) return fail(read_key_missing());
  auto sealed_read = seal_part(*read_key, read, object_id, type, "read");
  std::optional<std::string> sealed_write;
  if (write) {
    auto write_key = load_env_key(*core, ws_id, env_id, "write", *epoch);
    // Nothing has been stored for the object at this point, so a missing key leaves its old row
    // whole.
    if (!write_key) return fail(write_key_missing());
    sealed_write = seal_part(*write_key, *write, object_id, type, "write");
  }
  std::string meta_text = to_text(obj_meta_json(meta));
  std::string now = now_timestamp();
  ObjectRowValues row{std::string(object_id),   std::string(env_id),
                      std::string(type),        std::move(*sealed_read),
                      std::string(*meta.owner), std::move(meta_text),
                      std::move(sealed_write),  *epoch,
                      old_version + 1};
  // A new object starts from version 0 and is stored as 1; an existing one at 4 becomes 5. Only
  // the store changes here, and the cached workspace still holds the old version afterwards.
  auto r = upsert_object_row(*core->store, ws_id, row, now);
  if (!r) return fail(std::move(r.error()));
  return {};
}

// The arguments are taken by value because the coroutine may be suspended while the save runs, and
// references could outlive what they point to.
Task<Result<void>> save_edited_object(CorePtr core, Ctx ctx, std::string env_id,
                                      std::string object_id, std::string type, Json read,
                                      std::optional<Json> write) {
  // Found inside a block of its own, so that the workspace version isn't held across the await
  // below.
  const WorkspaceKind* kind = nullptr;
  {
    auto ws = current_workspace(core->spaces, ctx);
    kind = &workspace_kind(*core, *ws);
  }
  ObjectWrite object{std::move(env_id), std::move(object_id), std::move(type), std::move(read),
                     std::move(write)};
  co_return co_await kind->save_object(core, ctx, std::move(object));
}

// Maps each team's id to the local workspace that stands for it. If two workspaces name the same
// team, the one read later wins. A failed query gives an empty map, which looks the same as having
// no teams.
std::map<std::string, std::string> local_team_workspace_ids(const Core& core) {
  std::vector<std::string> ids;
  auto r = core.store->exec("SELECT id FROM workspaces WHERE team = 1", {},
                            [&ids](const SqlRow& row) -> Result<void> {
                              if (auto id = row.text(0)) ids.push_back(std::move(*id));
                              return {};
                            });
  std::map<std::string, std::string> out;
  if (!r) return out;
  // The ids were gathered first, so the loads, which run queries themselves, begin after the
  // listing has ended.
  for (const auto& id : ids) {
    auto ws = load_workspace(core, id);
    // Workspaces that don't load, where the signed-in account isn't a member, or that have no team
    // id are left out.
    if (!ws || !signed_in_as_member(core, *ws) || !ws->team_id) continue;
    out[*ws->team_id] = id;
  }
  return out;
}

Result<std::optional<std::int64_t>> read_latest_key_epoch(const Core& core, std::string_view ws,
                                                          std::string_view owner,
                                                          std::string_view slot) {
  std::optional<std::int64_t> latest;
  auto ran =
      core.store->exec("SELECT MAX(epoch) FROM keys WHERE ws = ? AND env_id = ? AND slot = ?",
                       {ws, owner, slot}, [&latest](const SqlRow& row) -> Result<void> {
                         // With no matching row MAX gives NULL and the answer is none, as distinct
                         // from the error of a failed query.
                         latest = row.integer(0);
                         return {};
                       });
  if (!ran) return fail(std::move(ran.error()));
  return latest;
}

// Looks only for the row and never opens the key, so true doesn't promise that load_env_key will
// succeed.
Result<bool> key_row_exists(const Core& core, std::string_view ws, std::string_view owner,
                            std::string_view slot, std::int64_t epoch) {
  bool found = false;
  auto ran =
      core.store->exec("SELECT 1 FROM keys WHERE ws = ? AND env_id = ? AND slot = ? AND epoch = ?",
                       {ws, owner, slot, epoch}, [&found](const SqlRow&) -> Result<void> {
                         found = true;
                         return {};
                       });
  if (!ran) return fail(std::move(ran.error()));
  return found;
}

}  // namespace rz
