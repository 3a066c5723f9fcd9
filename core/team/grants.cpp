// Verified devices, the pull of grants sealed to this device and the
// grants to a newly confirmed device.
#include "core/team/grants.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>

#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/key_grant.h"
#include "core/team/keys.h"
#include "core/team/pairing.h"
#include "core/team/policy.h"
#include "core/team/succession.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/attest.h"
#include "seal/base64.h"

namespace rz {
namespace {

std::string verified_key(std::string_view ws) { return "verified:" + std::string(ws); }
std::string checked_key(std::string_view ws) { return "checked:" + std::string(ws); }

Workspace clone_workspace(const CorePtr& core, std::string_view ws_id) {
  return *workspace_snapshot(core->spaces, std::string(ws_id));
}

// One grant element of the keys answer, as far as it reads.
struct Offered {
  const Json* grant;
  std::string object_id;
  std::string slot;
  std::int64_t epoch;
};

std::string text_or_empty(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t epoch_or_zero(const Json& j) {
  auto it = j.find("epoch");
  if (it == j.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return 0;
  return it->get<std::int64_t>();
}

}  // namespace

const MemberRec* find_member(const std::vector<MemberRec>& members, std::string_view id) {
  for (const auto& m : members)
    if (m.id == id) return &m;
  return nullptr;
}

std::optional<std::pair<std::string, std::string>> member_with_email(const Workspace& ws,
                                                                     std::string_view member_id) {
  const MemberRec* m = find_member(ws.members, member_id);
  if (!m) return std::nullopt;
  return std::make_pair(m->id, m->email);
}

std::vector<std::pair<std::string, std::string>> members_with_emails(
    const Workspace& ws, const std::vector<std::string>& member_ids) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : member_ids)
    if (auto m = member_with_email(ws, id)) out.push_back(std::move(*m));
  return out;
}

namespace {

std::string removed_key(std::string_view ws) { return "removed:" + std::string(ws); }
std::string member_devices_key(std::string_view ws) { return "memberdevices:" + std::string(ws); }

// The keys of an earlier version's verified set placed under their
// members: a key only when the stored team document lists it under exactly
// one member, so that no listing decides between two. None while there is
// no stored document with members to place them by.
std::optional<MemberDeviceKeys> migrated_member_keys(const Core& core, std::string_view ws_id) {
  auto old = kv_get<std::set<std::string>>(*core.store, verified_key(ws_id));
  if (!old) return MemberDeviceKeys{};
  auto record = load_workspace_record(core, ws_id);
  if (!record || record->members.empty()) return std::nullopt;
  const auto own = device_public_key_b64(core);
  MemberDeviceKeys out;
  for (const auto& key : *old) {
    if (own && *own == key) continue;
    std::set<std::string> listed_under;
    for (const auto& m : record->members)
      for (const auto& d : m.devices)
        if (d.public_key == key) listed_under.insert(m.id);
    if (listed_under.size() == 1) out[*listed_under.begin()].insert(key);
  }
  return out;
}

}  // namespace

MemberDeviceKeys member_device_keys(const Core& core, std::string_view ws_id) {
  const std::string key = member_devices_key(ws_id);
  auto held = kv_read_checked(*core.store, key);
  if (!held) return {};
  if (*held) return kv_decode<MemberDeviceKeys>(**held).value_or(MemberDeviceKeys{});
  auto migrated = migrated_member_keys(core, ws_id);
  if (!migrated) return {};
  (void)kv_put(*core.store, key, *migrated);
  return std::move(*migrated);
}

bool device_attest_valid(const Core& core, std::string_view ws_id, std::string_view member_id,
                         const DeviceRec& device) {
  const std::int64_t epoch = latest_key_epoch(core, ws_id, "", kSlotTeam).value_or(0);
  return vouched_for(held_signers(core, ws_id), known_vouches(core, ws_id), ws_id, member_id,
                     device, epoch);
}

DeviceVerifier::DeviceVerifier(const Core& core, const Workspace& ws)
    : DeviceVerifier(core, ws, latest_key_epoch(core, ws.id, "", kSlotTeam).value_or(0)) {}

DeviceVerifier::DeviceVerifier(const Core& core, const Workspace& ws, std::int64_t team_epoch)
    : ws_(ws), epoch_(team_epoch) {
  if (auto own = device_public_key_b64(core)) own_ = *own;
  signers_ = held_signers(core, ws.id);
  vouches_ = known_vouches(core, ws.id);
  recorded_ = member_device_keys(core, ws.id);
  removed_ = kv_get<std::set<std::string>>(*core.store, removed_key(ws.id))
                 .value_or(std::set<std::string>{});
}

bool DeviceVerifier::verified(std::string_view member_id, const DeviceRec& device) const {
  if (own_ && *own_ == device.public_key) return member_id == ws_.me.member_id;
  if (removed_.contains(std::string(member_id))) return false;
  // A key recorded here as another member's is nobody else's device,
  // whatever the cloud lists it under or vouches were made for.
  for (const auto& [member, keys] : recorded_)
    if (member != member_id && keys.contains(device.public_key)) return false;
  if (attest_valid(member_id, device)) return true;
  return recorded_for(member_id, device.public_key);
}

bool DeviceVerifier::attest_valid(std::string_view member_id, const DeviceRec& device) const {
  return vouched_for(signers_, vouches_, ws_.id, member_id, device, epoch_);
}

bool DeviceVerifier::recorded_for(std::string_view member_id, std::string_view public_key) const {
  auto it = recorded_.find(std::string(member_id));
  return it != recorded_.end() && it->second.contains(std::string(public_key));
}

bool device_verified(const Core& core, const Workspace& ws, std::string_view member_id,
                     const DeviceRec& device) {
  return DeviceVerifier(core, ws).verified(member_id, device);
}

std::vector<std::pair<std::string, std::string>> verified_devices_of(const Core& core,
                                                                     const Workspace& ws,
                                                                     std::string_view member_id) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const MemberRec* m = find_member(ws.members, member_id)) {
    const DeviceVerifier verifier(core, ws);
    for (const auto& d : m->devices)
      if (verifier.verified(member_id, d)) out.emplace_back(d.id, d.public_key);
  }
  if (member_id == ws.me.member_id) {
    auto id = device_id(core);
    auto pk = device_public_key_b64(core);
    if (id && pk &&
        std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.first == *id; }))
      out.emplace_back(*id, *pk);
  }
  return out;
}

