// team.recovery.rotate and team.recovery.use.
#include "core/team/recovery.h"

#include <map>

#include "base/lang.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/vault.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/key_grant.h"
#include "core/team/key_set.h"
#include "core/team/keys.h"
#include "core/team/policy.h"
#include "core/team/team.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/sym.h"

namespace rz {
namespace {

std::string recovery_path(std::string_view ws_id) {
  return "/v1/workspaces/" + url_encode(ws_id) + "/recovery";
}

// Answered by the rotation when the key set in the cloud does not open with the master key held
// here.
RpcError err_newer_master_key() {
  return RpcError::msg(ErrorCode::conflict,
                       tr("云端的恢复数据用的是更新的主密钥：请先同步再试",
                          "The recovery data was sealed with a newer master key: sync and try "
                          "again"));
}

// A 32-byte key from a base64 text member; none otherwise.
std::optional<seal::SecretBytes> key_member(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto bytes = seal::decode_base64_std(value.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  auto key = key32_from_opened(bytes);
  // The decoded bytes are a second plain copy of the key, so they are wiped whether or not they
  // made a valid one.
  seal::secure_wipe(*bytes);
  return key;
}

// Keeps the `w` the typed code opened unless a later wrapping of the same
// master key is kept here already.
void keep_opened_wrap(const Core& core, std::string_view ws_id, const Json& kit, const Json& set,
                      std::int64_t master_epoch) {
  auto opened = wrap_of(kit, set, master_epoch);
  if (!opened) return;
  auto kept = kept_recovery_wrap(core, ws_id);
  // Only a strictly later wrapping of the same master epoch wins. With seq 5 kept and seq 4 opened
  // nothing changes; with equal numbers, or a kept wrapping of another master epoch, the opened
  // one is written.
  if (kept && kept->master_epoch == master_epoch && kept->seq > opened->seq) return;
  log_if_failed(keep_recovery_wrap(core, ws_id, *opened), "keeping the opened recovery wrapping");
}

// Whether the whole document names no other workspace in "workspaceId",
// and its signed policy checks under `master_key` (the HMAC's message
// holds the workspace id) and gives a role to the document's own member.
// The cloud's documents need not name their workspace, and a member id is
// one workspace's: another workspace's document, or this one's with
// another workspace's "me", proves nothing here.
bool proves_workspace(const Json& doc, std::string_view ws_id,
                      std::span<const std::uint8_t, 32> master_key) {
  if (!doc.is_object()) return false;
  // A missing "workspaceId" is accepted and left to the signature check below. One that is present
  // must be a string equal to `ws_id`.
  if (const Json* named = member(doc, "workspaceId");
      named && !(named->is_string() && named->get_ref<const std::string&>() == ws_id))
    return false;
  const Json* workspace = member(doc, "workspace");
  const Json* policy = workspace ? member(*workspace, "policy") : nullptr;
  const auto copy = policy ? signed_from_json(*policy) : std::nullopt;
  // Epoch 0 and epochs beyond the signed 64-bit range are refused before the MAC is computed. The
  // MAC covers workspace id, epoch and policy text, so changing one of them makes the check fail.
  if (!copy || copy->epoch == 0 ||
      copy->epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      !seal::verify_mac_tag(seal::derive_policy_mac(master_key),
                            seal::policy_message(ws_id, copy->epoch, seal::as_bytes(copy->doc)),
                            copy->mac))
    return false;
  const Json* me = member(doc, "me");
  const std::string* member_id = me ? text_member_ptr(*me, "memberId") : nullptr;
  // The policy text is parsed only after its MAC has been verified, and it is the same text the
  // MAC covers.
  auto text = parse_json(copy->doc);
  auto signed_policy = text ? read_policy_doc(*text) : std::nullopt;
  return member_id && signed_policy && signed_policy->members.contains(*member_id);
}

// Whether the full document the cloud answered is this workspace's: it
// proves itself so under the master key the code opened, and every
// connection and tunnel it lists under the id of a key of the set, at that
// key's epoch, has a read part sealed with that key. Another workspace's
// document under this one's path would otherwise decide which keys this
// device grants itself.
bool own_document(const Json& doc, std::string_view ws_id,
                  std::span<const std::uint8_t, 32> master_key, const Json& set) {
  if (!proves_workspace(doc, ws_id, master_key)) return false;
  const Json* objects = member(doc, "objects");
  const Json* envs = set.is_object() ? member(set, "envs") : nullptr;
  // With no object list or no keys to compare, the policy proof above is enough by itself.
  if (!objects || !objects->is_array() || !envs || !envs->is_object()) return true;
  for (const auto& o : *objects) {
    auto entry = read_object_entry(o);
    // Pipelines are passed over, since they are sealed with their connection's keys and have no
    // entry of their own in the set.
    if (!entry || (entry->type != "connection" && entry->type != "tunnel")) continue;
    const Json* keys = member(*envs, entry->id);
    if (!keys || !keys->is_object()) continue;
    std::int64_t epoch = 1;
    if (auto it = keys->find("epoch"); it != keys->end()) epoch = json_int64(&*it).value_or(1);
    // A different epoch proves nothing either way, so the object is skipped and not held against
    // the document: a set that holds epoch 2 says nothing about an object now at epoch 3.
    if (epoch != entry->epoch) continue;
    const Json* read = member(*keys, "read");
    auto key = read ? key_member(*read) : std::nullopt;
    if (!key) continue;
    const std::string* sealed_text = text_member_ptr(o, "sealedRead");
    auto sealed = sealed_text ? seal::decode_base64_std(*sealed_text) : std::nullopt;
    // From here a key of the right epoch is at hand, so a read part that is missing or not base64
    // refuses the whole document, as does one that does not open.
    if (!sealed) return false;
    // The context ties the sealed part to its object id, type and slot, so a part moved over from
    // another object does not open even under the same key.
    auto opened = seal::open_sym(key->fixed<32>(), *sealed,
                                 seal::as_bytes(object_context(entry->id, entry->type, kSlotRead)));
    if (!opened) return false;
    // The content itself is not needed, only the fact that it opened.
    seal::secure_wipe(*opened);
  }
  return true;
}

// Row name of the mark that a restore leaves for one workspace. Setting, reading and deleting it
// all go through this function.
std::string restored_key(std::string_view ws_id) { return "restored:" + std::string(ws_id); }

// Part of the context that a kept code is sealed under. Codes already kept stop opening if this
// text changes.
constexpr std::string_view kKeptCodeContext = "rozuzover kept recovery code v1";

std::string kept_code_name(std::string_view ws_id) { return "recoverycode:" + std::string(ws_id); }

}  // namespace

bool restore_unproven(const Core& core, std::string_view ws_id) {
  // A row that cannot be read counts as the mark: the check fails closed.
  auto row = kv_read_checked(*core.store, restored_key(ws_id));
  // The row's presence is what counts. Its value, the master epoch written by the restore, is not
  // looked at.
  return !row || row->has_value();
}

Result<void> check_restored_document(const Core& core, std::string_view ws_id, const Json& doc) {
  // Without a restore's mark the document passes unexamined.
  if (!restore_unproven(core, ws_id)) return {};
  auto epoch = latest_key_epoch(core, ws_id, "", kSlotMaster);
  auto master = epoch ? load_key(core, ws_id, "", kSlotMaster, *epoch) : std::nullopt;
  // Needs the newest master key on this computer. If that key can't be loaded there is nothing to
  // check against, and the document is refused like a foreign one.
  if (master && proves_workspace(doc, ws_id, master->fixed<32>())) return {};
  return fail(RpcError::msg(ErrorCode::network,
                            tr("云端发来的数据证明不了是这个工作区的：这台电脑上什么都没有改",
                               "The cloud's document does not prove itself this workspace's: "
                               "nothing was changed on this computer")));
}

void settle_restored(const Core& core, std::string_view ws_id) {
  // If the delete fails the mark stays, which is the strict side: later documents must go on
  // proving themselves.
  log_if_failed(kv_delete(*core.store, restored_key(ws_id)), "ending a restore's mark");
}

Result<void> keep_recovery_code(const Core& core, std::string_view ws_id, std::string_view code) {
  // Sealed with this computer's vault, with the workspace id in the context, so a row copied under
  // another workspace's name does not open.
  const std::string sealed = seal_sym_b64(
      core.vault, std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()),
      std::string(kKeptCodeContext) + "|" + std::string(ws_id));
  return secret_write(*core.store, kept_code_name(ws_id), sealed);
}

std::optional<std::string> kept_recovery_code(const Core& core, std::string_view ws_id) {
  // No code kept and a row that does not open both come back as none, so callers can't tell them
  // apart.
  auto sealed = secret_read(*core.store, kept_code_name(ws_id));
  if (!sealed) return std::nullopt;
  return open_sealed_text(core.vault, *sealed,
                          std::string(kKeptCodeContext) + "|" + std::string(ws_id));
}

void forget_recovery_code(const Core& core, std::string_view ws_id) {
  log_if_failed(delete_secret(*core.store, kept_code_name(ws_id)),
                "forgetting a recovery code that was shown");
}

Result<Json> team_recovery_pending(const CorePtr& core, const Ctx& ctx) {
  const std::string ws_id = current_workspace_id(core->spaces, ctx);
  // Reading does not use the code up. It is answered again on each call until team_recovery_seen
  // or a rotation forgets it.
  auto code = kept_recovery_code(*core, ws_id);
  Json out = Json::object();
  out["workspaceId"] = ws_id;
  out["recoveryCode"] = code ? Json(*code) : Json(nullptr);
  if (code) seal::secure_wipe(*code);
  auto kept = kept_recovery_wrap(*core, ws_id);
  out["restoredAt"] = kept && kept->restored_at ? Json(*kept->restored_at) : Json(nullptr);
  return out;
}

Result<Json> team_recovery_seen(const CorePtr& core, const Ctx& ctx) {
  const std::string ws_id = current_workspace_id(core->spaces, ctx);
  // Ends both things that team_recovery_pending reports, the kept code and the restore time, so
  // call it once the user has really seen them.
  forget_recovery_code(*core, ws_id);
  clear_recovery_restored(*core, ws_id);
  return Json::object();
}

Task<Result<Json>> team_recovery_rotate_with(CorePtr core, Ctx ctx,
                                             std::shared_ptr<TeamCloud> cloud) {
  std::string ws_id;
  {
    // The block lets go of the workspace before the first co_await; only its id is carried on.
    auto ws = current_workspace(core->spaces, ctx);
    if (!ws->team) co_return fail(personal_has_no_team());
    if (auto gate = require_team_admin(*ws); !gate) co_return fail(std::move(gate.error()));
    ws_id = ws->id;
  }
  auto epoch = latest_key_epoch(*core, ws_id, "", kSlotMaster);
  if (!epoch) co_return fail(err_no_master_key());
  auto master = load_key(*core, ws_id, "", kSlotMaster, *epoch);
  if (!master) co_return fail(err_no_master_key());

  // The old set keeps what this computer does not hold; a set sealed under
  // another master key is never replaced by this computer's smaller one.
  Json set = export_key_set(*core, ws_id);
  std::optional<Json> old;
  auto answer = co_await cloud->call("GET", recovery_path(ws_id), std::nullopt);
  // Not found means that no kit exists yet, which is fine. Another failure stops here, because
  // writing without having seen the old set could lose keys that only it holds.
  if (!answer && !answer.error().is(ErrorCode::not_found))
    co_return fail(std::move(answer.error()));
  if (answer) {
    if (auto doc = recovery_doc_of(*answer); doc && doc->contains("keys")) {
      // Opening the old set with this computer's master key is also the test that both belong
      // together. If it fails, the rotation ends before anything in the cloud is replaced.
      old = old_key_set(*doc, master->fixed<32>());
      if (!old) co_return fail(err_newer_master_key());
      set = merge_key_sets(std::move(set), *old);
    }
  }

  std::string code = seal::new_recovery_code();
  // The workspace id goes into the derivation, so one code yields different keys for different
  // workspaces.
  auto recovery = seal::recovery_key_from_code(code, seal::as_bytes(ws_id));
  if (!recovery) {
    seal::secure_wipe(code);
    co_return fail(RpcError::make(ErrorCode::bad_request, recovery.error().display()));
  }
  // `old` is passed next to the merged set, so the new document is built with knowledge of the one
  // it replaces.
  const NextRecoveryDoc next = new_recovery_doc(*core, ws_id, recovery->fixed<32>(),
                                                master->fixed<32>(), *epoch, std::move(set), old);
  Json body = Json::object();
  body["blob"] = next.text;
  auto put = co_await cloud->call("PUT", recovery_path(ws_id), std::move(body));
  if (!put) {
    // The cloud did not confirm the kit for this code, so the code is wiped and never shown. What
    // this computer keeps about the recovery document is still unchanged.
    seal::secure_wipe(code);
    co_return fail(std::move(put.error()));
  }
  // Local bookkeeping follows the cloud's acceptance. Done earlier, it would describe a kit that
  // might never have been stored.
  settle_recovery_doc(*core, ws_id, next);
  // The code answered here supersedes one kept from a re-key.
  forget_recovery_code(*core, ws_id);
  Json out = Json::object();
  out["recoveryCode"] = code;
  seal::secure_wipe(code);
  co_return out;
}

Task<Result<Json>> team_recovery_use_with(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                          std::string ws_id, std::string code) {
  // The device is registered first because the grants made below are sealed to it and sent to the
  // cloud.
  if (auto registered = co_await register_device(core, cloud); !registered)
    co_return fail(std::move(registered.error()));
  auto answer = co_await cloud->call("GET", recovery_path(ws_id), std::nullopt);
  if (!answer) co_return fail(std::move(answer.error()));
  // An answer without a text blob is treated as an empty kit, so the failure comes from the steps
  // that look for its members.
  std::string blob = "{}";
  if (answer->is_object() && answer->contains("blob") && (*answer)["blob"].is_string())
    blob = (*answer)["blob"].get<std::string>();
  auto kit = parse_json(blob);
  if (!kit) co_return fail(err_recovery_damaged());
  auto recovery = seal::recovery_key_from_code(code, seal::as_bytes(ws_id));
  // The typed code is wiped as soon as the key is derived from it, before the result is tested, so
  // no early return leaves it behind.
  seal::secure_wipe(code);
  if (!recovery) co_return fail(err_not_a_recovery_code());

  // The kit opens in two steps: the code's key opens "w", which gives the master key, and the
  // master key then opens the key set.
  auto opened_master = open_recovery_blob(b64_member(*kit, "w"), recovery->fixed<32>());
  if (!opened_master) co_return fail(err_wrong_recovery_code());
  auto master = key32_from_opened(opened_master);
  seal::secure_wipe(*opened_master);
  if (!master) co_return fail(err_recovery_damaged());
  auto set = old_key_set(*kit, master->fixed<32>());
  if (!set) co_return fail(err_recovery_damaged());

  auto sender = grant_sender(*core);
  if (!sender) co_return fail(std::move(sender.error()));
  // Sender and receiver are the same device here: this computer grants the recovered keys to
  // itself.
  const std::string* device = &sender->device_id;
  const std::string own_key = seal::b64_encode_nopad(sender->keys.public_key);
  const std::string* public_key = &own_key;
  Json grants = Json::array();
  // Saves the key first and then, if `grant` is set, adds a grant for it to the list. The grants
  // go out together in one PUT near the end, so a failure before that sends none.
  auto store_and_grant = [&](std::string_view owner, std::string_view slot, std::int64_t epoch,
                             const seal::SecretBytes& key, bool grant) -> Result<void> {
    if (auto saved = save_key(*core, ws_id, owner, slot, epoch, key); !saved)
      return fail(std::move(saved.error()));
    if (!grant) return {};
    auto g =
        seal_key_grant(*sender, ws_id, owner, slot, epoch, *device, *public_key, key.fixed<32>());
    if (!g) return fail(std::move(g.error()));
    grants.push_back(std::move(*g));
    return {};
  };

  // The master key goes back under the epoch it was sealed at, so that the
  // next rotation here does not make a second key of an epoch in use.
  std::int64_t master_epoch = 1;
  // A set without "masterEpoch", or with a value below 1, falls back to epoch 1.
  if (auto it = set->find("masterEpoch"); it != set->end()) {
    if (auto e = json_int64(&*it); e && *e >= 1) master_epoch = *e;
  }
  if (auto r = store_and_grant("", kSlotMaster, master_epoch, *master, true); !r)
    co_return fail(std::move(r.error()));
  // From here the sync takes only a document that proves itself under this
  // master key.
  if (auto marked = kv_put(*core->store, restored_key(ws_id), master_epoch); !marked)
    co_return fail(std::move(marked.error()));

  if (auto team = set->find("team"); team != set->end() && team->is_object()) {
    for (const auto& [name, value] : team->items()) {
      std::int64_t epoch = 1;
      try {
        std::size_t used = 0;
        const long long parsed = std::stoll(name, &used, 10);
        // The member's name is the epoch and counts only if it is a number to its end: "12" gives
        // 12, while "12a" stops after two characters and leaves 1.
        if (used == name.size()) epoch = parsed;
      } catch (const std::exception&) {
      }
      auto key = key_member(value);
      // A damaged entry is skipped so that the other keys of the set can still be restored.
      if (!key) continue;
      if (auto r = store_and_grant("", kSlotTeam, epoch, *key, true); !r)
        co_return fail(std::move(r.error()));
    }
  }

  // Holds the cloud's current type, epoch and share of each connection and tunnel. Left empty when
  // the fetch fails or the document is not accepted, in which case the keys below are stored but
  // not granted.
  std::map<std::string, SyncObjectEntry> objects;
  // Asks from version 0 because the whole document is needed: its policy and member for the proof,
  // its objects for choosing the grants.
  auto doc = co_await cloud->call("GET", "/v1/workspaces/" + url_encode(ws_id) + "/sync?since=0",
                                  std::nullopt);
  // Another workspace's document counts as a fetch that failed: no object
  // grants.
  if (doc && own_document(*doc, ws_id, master->fixed<32>(), *set) && doc->contains("objects") &&
      (*doc)["objects"].is_array()) {
    for (const auto& o : (*doc)["objects"]) {
      auto entry = read_object_entry(o);
      if (!entry || (entry->type != "connection" && entry->type != "tunnel")) continue;
      objects[entry->id] = std::move(*entry);
    }
  }

  if (auto envs = set->find("envs"); envs != set->end() && envs->is_object()) {
    for (const auto& [owner, entry] : envs->items()) {
      if (!entry.is_object()) continue;
      std::int64_t epoch = 1;
      if (auto it = entry.find("epoch"); it != entry.end()) epoch = json_int64(&*it).value_or(1);
      for (std::string_view slot : {kSlotRead, kSlotWrite}) {
        auto it = entry.find(std::string(slot));
        if (it == entry.end()) continue;
        auto key = key_member(*it);
        if (!key) continue;
        auto object = objects.find(owner);
        // Example: a key of epoch 2 for a connection at epoch 2 shared as "write" gets both
        // grants, shared as "read" only the read one. A tunnel gets the read grant alone. If the
        // object is at epoch 3, the key is kept here without a grant.
        const bool grant = object != objects.end() && object->second.epoch == epoch &&
                           (slot == kSlotRead ||
                            (object->second.type == "connection" &&
                             (object->second.share == "owner" || object->second.share == "write")));
        if (auto r = store_and_grant(owner, slot, epoch, *key, grant); !r)
          co_return fail(std::move(r.error()));
      }
    }
  }

  Json body = Json::object();
  body["grants"] = std::move(grants);
  auto put =
      co_await cloud->call("PUT", "/v1/workspaces/" + url_encode(ws_id) + "/keys", std::move(body));
  // By now the keys and the restore's mark are already in the local store; an error here does not
  // take them back.
  if (!put) co_return fail(std::move(put.error()));

  (void)co_await ws_list(core, ctx);
  // The switch needs the workspace to be known on this computer, so the list is fetched just
  // before. Its outcome is dropped, as the switch reports the failure that matters.
  if (auto switched = co_await ws_switch(core, ctx, ws_id); !switched)
    co_return fail(std::move(switched.error()));
  // The caller's context may belong to another workspace, so the rotation and the final view use
  // one bound to the recovered workspace.
  const Ctx scoped = ctx.in_workspace(ws_id);
  // Replaces the code just typed with a new one. The rotation has its own Admin check, so it can
  // fail for an ordinary member; the restore still succeeds then.
  auto rotated = co_await team_recovery_rotate_with(core, scoped, cloud);
  // Without a new code, the wrapping the typed code opened is the one this
  // computer knows to be the team's.
  if (!rotated) keep_opened_wrap(*core, ws_id, *kit, *set, master_epoch);
  Json view;
  {
    auto ws = current_workspace(core->spaces, scoped);
    view = workspace_kind_view(*ws);
  }
  // "newRecoveryCode" is present only after a successful rotation. Its absence tells the caller
  // that no new code was issued.
  if (rotated) {
    auto it = rotated->find("recoveryCode");
    view["newRecoveryCode"] = it != rotated->end() ? *it : Json(nullptr);
  }
  co_return view;
}

Task<Result<Json>> team_recovery_rotate(CorePtr core, Ctx ctx) {
  // Taken before the next line moves `core` away.
  auto cloud = account_cloud(core);
  co_return co_await team_recovery_rotate_with(std::move(core), std::move(ctx), std::move(cloud));
}

Task<Result<Json>> team_recovery_use(CorePtr core, Ctx ctx, std::string workspace_id,
                                     std::string code) {
  // The cloud is a parameter of the `_with` form, so the steps there run against whichever
  // TeamCloud they are handed; this entry point supplies the account's.
  auto cloud = account_cloud(core);
  co_return co_await team_recovery_use_with(std::move(core), std::move(ctx), std::move(cloud),
                                            std::move(workspace_id), std::move(code));
}

}  // namespace rz
