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
//
// The cloud keeps the document as any member's session may have written
// it, so `w` proves nothing by itself: only the person's code opens it. The
// sealed key set therefore names the wrapping it was written with,
//   "wrap": {"digest": SHA-256 of the `w` text, "seq": n},
// which only a holder of the master key can seal; "seq" orders the
// wrappings of one team, a new code taking one more than any seen. An
// Admin's computer keeps the wrapping it wrote or took from such a set
// (`RecoveryWrap`) and writes that one into every document, never a `w`
// the cloud merely handed it; when the cloud's copy lost it or carries
// another that no newer sealed set names, the computer writes its own
// back and tells the Admin.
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

// The wrapping an Admin's computer keeps for a workspace, in the secret
// "recoverywrap:<workspace>" sealed under the vault key: the `w` text, the
// epoch of the master key it wraps, its "seq", and when this computer last
// had to write it back over the cloud's copy (shown until a person saw it).
struct RecoveryWrap {
  std::string w;
  std::int64_t master_epoch = 0;
  std::int64_t seq = 0;
  std::optional<std::string> restored_at;
};
Result<void> keep_recovery_wrap(const Core& core, std::string_view ws_id, const RecoveryWrap& wrap);
std::optional<RecoveryWrap> kept_recovery_wrap(const Core& core, std::string_view ws_id);
void forget_recovery_wrap(const Core& core, std::string_view ws_id);
// Drops the note that the wrapping was written back; the wrapping stays.
void clear_recovery_restored(const Core& core, std::string_view ws_id);

// The next recovery document and what this computer does once the cloud
// took it.
struct NextRecoveryDoc {
  std::string text;
  // The wrapping to keep from then on.
  std::optional<RecoveryWrap> keep;
  // The cloud's copy lacked the kept wrapping or carried another one.
  bool restores = false;
};

// The document after keys changed, over the cloud's copy `doc` (none when
// it holds none) whose set opened under `master_key` as `old_set` (none
// when it did not): `set` sealed under the master key, with the kept
// wrapping of this master key; without one, the cloud's `w` when the old
// set names it, else the cloud's `w` as it is (a computer that never kept
// one has no better).
NextRecoveryDoc next_recovery_doc(const Core& core, std::string_view ws_id,
                                  std::span<const std::uint8_t, 32> master_key,
                                  std::int64_t master_epoch, Json set,
                                  const std::optional<Json>& doc,
                                  const std::optional<Json>& old_set);
// A document for a new code: `w` under `recovery_key`, ordered after every
// wrapping kept here or named by `old_set`.
NextRecoveryDoc new_recovery_doc(const Core& core, std::string_view ws_id,
                                 std::span<const std::uint8_t, 32> recovery_key,
                                 std::span<const std::uint8_t, 32> master_key,
                                 std::int64_t master_epoch, Json set,
                                 const std::optional<Json>& old_set);
// The document's `w` with the place its opened set gives it (0 when the set
// does not name it); none without a `w` text.
std::optional<RecoveryWrap> wrap_of(const Json& doc, const Json& set, std::int64_t master_epoch);
// Keeps the document's wrapping once the cloud took it and, when it was
// written back over the cloud's copy, tells the Admin: the "toast" event
// and `restoredAt` in team.recovery.pending.
void settle_recovery_doc(const Core& core, std::string_view ws_id, const NextRecoveryDoc& next);

// Rewrites the key-set part of the workspace's recovery document after keys
// changed, on an Admin's computer that holds the master key; every failure
// ends it silently.
Task<void> upload_keyring(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id);
// After a sync: an Admin's computer that keeps a wrapping writes the
// document back when the cloud's copy lost or changed it, and otherwise
// sends nothing.
Task<void> check_recovery_doc(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id);

RpcError err_wrong_recovery_code();
RpcError err_recovery_damaged();
RpcError err_not_a_recovery_code();
RpcError err_no_master_key();

}  // namespace rz
