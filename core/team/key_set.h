// The key set of a team workspace and its recovery kit.
//
// The key set is one JSON document of every read, write and team key this
// computer holds for a workspace:
//   {"envs": {owner: {"read", "write", "epoch"}}, "team": {"<epoch>": key},
//    "masterEpoch": n}
// keys as standard base64 without padding. The master key itself is never
// part of it; "masterEpoch" names the epoch of the master key the set is
// sealed under, so that a restore files the master key under its own epoch.
//
// The recovery document the cloud keeps for a team workspace
// (/v1/workspaces/<id>/recovery, member "blob") is
//   {"v": 1, "w": master key sealed under the recovery key,
//    "keys": the key set sealed under the master key}
// with the recovery key derived from the recovery code and the workspace id.
//
// Every rewrite of the document keeps what it held before: the keys of the
// old set that this computer does not hold (a connection that was never
// shared with it, a team epoch it never received) are merged into the new
// set, and a document whose key set does not open under this computer's
// master key is left alone rather than replaced by a smaller one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "seal/secret_bytes.h"

namespace rz {

class TeamCloud;

// Seal contexts of the two parts of the recovery document; format
// constants shared by every computer of a team.
inline constexpr std::string_view kRecoveryContext = "rozuzover|recovery";
inline constexpr std::string_view kKeySetContext = "rozuzover|keyset";

// Every read, write and team key of the workspace held here; a store
// failure gives the empty set.
Json export_key_set(const Core& core, std::string_view ws_id);
// `local` with what only `old` holds: owners and team epochs it lacks, an
// owner's entry of a higher epoch, the slots of the same epoch it lacks.
Json merge_key_sets(Json local, const Json& old);

// The recovery document's text: `master_epoch` is written into the sealed
// key set.
std::string build_recovery_kit(std::span<const std::uint8_t, 32> recovery_key,
                               std::span<const std::uint8_t, 32> master_key,
                               std::int64_t master_epoch, Json key_set);
// The sealed `keys` member of a document: the key set under the master key.
std::string seal_key_set(std::span<const std::uint8_t, 32> master_key, std::int64_t master_epoch,
                         Json key_set);

std::optional<std::vector<std::uint8_t>> open_recovery_blob(
    const std::optional<std::vector<std::uint8_t>>& sealed,
    std::span<const std::uint8_t, 32> recovery_key);
std::optional<std::vector<std::uint8_t>> open_keyring_blob(
    const std::optional<std::vector<std::uint8_t>>& sealed,
    std::span<const std::uint8_t, 32> master_key);
std::optional<Json> parse_opened_json(const std::optional<std::vector<std::uint8_t>>& opened);
std::optional<seal::SecretBytes> key32_from_opened(
    const std::optional<std::vector<std::uint8_t>>& opened);

// The decoded bytes of a document member that is a base64 text.
std::optional<std::vector<std::uint8_t>> b64_member(const Json& doc, std::string_view name);

// The recovery document the cloud holds as JSON; none when the answer has
// no "blob" text that parses.
std::optional<Json> recovery_doc_of(const Json& answer);
// The key set of an old document, opened under `master_key`; none when
// absent or it does not open.
std::optional<Json> old_key_set(const Json& doc, std::span<const std::uint8_t, 32> master_key);

// One object entry of a team document, as a restore reads it.
struct SyncObjectEntry {
  std::string id;
  std::string type;
  std::int64_t epoch = 1;
  std::string share = "none";
};
std::optional<SyncObjectEntry> read_object_entry(const Json& entry);

// A signed 64-bit integer; none for anything else.
std::optional<std::int64_t> json_int64(const Json* value);

// Rewrites the key-set part of the workspace's recovery document after keys
// changed; every failure ends it silently.
Task<void> upload_keyring(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id);

RpcError err_wrong_recovery_code();
RpcError err_recovery_damaged();
RpcError err_not_a_recovery_code();
RpcError err_no_master_key();

}  // namespace rz