std::map<std::string, std::vector<std::pair<std::string, std::string>>> verified_devices_by_member(
    const Core& core, const Workspace& ws) {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> out;
  const DeviceVerifier verifier(core, ws);
  for (const auto& m : ws.members) {
    auto& devices = out[m.id];
    // The first entry of an id is the one find_member gives.
    if (!devices.empty() || find_member(ws.members, m.id) != &m) continue;
    for (const auto& d : m.devices)
      if (verifier.verified(m.id, d)) devices.emplace_back(d.id, d.public_key);
  }
  auto& own = out[ws.me.member_id];
  auto id = device_id(core);
  auto pk = device_public_key_b64(core);
  if (id && pk &&
      std::none_of(own.begin(), own.end(), [&](const auto& e) { return e.first == *id; }))
    own.emplace_back(*id, *pk);
  return out;
}

void mark_device_verified(const Core& core, std::string_view ws_id, std::string_view member_id,
                          std::string_view public_key) {
  const auto own = device_public_key_b64(core);
  if (!member_id.empty() && !(own && *own == public_key)) {
    MemberDeviceKeys recorded = member_device_keys(core, ws_id);
    // A key is one device of one member: a later pairing that placed it
    // under another member moves it there.
    for (auto& [member, keys] : recorded) keys.erase(std::string(public_key));
    std::erase_if(recorded, [](const auto& entry) { return entry.second.empty(); });
    recorded[std::string(member_id)].insert(std::string(public_key));
    (void)kv_put(*core.store, member_devices_key(ws_id), recorded);
  }
  auto set = kv_get<std::set<std::string>>(*core.store, verified_key(ws_id))
                 .value_or(std::set<std::string>{});
  set.insert(std::string(public_key));
  if (own) set.insert(*own);
  (void)kv_put(*core.store, verified_key(ws_id), set);
  // The keys whose code a person typed here, apart from the verified set:
  // an earlier version seeded that set from the cloud's member list.
  auto checked = kv_get<std::set<std::string>>(*core.store, checked_key(ws_id))
                     .value_or(std::set<std::string>{});
  if (checked.insert(std::string(public_key)).second)
    (void)kv_put(*core.store, checked_key(ws_id), checked);
}

