// The workspace's own tables (workspaces, envs, objects, keys) as the
// folders above reach them: the statements they need, each written here
// once. The workspace's loading, saving and sealing are in store.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/store.h"

namespace rz {

// Upserts the environment's row and always leaves it undeleted.
Result<std::int64_t> save_env(LocalStore& store, std::string_view ws, const EnvRec& env);

// The ids of the team workspaces, in the table's order.
Result<std::vector<std::string>> team_workspace_ids(LocalStore& store);
// Each team workspace's id with its stored data text ("" when it is not
// text), in the table's order.
Result<std::vector<std::pair<std::string, std::string>>> team_workspace_rows(LocalStore& store);
// The stored version of the workspace's row: none when there is no row; a
// row whose version is not an integer has no version.
struct WorkspaceRowVersion {
  std::optional<std::int64_t> version;
};
Result<std::optional<WorkspaceRowVersion>> workspace_row_version(LocalStore& store,
                                                                 std::string_view id);

// The sealed parts of a live object row; none when there is no live row or
// the store fails.
struct StoredParts {
  std::optional<std::string> read, write;
};
std::optional<StoredParts> live_object_parts(LocalStore& store, std::string_view ws,
                                             std::string_view id);
// The meta text of the object's row, live or deleted; none when there is
// none or the store fails.
std::optional<std::string> object_meta_text(LocalStore& store, std::string_view ws,
                                            std::string_view id);

// A row of the keys table, without its sealed key.
struct KeyRowId {
  std::string owner, slot;
  std::int64_t epoch = 0;
};
// Every key row of the workspace, in the table's order.
Result<std::vector<KeyRowId>> workspace_key_rows(LocalStore& store, std::string_view ws);

// A live object row as stored, without the time of the write.
struct ObjectRowValues {
  std::string id, env_id, type, sealed_read, updated_by, meta;
  std::optional<std::string> sealed_write;
  std::int64_t epoch = 1, version = 0;
};
// Writes one live object row of the workspace, or replaces the one of the
// same id, as written at `updated_at`.
Result<std::int64_t> upsert_object_row(LocalStore& store, std::string_view ws,
                                       const ObjectRowValues& row, std::string_view updated_at);

// An environment row as stored.
struct EnvRowValues {
  std::string id, data;
  std::int64_t version = 0;
};
// A team document read into the workspace rows it writes. A whole document
// names every environment and object; a delta names only those changed
// since its base version, and those removed.
struct TeamDocRows {
  std::string document;  // the workspace row's data
  // The stored team row already holds `document` at the `previous`
  // version: only its version is written.
  bool document_held = false;
  std::int64_t version = 0;
  std::vector<EnvRowValues> envs;
  std::vector<ObjectRowValues> objects;
  std::vector<std::string> gone_envs, gone_objects;
};
// Within a transaction: the team workspace's row with the `previous`
// version (unless it is held as it is), its environments and objects (all
// of them replaced for a whole document, the named ones for a delta), and
// last the document's version.
Result<void> write_team_rows(LocalStore::Tx& tx, std::string_view ws, const TeamDocRows& rows,
                             std::int64_t previous, bool delta);
// The workspace's row as stored: its team flag, document text and version
// (none when not an integer).
struct WorkspaceRowValues {
  bool team = false;
  std::string data;
  std::optional<std::int64_t> version;
};
// The workspace's row read within a transaction, or alone; none when there
// is none.
Result<std::optional<WorkspaceRowValues>> workspace_row(LocalStore::Tx& tx, std::string_view ws);
Result<std::optional<WorkspaceRowValues>> workspace_row(LocalStore& store, std::string_view ws);
// How many times this process has read a workspace's row (either form
// above): what a test or a probe counts the reads of one call by.
std::uint64_t workspace_row_reads();
// Within a transaction: the workspace row's data replaced, its version kept.
Result<void> write_workspace_document(LocalStore::Tx& tx, std::string_view ws,
                                      std::string_view document);
// Within a transaction: whether writing `rows` as a whole document would
// leave the workspace's row (`stored`, as read in the same transaction),
// environments and objects as they are, the time of the write aside.
Result<bool> team_rows_unchanged(LocalStore::Tx& tx, std::string_view ws,
                                 const std::optional<WorkspaceRowValues>& stored,
                                 const TeamDocRows& rows);

// Within a transaction: the workspace's row is copied to `to` as a personal
// workspace (when there is one), and its environments and objects are
// `to`'s from now on. Its keys move one by one (move_key_row), since each
// is sealed for its workspace.
Result<void> move_workspace_rows(LocalStore::Tx& tx, std::string_view from, std::string_view to);
// Within a transaction: stores `enc` (the key sealed anew for `to`) as the
// row's copy under `to`, then removes the row of `from`; only a row whose
// copy is in place goes.
Result<void> move_key_row(LocalStore::Tx& tx, std::string_view from, std::string_view to,
                          const KeyRowId& row, std::string_view enc);
// Removes the workspace's row, environments, objects and keys, in that
// order, stopping at the first statement that fails.
Result<void> delete_workspace_rows(LocalStore& store, std::string_view ws);

}  // namespace rz
