// The record of devices verified here under the current Admin signature.
#include "core/team/succession.h"

#include <algorithm>

#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/team/device.h"
#include "core/team/keys.h"
#include "core/team/policy.h"
#include "core/team/signer.h"

namespace rz {
namespace {

std::string record_key(std::string_view ws) { return "earlier:" + std::string(ws); }

std::set<std::string> stored_set(const Core& core, std::string_view prefix, std::string_view ws) {
  return kv_get<std::set<std::string>>(*core.store, std::string(prefix) + std::string(ws))
      .value_or(std::set<std::string>{});
}

bool active_member(const Workspace& ws, std::string_view member_id) {
  return std::any_of(ws.members.begin(), ws.members.end(),
                     [&](const MemberRec& m) { return m.id == member_id && m.status == "active"; });
}

Json record_json(const EarlierDevices& r) {
  Json devices = Json::object();
  for (const auto& [id, d] : r.devices)
    devices[id] = Json{{"member", d.member_id}, {"key", d.public_key}};
  Json admins = Json::array();
  for (const auto& a : r.admins) admins.push_back(a);
  return Json{{"epoch", r.epoch}, {"frozen", r.frozen}, {"admins", admins}, {"devices", devices}};
}

}  // namespace

// The pointer leads into this record and lasts only as long as its entry does. Membership is
// checked against `ws` at each call, so a device of an Admin who has left since the record was
// written gives null.
const EarlierDevice* EarlierDevices::admin_device(const Workspace& ws, std::string_view device_id,
                                                  std::string_view public_key) const {
  auto it = devices.find(std::string(device_id));
  if (it == devices.end() || it->second.public_key != public_key) return nullptr;
  const std::string& member = it->second.member_id;
  if (!admins.contains(member) || !active_member(ws, member)) return nullptr;
  return &it->second;
}

std::optional<EarlierDevices> earlier_devices(const Core& core, std::string_view ws_id) {
  auto stored = kv_get<Json>(*core.store, record_key(ws_id));
  if (!stored || !stored->is_object()) return std::nullopt;
  EarlierDevices out;
  auto epoch = stored->find("epoch");
  // Without an epoch the record can't be matched to a signer, so it counts as none; a bad device
  // entry is only skipped.
  if (epoch == stored->end() || !epoch->is_number_integer()) return std::nullopt;
  out.epoch = epoch->get<std::int64_t>();
  out.frozen = stored->value("frozen", false);
  if (auto a = stored->find("admins"); a != stored->end() && a->is_array())
    for (const auto& id : *a)
      if (id.is_string()) out.admins.insert(id.get<std::string>());
  if (auto d = stored->find("devices"); d != stored->end() && d->is_object())
    for (const auto& [id, entry] : d->items()) {
      if (!entry.is_object()) continue;
      const std::string* member = text_member_ptr(entry, "member");
      const std::string* key = text_member_ptr(entry, "key");
      if (member && key) out.devices[id] = EarlierDevice{*member, *key};
    }
  // Members removed here count for nothing, whatever the record says.
  const auto removed = stored_set(core, "removed:", ws_id);
  for (const auto& m : removed) out.admins.erase(m);
  // Only the copy handed out is filtered here; the stored record loses these devices when
  // note_earlier_devices next writes it.
  std::erase_if(out.devices, [&](const auto& e) { return removed.contains(e.second.member_id); });
  return out;
}

void note_earlier_devices(const Core& core, const Workspace& ws) {
  if (!ws.team) return;
  const auto current = current_signer(held_signers(core, ws.id));
  if (!current) return;
  // Without a team key this is 0, and the filter below then drops vouches for epoch 1 and later.
  const std::int64_t team_epoch = latest_key_epoch(core, ws.id, "", kSlotTeam).value_or(0);
  const auto policy = policy_in_force(core, ws.id);
  // Judged by the policy in force, not by the role the member list gives; without a policy nobody
  // is an Admin here.
  auto admin = [&](std::string_view member) {
    const PolicyRole* role = policy ? policy->doc.role_of(member) : nullptr;
    return role && role->builtin;
  };

  EarlierDevices next;
  next.epoch = current->epoch;
  // Under the same signer epoch the held record is carried on. With a record of epoch 3 and a
  // current half of epoch 4, `next` stays empty and is filled anew.
  if (auto held = earlier_devices(core, ws.id); held && held->epoch == current->epoch) {
    next = std::move(*held);
    // Checked before devices are added, so the sync that shows a listed Admin gone adds none. The
    // flag is stored and read back, so within this signer epoch it holds even if that Admin
    // returns.
    for (const auto& a : next.admins)
      if (!active_member(ws, a) || !admin(a)) next.frozen = true;
    if (next.frozen) {
      (void)kv_put_json(*core.store, record_key(ws.id), record_json(next));
      return;
    }
  }

  // A vouch for an epoch this computer has not reached yet proves no
  // earlier trust: an Admin's re-key signs its vouches for the epoch it
  // brings, and they count here from that epoch on.
  std::vector<HeldSigner> signers{*current};
  std::vector<Vouch> vouches = known_vouches(core, ws.id);
  // With team epoch 5, a vouch at 6 is dropped here and one at 4 fails the minimum passed to
  // vouched_for, leaving those at exactly 5.
  std::erase_if(vouches, [&](const Vouch& v) { return v.epoch > team_epoch; });
  const auto verified = stored_set(core, "verified:", ws.id);
  const auto removed = stored_set(core, "removed:", ws.id);
  const auto own = device_public_key_b64(core);
  for (const auto& m : ws.members) {
    if (m.status != "active" || removed.contains(m.id)) continue;
    for (const auto& d : m.devices) {
      const bool own_device = own && *own == d.public_key;
      // This computer's own key counts only under its own member, even if a vouch names it under
      // another.
      if (own_device && m.id != ws.me.member_id) continue;
      const bool trusted = own_device || verified.contains(d.public_key) ||
                           vouched_for(signers, vouches, ws.id, m.id, d, team_epoch);
      if (!trusted) continue;
      // A device listed with a new key or member replaces its old entry; one that no longer
      // verifies keeps the entry carried over.
      next.devices.insert_or_assign(d.id, EarlierDevice{m.id, d.public_key});
      // An Admin without a trusted device isn't added, so the record doesn't freeze when such an
      // Admin leaves.
      if (admin(m.id)) next.admins.insert(m.id);
    }
  }
  (void)kv_put_json(*core.store, record_key(ws.id), record_json(next));
}

}  // namespace rz
