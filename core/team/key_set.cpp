// The key set of a team workspace, the recovery document and its refresh.
#include "core/team/key_set.h"

#include <spdlog/spdlog.h>

#include <limits>
#include <tuple>

#include "base/lang.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/timestamps.h"
#include "core/runtime/vault.h"
#include "core/team/cloud.h"
#include "core/team/grants.h"
#include "core/team/keys.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/base64.h"
#include "seal/primitives.h"
#include "seal/sym.h"

namespace rz {
namespace {

// A missing or non-integer "epoch" counts as 0, so such an entry loses to one with a positive
// epoch in both the export and the merge.
std::int64_t entry_epoch(const Json& entry) {
  auto it = entry.find("epoch");
  return it == entry.end() ? 0 : json_int64(&*it).value_or(0);
}

// Absent input and a failed open give the same empty result, so callers can pass a decoded member
// straight in. The context has to be the constant the sealing side used for that part.
std::optional<std::vector<std::uint8_t>> open_under(
    const std::optional<std::vector<std::uint8_t>>& sealed, std::span<const std::uint8_t, 32> key,
    std::string_view context) {
  if (!sealed) return std::nullopt;
  auto opened = seal::open_sym(key, *sealed, seal::as_bytes(context));
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

constexpr std::string_view kKeptWrapContext = "rozuzover kept recovery wrap v1";

std::string kept_wrap_name(std::string_view ws_id) { return "recoverywrap:" + std::string(ws_id); }

// The workspace id is part of the context, which ties a record to its workspace: for id "a1" it
// ends in "|a1". Keeping and reading the record must both build it here, or the record no longer
// opens.
std::string kept_wrap_context(std::string_view ws_id) {
  return std::string(kKeptWrapContext) + "|" + std::string(ws_id);
}

// Hashes the characters of the base64 text, not the decoded bytes, so the `w` text must be passed
// on unchanged for its digest to match. The 32-byte hash becomes 43 characters without padding.
std::string wrap_digest(std::string_view w) {
  return seal::b64_encode_nopad(
      seal::sha256(std::span(reinterpret_cast<const std::uint8_t*>(w.data()), w.size())));
}

// The wrapping an opened key set names.
struct NamedWrap {
  std::string digest;
  std::int64_t seq = 0;
};

// All or nothing: a missing or mistyped digest or seq gives none, and the set then counts as
// naming no wrapping.
std::optional<NamedWrap> named_wrap(const Json& set) {
  if (!set.is_object()) return std::nullopt;
  auto wrap = set.find("wrap");
  if (wrap == set.end() || !wrap->is_object()) return std::nullopt;
  auto digest = wrap->find("digest");
  auto seq = wrap->find("seq");
  if (digest == wrap->end() || !digest->is_string() || seq == wrap->end()) return std::nullopt;
  auto n = json_int64(&*seq);
  if (!n) return std::nullopt;
  return NamedWrap{digest->get<std::string>(), *n};
}

std::optional<std::string> text_of(const Json& doc, std::string_view name) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The document's text: `w` (null when none), and the set sealed under the
// master key, naming `w` only when `bind` says this computer vouches for it.
std::string recovery_doc_text(std::span<const std::uint8_t, 32> master_key,
                              std::int64_t master_epoch, Json set,
                              const std::optional<std::string>& w,
                              std::optional<std::int64_t> bind) {
  // `bind` is tested for presence, not value, so a seq of 0 is still written.
  if (w && bind) {
    Json wrap = Json::object();
    wrap["digest"] = wrap_digest(*w);
    wrap["seq"] = *bind;
    set["wrap"] = std::move(wrap);
  } else {
    // Removes a name the passed set may still carry; left in, it would be sealed under the master
    // key as if this computer vouched for it.
    set.erase("wrap");
  }
  Json doc = Json::object();
  doc["v"] = 1;
  // An explicit null keeps the member in the document; text_of reads null as no text, the same as
  // a missing member.
  doc["w"] = w ? Json(*w) : Json(nullptr);
  doc["keys"] = seal_key_set(master_key, master_epoch, std::move(set));
  return to_text(doc);
}

bool gate_admin(const CorePtr& core, const std::string& ws_id) {
  const Workspace ws = workspace_record_copy(core->spaces, ws_id);
  return ws.team && ws.me.is_admin;
}

// What the refresh and the check share. `always`: the refresh writes the
// document whenever it exists; the check only when the kept wrapping must
// go back.
Task<void> refresh_recovery_doc(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                                bool always) {
  // Only an Admin of a team workspace goes on; for anyone else this ends before a key is read or a
  // request is sent.
  if (!gate_admin(core, ws_id)) co_return;
  auto epoch = latest_key_epoch(*core, ws_id, "", kSlotMaster);
  if (!epoch) co_return;
  // Spares the check a request when it could put nothing back: with a wrapping kept for master
  // epoch 2 and a latest epoch of 3, it stops here.
  if (!always) {
    auto kept = kept_recovery_wrap(*core, ws_id);
    if (!kept || kept->master_epoch != *epoch) co_return;
  }
  const std::string path = "/v1/workspaces/" + url_encode(ws_id) + "/recovery";
  auto answer = co_await cloud->call("GET", path, std::nullopt);
  // A failed request must not pass for an empty answer, because the code below treats a missing
  // document as lost and may write a new one.
  if (!answer) co_return;
  auto doc = recovery_doc_of(*answer);

  auto master = load_key(*core, ws_id, "", kSlotMaster, *epoch);
  if (!master) co_return;
  std::optional<Json> old;
  // A document without "keys" has nothing to open, so `old` stays empty without blocking the
  // refresh further down.
  if (doc && doc->contains("keys")) {
    old = old_key_set(*doc, master->fixed<32>());
    if (!old) {
      // Sealed under a newer master key whose grant has not been taken
      // yet, or not by a holder of any: the keys sealed to this device
      // tell which.
      (void)co_await pull_sealed_keys(core, cloud, ws_id);
      // Epoch and key change together, since the set is sealed under `master` and records `epoch`
      // beside it. Without a strictly newer epoch, `old` stays empty and the test below decides.
      if (auto newer = latest_key_epoch(*core, ws_id, "", kSlotMaster); newer && *newer > *epoch) {
        epoch = newer;
        master = load_key(*core, ws_id, "", kSlotMaster, *epoch);
        if (!master) co_return;
        old = old_key_set(*doc, master->fixed<32>());
      }
    }
  }
  // Read again because the record may have changed during the awaits and `epoch` may have moved: a
  // wrapping kept for epoch 3 counts only once `epoch` is 3.
  auto kept = kept_recovery_wrap(*core, ws_id);
  const bool kept_here = kept && kept->master_epoch == *epoch;
  // Without a kept wrapping, a set no key here opens was sealed by a
  // computer holding another master key: replacing it would lose what it
  // holds. So would a refresh over no document, which the code's issuer
  // makes.
  if (!kept_here && (!doc || (doc->contains("keys") && !old))) co_return;

  // Exported after the last await before the write, so keys stored while this task was suspended
  // are included.
  Json set = export_key_set(*core, ws_id);
  // The local set comes first because it wins where both hold the same slot or team epoch; the old
  // set only fills gaps or brings a higher epoch.
  if (old) set = merge_key_sets(std::move(set), *old);
  NextRecoveryDoc next =
      next_recovery_doc(*core, ws_id, master->fixed<32>(), *epoch, std::move(set), doc, old);
  // A check reaches the PUT only to restore. Otherwise it at most updates the local record, and it
  // skips even that when the kept `w` is already the one to keep.
  if (!always && !next.restores) {
    // Another Admin's newer code: taken without a write.
    if (next.keep && (!kept || next.keep->w != kept->w)) settle_recovery_doc(*core, ws_id, next);
    co_return;
  }
  Json body = Json::object();
  body["blob"] = next.text;
  auto put = co_await cloud->call("PUT", path, std::move(body));
  // Settling waits for the cloud to accept the text. After a failed PUT the kept record is
  // unchanged, so a later check finds the same difference and tries again.
  if (!put) co_return;
  settle_recovery_doc(*core, ws_id, next);
}

}  // namespace

// Non-negative parsed integers are stored unsigned, so the upper bound is tested before the
// conversion: 9223372036854775808 gives none instead of wrapping to a negative number. 1.0 is a
// float and gives none too.
std::optional<std::int64_t> json_int64(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return value->get<std::int64_t>();
}

Json export_key_set(const Core& core, std::string_view ws_id) {
  Json set = Json::object();
  set["envs"] = Json::object();
  set["team"] = Json::object();
  auto rows = workspace_key_rows(*core.store, ws_id);
  if (!rows) return set;
  for (const auto& [owner, slot, epoch] : *rows) {
    // This filter is what keeps the master key out of the set that is later sealed under it.
    if (slot != kSlotTeam && slot != kSlotRead && slot != kSlotWrite) continue;
    auto key = load_key(core, ws_id, owner, slot, epoch);
    // A key that does not load is left out without failing the export, so the result can hold
    // fewer keys than there are rows.
    if (!key) continue;
    std::string text = seal::b64_encode_nopad(key->span());
    // Team keys are filed per epoch, with the decimal epoch as member name, so older ones stay
    // beside the newest. An owner has just one entry with a single epoch.
    if (slot == kSlotTeam) {
      set["team"][std::to_string(epoch)] = std::move(text);
      continue;
    }
    // Indexing inserts a null for an owner seen for the first time, which the next line turns into
    // an object.
    Json& entry = set["envs"][owner];
    if (!entry.is_object()) entry = Json::object();
    // For one owner and slot, rows at epochs 3 and then 2 leave the epoch 3 key in place.
    if (epoch < entry_epoch(entry)) continue;
    entry[slot] = std::move(text);
    entry["epoch"] = epoch;
  }
  return set;
}

// Takes only "team" and "envs" from `old`. Its "wrap" and "masterEpoch" are not carried over,
// because both describe the earlier sealing and are written anew for the next one.
Json merge_key_sets(Json local, const Json& old) {
  if (!local.is_object()) local = Json::object();
  if (!local.contains("envs") || !local["envs"].is_object()) local["envs"] = Json::object();
  if (!local.contains("team") || !local["team"].is_object()) local["team"] = Json::object();
  // Comes after the shape of `local` is repaired, so the result has both objects even when `old`
  // is unusable.
  if (!old.is_object()) return local;
  if (auto team = old.find("team"); team != old.end() && team->is_object()) {
    for (const auto& [epoch, key] : team->items())
      if (!local["team"].contains(epoch)) local["team"][epoch] = key;
  }
  if (auto envs = old.find("envs"); envs != old.end() && envs->is_object()) {
    for (const auto& [owner, entry] : envs->items()) {
      if (!entry.is_object()) continue;
      Json& mine = local["envs"][owner];
      // An unknown owner is a fresh null here and takes the old entry. A higher old epoch, say 3
      // over 2, replaces the whole entry, since one "epoch" covers both slots.
      if (!mine.is_object() || entry_epoch(entry) > entry_epoch(mine)) {
        mine = entry;
        continue;
      }
      // The old epoch cannot be higher at this point, so a difference means it is lower and the
      // local entry stands.
      if (entry_epoch(entry) != entry_epoch(mine)) continue;
      for (std::string_view slot : {kSlotRead, kSlotWrite}) {
        const std::string s(slot);
        if (!mine.contains(s) && entry.contains(s)) mine[s] = entry[s];
      }
    }
  }
  return local;
}

std::string seal_key_set(std::span<const std::uint8_t, 32> master_key, std::int64_t master_epoch,
                         Json key_set) {
  // Overwrites any epoch the set already carries, and must precede the serialization so that the
  // value is sealed with the keys.
  key_set["masterEpoch"] = master_epoch;
  std::string text = to_text(key_set);
  auto sealed = seal::seal_sym(master_key, seal::as_bytes(text), seal::as_bytes(kKeySetContext));
  seal::secure_wipe(text);
  return seal::b64_encode_nopad(sealed);
}

// Adds no "wrap" to the set, unlike recovery_doc_text, so by itself it does not make the `w` it
// writes a named one.
std::string build_recovery_kit(std::span<const std::uint8_t, 32> recovery_key,
                               std::span<const std::uint8_t, 32> master_key,
                               std::int64_t master_epoch, Json key_set) {
  Json doc = Json::object();
  doc["v"] = 1;
  doc["w"] = seal::b64_encode_nopad(
      seal::seal_sym(recovery_key, master_key, seal::as_bytes(kRecoveryContext)));
  doc["keys"] = seal_key_set(master_key, master_epoch, std::move(key_set));
  return to_text(doc);
}

// An opened `w` is the raw master key, which key32_from_opened then checks for length.
std::optional<std::vector<std::uint8_t>> open_recovery_blob(
    const std::optional<std::vector<std::uint8_t>>& sealed,
    std::span<const std::uint8_t, 32> recovery_key) {
  return open_under(sealed, recovery_key, kRecoveryContext);
}

// The opened bytes are JSON text for parse_opened_json; old_key_set shows the whole chain.
std::optional<std::vector<std::uint8_t>> open_keyring_blob(
    const std::optional<std::vector<std::uint8_t>>& sealed,
    std::span<const std::uint8_t, 32> master_key) {
  return open_under(sealed, master_key, kKeySetContext);
}

// The caller still owns the opened bytes and has to wipe them, as old_key_set does.
std::optional<Json> parse_opened_json(const std::optional<std::vector<std::uint8_t>>& opened) {
  if (!opened) return std::nullopt;
  return parse_json(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
}

// Exactly 32 bytes are required; 31 or 33 give none, with no cutting or padding.
std::optional<seal::SecretBytes> key32_from_opened(
    const std::optional<std::vector<std::uint8_t>>& opened) {
  if (!opened || opened->size() != 32) return std::nullopt;
  return seal::SecretBytes(std::span<const std::uint8_t>(*opened));
}

std::optional<std::vector<std::uint8_t>> b64_member(const Json& doc, std::string_view name) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return seal::decode_base64_std(it->get_ref<const std::string&>());
}

// The answer is JSON whose "blob" is itself JSON text, hence the second parse. A null "blob" gives
// none, like a missing one.
std::optional<Json> recovery_doc_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto blob = answer.find("blob");
  if (blob == answer.end() || !blob->is_string()) return std::nullopt;
  auto doc = parse_json(blob->get_ref<const std::string&>());
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

std::optional<Json> old_key_set(const Json& doc, std::span<const std::uint8_t, 32> master_key) {
  auto opened = open_keyring_blob(b64_member(doc, "keys"), master_key);
  auto set = parse_opened_json(opened);
  // Wiped only after the parse has read it; the parsed set holds its own copies of the texts.
  if (opened) seal::secure_wipe(*opened);
  if (!set || !set->is_object()) return std::nullopt;
  return set;
}

// Id, type and epoch are required, and a missing or mistyped one rejects the entry. A missing or
// non-text share becomes "none".
std::optional<SyncObjectEntry> read_object_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("id");
  auto type = entry.find("type");
  auto epoch = entry.find("epoch");
  if (id == entry.end() || !id->is_string() || type == entry.end() || !type->is_string() ||
      epoch == entry.end())
    return std::nullopt;
  auto e = json_int64(&*epoch);
  if (!e) return std::nullopt;
  SyncObjectEntry out{id->get<std::string>(), type->get<std::string>(), *e, "none"};
  if (auto share = entry.find("share"); share != entry.end() && share->is_string())
    out.share = share->get<std::string>();
  return out;
}

Result<void> keep_recovery_wrap(const Core& core, std::string_view ws_id,
                                const RecoveryWrap& wrap) {
  Json record = Json::object();
  record["w"] = wrap.w;
  record["masterEpoch"] = wrap.master_epoch;
  record["seq"] = wrap.seq;
  record["restoredAt"] = wrap.restored_at ? Json(*wrap.restored_at) : Json(nullptr);
  const std::string text = to_text(record);
  const std::string sealed = seal_sym_b64(
      core.vault, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      kept_wrap_context(ws_id));
  return secret_write(*core.store, kept_wrap_name(ws_id), sealed);
}

// A missing, unopenable or malformed record reads as nothing kept, so callers fall back to what
// the cloud's document offers.
std::optional<RecoveryWrap> kept_recovery_wrap(const Core& core, std::string_view ws_id) {
  auto sealed = secret_read(*core.store, kept_wrap_name(ws_id));
  if (!sealed) return std::nullopt;
  auto text = open_sealed_text(core.vault, *sealed, kept_wrap_context(ws_id));
  if (!text) return std::nullopt;
  auto record = parse_json(*text);
  if (!record || !record->is_object()) return std::nullopt;
  auto w = text_of(*record, "w");
  auto epoch = record->find("masterEpoch");
  auto seq = record->find("seq");
  if (!w || epoch == record->end() || seq == record->end()) return std::nullopt;
  auto e = json_int64(&*epoch);
  auto n = json_int64(&*seq);
  if (!e || !n) return std::nullopt;
  return RecoveryWrap{std::move(*w), *e, *n, text_of(*record, "restoredAt")};
}

void forget_recovery_wrap(const Core& core, std::string_view ws_id) {
  log_if_failed(delete_secret(*core.store, kept_wrap_name(ws_id)),
                "forgetting the kept recovery wrapping");
}

// Reads the record, drops the note and writes the rest back unchanged; without a note nothing is
// written.
void clear_recovery_restored(const Core& core, std::string_view ws_id) {
  auto kept = kept_recovery_wrap(core, ws_id);
  if (!kept || !kept->restored_at) return;
  kept->restored_at.reset();
  log_if_failed(keep_recovery_wrap(core, ws_id, *kept), "clearing the recovery restore note");
}

NextRecoveryDoc next_recovery_doc(const Core& core, std::string_view ws_id,
                                  std::span<const std::uint8_t, 32> master_key,
                                  std::int64_t master_epoch, Json set,
                                  const std::optional<Json>& doc,
                                  const std::optional<Json>& old_set) {
  const std::optional<std::string> cloud_w = doc ? text_of(*doc, "w") : std::nullopt;
  auto kept = kept_recovery_wrap(core, ws_id);
  // A wrapping of an older master key opens nothing this set is sealed
  // under.
  if (kept && kept->master_epoch != master_epoch) kept.reset();
  const auto named = old_set ? named_wrap(*old_set) : std::nullopt;
  // Sealed with the set by a holder of this master key.
  const bool vouched = named && cloud_w && named->digest == wrap_digest(*cloud_w);

  NextRecoveryDoc next;
  // The higher seq wins. Two codes issued with the same seq are ordered by digest, so computers
  // comparing the same pair settle on the same one. Equality counts as newer, so finding the kept
  // wrapping itself is no restore. With seq 4 kept, a named 5 is taken and a named 3 is overruled.
  const bool newer = vouched && kept &&
                     (named->seq > kept->seq ||
                      (named->seq == kept->seq && named->digest >= wrap_digest(kept->w)));
  if (vouched && (!kept || newer)) {
    next.keep = RecoveryWrap{*cloud_w, master_epoch, named->seq, std::nullopt};
    // Taking the same wrapping again must not lose the note of an earlier write-back, which stays
    // until clear_recovery_restored drops it.
    if (kept && kept->w == *cloud_w) next.keep->restored_at = kept->restored_at;
    next.text = recovery_doc_text(master_key, master_epoch, std::move(set), cloud_w, named->seq);
  } else if (kept) {
    // Lost, replaced, or an older wrapping played back: this computer's own
    // goes back.
    next.restores = !cloud_w || *cloud_w != kept->w || !old_set;
    // When the cloud has the same `w` and its set opens but does not name it, `restores` is false:
    // a check sends nothing, while a refresh seals the name in again.
    next.keep = kept;
    next.text = recovery_doc_text(master_key, master_epoch, std::move(set), kept->w, kept->seq);
  } else {
    // Nothing kept here: the cloud's `w` as it is, vouched for by no one.
    next.text = recovery_doc_text(master_key, master_epoch, std::move(set), cloud_w, std::nullopt);
  }
  return next;
}

NextRecoveryDoc new_recovery_doc(const Core& core, std::string_view ws_id,
                                 std::span<const std::uint8_t, 32> recovery_key,
                                 std::span<const std::uint8_t, 32> master_key,
                                 std::int64_t master_epoch, Json set,
                                 const std::optional<Json>& old_set) {
  std::int64_t seq = 0;
  // The master epoch is not compared here, so the order runs on across master keys. Kept 4 and
  // named 6 give 7; with neither, the first wrapping gets 1.
  if (auto kept = kept_recovery_wrap(core, ws_id)) seq = kept->seq;
  if (auto named = old_set ? named_wrap(*old_set) : std::nullopt) seq = std::max(seq, named->seq);
  const std::string w = seal::b64_encode_nopad(
      seal::seal_sym(recovery_key, master_key, seal::as_bytes(kRecoveryContext)));
  NextRecoveryDoc next;
  // `restores` stays false, so settling a new code raises no toast. Nothing is stored until
  // settle_recovery_doc runs.
  next.keep = RecoveryWrap{w, master_epoch, seq + 1, std::nullopt};
  next.text = recovery_doc_text(master_key, master_epoch, std::move(set), w, seq + 1);
  return next;
}

std::optional<RecoveryWrap> wrap_of(const Json& doc, const Json& set, std::int64_t master_epoch) {
  auto w = text_of(doc, "w");
  if (!w) return std::nullopt;
  const auto named = named_wrap(set);
  // A `w` the set does not name is still returned, but with 0 it ranks below every wrapping from
  // new_recovery_doc, which start at 1.
  const std::int64_t seq = named && named->digest == wrap_digest(*w) ? named->seq : 0;
  return RecoveryWrap{std::move(*w), master_epoch, seq, std::nullopt};
}

void settle_recovery_doc(const Core& core, std::string_view ws_id, const NextRecoveryDoc& next) {
  if (!next.keep) return;
  RecoveryWrap keep = *next.keep;
  if (next.restores) keep.restored_at = now_timestamp();
  // A failure to keep the record is only logged, and the toast below still goes out, since it
  // reports the write-back and not the local record.
  if (auto kept = keep_recovery_wrap(core, ws_id, keep); !kept)
    spdlog::warn("keeping the recovery wrapping: {}", kept.error().message);
  if (!next.restores) return;
  Json toast = Json::object();
  toast["level"] = "warn";
  toast["workspaceId"] = std::string(ws_id);
  toast["text"] = tr("团队的恢复数据被别人改过，这台电脑已放回原样：你的恢复码仍然有效",
                     "Someone changed the team's recovery data; this computer put it back, so "
                     "your recovery code still works");
  emit_event(core, Ctx::background().in_workspace(std::string(ws_id)), "toast", std::move(toast));
}

// The arguments are moved into the coroutine's own parameters, so they outlive the caller's copies
// across its suspensions.
Task<void> upload_keyring(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id) {
  co_await refresh_recovery_doc(std::move(core), std::move(cloud), std::move(ws_id), true);
}

Task<void> check_recovery_doc(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id) {
  co_await refresh_recovery_doc(std::move(core), std::move(cloud), std::move(ws_id), false);
}

RpcError err_wrong_recovery_code() {
  return RpcError::msg(ErrorCode::bad_request, tr("恢复码不对", "Wrong recovery code"));
}

RpcError err_recovery_damaged() {
  return RpcError::msg(ErrorCode::bad_request, tr("恢复数据损坏", "The recovery data is damaged"));
}

RpcError err_not_a_recovery_code() {
  return RpcError::msg(ErrorCode::bad_request,
                       tr("恢复码格式不对", "That doesn't look like a recovery code"));
}

// Uses `forbidden` where the three errors above share `bad_request`, so a caller can tell this
// case by its code; those three differ only in their text.
RpcError err_no_master_key() {
  return RpcError::msg(
      ErrorCode::forbidden,
      tr("这台电脑没有工作区主密钥", "This computer doesn't hold the workspace master key"));
}

}  // namespace rz
