// Who may use a shared object and on which devices, its keys sealed to
// them, and the snapshot of what was sealed.
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/share/sharing.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/key_grant.h"
#include "core/team/keys.h"
#include "core/team/policy.h"
#include "core/workspace/object_access.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {

namespace {

// Works out who may use an owned object and on which devices, seals its keys to those devices, and
// keeps a per-workspace record of the result. The share document and the policy give a
// member-to-level map, that map gives a device map, and seal_object_keys turns both into grants.
// share_recipients then packs epoch, levels, devices and e-mails into a Snap, stored as one JSON
// text per workspace. A later pass compares fresh maps with that Snap to tell a plain re-seal from
// a loss of access, so the functions that build device maps must follow the same rules.
std::string snapshot_key(std::string_view ws_id) { return "sharedto:" + std::string(ws_id); }

// Accepts two shapes: an array of epoch, members, devices and optionally e-mails, or an object
// with those names. An array of three therefore reads as a snapshot without e-mails. One malformed
// level, owner or e-mail rejects the entire entry instead of dropping that item.
std::optional<Snap> read_snap(const Json& v) {
  Json epoch, members, devices, emails = Json::object();
  if (v.is_array()) {
    if (v.size() < 3 || v.size() > 4) return std::nullopt;
    epoch = v[0];
    members = v[1];
    devices = v[2];
    if (v.size() == 4) emails = v[3];
  } else if (v.is_object()) {
    if (!v.contains("epoch") || !v.contains("members") || !v.contains("devices"))
      return std::nullopt;
    epoch = v["epoch"];
    members = v["members"];
    devices = v["devices"];
    if (v.contains("emails")) emails = v["emails"];
  } else {
    return std::nullopt;
  }
  if (!epoch.is_number_integer() || !members.is_object() || !devices.is_object() ||
      !emails.is_object())
    return std::nullopt;
  Snap s;
  s.epoch = epoch.get<std::int64_t>();
  for (const auto& [id, level] : members.items()) {
    auto a = read_access(level);
    if (!a) return std::nullopt;
    // A level of none is left out, so a member without access is always an absent key. The share
    // sync compares these maps with ==, and an explicit none would look like a change.
    if (*a != Access::none) s.members[id] = *a;
  }
  for (const auto& [id, owner] : devices.items()) {
    if (!owner.is_string()) return std::nullopt;
    s.devices[id] = owner.get<std::string>();
  }
  for (const auto& [id, email] : emails.items()) {
    if (!email.is_string()) return std::nullopt;
    s.emails[id] = email.get<std::string>();
  }
  return s;
}

// Folds "not listed" into Access::none, so callers can compare levels without a separate missing
// case.
Access member_entry(const ShareDoc& doc, std::string_view member_id) {
  auto it = doc.members.find(std::string(member_id));
  return it == doc.members.end() ? Access::none : it->second;
}

std::optional<std::string> own_device(const Core& core) {
  auto id = device_id(core);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

// All or nothing: one unreadable entry, a repeated name or a root that is not an object gives an
// empty map, never a partial one.
Snapshots read_snapshots(std::string_view text) {
  std::vector<std::string> repeated;
  JsonParseFailure failure;
  auto parsed = parse_json_noting_repeats(text, {}, repeated, failure);
  if (!parsed || !parsed->is_object() || !repeated.empty()) return {};
  Snapshots out;
  for (const auto& [id, v] : parsed->items()) {
    auto s = read_snap(v);
    if (!s) return {};
    out[id] = std::move(*s);
  }
  return out;
}

// Writes the object shape only; the array shape is understood on reading but not produced here.
// The share sync also uses this text as part of its basis, comparing it with what the store gives
// back.
std::string snapshots_text(const Snapshots& snaps) {
  Json j = Json::object();
  for (const auto& [id, s] : snaps) {
    Json e = Json::object();
    e["epoch"] = s.epoch;
    e["members"] = access_json(s.members);
    Json devices = Json::object();
    for (const auto& [d, m] : s.devices) devices[d] = m;
    e["devices"] = std::move(devices);
    Json emails = Json::object();
    for (const auto& [m, email] : s.emails) emails[m] = email;
    e["emails"] = std::move(emails);
    j[id] = std::move(e);
  }
  return to_text(j);
}

// A failed read, a key that was never written and a text that can't be parsed all come back as an
// empty map.
Snapshots load_share_snapshot(const Core& core, std::string_view ws_id) {
  auto text = kv_read_checked(*core.store, snapshot_key(ws_id));
  if (!text || !*text) return {};
  return read_snapshots(**text);
}

// The outer optional is the read itself, the inner one the value, so nullopt covers both a failed
// read and an absent key. An empty but present snapshot is still a text.
std::optional<std::string> load_share_snapshot_text(const Core& core, std::string_view ws_id) {
  auto text = kv_read_checked(*core.store, snapshot_key(ws_id));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The result of the write is dropped and nothing is reported to the caller.
void store_share_snapshot_text(const Core& core, std::string_view ws_id, std::string_view text) {
  (void)kv_put_text(*core.store, snapshot_key(ws_id), text);
}

void store_share_snapshot(const Core& core, std::string_view ws_id, const Snapshots& snaps) {
  const std::string key = snapshot_key(ws_id);
  const std::string text = snapshots_text(snaps);
  (void)kv_put_text(*core.store, key, text);
}

std::optional<std::string> stored_sealed_shares(const Core& core, std::string_view ws_id,
                                                std::string_view object_id) {
  auto meta = object_meta_text(*core.store, ws_id, object_id);
  if (!meta) return std::nullopt;
  auto parsed = parse_json(*meta);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto s = parsed->find("sealedShares");
  if (s == parsed->end() || !s->is_string()) return std::nullopt;
  return s->get<std::string>();
}

// The sealed readable part as the local store has it now. After an unclear answer from the cloud,
// rotate_object_keys syncs and compares this text with the one it sent to learn whether its
// request was taken.
std::optional<std::string> stored_sealed_read(const Core& core, std::string_view ws_id,
                                              std::string_view object_id) {
  auto parts = live_object_parts(*core.store, ws_id, object_id);
  if (!parts) return std::nullopt;
  return std::move(parts->read);
}

// nullopt means the shares can't be known here, which differs from an empty document, meaning
// shared with nobody. Callers must keep the two apart: taking unknown for empty would look as if
// every recipient had lost access. Objects that are not connections have no document of their own
// and get the empty one.
std::optional<ShareDoc> object_share_doc(const Core& core, const Workspace& ws,
                                         const WorkspaceObject& obj) {
  if (obj.type != "connection") return ShareDoc{};
  const auto sealed = stored_sealed_shares(core, ws.id, obj.id);
  if (sealed) {
    auto bytes = seal::decode_base64_std(*sealed);
    // The write key must be the one of the object's current epoch, and the context repeats
    // workspace, connection and epoch. A document sealed at epoch 4 thus doesn't open once the
    // object is at epoch 5. Any failure here falls through to the rule for the plain copies.
    auto key = load_env_key(core, ws.id, obj.id, "write", obj.epoch);
    if (bytes && key) {
      auto opened = seal::open_sym(key->fixed<32>(), *bytes,
                                   seal::as_bytes(share_doc_context(ws.id, obj.id, obj.epoch)));
      if (opened) {
        auto doc = read_share_doc(
            std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
        if (doc) return *doc;
      }
    }
  }
  // The plain copies come from the cloud unsigned: they are taken only for
  // a connection handed over from a member who left, or for one that was
  // never shared (nothing sealed, nothing listed).
  const ObjMeta meta = obj.meta.value_or(ObjMeta{});
  // A sealed text that is present but didn't open still counts as shared, so without a transfer
  // the answer below is nullopt rather than an empty document.
  const bool never_shared =
      !sealed && !meta.share_all && (!meta.shares.is_object() || meta.shares.empty());
  if (!meta.transfer_from && !never_shared) return std::nullopt;
  ShareDoc doc;
  if (meta.share_all) {
    const Access a = parse_access(*meta.share_all);
    if (a != Access::none) doc.all = a;
  }
  if (meta.shares.is_object()) {
    for (const auto& [id, level] : meta.shares.items()) {
      const Access a = level.is_string() ? parse_access(level.get<std::string>()) : Access::none;
      if (a != Access::none) doc.members[id] = a;
    }
  }
  return doc;
}

// Effective access of the other active members; nullopt when a connection's document is unknown.
// `over` stands in for the stored document of one object, so access can be computed for a document
// that is not yet sealed or stored.
std::optional<AccessMap> object_member_access(const Core& core, const Workspace& ws,
                                              const PolicyDoc& policy, const WorkspaceObject& obj,
                                              const ShareOverride* over) {
  if (obj.type == "connection") {
    std::optional<ShareDoc> doc;
    if (over && over->object_id == obj.id) {
      doc = over->doc;
    } else {
      doc = object_share_doc(core, ws, obj);
    }
    if (!doc) return std::nullopt;
    AccessMap out;
    for (const auto& m : ws.members) {
      // This member is left out because the functions that build device maps handle the owner's
      // own devices separately.
      if (m.status != "active" || m.id == ws.me.member_id) continue;
      // The wider of the two grants counts, then the policy for the connection's environment caps
      // it. With everyone at read, this member at write and a policy of read, the maximum is write
      // and the result is read.
      const Access requested = std::max(doc->all.value_or(Access::none), member_entry(*doc, m.id));
      const Access level = lower_access(requested, policy.env_access(m.id, obj.env_id));
      if (level != Access::none) out[m.id] = level;
    }
    return out;
  }
  AccessMap out;
  if (obj.type != "tunnel") return out;
  // A tunnel has no share document: its recipients are the union of those of this member's own
  // readable connections that name it in tunnelId. The recursion goes one level deep, since only
  // connections are passed on.
  for (const auto& conn : ws.objects) {
    if (conn.type != "connection" || !owns_object(ws, conn) || !conn.read ||
        !conn.read->is_object())
      continue;
    auto t = conn.read->find("tunnelId");
    if (t == conn.read->end() || !t->is_string() || *t != obj.id) continue;
    auto access = object_member_access(core, ws, policy, conn, over);
    if (!access) continue;
    for (const auto& [member, level] : *access) {
      // Tunnels are granted at read whatever the connection's level, as seal_object_keys gives
      // them no write key. The policy must also allow the member something in the tunnel's
      // environment, which may differ from the connection's.
      if (policy.env_access(member, obj.env_id) != Access::none) out[member] = Access::read;
    }
  }
  return out;
}

// Maps device id to owning member: the owner's other devices plus the verified devices of everyone
// in `access`.
DeviceMap recipient_devices(const Core& core, const Workspace& ws, const AccessMap& access) {
  DeviceMap out;
  const auto own = own_device(core);
  for (const auto& [id, key] : verified_devices_of(core, ws, ws.me.member_id)) {
    // This computer is left out, here and in seal_object_keys. If only one of them did so, the
    // stored and the fresh maps would differ on every pass.
    if (own && id == *own) continue;
    out[id] = ws.me.member_id;
  }
  for (const auto& [member, level] : access) {
    for (const auto& [id, key] : verified_devices_of(core, ws, member)) out[id] = member;
  }
  return out;
}

// Same rules as the overload above, but on verified devices the caller has already collected, so a
// pass over many objects uses one consistent set.
DeviceMap recipient_devices(const Core& core, const Workspace& ws, const AccessMap& access,
                            const MemberDevices& verified) {
  DeviceMap out;
  const auto own = own_device(core);
  auto devices_of = [&verified](const std::string& member) {
    // Static because the lambda returns a pointer to it for a member without verified devices.
    static const std::vector<std::pair<std::string, std::string>> none;
    auto it = verified.find(member);
    return it != verified.end() ? &it->second : &none;
  };
  for (const auto& [id, key] : *devices_of(ws.me.member_id)) {
    if (own && id == *own) continue;
    out[id] = ws.me.member_id;
  }
  for (const auto& [member, level] : access) {
    for (const auto& [id, key] : *devices_of(member)) out[id] = member;
  }
  return out;
}

// Compares device ids only and names each owner once. With old {d1: a, d2: a, d3: b} and new {d3:
// b} the result is {a}. It can contain this member too, when one of their own devices is gone.
std::set<std::string> lost_device_owners(const DeviceMap& old_map, const DeviceMap& new_map) {
  std::set<std::string> out;
  for (const auto& [device, member] : old_map) {
    if (!new_map.contains(device)) out.insert(member);
  }
  return out;
}

// Builds the grants without sending them. The first one that fails ends the call with its error,
// so a caller never gets a partial list. `write_key` may be null, in which case only read grants
// are made.
Result<SealedKeys> seal_object_keys(const Core& core, const Workspace& ws,
                                    const WorkspaceObject& obj, const AccessMap& access,
                                    std::int64_t epoch, const seal::SecretBytes& read_key,
                                    const seal::SecretBytes* write_key) {
  const bool tunnel = obj.type == "tunnel";
  const auto own = own_device(core);
  SealedKeys out;
  auto grant = [&](const std::string& device, const std::string& public_key, std::string_view slot,
                   const seal::SecretBytes& key) -> Result<void> {
    auto g = seal_key_grant(core, ws.id, obj.id, slot, epoch, device, public_key, key.fixed<32>());
    if (!g) return fail(std::move(g.error()));
    out.grants.push_back(std::move(*g));
    return {};
  };
  for (const auto& [id, key] : verified_devices_of(core, ws, ws.me.member_id)) {
    if (auto r = grant(id, key, "read", read_key); !r) return fail(std::move(r.error()));
    if (!tunnel && write_key) {
      if (auto r = grant(id, key, "write", *write_key); !r) return fail(std::move(r.error()));
    }
    // This computer does get grants like the owner's other devices; it is only kept out of the
    // device map, to match recipient_devices.
    if (!own || id != *own) out.devices[id] = ws.me.member_id;
  }
  for (const auto& [member, level] : access) {
    for (const auto& [id, key] : verified_devices_of(core, ws, member)) {
      if (auto r = grant(id, key, "read", read_key); !r) return fail(std::move(r.error()));
      // A member at read gets one grant per device, a member at write two. For a tunnel the write
      // key is ignored even when given.
      if (level == Access::write && !tunnel && write_key) {
        if (auto r = grant(id, key, "write", *write_key); !r) return fail(std::move(r.error()));
      }
      out.devices[id] = member;
    }
  }
  return out;
}

// Members come from `access`, not from the devices, so a member without a verified device is still
// recorded.
Snap share_recipients(const Workspace& ws, std::int64_t epoch, const AccessMap& access,
                      const DeviceMap& devices) {
  Snap s;
  s.epoch = epoch;
  s.members = access;
  s.devices = devices;
  // E-mails are kept beside the ids so that a later notice can name someone who is no longer in
  // the member list. An id not listed now gets no entry.
  auto add_email = [&](const std::string& member) {
    for (const auto& m : ws.members) {
      if (m.id == member) s.emails[member] = m.email;
    }
  };
  for (const auto& [member, level] : access) add_email(member);
  for (const auto& [device, member] : devices) add_email(member);
  return s;
}

}  // namespace rz