bool awaits_signer_half(const Core& core, std::string_view ws_id) {
  return latest_key_epoch(core, ws_id, "", kSlotTeam) &&
         !latest_key_epoch(core, ws_id, "", kSlotMaster) &&
         !latest_key_epoch(core, ws_id, "", kSlotSigner);
}

void forget_member_devices(const Core& core, const Workspace& ws, std::string_view member_id) {
  if (member_id.empty() || member_id == ws.me.member_id) return;
  auto removed = kv_get<std::set<std::string>>(*core.store, removed_key(ws.id))
                     .value_or(std::set<std::string>{});
  removed.insert(std::string(member_id));
  (void)kv_put(*core.store, removed_key(ws.id), removed);
  // The member's devices are those recorded under the member here, by
  // member id, wherever the cloud lists them now; and those it lists under
  // the member.
  std::set<std::string> gone;
  MemberDeviceKeys recorded = member_device_keys(core, ws.id);
  if (auto it = recorded.find(std::string(member_id)); it != recorded.end()) {
    gone = std::move(it->second);
    recorded.erase(it);
    (void)kv_put(*core.store, member_devices_key(ws.id), recorded);
  }
  std::set<std::string> listed = gone;
  if (const MemberRec* m = find_member(ws.members, member_id))
    for (const auto& d : m->devices) listed.insert(d.public_key);
  const auto own = device_public_key_b64(core);
  auto drop = [&](const std::string& key, const std::set<std::string>& keys) {
    auto set = kv_get<std::set<std::string>>(*core.store, key);
    if (!set) return;
    bool changed = false;
    for (const auto& k : keys)
      if (!(own && *own == k)) changed = set->erase(k) > 0 || changed;
    if (changed) (void)kv_put(*core.store, key, *set);
  };
  drop(verified_key(ws.id), listed);
  drop(checked_key(ws.id), gone);
}

void prune_verified_set(const Core& core, std::string_view ws_id,
                        const std::vector<MemberRec>& members) {
  auto set = kv_get<std::set<std::string>>(*core.store, verified_key(ws_id));
  if (!set) return;
  std::set<std::string> keep;
  if (auto own = device_public_key_b64(core)) keep.insert(*own);
  for (const auto& m : members)
    for (const auto& d : m.devices) keep.insert(d.public_key);
  std::set<std::string> next;
  for (const auto& k : *set)
    if (keep.contains(k)) next.insert(k);
  if (next != *set) (void)kv_put(*core.store, verified_key(ws_id), next);
}

