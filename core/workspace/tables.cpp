// The workspace's own tables as the folders above reach them.
#include "core/workspace/tables.h"

#include <atomic>
#include <map>

#include "core/runtime/kv.h"
#include "core/runtime/timestamps.h"

namespace rz {

// Stores the environment at the version it carries, without comparing it with the stored one, so
// an older version overwrites a newer one. Writing an id whose row is marked deleted brings that
// row back to life. JSON text that can't be made ends the call before any SQL runs.
Result<std::int64_t> save_env(LocalStore& store, std::string_view ws, const EnvRec& env) {
  auto text = json_text_for_store(env_rec_json(env));
  if (!text) return fail(std::move(text.error()));
  return store.exec(
      "INSERT INTO envs (ws, id, data, version, deleted) VALUES (?, ?, ?, ?, 0) "
      "ON CONFLICT(ws, id) DO UPDATE SET data = excluded.data, version = excluded.version, "
      "deleted = 0",
      {ws, std::string_view(env.id), std::string_view(*text), env.version});
}

// Ids come in rowid order, so repeated calls over unchanged rows give the same sequence. A row
// with a NULL id is left out rather than reported, and a store failure discards what was gathered.
Result<std::vector<std::string>> team_workspace_ids(LocalStore& store) {
  std::vector<std::string> ids;
  auto ran = store.exec("SELECT id FROM workspaces WHERE team = 1 ORDER BY rowid", {},
                        [&ids](const SqlRow& row) -> Result<void> {
                          if (auto id = row.text(0)) ids.push_back(std::move(*id));
                          return {};
                        });
  if (!ran) return fail(std::move(ran.error()));
  return ids;
}

Result<std::vector<std::pair<std::string, std::string>>> team_workspace_rows(LocalStore& store) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto ran = store.exec("SELECT id, data FROM workspaces WHERE team = 1 ORDER BY rowid", {},
                        [&rows](const SqlRow& row) -> Result<void> {
                          auto id = row.text(0);
                          // A NULL document is passed on as empty text, so the workspace still
                          // appears in the list; only a NULL id drops a row.
                          if (id) rows.emplace_back(std::move(*id), row.text(1).value_or(""));
                          return {};
                        });
  if (!ran) return fail(std::move(ran.error()));
  return rows;
}

// Has three outcomes besides a version: an error when the store fails, none when there is no row,
// and a record with an empty version when the column is NULL. Callers must not take the last for a
// missing row.
Result<std::optional<WorkspaceRowVersion>> workspace_row_version(LocalStore& store,
                                                                 std::string_view id) {
  std::optional<WorkspaceRowVersion> out;
  auto ran = store.exec("SELECT version FROM workspaces WHERE id = ?", {id},
                        [&out](const SqlRow& row) -> Result<void> {
                          out = WorkspaceRowVersion{row.integer(0)};
                          return {};
                        });
  if (!ran) return fail(std::move(ran.error()));
  return out;
}

// A store failure gives none, just as an absent or deleted row does, so none is no proof that the
// object is gone. A NULL column stays an empty part inside the result.
std::optional<StoredParts> live_object_parts(LocalStore& store, std::string_view ws,
                                             std::string_view id) {
  std::optional<StoredParts> parts;
  auto ran = store.exec(
      "SELECT sealed_read, sealed_write FROM objects WHERE ws = ? AND id = ? AND deleted = 0",
      {ws, id}, [&parts](const SqlRow& row) -> Result<void> {
        parts = StoredParts{row.text(0), row.text(1)};
        return {};
      });
  if (!ran) return std::nullopt;
  return parts;
}

// Unlike live_object_parts, this doesn't filter on the deleted flag, so a deleted object's meta is
// still found. A missing row, a NULL meta and a store failure all look the same to the caller.
std::optional<std::string> object_meta_text(LocalStore& store, std::string_view ws,
                                            std::string_view id) {
  std::optional<std::string> meta;
  auto ran = store.exec("SELECT meta FROM objects WHERE ws = ? AND id = ?", {ws, id},
                        [&meta](const SqlRow& row) -> Result<void> {
                          meta = row.text(0);
                          return {};
                        });
  if (!ran) return std::nullopt;
  return meta;
}

