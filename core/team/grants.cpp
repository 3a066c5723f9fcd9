// Verified devices, the pull of grants sealed to this device and the
// grants to a newly confirmed device.
#include "core/team/grants.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/key_grant.h"
#include "core/team/keys.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "seal/attest.h"
#include "seal/base64.h"

namespace rz {
namespace {

std::string verified_key(std::string_view ws) { return "verified:" + std::string(ws); }

Workspace clone_workspace(const CorePtr& core, std::string_view ws_id) {
  auto handle = workspace_handle(core->spaces, std::string(ws_id));
  std::shared_lock lock(handle->lock);
  return handle->ws;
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

bool workspace_wide(std::string_view slot) { return slot == kSlotTeam || slot == kSlotMaster; }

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

bool attest_matches(const std::optional<std::int64_t>& latest,
                    const std::optional<seal::SecretBytes>& team_key, std::string_view ws_id,
                    std::string_view member_id, const DeviceRec& device) {
  if (!device.attest_epoch || !device.attest) return false;
  if (!latest || *latest != *device.attest_epoch || *latest < 0 || !team_key) return false;
  auto pk = seal::decode_base64_std(device.public_key);
  if (!pk || pk->size() != 32) return false;
  std::array<std::uint8_t, 32> public_key{};
  std::copy(pk->begin(), pk->end(), public_key.begin());
  return seal::verify_attestation(team_key->fixed<32>(), ws_id, member_id, device.id, public_key,
                                  static_cast<std::uint64_t>(*latest), *device.attest);
}

}  // namespace

bool device_attest_valid(const Core& core, std::string_view ws_id, std::string_view member_id,
                         const DeviceRec& device) {
  if (!device.attest_epoch || !device.attest) return false;
  auto latest = latest_key_epoch(core, ws_id, "", kSlotTeam);
  if (!latest) return false;
  return attest_matches(latest, load_key(core, ws_id, "", kSlotTeam, *latest), ws_id, member_id,
                        device);
}

DeviceVerifier::DeviceVerifier(const Core& core, const Workspace& ws) : ws_(ws) {
  if (auto own = device_public_key_b64(core)) own_ = *own;
  epoch_ = latest_key_epoch(core, ws.id, "", kSlotTeam);
  if (epoch_) team_key_ = load_key(core, ws.id, "", kSlotTeam, *epoch_);
  if (ws.me.is_admin) verified_ = kv_get<std::set<std::string>>(*core.store, verified_key(ws.id));
}

bool DeviceVerifier::verified(std::string_view member_id, const DeviceRec& device) const {
  if (member_id == ws_.me.member_id && own_ && *own_ == device.public_key) return true;
  if (attest_valid(member_id, device)) return true;
  if (!ws_.me.is_admin) return false;
  return verified_ && verified_->contains(device.public_key);
}

bool DeviceVerifier::attest_valid(std::string_view member_id, const DeviceRec& device) const {
  return attest_matches(epoch_, team_key_, ws_.id, member_id, device);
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
    for (const auto& d : m->devices)
      if (device_verified(core, ws, member_id, d)) out.emplace_back(d.id, d.public_key);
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

void mark_device_verified(const Core& core, std::string_view ws_id, std::string_view public_key) {
  auto set = kv_get<std::set<std::string>>(*core.store, verified_key(ws_id))
                 .value_or(std::set<std::string>{});
  set.insert(std::string(public_key));
  if (auto own = device_public_key_b64(core)) set.insert(*own);
  (void)kv_put(*core.store, verified_key(ws_id), set);
}

Task<Result<int>> pull_sealed_keys(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                   std::string ws_id) {
  auto dev = device_id(*core);
  if (!dev) co_return fail(std::move(dev.error()));
  const std::string path =
      "/v1/workspaces/" + url_encode(ws_id) + "/keys?device=" + url_encode(*dev);
  auto answer = co_await cloud->call("GET", path, std::nullopt);
  if (!answer) co_return fail(std::move(answer.error()));
  auto pair = load_or_create_device_key(*core);
  if (!pair) co_return fail(std::move(pair.error()));
  if (!answer->is_array()) co_return 0;

  std::vector<Offered> plain, wide;
  for (const auto& g : *answer) {
    if (!g.is_object()) continue;
    Offered o{&g, text_or_empty(g, "objectId"), text_or_empty(g, "slot"), epoch_or_zero(g)};
    (workspace_wide(o.slot) && o.object_id.empty() ? wide : plain).push_back(std::move(o));
  }
  // Team and master keys in ascending epochs, so that a run of rotations
  // arrives in one pull.
  std::stable_sort(wide.begin(), wide.end(),
                   [](const Offered& a, const Offered& b) { return a.epoch < b.epoch; });

  int stored = 0;
  auto take = [&](const Offered& o) -> Result<bool> {
    if (load_key(*core, ws_id, o.object_id, o.slot, o.epoch)) return false;
    auto key = open_key_grant(ws_id, *o.grant, pair->secret.fixed<32>(), pair->public_key);
    if (!key) return false;
    if (auto saved = save_key(*core, ws_id, o.object_id, o.slot, o.epoch, *key); !saved)
      return fail(std::move(saved.error()));
    ++stored;
    return true;
  };

  for (const auto& o : plain) {
    // A key row the store could not answer for is never written over.
    auto exists = key_row_exists(*core, ws_id, o.object_id, o.slot, o.epoch);
    if (!exists) co_return fail(std::move(exists.error()));
    auto took = take(o);
    if (!took) co_return fail(std::move(took.error()));
  }

  std::optional<bool> awaiting;  // read once, only when needed
  for (std::string_view slot : {kSlotTeam, kSlotMaster}) {
    auto latest = read_latest_key_epoch(*core, ws_id, "", slot);
    if (!latest) co_return fail(std::move(latest.error()));
    std::optional<std::int64_t> held = *latest;
    if (!held) {
      if (!awaiting) {
        auto pairing = kv_read_checked(*core, "devpair:" + ws_id);
        if (!pairing) co_return fail(std::move(pairing.error()));
        awaiting = pairing->has_value();
      }
      if (!*awaiting) continue;
      // The first key of the slot: the newest epoch offered that opens.
      for (auto it = wide.rbegin(); it != wide.rend(); ++it) {
        if (it->slot != slot) continue;
        auto took = take(*it);
        if (!took) co_return fail(std::move(took.error()));
        if (*took) {
          held = it->epoch;
          break;
        }
      }
      continue;
    }
    for (const auto& o : wide) {
      if (o.slot != slot || *held == INT64_MAX || o.epoch != *held + 1) continue;
      auto took = take(o);
      if (!took) co_return fail(std::move(took.error()));
      if (*took) held = o.epoch;
    }
  }
  co_return stored;
}

Result<std::vector<Json>> grant_keys_to_device(const CorePtr& core, std::string_view ws_id,
                                               std::string_view dev, std::string_view pk) {
  const Workspace ws = clone_workspace(core, ws_id);
  std::vector<Json> grants;
  if (!ws.team) return grants;
  for (const auto& obj : ws.objects) {
    if (obj.type != "connection" && obj.type != "tunnel") continue;
    const bool tunnel = obj.type == "tunnel";
    std::vector<std::string_view> slots;
    if (owns_object(ws, obj)) {
      slots = tunnel ? std::vector<std::string_view>{kSlotRead}
                     : std::vector<std::string_view>{kSlotRead, kSlotWrite};
    } else {
      const Access a = lower_access(object_access(ws, obj), env_access(ws, obj.env_id));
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
      auto grant = seal_key_grant(ws_id, obj.id, slot, obj.epoch, dev, pk, key->fixed<32>());
      if (!grant) return fail(std::move(grant.error()));
      grants.push_back(std::move(*grant));
    }
  }
  return grants;
}

}  // namespace rz