namespace {

// A device whose grants this computer takes: its member (empty when the
// record does not list it) and its public key.
struct KeySender {
  std::string member_id;
  seal::PublicKey key{};
};

std::optional<seal::PublicKey> public_key_of(std::string_view text) {
  auto pk = seal::decode_base64_std(text);
  if (!pk || pk->size() != seal::kX25519KeyBytes) return std::nullopt;
  seal::PublicKey out{};
  std::copy(pk->begin(), pk->end(), out.begin());
  return out;
}

// The devices verified here now, by device id, under an active member of
// the record with the key they verified with. Nothing remembered from
// earlier records counts: a sender is known by a vouch or by this
// computer's own pairing, never by having been trusted once.
std::map<std::string, KeySender> verified_senders(const Core& core, const Workspace& ws) {
  std::map<std::string, KeySender> out;
  const DeviceVerifier verifier(core, ws);
  for (const auto& m : ws.members) {
    if (m.status != "active") continue;
    for (const auto& d : m.devices) {
      if (!verifier.verified(m.id, d)) continue;
      if (auto key = public_key_of(d.public_key)) out[d.id] = KeySender{m.id, *key};
    }
  }
  // This computer is always one of its member's devices, listed or not.
  auto own_id = device_id(core);
  auto own = load_or_create_device_key(core);
  if (own_id && own) out[*own_id] = KeySender{ws.me.member_id, own->public_key};
  return out;
}

// The approving computer of the pairing this computer waits on in the
// workspace: the key it bound when it took the offer, the one its code was
// derived over. It counts only when the team document lists it as a
// device of a member in the built-in role (an invitation) or of this
// member (a further computer). This computer cannot check roles before it
// holds the signer's half, which comes from this very approver; the
// document's word keeps out other members, and the person sees whom the
// approver's key belongs to (its safety code) beside the code. None
// outside a pairing, and none for a pairing whose commitment did not check.
Result<std::optional<KeySender>> pairing_approver(const Core& core, const Workspace& ws) {
  auto mark = kv_read_checked(*core.store, pairing_wait_key(ws.id));
  if (!mark) return fail(std::move(mark.error()));
  if (!*mark) return std::optional<KeySender>{};
  auto id = parse_json(**mark);
  if (!id || !id->is_string()) return std::optional<KeySender>{};
  auto offer = kv_get<Json>(*core.store, pairing_offer_key(id->get<std::string>()));
  if (!offer || !offer->is_object()) return std::optional<KeySender>{};
  // Only a pairing whose code could be shown: a revealed nonce that did
  // not match the commitment ("----") says the approver named in the offer
  // never took part.
  if (!pairing_commitment_checked(*offer)) return std::optional<KeySender>{};
  const std::string* text = text_member_ptr(*offer, "approverPublicKey");
  if (!text) return std::optional<KeySender>{};
  auto key = seal::parse_public_key(*text);
  if (!key) return std::optional<KeySender>{};
  // An invitation is approved by an Admin; a further computer by one of
  // this member's own, or by an Admin. A key the document lists under two
  // members places the approver under neither.
  const bool invite = offer->value("kind", "") == "invite";
  const PolicyDoc listed = policy_doc_of(ws);
  std::set<std::string> listed_under;
  for (const auto& m : ws.members)
    for (const auto& d : m.devices)
      if (public_key_of(d.public_key) == *key) listed_under.insert(m.id);
  if (listed_under.size() != 1) return std::optional<KeySender>{};
  const MemberRec* m = find_member(ws.members, *listed_under.begin());
  if (!m || m->status != "active") return std::optional<KeySender>{};
  const PolicyRole* role = listed.role_of(m->id);
  const bool admin = role && role->builtin;
  const bool may = invite ? admin : admin || m->id == ws.me.member_id;
  if (!may) return std::optional<KeySender>{};
  return std::optional<KeySender>{KeySender{m->id, *key}};
}

// Ends the wait of a pairing whose keys arrived, so its approver is trusted
// for nothing more than any other device; the approver's key joins this
// computer's verified set, since its code was checked by a person.
void end_pairing_wait(const Core& core, std::string_view ws_id, const KeySender& approver) {
  const std::string key = pairing_wait_key(ws_id);
  if (auto mark = kv_get<std::string>(*core.store, key))
    (void)kv_delete(*core.store, pairing_offer_key(*mark));
  (void)kv_delete(*core.store, key);
  mark_device_verified(core, ws_id, approver.member_id, seal::b64_encode_nopad(approver.key));
}

bool workspace_wide_slot(std::string_view slot) {
  return slot == kSlotTeam || slot == kSlotMaster || slot == kSlotSigner;
}

}  // namespace

Task<Result<Json>> fetch_sealed_keys(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                     std::string ws_id) {
  auto dev = device_id(*core);
  if (!dev) co_return fail(std::move(dev.error()));
  const std::string path =
      "/v1/workspaces/" + url_encode(ws_id) + "/keys?device=" + url_encode(*dev);
  co_return co_await cloud->call("GET", path, std::nullopt);
}

Task<Result<int>> pull_sealed_keys(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                   std::string ws_id) {
  auto answer = co_await fetch_sealed_keys(core, cloud, ws_id);
  co_return co_await take_sealed_keys(std::move(core), std::move(cloud), std::move(ws_id),
                                      std::move(answer));
}