Result<std::vector<KeyRowId>> workspace_key_rows(LocalStore& store, std::string_view ws) {
  std::vector<KeyRowId> rows;
  auto ran = store.exec("SELECT env_id, slot, epoch FROM keys WHERE ws = ?", {ws},
                        [&rows](const SqlRow& row) -> Result<void> {
                          auto owner = row.text(0);
                          auto slot = row.text(1);
                          auto epoch = row.integer(2);
                          // The three columns name a key row within its workspace, so a row
                          // lacking one of them couldn't be addressed by move_key_row and is
                          // passed over. The env_id column holds the key's owner, which in a team
                          // workspace is an object rather than an environment.
                          if (owner && slot && epoch) rows.push_back({*owner, *slot, *epoch});
                          return {};
                        });
  if (!ran) return fail(std::move(ran.error()));
  return rows;
}

namespace {

// The 0 for deleted is written into both branches, so there are eleven placeholders for twelve
// columns, and rewriting a deleted id revives it. The parameter list in upsert_object_on must keep
// this column order.
constexpr std::string_view kUpsertObject =
    "INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, sealed_write, version, "
    "deleted, updated_at, updated_by, meta) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?) "
    "ON CONFLICT(ws, id) DO UPDATE SET env_id = excluded.env_id, type = excluded.type, "
    "epoch = excluded.epoch, sealed_read = excluded.sealed_read, sealed_write = "
    "excluded.sealed_write, version = excluded.version, deleted = 0, updated_at = "
    "excluded.updated_at, updated_by = excluded.updated_by, meta = excluded.meta";

// A template, so that the store and an open transaction run the very same statement. The
// parameters are views into `o` and are used only during the exec call.
template <typename Db>
Result<std::int64_t> upsert_object_on(Db& db, std::string_view ws, const ObjectRowValues& o,
                                      std::string_view updated_at) {
  // Starts as NULL, so an object without a read-write part clears the one stored earlier instead
  // of keeping it beside a new readable part.
  SqlParam write = nullptr;
  if (o.sealed_write) write = std::string_view(*o.sealed_write);
  return db.exec(kUpsertObject,
                 {ws, std::string_view(o.id), std::string_view(o.env_id), std::string_view(o.type),
                  o.epoch, std::string_view(o.sealed_read), write, o.version, updated_at,
                  std::string_view(o.updated_by), std::string_view(o.meta)});
}

// Drops the count that exec returns, so a statement that matched no row counts as success.
Result<void> step(LocalStore::Tx& tx, std::string_view sql,
                  std::initializer_list<SqlParam> params) {
  auto r = tx.exec(sql, params);
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

// Copies the document to `to` as a personal workspace at version 0, replacing a row already there,
// then re-homes environments and objects. The workspace row of `from` stays, and keys are moved
// separately through move_key_row. The caller's transaction holds the steps together: if `to`
// already has an environment or object with the same id, the update breaks the (ws, id) uniqueness
// and returns an error.
Result<void> move_workspace_rows(LocalStore::Tx& tx, std::string_view from, std::string_view to) {
  std::optional<std::string> data;
  auto read = tx.exec("SELECT data FROM workspaces WHERE id = ?", {from},
                      [&data](const SqlRow& r) -> Result<void> {
                        data = r.text(0);
                        return {};
                      });
  if (!read) return fail(std::move(read.error()));
  // Without a source row, or with a NULL document, no target row is written, yet the environments
  // and objects below still move.
  if (data) {
    if (auto r = step(tx,
                      "INSERT OR REPLACE INTO workspaces (id, team, data, version) "
                      "VALUES (?1, 0, ?2, 0)",
                      {to, std::string_view(*data)});
        !r)
      return r;
  }
  if (auto r = step(tx, "UPDATE envs SET ws = ?1 WHERE ws = ?2", {to, from}); !r) return r;
  return step(tx, "UPDATE objects SET ws = ?1 WHERE ws = ?2", {to, from});
}

// `enc` comes from the caller because a stored key is bound to its workspace by its context: the
// text sealed for `from` wouldn't open under `to`. The two ids must differ, since with equal ids
// the delete would remove the row just written.
Result<void> move_key_row(LocalStore::Tx& tx, std::string_view from, std::string_view to,
                          const KeyRowId& row, std::string_view enc) {
  if (auto r = step(tx,
                    "INSERT INTO keys (ws, env_id, slot, epoch, enc) VALUES (?, ?, ?, ?, ?) "
                    "ON CONFLICT(ws, env_id, slot, epoch) DO UPDATE SET enc = excluded.enc",
                    {to, std::string_view(row.owner), std::string_view(row.slot), row.epoch, enc});
      !r)
    return r;
  return step(tx, "DELETE FROM keys WHERE ws = ? AND env_id = ? AND slot = ? AND epoch = ?",
              {from, std::string_view(row.owner), std::string_view(row.slot), row.epoch});
}

// Each delete is a statement of its own, with no transaction opened here. The first failure stops
// the loop and leaves the later tables untouched; calling again removes the rest, as deleting
// absent rows succeeds.
Result<void> delete_workspace_rows(LocalStore& store, std::string_view ws) {
  for (const char* sql : {"DELETE FROM workspaces WHERE id = ?", "DELETE FROM envs WHERE ws = ?",
                          "DELETE FROM objects WHERE ws = ?", "DELETE FROM keys WHERE ws = ?"}) {
    if (auto r = store.exec(sql, {ws}); !r) return fail(std::move(r.error()));
  }
  return {};
}

Result<std::int64_t> upsert_object_row(LocalStore& store, std::string_view ws,
                                       const ObjectRowValues& row, std::string_view updated_at) {
  return upsert_object_on(store, ws, row, updated_at);
}

// Applies a team document inside the caller's transaction, which must be rolled back on an error
// to undo the earlier steps. With `delta` the rows not named stay; without it the stored
// environments and objects are replaced as a whole.
Result<void> write_team_rows(LocalStore::Tx& tx, std::string_view ws, const TeamDocRows& rows,
                             std::int64_t previous, bool delta) {
  if (!rows.document_held) {
    // A new row starts at `previous`, while an existing row keeps its version here. With
    // `previous` 4 and a document at 7, a new row is inserted at 4 and reaches 7 only through the
    // last statement.
    if (auto r = step(tx,
                      "INSERT INTO workspaces (id, team, data, version) VALUES (?, 1, ?, ?) ON "
                      "CONFLICT(id) DO UPDATE SET team = 1, data = excluded.data",
                      {ws, std::string_view(rows.document), previous});
        !r)
      return r;
  }
  if (!delta) {
    for (const char* sql : {"DELETE FROM envs WHERE ws = ?", "DELETE FROM objects WHERE ws = ?"}) {
      if (auto r = step(tx, sql, {ws}); !r) return r;
    }
  }
  // Removals run before the upserts, so an id listed both as gone and as a row ends up present.
  for (const auto& id : rows.gone_envs) {
    if (auto r = step(tx, "DELETE FROM envs WHERE ws = ? AND id = ?", {ws, std::string_view(id)});
        !r)
      return r;
  }
  for (const auto& id : rows.gone_objects) {
    if (auto r =
            step(tx, "DELETE FROM objects WHERE ws = ? AND id = ?", {ws, std::string_view(id)});
        !r)
      return r;
  }
  for (const auto& e : rows.envs) {
    if (auto r = step(tx,
                      "INSERT INTO envs (ws, id, data, version, deleted) VALUES (?, ?, ?, ?, 0) "
                      "ON CONFLICT(ws, id) DO UPDATE SET data = excluded.data, version = "
                      "excluded.version, deleted = 0",
                      {ws, std::string_view(e.id), std::string_view(e.data), e.version});
        !r)
      return r;
  }
  // Taken once, so all objects of one document carry the same time.
  const std::string updated_at = now_timestamp();
  for (const auto& o : rows.objects) {
    if (auto r = upsert_object_on(tx, ws, o, updated_at); !r) return fail(std::move(r.error()));
  }
  // Updates only an existing row: when the document was held and so not written above, a missing
  // workspace row is not created here.
  return step(tx, "UPDATE workspaces SET version = ? WHERE id = ?", {rows.version, ws});
}

namespace {

// Shared by all threads and stores of the process. Relaxed order is enough because it is only a
// count and guards no other data.
std::atomic<std::uint64_t> row_reads{0};

template <typename Db>
Result<std::optional<WorkspaceRowValues>> workspace_row_on(Db& db, std::string_view ws) {
  // Counted before the query, so reads that fail or find nothing are included.
  // workspace_row_version runs its own query and isn't counted.
  row_reads.fetch_add(1, std::memory_order_relaxed);
  std::optional<WorkspaceRowValues> out;
  auto read = db.exec("SELECT team, data, version FROM workspaces WHERE id = ?", {ws},
                      [&out](const SqlRow& row) -> Result<void> {
                        // A NULL team flag reads as personal and a NULL document as empty text,
                        // but a NULL version stays empty, which team_rows_unchanged treats as
                        // different from any number.
                        out = WorkspaceRowValues{row.integer(0).value_or(0) != 0,
                                                 row.text(1).value_or(""), row.integer(2)};
                        return {};
                      });
  if (!read) return fail(std::move(read.error()));
  return out;
}

}  // namespace

Result<std::optional<WorkspaceRowValues>> workspace_row(LocalStore::Tx& tx, std::string_view ws) {
  return workspace_row_on(tx, ws);
}

Result<std::optional<WorkspaceRowValues>> workspace_row(LocalStore& store, std::string_view ws) {
  return workspace_row_on(store, ws);
}

std::uint64_t workspace_row_reads() { return row_reads.load(std::memory_order_relaxed); }

// Leaves the team flag and version as they are, and succeeds without effect when the workspace has
// no row.
Result<void> write_workspace_document(LocalStore::Tx& tx, std::string_view ws,
                                      std::string_view document) {
  return step(tx, "UPDATE workspaces SET data = ? WHERE id = ?", {document, ws});
}

namespace {

// An environment or object row as a whole document leaves it: the last
// entry of an id wins, as the upserts make it.
template <typename Row>
std::map<std::string_view, const Row*> last_of_each(const std::vector<Row>& rows) {
  // Keys and pointers refer into `rows`, which must outlive the map and not be resized meanwhile.
  std::map<std::string_view, const Row*> out;
  for (const Row& r : rows) out[r.id] = &r;
  return out;
}

}  // namespace

// Tells whether writing `rows` as a whole document would leave the stored rows as they are, apart
// from updated_at, which is not compared because each write stamps it anew. `stored` should be
// read in the same transaction, or it may not belong to the rows compared here. The gone lists are
// not consulted.
Result<bool> team_rows_unchanged(LocalStore::Tx& tx, std::string_view ws,
                                 const std::optional<WorkspaceRowValues>& stored,
                                 const TeamDocRows& rows) {
  if (!stored || !stored->team || stored->data != rows.document || stored->version != rows.version)
    return false;
  // Each stored row, deleted ones included, must be the document's row of
  // its id; then the counts tell whether the document names one more.
  const auto envs = last_of_each(rows.envs);
  bool same = true;
  // Catches rows the store lacks: with A and B stored and A, B and C in the document, both stored
  // rows match, but 2 is not 3. Duplicates don't disturb this, as the map holds each id once.
  std::size_t seen = 0;
  auto read =
      tx.exec("SELECT id, data, version, deleted FROM envs WHERE ws = ?", {ws},
              [&](const SqlRow& row) -> Result<void> {
                ++seen;
                auto it = envs.find(row.text(0).value_or(""));
                // The columns are read as optionals, so a NULL differs even from empty text and
                // counts as a change.
                if (it == envs.end() || row.integer(3) != 0 || row.text(1) != it->second->data ||
                    row.integer(2) != it->second->version)
                  same = false;
                return {};
              });
  if (!read) return fail(std::move(read.error()));
  // A difference in the environments settles the answer before any object is read.
  if (!same || seen != envs.size()) return false;
  const auto objects = last_of_each(rows.objects);
  seen = 0;
  read = tx.exec(
      "SELECT id, env_id, type, epoch, sealed_read, sealed_write, version, deleted, updated_by, "
      "meta FROM objects WHERE ws = ?",
      {ws}, [&](const SqlRow& row) -> Result<void> {
        ++seen;
        // After the first difference the remaining rows are passed over without comparing. It
        // isn't returned as an error, because a difference is a normal answer and an error would
        // reach the caller as a store failure.
        if (!same) return {};
        auto it = objects.find(row.text(0).value_or(""));
        if (it == objects.end()) {
          same = false;
          return {};
        }
        const ObjectRowValues& o = *it->second;
        // A NULL sealed_write equals an object without a read-write part, since two empty
        // optionals compare equal. A row marked deleted never matches, so a document that names it
        // again is written and revives it.
        same = row.text(1) == o.env_id && row.text(2) == o.type && row.integer(3) == o.epoch &&
               row.text(4) == o.sealed_read && row.text(5) == o.sealed_write &&
               row.integer(6) == o.version && row.integer(7) == 0 && row.text(8) == o.updated_by &&
               row.text(9) == o.meta;
        return {};
      });
  if (!read) return fail(std::move(read.error()));
  return same && seen == objects.size();
}

}  // namespace rz
