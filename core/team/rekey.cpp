// The team re-key, team keys to devices, attestations and the records of
// the epoch and devices last granted.
#include "core/team/rekey.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "base/lang.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/kv.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/key_grant.h"
#include "core/team/key_set.h"
#include "core/team/keys.h"
#include "core/team/policy.h"
#include "core/team/recovery.h"
#include "core/team/signer.h"
#include "core/team/succession.h"
#include "core/team/sync.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/sym.h"

namespace rz {

std::shared_ptr<TeamKeysState> make_team_keys_state() { return std::make_shared<TeamKeysState>(); }

std::shared_ptr<TeamKeysState> team_keys_of(const Core& record) {
  return std::static_pointer_cast<TeamKeysState>(record.team_keys);
}

std::set<std::string> TeamKeysState::granted_marks(LocalStore& store, const std::string& ws_id) {
  std::lock_guard lock(marks_lock_);
  return kv_get<std::set<std::string>>(store, "granted:" + ws_id).value_or(std::set<std::string>{});
}

void TeamKeysState::add_granted_marks(LocalStore& store, const std::string& ws_id,
                                      const std::set<std::string>& added) {
  std::lock_guard lock(marks_lock_);
  auto now =
      kv_get<std::set<std::string>>(store, "granted:" + ws_id).value_or(std::set<std::string>{});
  now.insert(added.begin(), added.end());
  (void)kv_put(store, "granted:" + ws_id, now);
}

namespace {

std::string ws_path(std::string_view ws_id, std::string_view tail) {
  return "/v1/workspaces/" + url_encode(ws_id) + std::string(tail);
}

Workspace snapshot(const CorePtr& core, const std::string& ws_id) {
  auto held = read_workspace(core->spaces, ws_id);
  Workspace copy = *held;
  held.drop();
  return copy;
}

}  // namespace

std::map<std::string, std::string> active_device_members(const std::vector<MemberRec>& members) {
  std::map<std::string, std::string> out;
  for (const auto& m : members) {
    if (m.status != "active") continue;
    for (const auto& d : m.devices) out[d.id] = m.id;
  }
  return out;
}

std::vector<MemberRec> active_members_from(const Json& answer) {
  std::vector<MemberRec> out;
  if (!answer.is_array()) return out;
  for (const auto& entry : answer) {
    auto m = read_member(entry);
    if (m && m->status == "active") out.push_back(std::move(*m));
  }
  return out;
}

std::vector<Recipient> verified_member_devices(const Core& core, const Workspace& ws,
                                               const std::vector<MemberRec>& members) {
  std::vector<Recipient> out;
  const DeviceVerifier verifier(core, ws);
  for (const auto& m : members)
    for (const auto& d : m.devices)
      if (verifier.verified(m.id, d)) out.push_back({m.id, d.id, d.public_key});
  return out;
}

std::optional<std::set<std::string>> load_verified_keys(const Core& core, std::string_view ws_id) {
  return kv_get<std::set<std::string>>(*core.store, "verified:" + std::string(ws_id));
}

std::set<std::string> verified_key_set(const Core& core, std::string_view ws_id,
                                       const std::vector<MemberRec>& members) {
  (void)members;
  if (auto stored = load_verified_keys(core, ws_id)) return *stored;
  // Only what this computer checked itself: its own key. The devices the
  // cloud lists wait for a person's confirmation or an Admin's vouch.
  std::set<std::string> keys;
  if (auto own = device_public_key_b64(core)) keys.insert(*own);
  (void)kv_put(*core.store, "verified:" + std::string(ws_id), keys);
  return keys;
}

std::optional<std::string> attest_device(const seal::Signer& signer, std::string_view ws_id,
                                         std::string_view member_id, std::string_view device_id,
                                         std::string_view public_key, std::int64_t epoch,
                                         std::string_view signing_key) {
  DeviceRec device{std::string(device_id), std::string(public_key), std::nullopt, std::nullopt,
                   std::nullopt};
  return vouch_device(signer, ws_id, member_id, device, epoch, signing_key);
}

std::optional<std::string> team_attestation(std::span<const std::uint8_t, 32> team_key,
                                            std::string_view ws_id, std::string_view member_id,
                                            std::string_view device_id, std::string_view public_key,
                                            std::int64_t epoch) {
  auto pk = seal::decode_base64_std(public_key);
  if (!pk || pk->size() != 32 || epoch < 0) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(pk->begin(), pk->end(), key.begin());
  return seal::attestation(team_key, ws_id, member_id, device_id, key,
                           static_cast<std::uint64_t>(epoch));
}

namespace {

// Keeps the vouches made and publishes them with the signed policy; a
// failure leaves them for the next check of the policy, which publishes
// what is not on the server yet.
Task<void> publish_vouches(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                           std::vector<Vouch> made) {
  if (made.empty()) co_return;
  keep_own_vouches(*core, ws_id, made);
  auto turn = co_await core->trusted_policy_turn(ws_id);
  co_await publish_trusted_policy(core, cloud, ws_id);
}

}  // namespace

void note_team_epoch(const CorePtr& core, std::string_view ws_id) {
  const Workspace ws = snapshot(core, std::string(ws_id));
  if (ws.team) {
    Json devices = Json::object();
    for (const auto& [device, member] : active_device_members(ws.members)) devices[device] = member;
    (void)kv_put_json(*core->store, "devices:" + std::string(ws_id), devices);
  }
  const std::int64_t epoch = latest_key_epoch(*core, ws_id, "", kSlotTeam).value_or(0);
  (void)kv_put_json(*core->store, "teamepoch:" + std::string(ws_id), Json(epoch));
}

Result<std::vector<Json>> seal_team_keys_for_device(const Core& core, std::string_view ws_id,
                                                    bool with_master, std::string_view device_id,
                                                    std::string_view public_key,
                                                    const WantedGrant& wanted) {
  auto want = [&wanted](std::string_view slot, std::int64_t epoch) {
    return !wanted || wanted(slot, epoch);
  };
  auto rows = workspace_key_rows(*core.store, ws_id);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::int64_t> epochs;
  for (const auto& row : *rows) {
    if (row.owner.empty() && row.slot == kSlotTeam && want(kSlotTeam, row.epoch))
      epochs.push_back(row.epoch);
  }
  // A flag and a plain number rather than an optional, which g++ takes
  // for read uninitialized below.
  const std::optional<std::int64_t> latest_master =
      with_master ? latest_key_epoch(core, ws_id, "", kSlotMaster) : std::nullopt;
  const bool send_master = latest_master && want(kSlotMaster, *latest_master);
  const std::int64_t master_epoch = latest_master.value_or(0);
  std::vector<HeldSigner> signers;
  if (!with_master) {
    for (auto& held : held_signers(core, ws_id))
      if (want(kSlotSigner, held.epoch)) signers.push_back(std::move(held));
  }
  if (epochs.empty() && !send_master && signers.empty()) return std::vector<Json>{};
  auto sender = grant_sender(core);
  if (!sender) return fail(std::move(sender.error()));
  std::vector<Json> grants;
  for (auto epoch : epochs) {
    auto key = load_key(core, ws_id, "", kSlotTeam, epoch);
    if (!key) continue;
    auto grant = seal_key_grant(*sender, ws_id, "", kSlotTeam, epoch, device_id, public_key,
                                key->fixed<32>());
    if (!grant) return fail(std::move(grant.error()));
    grants.push_back(std::move(*grant));
  }
  if (send_master) {
    if (auto key = load_key(core, ws_id, "", kSlotMaster, master_epoch)) {
      auto grant = seal_key_grant(*sender, ws_id, "", kSlotMaster, master_epoch, device_id,
                                  public_key, key->fixed<32>());
      if (!grant) return fail(std::move(grant.error()));
      grants.push_back(std::move(*grant));
    }
  } else {
    // A device without the master key checks the Admins' statements with
    // the signature's public halves.
    for (const auto& held : signers) {
      auto grant = seal_key_grant(*sender, ws_id, "", kSlotSigner, held.epoch, device_id,
                                  public_key, held.key);
      if (!grant) return fail(std::move(grant.error()));
      grants.push_back(std::move(*grant));
    }
  }
  return grants;
}

Task<Result<void>> push_device_attest(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                      std::string ws_id, std::vector<Recipient> recipients) {
  auto epoch = latest_key_epoch(*core, ws_id, "", kSlotTeam);
  if (!epoch) co_return Result<void>{};
  // Only an Admin's computer, which holds the master key, vouches.
  auto signer = own_signer(*core, ws_id);
  if (!signer) co_return Result<void>{};
  auto team_key = load_key(*core, ws_id, "", kSlotTeam, *epoch);
  std::vector<Vouch> made;
  Json attests = Json::object();
  for (const auto& r : recipients) {
    std::string signing = signing_key_of(*core, ws_id, r.member_id, r.device_id, r.public_key);
    auto sig =
        attest_device(*signer, ws_id, r.member_id, r.device_id, r.public_key, *epoch, signing);
    if (!sig) continue;
    made.push_back(
        Vouch{r.member_id, r.device_id, r.public_key, *epoch, std::move(*sig), std::move(signing)});
    // The team key's attestation, which the earlier version reads.
    if (team_key) {
      if (auto tag = team_attestation(team_key->fixed<32>(), ws_id, r.member_id, r.device_id,
                                      r.public_key, *epoch))
        attests[r.device_id] = *tag;
    }
  }
  if (made.empty()) co_return Result<void>{};
  Result<void> out;
  if (!attests.empty()) {
    Json body = Json::object();
    body["epoch"] = *epoch;
    body["attests"] = std::move(attests);
    auto answer = co_await cloud->call("PUT", ws_path(ws_id, "/attests"), std::move(body));
    if (!answer) out = fail(std::move(answer.error()));
  }
  co_await publish_vouches(core, cloud, ws_id, std::move(made));
  co_return out;
}

Json take_signer_halves(std::vector<Json>& grants) {
  Json halves = Json::array();
  std::vector<Json> rest;
  rest.reserve(grants.size());
  for (auto& g : grants) {
    const std::string* slot = text_member_ptr(g, "slot");
    if (slot && *slot == kSlotSigner) {
      halves.push_back(std::move(g));
    } else {
      rest.push_back(std::move(g));
    }
  }
  grants = std::move(rest);
  return halves;
}

Task<bool> send_signer_halves(std::shared_ptr<TeamCloud> cloud, std::string ws_id, Json grants) {
  if (!grants.is_array() || grants.empty()) co_return true;
  Json body = Json::object();
  body["grants"] = std::move(grants);
  auto sent = co_await cloud->call("PUT", ws_path(ws_id, "/keys"), std::move(body));
  if (!sent)
    spdlog::info("the cloud did not take the signature's halves: {}", sent.error().message);
  co_return static_cast<bool>(sent);
}

Task<Result<RekeyOutcome>> rekey_team(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                      std::string ws_id, bool replace_master, bool sync_after) {
  const Workspace ws = snapshot(core, ws_id);
  if (!ws.team || !ws.me.is_admin) co_return RekeyOutcome{};
  const Ctx scoped = ctx.in_workspace(ws_id);

  auto policy = co_await require_verified_policy(core, scoped, cloud, ws_id);
  if (!policy) co_return fail(std::move(policy.error()));
  auto listed = co_await cloud->call("GET", ws_path(ws_id, "/members"), std::nullopt);
  if (!listed) co_return fail(std::move(listed.error()));
  // The cloud's list says who is still in; the verified policy says who
  // may be. A member the policy no longer names gets nothing, listed or not.
  std::vector<MemberRec> active = active_members_from(*listed);
  std::erase_if(active, [&](const MemberRec& m) { return !policy->role_of(m.id); });
  std::vector<Recipient> recipients = verified_member_devices(*core, ws, active);
  // A new master key goes only to devices this computer trusted before the
  // removal that replaces it: the removed Admin's signer still checks the
  // vouches she makes for devices listed under anyone until then.
  if (replace_master) {
    if (auto earlier = earlier_devices(*core, ws_id)) {
      const auto own = device_public_key_b64(*core);
      std::erase_if(recipients, [&](const Recipient& r) {
        if (own && *own == r.public_key) return false;
        auto it = earlier->devices.find(r.device_id);
        return it == earlier->devices.end() || it->second.member_id != r.member_id ||
               it->second.public_key != r.public_key;
      });
    }
  }

  auto held_team = read_latest_key_epoch(*core, ws_id, "", kSlotTeam);
  if (!held_team) co_return fail(std::move(held_team.error()));
  const std::int64_t previous = held_team->value_or(0);
  const std::int64_t epoch = previous + 1;
  const seal::SecretBytes team_key = seal::SecretBytes::random(32);

  auto sender = grant_sender(*core);
  if (!sender) co_return fail(std::move(sender.error()));
  auto held_master = read_latest_key_epoch(*core, ws_id, "", kSlotMaster);
  if (!held_master) co_return fail(std::move(held_master.error()));
  std::optional<seal::SecretBytes> old_master;
  if (*held_master) old_master = load_key(*core, ws_id, "", kSlotMaster, **held_master);
  std::optional<seal::SecretBytes> master;
  std::int64_t master_epoch = held_master->value_or(0);
  if (replace_master) {
    master_epoch += 1;
    master = seal::SecretBytes::random(32);
  } else if (old_master) {
    master = *old_master;
  }
  // The vouches of the new epoch are signed with the signer of the master
  // key in force after it: a replaced master key's signer retires with it,
  // and every computer takes the new half from a device it trusted before.
  // A new master key's public half goes along to the devices that do not
  // get the master key itself.
  std::optional<seal::Signer> signer;
  if (master) signer = seal::signer_from_master(master->fixed<32>());

  // The new master key's public half, for the devices of members who are
  // no Admins.
  std::optional<seal::SignerPublic> half;
  if (replace_master) half = seal::signer_from_master(master->fixed<32>()).public_key;

  Json grants = Json::array();
  Json halves = Json::array();
  Json attests = Json::object();
  std::vector<Vouch> vouches;
  for (const auto& r : recipients) {
    auto grant = seal_key_grant(*sender, ws_id, "", kSlotTeam, epoch, r.device_id, r.public_key,
                                team_key.fixed<32>());
    if (!grant) co_return fail(std::move(grant.error()));
    grants.push_back(std::move(*grant));
    // The cloud's attestations under the new team key; the vouches go with
    // the signed policy once the re-key is taken.
    if (auto tag = team_attestation(team_key.fixed<32>(), ws_id, r.member_id, r.device_id,
                                    r.public_key, epoch))
      attests[r.device_id] = *tag;
    if (signer) {
      std::string signing = signing_key_of(*core, ws_id, r.member_id, r.device_id, r.public_key);
      if (auto sig =
              attest_device(*signer, ws_id, r.member_id, r.device_id, r.public_key, epoch, signing))
        vouches.push_back(Vouch{r.member_id, r.device_id, r.public_key, epoch, std::move(*sig),
                                std::move(signing)});
    }
    if (!replace_master) continue;
    const PolicyRole* role = policy->role_of(r.member_id);
    const bool admin = role && role->builtin;
    auto more = admin ? seal_key_grant(*sender, ws_id, "", kSlotMaster, master_epoch, r.device_id,
                                       r.public_key, master->fixed<32>())
                      : seal_key_grant(*sender, ws_id, "", kSlotSigner, master_epoch, r.device_id,
                                       r.public_key, *half);
    if (!more) co_return fail(std::move(more.error()));
    (admin ? grants : halves).push_back(std::move(*more));
  }

  Json body = Json::object();
  body["team"] = epoch;
  body["grants"] = std::move(grants);
  body["attests"] = std::move(attests);
  body["objects"] = Json::array();
  body["expectedTeam"] = previous;

  std::optional<std::string> code;
  std::optional<NextRecoveryDoc> recovery_doc;
  if (master) {
    // The old document's set, opened under the master key it was sealed
    // with, keeps the keys this computer does not hold.
    const std::string recovery_path = ws_path(ws_id, "/recovery");
    auto answer = co_await cloud->call("GET", recovery_path, std::nullopt);
    std::optional<Json> old_doc;
    if (answer) old_doc = recovery_doc_of(*answer);
    Json set = export_key_set(*core, ws_id);
    bool old_opens = true;
    std::optional<Json> old;
    if (old_doc && old_doc->contains("keys")) {
      if (old_master) old = old_key_set(*old_doc, old_master->fixed<32>());
      if (old) {
        set = merge_key_sets(std::move(set), *old);
      } else {
        old_opens = false;
      }
    }
    set["team"][std::to_string(epoch)] = seal::b64_encode_nopad(team_key.span());
    if (replace_master) {
      code = seal::new_recovery_code();
      auto recovery = seal::recovery_key_from_code(*code, seal::as_bytes(ws_id));
      if (!recovery) {
        seal::secure_wipe(*code);
        co_return fail(RpcError::make(ErrorCode::bad_request, recovery.error().display()));
      }
      recovery_doc = new_recovery_doc(*core, ws_id, recovery->fixed<32>(), master->fixed<32>(),
                                      master_epoch, std::move(set), old);
    } else if (old_doc && old_opens) {
      // The wrapping this computer made and keeps, never the cloud's.
      recovery_doc = next_recovery_doc(*core, ws_id, master->fixed<32>(), master_epoch,
                                       std::move(set), old_doc, old);
    }
    if (recovery_doc) body["recoveryBlob"] = recovery_doc->text;
  }

  auto posted = co_await cloud->call("POST", ws_path(ws_id, "/rekey"), std::move(body));
  if (!posted) {
    if (code) seal::secure_wipe(*code);
    co_return fail(std::move(posted.error()));
  }
  if (auto saved = save_key(*core, ws_id, "", kSlotTeam, epoch, team_key); !saved)
    co_return fail(std::move(saved.error()));
  if (replace_master) {
    if (auto saved = save_key(*core, ws_id, "", kSlotMaster, master_epoch, *master); !saved)
      co_return fail(std::move(saved.error()));
  }
  if (recovery_doc) settle_recovery_doc(*core, ws_id, *recovery_doc);
  // The new master key's half for the members who are no Admins, after the
  // re-key the cloud took; a refusal leaves it to the next grant push.
  (void)co_await send_signer_halves(cloud, ws_id, std::move(halves));
  co_await publish_vouches(core, cloud, ws_id, std::move(vouches));
  // Keys of members who are gone leave the verified set with the epoch
  // they could read.
  prune_verified_set(*core, ws_id, active);
  if (sync_after) (void)co_await sync_team_with(core, scoped, cloud, true);
  note_team_epoch(core, ws_id);
  co_return RekeyOutcome{true, std::move(code)};
}

namespace {

std::optional<std::array<std::uint8_t, 32>> key_bytes(std::string_view text) {
  auto pk = seal::decode_base64_std(text);
  if (!pk || pk->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(pk->begin(), pk->end(), key.begin());
  return key;
}

bool builtin_role(const Workspace& ws, const MemberRec& m) {
  return std::any_of(ws.roles.begin(), ws.roles.end(),
                     [&](const RoleRec& r) { return r.id == m.role_id && r.builtin; });
}

// A member's computer introduces the further computers it paired itself,
// and no Admin has vouched for yet, to one Admin's device it holds as
// verified: the device's attestation in the cloud carries, at the current
// team epoch, the introduction that only this device and that Admin's
// device can make. That Admin's computer vouches for the device in turn.
// `verifier` reads `ws` (both the caller's, awaited at once) and `epoch` is
// the latest team key's.
Task<void> introduce_own_devices(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                 const Workspace& ws, const DeviceVerifier& verifier,
                                 std::int64_t epoch) {
  if (epoch < 0) co_return;
  const MemberRec* me = find_member(ws.members, ws.me.member_id);
  if (!me || me->status != "active") co_return;
  std::optional<std::array<std::uint8_t, 32>> admin_key;
  for (const auto& m : ws.members) {
    if (admin_key) break;
    if (m.id == me->id || m.status != "active" || !builtin_role(ws, m)) continue;
    for (const auto& d : m.devices) {
      if (!verifier.attest_valid(m.id, d)) continue;
      if ((admin_key = key_bytes(d.public_key))) break;
    }
  }
  if (!admin_key) co_return;
  const auto own_key = device_public_key_b64(*core);
  Json attests = Json::object();
  // This computer's device key is opened only for a device it introduces.
  std::optional<GrantSender> sender;
  for (const auto& d : me->devices) {
    if ((own_key && d.public_key == *own_key) || !verifier.recorded_for(me->id, d.public_key) ||
        verifier.attest_valid(me->id, d))
      continue;
    auto key = key_bytes(d.public_key);
    if (!key) continue;
    if (!sender) {
      auto opened = grant_sender(*core);
      if (!opened) co_return;
      sender = std::move(*opened);
    }
    auto intro = seal::device_introduction(sender->keys.secret.fixed<32>(), sender->keys.public_key,
                                           *admin_key, true, ws.id, me->id, d.id, *key,
                                           static_cast<std::uint64_t>(epoch));
    if (!intro || (d.attest == *intro && d.attest_epoch == epoch)) continue;
    attests[d.id] = *intro;
  }
  if (attests.empty()) co_return;
  Json body = Json::object();
  body["epoch"] = epoch;
  body["attests"] = std::move(attests);
  auto put = co_await cloud->call("PUT", ws_path(ws.id, "/attests"), std::move(body));
  if (!put) spdlog::warn("introducing a further computer: {}", put.error().message);
}

// On an Admin's computer: the devices another member's verified device
// introduced to this one join the verified set, so that this computer
// vouches for them and seals them the team's keys. Only an introduction at
// the current team epoch by a device of the same member counts.
void take_introductions(const Core& core, const Workspace& ws) {
  const auto epoch = latest_key_epoch(core, ws.id, "", kSlotTeam);
  if (!epoch || *epoch < 0) return;
  auto own = grant_sender(core);
  if (!own) return;
  const DeviceVerifier verifier(core, ws);
  for (const auto& m : ws.members) {
    if (m.id == ws.me.member_id || m.status != "active") continue;
    for (const auto& x : m.devices) {
      if (!x.attest || x.attest_epoch != *epoch || verifier.verified(m.id, x)) continue;
      auto x_key = key_bytes(x.public_key);
      if (!x_key) continue;
      for (const auto& y : m.devices) {
        if (y.id == x.id || !verifier.verified(m.id, y)) continue;
        auto y_key = key_bytes(y.public_key);
        if (!y_key) continue;
        if (seal::verify_device_introduction(own->keys.secret.fixed<32>(), own->keys.public_key,
                                             *y_key, ws.id, m.id, x.id, *x_key,
                                             static_cast<std::uint64_t>(*epoch), *x.attest)) {
          mark_device_verified(core, ws.id, m.id, x.public_key);
          break;
        }
      }
    }
  }
}

// Seals to `d` only the keys it has not been granted yet (by `marks`, or
// earlier in this push by `added`), adding each new grant's mark.
std::vector<Json> new_grants_for(const Core& core, std::string_view ws_id, bool with_master,
                                 const DeviceRec& d, const std::set<std::string>& marks,
                                 std::set<std::string>& added) {
  auto mark_of = [&d](std::string_view slot, std::int64_t epoch) {
    return "|" + d.id + "|" + std::string(slot) + "|" + std::to_string(epoch);
  };
  auto grants = seal_team_keys_for_device(core, ws_id, with_master, d.id, d.public_key,
                                          [&](std::string_view slot, std::int64_t epoch) {
                                            const std::string mark = mark_of(slot, epoch);
                                            return !marks.contains(mark) && !added.contains(mark);
                                          });
  if (!grants) return {};
  for (const auto& g : *grants)
    added.insert(mark_of(g["slot"].get<std::string>(), g["epoch"].get<std::int64_t>()));
  return std::move(*grants);
}

// A member's computer hands the team keys and the signature's halves it
// holds to the member's other computers that it verified itself (paired
// by a code typed here): an Admin's computer seals a re-key only to the
// devices it knows, and a further computer a member paired on her own is
// not among them until an Admin vouches for it.
// `verifier` reads `ws` (both the caller's, awaited at once); only with a
// team key held.
Task<void> push_to_own_devices(CorePtr core, std::shared_ptr<TeamCloud> cloud, const Workspace& ws,
                               const DeviceVerifier& verifier) {
  const std::string& ws_id = ws.id;
  const MemberRec* me = find_member(ws.members, ws.me.member_id);
  if (!me || me->status != "active") co_return;
  const auto own_key = device_public_key_b64(*core);
  const std::set<std::string> marks = team_keys_of(*core)->granted_marks(*core->store, ws_id);
  std::set<std::string> added;
  std::vector<Json> queued;
  for (const auto& d : me->devices) {
    if ((own_key && d.public_key == *own_key) || !verifier.recorded_for(me->id, d.public_key))
      continue;
    for (auto& g : new_grants_for(*core, ws_id, false, d, marks, added))
      queued.push_back(std::move(g));
  }
  if (queued.empty()) co_return;
  Json halves = take_signer_halves(queued);
  Json body = Json::object();
  body["grants"] = Json(std::move(queued));
  std::set<std::string> sent;
  if (!body["grants"].empty()) {
    auto put = co_await cloud->call("PUT", ws_path(ws_id, "/keys"), std::move(body));
    if (!put) co_return;
    for (const auto& m : added)
      if (m.find("|" + std::string(kSlotSigner) + "|") == std::string::npos) sent.insert(m);
  }
  if (co_await send_signer_halves(cloud, ws_id, std::move(halves))) sent = added;
  team_keys_of(*core)->add_granted_marks(*core->store, ws_id, sent);
}

}  // namespace

Task<void> push_key_grants(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                           std::string ws_id) {
  auto guard = TeamGuard::try_acquire(team_keys_of(*core)->grant_pushes, ws_id);
  if (!guard) co_return;
  const Ctx scoped = ctx.in_workspace(ws_id);
  const Workspace ws = workspace_record_copy(core->spaces, ws_id);
  if (!ws.team) co_return;
  if (!ws.me.is_admin) {
    // Both steps hand on only to this member's other devices: with none
    // listed, nothing is read for them.
    const MemberRec* me = find_member(ws.members, ws.me.member_id);
    if (!me || me->status != "active") co_return;
    const auto own_key = device_public_key_b64(*core);
    if (std::none_of(me->devices.begin(), me->devices.end(),
                     [&](const DeviceRec& d) { return !own_key || d.public_key != *own_key; }))
      co_return;
    // The team key's epoch and what verifies a device are read once for
    // both steps: the first writes only the marks of the grants it sent.
    const auto epoch = latest_key_epoch(*core, ws_id, "", kSlotTeam);
    if (!epoch) co_return;
    const DeviceVerifier verifier(*core, ws, *epoch);
    co_await push_to_own_devices(core, cloud, ws, verifier);
    co_await introduce_own_devices(core, cloud, ws, verifier, *epoch);
    co_return;
  }
  auto policy = co_await verify_team_policy(core, scoped, cloud, ws_id, ws);
  if (!policy) co_return;

  const auto noted = kv_get<std::map<std::string, std::string>>(*core->store, "devices:" + ws_id)
                         .value_or(std::map<std::string, std::string>{});
  const auto current = active_device_members(ws.members);
  const auto noted_epoch = kv_get<std::int64_t>(*core->store, "teamepoch:" + ws_id);
  const std::int64_t latest = latest_key_epoch(*core, ws_id, "", kSlotTeam).value_or(0);
  bool checked = false;
  if (!noted_epoch || *noted_epoch >= latest) {
    checked = true;
    for (const auto& [device, member] : noted) {
      if (current.contains(device)) continue;
      (void)co_await rekey_team(core, scoped, cloud, ws_id, false);
      co_return;
    }
  }
  if (!checked || noted != current) note_team_epoch(core, ws_id);
  const auto team_epoch = latest_key_epoch(*core, ws_id, "", kSlotTeam);
  if (!team_epoch) co_return;

  take_introductions(*core, ws);
  const std::set<std::string> marks = team_keys_of(*core)->granted_marks(*core->store, ws_id);
  (void)verified_key_set(*core, ws_id, ws.members);
  // Nothing since has written a key: the epoch read above still holds.
  const DeviceVerifier verifier(*core, ws, *team_epoch);
  std::vector<Recipient> to_attest;
  Json queued = Json::array();
  std::set<std::string> added;
  for (const auto& m : ws.members) {
    if (m.status != "active") continue;
    for (const auto& d : m.devices) {
      const PolicyRole* role = policy->role_of(m.id);
      if (!role || !verifier.verified(m.id, d)) continue;
      // Vouched for only what this computer checked itself: its own pairings.
      if (verifier.recorded_for(m.id, d.public_key) && !verifier.attest_valid(m.id, d))
        to_attest.push_back({m.id, d.id, d.public_key});
      for (auto& g : new_grants_for(*core, ws_id, role && role->builtin, d, marks, added))
        queued.push_back(std::move(g));
    }
  }
  // The signature's halves go in a request of their own, after the keys.
  std::set<std::string> added_halves;
  for (const auto& mark : added)
    if (mark.find("|" + std::string(kSlotSigner) + "|") != std::string::npos)
      added_halves.insert(mark);
  for (const auto& mark : added_halves) added.erase(mark);
  Json halves = Json::array();
  {
    Json rest = Json::array();
    for (auto& g : queued) {
      const std::string* slot = text_member_ptr(g, "slot");
      (slot && *slot == kSlotSigner ? halves : rest).push_back(std::move(g));
    }
    queued = std::move(rest);
  }
  if (!queued.empty()) {
    Json body = Json::object();
    body["grants"] = std::move(queued);
    auto sent = co_await cloud->call("PUT", ws_path(ws_id, "/keys"), std::move(body));
    if (sent) team_keys_of(*core)->add_granted_marks(*core->store, ws_id, added);
  }
  if (!halves.empty() && co_await send_signer_halves(cloud, ws_id, std::move(halves)))
    team_keys_of(*core)->add_granted_marks(*core->store, ws_id, added_halves);
  if (!to_attest.empty())
    (void)co_await push_device_attest(core, cloud, ws_id, std::move(to_attest));
}

void record_pending_rekey(const Core& core, std::string_view ws_id, bool master) {
  const std::string key = "pendingrekey:" + std::string(ws_id);
  auto old = kv_get<Json>(*core.store, key);
  const bool was_master = old && old->is_object() && old->value("master", false);
  Json record = Json::object();
  record["master"] = master || was_master;
  (void)kv_put_json(*core.store, key, record);
}

bool has_pending_rekey(const Core& core, std::string_view ws_id) {
  return kv_get<Json>(*core.store, "pendingrekey:" + std::string(ws_id)).has_value();
}

Task<void> finish_pending_rekey(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                                std::string ws_id) {
  const std::string key = "pendingrekey:" + ws_id;
  auto record = kv_get<Json>(*core->store, key);
  if (!record) co_return;
  // The re-key syncs again at its end; that sync must not start it twice.
  auto guard = TeamGuard::try_acquire(team_keys_of(*core)->pending_rekeys, ws_id);
  if (!guard) co_return;
  const bool master = record->is_object() && record->value("master", false);
  auto outcome = co_await rekey_team(core, ctx, cloud, ws_id, master, false);
  if (!outcome || !outcome->rekeyed) co_return;
  // The new code is kept before the pending record goes, so that it
  // outlives a computer with no window open; the window shows it from the
  // event or from team.recovery.pending.
  if (outcome->recovery_code) {
    if (auto kept = keep_recovery_code(*core, ws_id, *outcome->recovery_code); !kept)
      spdlog::warn("keeping the new recovery code of a re-key: {}", kept.error().message);
  }
  (void)kv_delete(*core->store, key);
  if (outcome->recovery_code) {
    Json event = Json::object();
    event["workspaceId"] = ws_id;
    event["recoveryCode"] = *outcome->recovery_code;
    seal::secure_wipe(*outcome->recovery_code);
    emit_event(*core, ctx.in_workspace(ws_id), "recovery", std::move(event));
  }
}

Task<void> after_keys_pulled(CorePtr core, Ctx ctx, std::shared_ptr<TeamCloud> cloud,
                             std::string ws_id) {
  co_await finish_pending_rekey(core, ctx, cloud, ws_id);
  co_await push_key_grants(core, ctx, cloud, ws_id);
}

}  // namespace rz