Task<Result<int>> take_sealed_keys(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                   std::string ws_id, Result<Json> answer,
                                   std::optional<Workspace> written) {
  if (!answer) co_return fail(std::move(answer.error()));
  // An empty list opens nothing: neither this device's key nor what the
  // grants would be checked against is read for it.
  if (!answer->is_array() || answer->empty()) co_return 0;
  auto dev = device_id(*core);
  if (!dev) co_return fail(std::move(dev.error()));
  auto pair = load_or_create_device_key(*core);
  if (!pair) co_return fail(std::move(pair.error()));

  // The record as the sync just stored it (as it wrote it, or read back);
  // the cached copy, refreshed only after the pull, still shows what
  // verified before.
  auto record = written && written->id == ws_id ? Result<Workspace>(std::move(*written))
                                                : load_workspace_record(*core, ws_id);
  if (!record) co_return fail(std::move(record.error()));
  const Workspace& ws = *record;
  if (!ws.team) co_return 0;
  // The record keeps the cloud's word on roles; whether this computer's
  // member is an Admin is what the policy in force says.
  const bool admin_here = [&] {
    Workspace held = ws;
    hold_policy_in_force(*core, held);
    return held.me.is_admin;
  }();
  // Senders remembered by an earlier version outlived the trust they stood
  // for; nothing reads them any more.
  (void)kv_delete(*core->store, "keysenders:" + ws_id);
  auto senders = verified_senders(*core, ws);
  // A device this computer trusted before the newest change of the Admin
  // signature stays a sender while the vouch it holds now is under a half
  // this computer does not hold yet: the re-key that brings the half signs
  // the Admins' devices again under it.
  const auto earlier = earlier_devices(*core, ws_id);
  if (earlier) {
    for (const auto& [id, d] : earlier->devices) {
      if (senders.contains(id) || !earlier->admin_device(ws, id, d.public_key)) continue;
      if (auto key = public_key_of(d.public_key)) senders[id] = KeySender{d.member_id, *key};
    }
  }
  auto approver = pairing_approver(*core, ws);
  if (!approver) co_return fail(std::move(approver.error()));

  std::vector<Offered> plain, wide;
  for (const auto& g : *answer) {
    if (!g.is_object()) continue;
    Offered o{&g, text_or_empty(g, "objectId"), text_or_empty(g, "slot"), epoch_or_zero(g)};
    if (workspace_wide_slot(o.slot) && o.object_id.empty()) {
      wide.push_back(std::move(o));
    } else if ((o.slot == kSlotRead || o.slot == kSlotWrite) && !o.object_id.empty()) {
      plain.push_back(std::move(o));
    }
  }
  // Team and master keys in ascending epochs, so that a run of rotations
  // arrives in one pull.
  std::stable_sort(wide.begin(), wide.end(),
                   [](const Offered& a, const Offered& b) { return a.epoch < b.epoch; });

  // Opens a grant that the pairing's approver (with `from_approver`) or a
  // device verified here sealed; answers the key and its sender.
  struct Opened {
    seal::SecretBytes key;
    const KeySender* sender;
  };
  auto open = [&](const Offered& o, bool from_approver) -> std::optional<Opened> {
    auto box = OpenedKeyGrant::open(ws_id, *o.grant, *pair, *dev);
    if (!box) return std::nullopt;
    if (from_approver) {
      if (!*approver) return std::nullopt;
      auto key = box->key_from((*approver)->key);
      if (!key) return std::nullopt;
      return Opened{std::move(*key), &**approver};
    }
    auto it = senders.find(box->sender_id());
    if (it == senders.end()) return std::nullopt;
    auto key = box->key_from(it->second.key);
    if (!key) return std::nullopt;
    return Opened{std::move(*key), &it->second};
  };

  // The key rows held here, read once: a grant of one of them is passed
  // over at once (the cloud lists every grant sealed to this device, again
  // at each sync), and a row not among them is looked up again when its
  // grant comes to it. A key row the store could not answer for is never
  // written over.
  std::set<std::tuple<std::string, std::string, std::int64_t>> held_rows;
  if (!plain.empty() || !wide.empty()) {
    auto rows = workspace_key_rows(*core->store, ws_id);
    if (!rows) co_return fail(std::move(rows.error()));
    for (auto& r : *rows) held_rows.emplace(std::move(r.owner), std::move(r.slot), r.epoch);
  }
  auto row_held = [&](const Offered& o) -> Result<bool> {
    if (held_rows.contains(std::tie(o.object_id, o.slot, o.epoch))) return true;
    return key_row_exists(*core, ws_id, o.object_id, o.slot, o.epoch);
  };

  int stored = 0;
  auto store = [&](const Offered& o, const seal::SecretBytes& key) -> Result<void> {
    if (auto saved = save_key(*core, ws_id, o.object_id, o.slot, o.epoch, key); !saved)
      return fail(std::move(saved.error()));
    held_rows.emplace(o.object_id, o.slot, o.epoch);
    ++stored;
    return {};
  };

  // A connection's or tunnel's key from its owner, from a device of this
  // member, or from the approver of this computer's pairing.
  std::map<std::string, std::optional<std::string>> owners;
  auto owner_of = [&](const std::string& object_id) -> Result<std::optional<std::string>> {
    if (auto it = owners.find(object_id); it != owners.end()) return it->second;
    auto obj = load_workspace_object(*core, ws, object_id);
    if (!obj) return fail(std::move(obj.error()));
    std::optional<std::string> owner;
    if (*obj && (*obj)->meta) owner = (*obj)->meta->owner;
    owners[object_id] = owner;
    return owner;
  };
  for (const auto& o : plain) {
    // A key row the store could not answer for is never written over.
    auto exists = row_held(o);
    if (!exists) co_return fail(std::move(exists.error()));
    if (*exists) continue;
    auto opened = open(o, false);
    if (!opened) opened = open(o, true);
    if (!opened || opened->sender->member_id.empty()) continue;
    if (opened->sender->member_id != ws.me.member_id) {
      auto owner = owner_of(o.object_id);
      if (!owner) co_return fail(std::move(owner.error()));
      if (*owner != opened->sender->member_id) continue;
    }
    if (auto saved = store(o, opened->key); !saved) co_return fail(std::move(saved.error()));
  }

  // Team and master keys and the signer's halves. While a pairing is
  // awaited, its approver fills the empty slots with every epoch it sends.
  // Otherwise a key is taken only at the epoch after the newest one held,
  // from an Admin's device verified here; an Admin's computer without a
  // master key takes the newest one offered the same way. Who is an Admin
  // is what the verified policy says, never the team document: without a
  // verified policy no key is taken on an Admin's word.
  static constexpr std::array<std::string_view, 3> kWideSlots{kSlotTeam, kSlotMaster, kSlotSigner};
  std::optional<PolicyDoc> policy;
  bool needs_policy = false;
  for (std::string_view slot : kWideSlots) {
    auto latest = read_latest_key_epoch(*core, ws_id, "", slot);
    if (!latest) co_return fail(std::move(latest.error()));
    if (!*latest) {
      needs_policy = needs_policy || (!*approver && slot == kSlotMaster && admin_here);
      continue;
    }
    for (const auto& o : wide)
      needs_policy =
          needs_policy || (o.slot == slot && **latest != INT64_MAX && o.epoch == **latest + 1);
  }
  if (needs_policy && !wide.empty()) {
    const Ctx scoped = Ctx{}.in_workspace(ws_id);
    auto verified = co_await require_verified_policy(core, scoped, cloud, ws_id);
    if (verified) policy = std::move(*verified);
  }
  auto from_admin = [&](const KeySender& s) {
    const PolicyRole* role = policy ? policy->role_of(s.member_id) : nullptr;
    return role && role->builtin;
  };
  const auto checked = kv_get<std::set<std::string>>(*core->store, checked_key(ws_id))
                           .value_or(std::set<std::string>{});
  const MemberDeviceKeys recorded = member_device_keys(*core, ws_id);
  auto checked_here = [&](const seal::PublicKey& key) {
    const std::string text = seal::b64_encode_nopad(key);
    auto mine = recorded.find(ws.me.member_id);
    return checked.contains(text) || (mine != recorded.end() && mine->second.contains(text));
  };
  bool paired = false;
  const bool had_team = latest_key_epoch(*core, ws_id, "", kSlotTeam).has_value();
  // A master key or half of the next signer comes only from an Admin's
  // device this computer trusted before the change that brings it (never
  // one the old signer vouched for since); a run of rotations comes from
  // such a device in one pull, since it was trusted before each of them.
  auto listed_earlier = [&](const KeySender& s) {
    if (!earlier) return true;
    for (const auto& [id, d] : earlier->devices)
      if (d.member_id == s.member_id && public_key_of(d.public_key) == s.key &&
          earlier->admin_device(ws, id, d.public_key))
        return true;
    return false;
  };
  auto from_earlier_admin = [&](const Opened& opened, std::int64_t epoch) {
    if (earlier && epoch <= earlier->epoch) return false;
    return from_admin(*opened.sender) && listed_earlier(*opened.sender);
  };
  for (std::string_view slot : kWideSlots) {
    auto latest = read_latest_key_epoch(*core, ws_id, "", slot);
    if (!latest) co_return fail(std::move(latest.error()));
    std::optional<std::int64_t> held = *latest;
    if (!held && *approver) {
      for (const auto& o : wide) {
        if (o.slot != slot) continue;
        auto exists = row_held(o);
        if (!exists) co_return fail(std::move(exists.error()));
        if (*exists) continue;
        auto opened = open(o, true);
        if (!opened) continue;
        if (auto saved = store(o, opened->key); !saved) co_return fail(std::move(saved.error()));
        // The wait ends with the team keys, or with the half a computer
        // that held them already paired for.
        paired = paired || slot != kSlotSigner || had_team;
      }
      continue;
    }
    if (!held && slot == kSlotSigner) {
      // A computer that holds the team's keys but no half (one an earlier
      // version set up) takes the halves only from a device whose code a
      // person typed here.
      for (const auto& o : wide) {
        if (o.slot != slot) continue;
        auto opened = open(o, false);
        if (!opened || !checked.contains(seal::b64_encode_nopad(opened->sender->key))) continue;
        auto exists = row_held(o);
        if (!exists) co_return fail(std::move(exists.error()));
        if (*exists) continue;
        if (auto saved = store(o, opened->key); !saved) co_return fail(std::move(saved.error()));
      }
      continue;
    }
    if (!held) {
      if (slot != kSlotMaster || !admin_here) continue;
      for (auto it = wide.rbegin(); it != wide.rend(); ++it) {
        if (it->slot != slot) continue;
        auto opened = open(*it, false);
        if (!opened || !from_admin(*opened->sender) || !listed_earlier(*opened->sender)) continue;
        if (auto saved = store(*it, opened->key); !saved) co_return fail(std::move(saved.error()));
        break;
      }
      continue;
    }
    for (const auto& o : wide) {
      if (o.slot != slot || *held == INT64_MAX || o.epoch != *held + 1) continue;
      auto opened = open(o, false);
      // A team key or half also comes from another computer of this member
      // that this one verified itself: it passes on what an Admin sealed to
      // it.
      const bool own_member = slot != kSlotMaster && opened &&
                              opened->sender->member_id == ws.me.member_id &&
                              checked_here(opened->sender->key);
      const bool admin = opened && (slot == kSlotTeam ? from_admin(*opened->sender)
                                                      : from_earlier_admin(*opened, o.epoch));
      if (!opened || !(admin || own_member)) continue;
      if (auto saved = store(o, opened->key); !saved) co_return fail(std::move(saved.error()));
      held = o.epoch;
    }
  }
  if (paired) end_pairing_wait(*core, ws_id, **approver);
  co_return stored;
}

