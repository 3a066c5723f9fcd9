// The workspace store: one workspace between the local store and its
// in-memory `Workspace`, with the keys that seal its objects.
//
// Loading reads the row, the document, the live environment rows and the
// live object rows, and opens every sealed part with the keys this computer
// holds; a part it can't open is simply absent, never an error. A team
// object opens only in the place its parts were sealed in (see
// `seal_team_part`; parts sealed without one, where this computer last saw
// them, kv "sealedin:<ws>"); elsewhere its parts stay closed and
// `sealed_in` names where they were sealed. Keys are
// stored sealed under the vault key, each bound to (workspace, key scope,
// slot, epoch) by its context; object parts are sealed under the key of
// their scope, each bound to (object id, type, slot). Nothing is cached
// between calls: every part looks its key up again.
//
// Every write here is one statement, so a process killed at any moment
// leaves each row either as it was or as it was meant to become.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/workspace_record.h"
#include "seal/secret_bytes.h"

namespace rz {

Result<Workspace> load_workspace(const Core& core, std::string_view id);
// The parts of a load, for a caller that changes only some of them: the
// workspace row alone (no environments or objects; a personal id without a
// row is made as load_workspace makes it), the live environments into `ws`,
// and one live object with the parts this computer can open (none when
// the row is absent or deleted).
Result<Workspace> load_workspace_record(const Core& core, std::string_view id);
Result<void> load_workspace_envs(const Core& core, Workspace& ws);
// The rest of a load over a record read before (load_workspace_record's,
// or one its caller just wrote): the live environments and objects.
Result<Workspace> load_workspace_rows(const Core& core, Workspace ws);
Result<std::optional<WorkspaceObject>> load_workspace_object(const Core& core, const Workspace& ws,
                                                             std::string_view object_id);
// Writes the row (id, team flag, document, version) as given: the version
// is neither compared nor raised here.
Result<void> save_workspace(const Core& core, const Workspace& ws);

// The context of a stored key and of an object's sealed part.
std::string key_context(std::string_view ws, std::string_view scope, std::string_view slot,
                        std::int64_t epoch);
std::string object_context(std::string_view object_id, std::string_view type,
                           std::string_view slot);

// The key scope of an object's sealed parts: its environment in a personal
// workspace; in a team workspace the object itself, or for a pipeline its
// parent connection (the empty text without one).
std::string key_scope(bool team, const WorkspaceObject& obj);

// A stored 32-byte key; none when missing or unreadable.
std::optional<seal::SecretBytes> load_env_key(const Core& core, std::string_view ws,
                                              std::string_view scope, std::string_view slot,
                                              std::int64_t epoch);
Result<void> save_key(const Core& core, std::string_view ws, std::string_view scope,
                      std::string_view slot, std::int64_t epoch, const seal::SecretBytes& key);
// The highest stored epoch of the owner's slot (none when there is none),
// with a store failure as its error.
Result<std::optional<std::int64_t>> read_latest_key_epoch(const Core& core, std::string_view ws,
                                                          std::string_view owner,
                                                          std::string_view slot);
// Whether the row exists, with a store failure as its error.
Result<bool> key_row_exists(const Core& core, std::string_view ws, std::string_view owner,
                            std::string_view slot, std::int64_t epoch);
// The latest epoch of the scope's read key, after making a fresh read and
// write key at epoch 1 when the scope has none.
Result<std::int64_t> ensure_env_keys(const Core& core, std::string_view ws, std::string_view scope);

// One sealed part opened, or none.
std::optional<Json> open_object_part(const Core& core, std::string_view ws,
                                     std::string_view object_id, std::string_view type,
                                     std::string_view scope, std::int64_t epoch,
                                     std::string_view slot, std::string_view sealed_text);

// One part of a team object sealed under `key`: a part that is a JSON
// object carries the workspace and the environment it is sealed in as its
// member "sealedIn" ({"workspaceId", "envId", "objectId"}), which loading
// takes out again and compares with the object's row. The earlier version's readers
// pass over the member, so its computers open these parts as before. A
// read-write part sealed beside a readable part (`sealed_read`, its sealed
// text) names that part there too ("readPart", the SHA-256 of the text):
// every reader holds the read key and could seal a readable part of its
// own (another host for the owner's write password), which the holders of
// the write key then refuse: such an object opens with neither part.
std::string seal_team_part(const seal::SecretBytes& key, std::string_view ws,
                           std::string_view env_id, std::string_view object_id,
                           std::string_view type, std::string_view slot, const Json& part,
                           const std::string* sealed_read = nullptr);

// The readable part and, when given, the read-write part of a team object
// in `env_id` sealed under the keys of (ws, key owner, slot, epoch);
// forbidden when a key is not held.
struct SealedParts {
  std::string sealed_read;
  std::optional<std::string> sealed_write;
};
Result<SealedParts> seal_object_parts(const Core& core, std::string_view ws,
                                      std::string_view env_id, std::string_view object_id,
                                      std::string_view type, std::string_view key_owner,
                                      std::int64_t epoch, const Json& read,
                                      const std::optional<Json>& write);

// Saves an object of the call's workspace with its parts sealed under the
// keys of its key scope, raising its version. `read` and `write` are the
// parts' JSON values; a part left out is stored as NULL. In a personal
// workspace the scope is the environment, whose keys are made when it has
// none. A team workspace answers team_service_unavailable: its objects are
// written to the team's cloud copy first (save_edited_object). The object's parent is `parent` when
// given, else the read part's tunnelId (a connection) or connId (a saved
// pipeline); a pipeline's parent must be a connection the caller can see.
Result<void> save_object(const CorePtr& core, const Ctx& ctx, std::string_view env_id,
                         std::string_view object_id, std::string_view type, const Json& read,
                         const std::optional<Json>& write,
                         const std::optional<std::string>& parent = std::nullopt);

// save_object for a connection, SSH tunnel or saved pipeline, as the
// workspace's kind writes it (in a team workspace, the team's cloud copy
// first).
Task<Result<void>> save_edited_object(CorePtr core, Ctx ctx, std::string env_id,
                                      std::string object_id, std::string type, Json read,
                                      std::optional<Json> write);

// Team id to workspace id for every team workspace held here whose member
// is the signed-in account.
std::map<std::string, std::string> local_team_workspace_ids(const Core& core);

}  // namespace rz
