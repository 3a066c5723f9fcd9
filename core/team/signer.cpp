// The Admin signature's halves held here, vouches and their check.
#include "core/team/signer.h"

#include <algorithm>

#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/team/device.h"
#include "core/team/keys.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/base64.h"

namespace rz {
namespace {

// Decodes Base64 text and answers only when it holds exactly 32 bytes. Callers take none as a
// refusal, so no key of another length ever gets into a vouch message.
std::optional<std::array<std::uint8_t, 32>> key32(std::string_view text) {
  auto pk = seal::decode_base64_std(text);
  if (!pk || pk->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(pk->begin(), pk->end(), out.begin());
  return out;
}

}  // namespace

// Reads the key rows with an empty owner, the workspace's own keys, and turns each into a public
// half. A row whose key does not load is skipped. When the rows cannot be read the list is empty,
// and with an empty list every signature check fails.
std::vector<HeldSigner> held_signers(const Core& core, std::string_view ws_id) {
  // Both forms of one epoch are listed, marked by where they came from;
  // current_signer picks the one that checks.
  std::vector<HeldSigner> out;
  // The same key at the same epoch becomes one entry, and its master mark stays once set,
  // whichever row came first. Two different keys at one epoch stay two entries: a master row and a
  // signer row of epoch 3 that disagree are both listed.
  auto add = [&](std::int64_t epoch, const seal::SignerPublic& key, bool from_master) {
    for (auto& h : out)
      if (h.epoch == epoch && h.key == key) {
        h.from_master = h.from_master || from_master;
        return;
      }
    out.push_back({epoch, key, from_master});
  };
  auto rows = workspace_key_rows(*core.store, ws_id);
  if (!rows) return {};
  for (const auto& row : *rows) {
    if (!row.owner.empty()) continue;
    if (row.slot == kSlotMaster) {
      if (auto master = load_key(core, ws_id, "", kSlotMaster, row.epoch))
        add(row.epoch, seal::signer_from_master(master->fixed<32>()).public_key, true);
    } else if (row.slot == kSlotSigner) {
      // This slot holds the public half itself, so its bytes are taken as they are, while a master
      // row has to be derived from first.
      if (auto key = load_key(core, ws_id, "", kSlotSigner, row.epoch)) {
        seal::SignerPublic pk{};
        std::copy(key->span().begin(), key->span().end(), pk.begin());
        add(row.epoch, pk, false);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HeldSigner& a, const HeldSigner& b) { return a.epoch < b.epoch; });
  return out;
}

// Picks the highest epoch; at equal epochs an entry from the signer slot beats one derived from a
// master key. From (4, master), (5, master) and (5, signer slot) it answers the last, in whatever
// order they come. An empty list gives none.
std::optional<HeldSigner> current_signer(const std::vector<HeldSigner>& signers) {
  std::optional<HeldSigner> out;
  for (const auto& s : signers) {
    if (!out || s.epoch > out->epoch ||
        (s.epoch == out->epoch && !s.from_master && out->from_master))
      out = s;
  }
  return out;
}

// Derives the whole signer, able to sign, from the newest master key. When that key does not load
// the answer is none; it does not fall back to an older epoch, whose signatures would not be the
// current ones.
std::optional<seal::Signer> own_signer(const Core& core, std::string_view ws_id) {
  auto epoch = latest_key_epoch(core, ws_id, "", kSlotMaster);
  if (!epoch) return std::nullopt;
  auto master = load_key(core, ws_id, "", kSlotMaster, *epoch);
  if (!master) return std::nullopt;
  return seal::signer_from_master(master->fixed<32>());
}

std::optional<HeldSigner> own_signer_public(const Core& core, std::string_view ws_id) {
  auto epoch = latest_key_epoch(core, ws_id, "", kSlotMaster);
  if (!epoch) return std::nullopt;
  auto master = load_key(core, ws_id, "", kSlotMaster, *epoch);
  if (!master) return std::nullopt;
  return HeldSigner{*epoch, seal::signer_from_master(master->fixed<32>()).public_key, true};
}

// Tries the current signer alone. A signature made with the key of an earlier epoch fails even
// while that key is still in the list, so vouches have to be signed anew once a newer signer is
// held.
bool signed_by_admin(const std::vector<HeldSigner>& signers, std::span<const std::uint8_t> message,
                     std::string_view signature) {
  const auto current = current_signer(signers);
  return current && seal::verify_message(current->key, message, signature);
}

// The signature covers the workspace, member, device id, public key, epoch and, when given, the
// signing key; a change in any of them voids the vouch. A negative epoch is refused because the
// unsigned cast would turn -1 into 18446744073709551615.
std::optional<std::string> vouch_device(const seal::Signer& signer, std::string_view ws_id,
                                        std::string_view member_id, const DeviceRec& device,
                                        std::int64_t epoch, std::string_view signing_key) {
  auto pk = key32(device.public_key);
  if (!pk || epoch < 0) return std::nullopt;
  std::optional<std::array<std::uint8_t, 32>> sk;
  // A signing key that does not decode stops the vouch, rather than yielding one that silently
  // leaves the key out.
  if (!signing_key.empty() && !(sk = key32(signing_key))) return std::nullopt;
  return seal::sign_message(
      signer, seal::vouch_message(
                  ws_id, member_id, device.id, *pk, static_cast<std::uint64_t>(epoch),
                  sk ? std::span<const std::uint8_t>(*sk) : std::span<const std::uint8_t>()));
}

// Rebuilds the message exactly as vouch_device signed it, so both must pass the same fields,
// including an empty span when there is no signing key.
bool vouch_valid(const std::vector<HeldSigner>& signers, std::string_view ws_id,
                 std::string_view member_id, const DeviceRec& device, std::int64_t min_epoch,
                 std::string_view signing_key) {
  if (signers.empty() || !device.attest || !device.attest_epoch) return false;
  // With a minimum of 5, a vouch of epoch 4 is refused and one of epoch 5 goes on. The test
  // against zero stands apart because the minimum could itself be negative.
  if (*device.attest_epoch < 0 || *device.attest_epoch < min_epoch) return false;
  auto pk = key32(device.public_key);
  if (!pk) return false;
  std::optional<std::array<std::uint8_t, 32>> sk;
  if (!signing_key.empty() && !(sk = key32(signing_key))) return false;
  return signed_by_admin(
      signers,
      seal::vouch_message(
          ws_id, member_id, device.id, *pk, static_cast<std::uint64_t>(*device.attest_epoch),
          sk ? std::span<const std::uint8_t>(*sk) : std::span<const std::uint8_t>()),
      *device.attest);
}

namespace {

std::string vouches_key(std::string_view ws) { return "vouches:" + std::string(ws); }

// Expects member id, then device id, then an entry with "key", "epoch" and "sig". A malformed
// entry is skipped alone and the others are kept. Signatures are not checked here; that is left to
// vouch_valid.
void read_vouches(const Json& listed, std::vector<Vouch>& out) {
  if (!listed.is_object()) return;
  for (const auto& [member, devices] : listed.items()) {
    if (!devices.is_object()) continue;
    for (const auto& [device, entry] : devices.items()) {
      if (!entry.is_object()) continue;
      const std::string* key = text_member_ptr(entry, "key");
      const std::string* sig = text_member_ptr(entry, "sig");
      auto epoch = entry.find("epoch");
      // An unsigned number above the signed range would wrap on conversion: 9223372036854775808
      // would read as a negative epoch. A plainly negative epoch passes here and is refused by
      // vouch_valid.
      if (!key || !sig || epoch == entry.end() || !epoch->is_number_integer() ||
          (epoch->is_number_unsigned() &&
           epoch->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        continue;
      const std::string* signing = text_member_ptr(entry, "signingKey");
      out.push_back(Vouch{member, device, *key, epoch->get<std::int64_t>(), *sig,
                          signing ? *signing : std::string()});
    }
  }
}

// Keeps one vouch per member and device. The public key is not part of the match, so a later vouch
// for a device's new key replaces the one for its old key.
void merge_vouch(std::vector<Vouch>& into, Vouch v) {
  for (auto& held : into) {
    if (held.member_id != v.member_id || held.device_id != v.device_id) continue;
    // A later vouch wins; at one epoch, one that names the signing key.
    if (v.epoch > held.epoch ||
        (v.epoch == held.epoch && held.signing_key.empty() && !v.signing_key.empty()))
      held = std::move(v);
    // Returns even when the held vouch won, or the older one would be appended as a second entry
    // for the device.
    return;
  }
  into.push_back(std::move(v));
}

std::vector<Vouch> own_vouches(const Core& core, std::string_view ws_id) {
  std::vector<Vouch> out;
  if (auto stored = kv_get<Json>(*core.store, vouches_key(ws_id))) read_vouches(*stored, out);
  return out;
}

// Takes the vouches from the "vouched" member of the stored policy document. A missing or
// unreadable copy counts as no vouches.
std::vector<Vouch> listed_vouches(const Core& core, std::string_view ws_id) {
  std::vector<Vouch> out;
  auto copy = kv_get<Signed>(*core.store, "policysrv:" + std::string(ws_id));
  if (!copy) return out;
  auto parsed = parse_json(copy->doc);
  if (!parsed || !parsed->is_object()) return out;
  if (auto it = parsed->find("vouched"); it != parsed->end()) read_vouches(*it, out);
  return out;
}

}  // namespace

// The listed vouches go in first, so on a full tie the listed one stays; an own vouch replaces it
// only with a later epoch or by adding a signing key.
std::vector<Vouch> known_vouches(const Core& core, std::string_view ws_id) {
  std::vector<Vouch> out;
  for (auto& v : listed_vouches(core, ws_id)) merge_vouch(out, std::move(v));
  for (auto& v : own_vouches(core, ws_id)) merge_vouch(out, std::move(v));
  return out;
}

// Writes the shape read_vouches reads. An empty `keep` keeps every member, and a missing signing
// key is left out, which reads back as empty text.
Json vouches_json(const std::vector<Vouch>& vouches,
                  const std::function<bool(std::string_view member_id)>& keep) {
  Json out = Json::object();
  for (const auto& v : vouches) {
    if (keep && !keep(v.member_id)) continue;
    Json entry = Json::object();
    entry["key"] = v.public_key;
    entry["epoch"] = v.epoch;
    entry["sig"] = v.sig;
    if (!v.signing_key.empty()) entry["signingKey"] = v.signing_key;
    out[v.member_id][v.device_id] = std::move(entry);
  }
  return out;
}

void keep_own_vouches(const Core& core, std::string_view ws_id, const std::vector<Vouch>& made) {
  if (made.empty()) return;
  std::vector<Vouch> held = own_vouches(core, ws_id);
  for (const auto& v : made) merge_vouch(held, v);
  (void)kv_put_json(*core.store, vouches_key(ws_id), vouches_json(held, nullptr));
}

// An own vouch counts as published once the list has the same public key at a later epoch, or at
// the same epoch with the same signing key. Own epoch 6 with a signing key against listed epoch 6
// without one gives false. With no own vouches the answer is true.
bool own_vouches_published(const Core& core, std::string_view ws_id) {
  const std::vector<Vouch> listed = listed_vouches(core, ws_id);
  for (const auto& v : own_vouches(core, ws_id)) {
    const bool found = std::any_of(listed.begin(), listed.end(), [&](const Vouch& l) {
      return l.member_id == v.member_id && l.device_id == v.device_id &&
             l.public_key == v.public_key &&
             (l.epoch > v.epoch || (l.epoch == v.epoch && l.signing_key == v.signing_key));
    });
    if (!found) return false;
  }
  return true;
}

bool vouched_for(const std::vector<HeldSigner>& signers, const std::vector<Vouch>& vouches,
                 std::string_view ws_id, std::string_view member_id, const DeviceRec& device,
                 std::int64_t min_epoch) {
  for (const auto& v : vouches) {
    if (v.member_id != member_id || v.device_id != device.id || v.public_key != device.public_key)
      continue;
    // The copy carries the vouch's signature and epoch in place of the record's own, so
    // vouch_valid judges this vouch and not the attestation the device came with.
    DeviceRec vouched = device;
    vouched.attest = v.sig;
    vouched.attest_epoch = v.epoch;
    if (vouch_valid(signers, ws_id, member_id, vouched, min_epoch, v.signing_key)) return true;
  }
  return false;
}

std::optional<seal::SignerPublic> vouched_signing_key(const std::vector<HeldSigner>& signers,
                                                      const std::vector<Vouch>& vouches,
                                                      std::string_view ws_id,
                                                      std::string_view member_id,
                                                      const DeviceRec& device,
                                                      std::int64_t min_epoch) {
  for (const auto& v : vouches) {
    if (v.signing_key.empty() || v.member_id != member_id || v.device_id != device.id ||
        v.public_key != device.public_key)
      continue;
    DeviceRec vouched = device;
    vouched.attest = v.sig;
    vouched.attest_epoch = v.epoch;
    // The key is handed out only after the check, whose message includes it, so it is one the
    // current Admin signature covers. A failing vouch does not end the search.
    if (!vouch_valid(signers, ws_id, member_id, vouched, min_epoch, v.signing_key)) continue;
    if (auto key = key32(v.signing_key)) return *key;
  }
  return std::nullopt;
}

namespace {

std::string signing_keys_key(std::string_view ws) { return "signingkeys:" + std::string(ws); }

}  // namespace

std::string signing_key_of(const Core& core, std::string_view ws_id, std::string_view member_id,
                           std::string_view device_id, std::string_view public_key) {
  // This computer's own device is answered from its live keys, never from the kept record; a
  // public key that differs from the present one gives empty text.
  if (auto own = rz::device_id(core); own && *own == device_id) {
    auto pk = device_public_key_b64(core);
    auto signer = load_or_create_device_signer(core);
    if (pk && *pk == public_key && signer) return seal::b64_encode_nopad(signer->public_key);
    return {};
  }
  auto kept = kv_get<Json>(*core.store, signing_keys_key(ws_id));
  if (!kept || !kept->is_object()) return {};
  auto it = kept->find(device_id);
  if (it == kept->end() || !it->is_object()) return {};
  const std::string* member = text_member_ptr(*it, "memberId");
  const std::string* key = text_member_ptr(*it, "publicKey");
  const std::string* signing = text_member_ptr(*it, "signingKey");
  // A kept entry counts only for the member and public key it was stored with, so a device that
  // changed either has no known signing key until it is kept again.
  if (!member || !key || !signing || *member != member_id || *key != public_key) return {};
  return *signing;
}

void keep_signing_key(const Core& core, std::string_view ws_id, std::string_view member_id,
                      std::string_view device_id, std::string_view public_key,
                      std::string_view signing_key) {
  Json kept = kv_get<Json>(*core.store, signing_keys_key(ws_id)).value_or(Json::object());
  // Storing by device id needs an object; a record of another type is replaced by an empty one. A
  // device's earlier entry is overwritten.
  if (!kept.is_object()) kept = Json::object();
  Json entry = Json::object();
  entry["memberId"] = std::string(member_id);
  entry["publicKey"] = std::string(public_key);
  entry["signingKey"] = std::string(signing_key);
  kept[std::string(device_id)] = std::move(entry);
  (void)kv_put_json(*core.store, signing_keys_key(ws_id), kept);
}

}  // namespace rz