Result<std::vector<Json>> grant_keys_to_device(const CorePtr& core, std::string_view ws_id,
                                               std::string_view dev, std::string_view pk) {
  const Workspace ws = clone_workspace(core, ws_id);
  std::vector<Json> grants;
  if (!ws.team) return grants;
  std::optional<Result<GrantSender>> sender;
  const TrustedRole role = trusted_role(*core, ws);
  for (const auto& obj : ws.objects) {
    if (obj.type != "connection" && obj.type != "tunnel") continue;
    const bool tunnel = obj.type == "tunnel";
    std::vector<std::string_view> slots;
    if (owns_object(ws, obj)) {
      slots = tunnel ? std::vector<std::string_view>{kSlotRead}
                     : std::vector<std::string_view>{kSlotRead, kSlotWrite};
    } else {
      // A copy someone else shared goes on only as far as the trusted role
      // lets this member use it.
      const Access a = use_access(ws, role, obj);
      if (a == Access::none) continue;
      if (tunnel || a == Access::read) {
        slots = {kSlotRead};
      } else {
        slots = {kSlotRead, kSlotWrite};
      }
    }
    for (auto slot : slots) {
      auto key = load_key(*core, ws_id, obj.id, slot, obj.epoch);
      if (!key) continue;
      if (!sender) {
        sender = grant_sender(*core);
        if (!*sender) return fail(std::move(sender->error()));
      }
      auto grant =
          seal_key_grant(**sender, ws_id, obj.id, slot, obj.epoch, dev, pk, key->fixed<32>());
      if (!grant) return fail(std::move(grant.error()));
      grants.push_back(std::move(*grant));
    }
  }
  return grants;
}

}  // namespace rz
