// Binding, revealing and computing pairing codes, and the attempt cap.
#include "core/team/pairing.h"

#include <mutex>
#include <span>

#include "base/lang.h"
#include "base/text.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/primitives.h"

namespace rz {

// Works both ends of a pairing. On the approving computer, advance_pairing binds the new device's
// key and nonce, sends its own nonce to the cloud and then computes a code, which
// check_pairing_code compares with typed text under an attempt cap. On the new device,
// show_pairing_code checks the revealed nonce against the offer's commitment, computes its code
// from the same inputs and keeps the nonce for pairing_commitment_checked. State lives in the
// pairing_nonces table and in key-value rows named by pairing id, so the order of the writes
// matters.
std::string pairing_offer_key(std::string_view pairing_id) {
  return "pairmine:" + std::string(pairing_id);
}

std::string pairing_wait_key(std::string_view ws_id) { return "devpair:" + std::string(ws_id); }
namespace {

std::string bind_key(std::string_view id) { return "pairbind:" + std::string(id); }
std::string tries_key(std::string_view id) { return "pairtries:" + std::string(id); }

// The first binding of a pairing is written once even when two listings of
// it run at the same time.
std::mutex& binding_mutex() {
  // One mutex serves all pairings in the process; a function-local static is constructed once even
  // when threads race to the first call.
  static std::mutex m;
  return m;
}

// Reads two digits per byte in either case: "1f" gives 1 * 16 + 15 = 31. An odd length or a
// foreign character rejects the whole text, while empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

const std::string* text_of(const Json& j, const char* name) { return text_member_ptr(j, name); }

// Both fields are kept as the text received, not decoded, so later comparisons are exact string
// comparisons. Both empty marks a stored record that lacks a field.
struct Binding {
  std::string public_key;
  std::string nonce;
};

// Has three outcomes: none when nothing is bound yet, an empty Binding when a field is missing,
// and the bound pair otherwise. The caller may write a first binding only in the first case.
std::optional<Binding> read_binding(const Core& core, std::string_view id) {
  auto j = kv_get<Json>(*core.store, bind_key(id));
  if (!j) return std::nullopt;
  Binding b;
  const std::string* pk = text_of(*j, "devicePublicKey");
  const std::string* n = text_of(*j, "deviceNonce");
  if (!pk || !n) return Binding{};  // present but unreadable: no code
  b.public_key = *pk;
  b.nonce = *n;
  return b;
}

}  // namespace

// A pairing without a deviceNonce does not count as different; only a text that is present and
// unequal does.
bool device_nonce_differs(const Json& pairing, std::string_view nonce) {
  const std::string* n = text_of(pairing, "deviceNonce");
  return n && *n != nonce;
}

// Without the nonce row advance_pairing gives no code, so the pairing cannot go on here. The
// attempt count goes too, and a caller that wants it kept must write it again afterwards.
void clear_pairing(const Core& core, std::string_view pairing_id) {
  (void)core.store->exec("DELETE FROM pairing_nonces WHERE pairing_id = ?", {pairing_id});
  (void)kv_delete(*core.store, bind_key(pairing_id));
  (void)kv_delete(*core.store, tries_key(pairing_id));
}

Task<std::optional<std::pair<std::string, std::string>>> advance_pairing(
    CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id, Json pairing) {
  using Answer = std::optional<std::pair<std::string, std::string>>;
  const std::string* id_ptr = text_of(pairing, "id");
  if (!id_ptr) co_return Answer{};
  const std::string id = *id_ptr;

  std::optional<std::string> nonce_hex;
  auto ran = core->store->exec("SELECT nonce FROM pairing_nonces WHERE pairing_id = ?",
                               {std::string_view(id)}, [&](const SqlRow& row) -> Result<void> {
                                 nonce_hex = row.text(0);
                                 return {};
                               });
  if (!ran || !nonce_hex) co_return Answer{};

  // Anything but a boolean true, a missing member included, counts as not yet revealed.
  const auto revealed_it = pairing.find("nonceRevealed");
  const bool revealed =
      revealed_it != pairing.end() && revealed_it->is_boolean() && revealed_it->get<bool>();

  Binding bound;
  {
    // The lookup and the first write form one step under the lock. The block ends before the
    // co_await below, so the mutex is not held while the coroutine is suspended.
    std::lock_guard lock(binding_mutex());
    if (auto b = read_binding(*core, id)) {
      // A damaged record ends here instead of being bound afresh, which would accept a key other
      // than the one first seen.
      if (b->public_key.empty() && b->nonce.empty()) co_return Answer{};
      bound = std::move(*b);
    } else {
      // Once the nonce is out, a key or nonce could have been chosen to suit it, so no first
      // binding is made after the reveal.
      if (revealed) co_return Answer{};
      const std::string* pk = text_of(pairing, "devicePublicKey");
      const std::string* n = text_of(pairing, "deviceNonce");
      if (!pk || !n) co_return Answer{};
      Json record = Json::object();
      record["devicePublicKey"] = *pk;
      record["deviceNonce"] = *n;
      // The binding has to be stored before the reveal below; if it cannot be, the nonce stays
      // unsent.
      if (!kv_put_json(*core->store, bind_key(id), record)) co_return Answer{};
      bound = Binding{*pk, *n};
    }
  }
  if (const std::string* pk = text_of(pairing, "devicePublicKey"); pk && *pk != bound.public_key)
    co_return Answer{};
  if (device_nonce_differs(pairing, bound.nonce)) co_return Answer{};

  auto own_nonce = hex_bytes(*nonce_hex);
  if (!own_nonce) co_return Answer{};
  // A failed call gives no code but leaves the binding and nonce in place, so a later call sends
  // the same nonce again.
  if (!revealed) {
    Json body = Json::object();
    body["nonce"] = seal::b64url_encode_nopad(*own_nonce);
    const std::string path =
        "/v1/workspaces/" + url_encode(ws_id) + "/pairings/" + url_encode(id) + "/reveal";
    auto answer = co_await cloud->call("POST", path, std::move(body));
    if (!answer) co_return Answer{};
  }
  auto device_nonce = seal::decode_base64_any(bound.nonce);
  if (!device_nonce) co_return Answer{};
  auto device_public = seal::parse_public_key(bound.public_key);
  if (!device_public) co_return Answer{};
  auto own = load_or_create_device_key(*core);
  if (!own) co_return Answer{};

  // The approver's nonce comes first and the device's second, and the approver's key precedes the
  // device's in the call below. read_pairing_offer keeps the same order; changing one side alone
  // would make the codes differ.
  std::vector<std::uint8_t> material = *own_nonce;
  material.insert(material.end(), device_nonce->begin(), device_nonce->end());
  std::string code = seal::pairing_code(id, own->public_key, *device_public, material);
  co_return std::make_pair(std::move(code), bound.public_key);
}

namespace {

// Whether the nonce is the one the offer's commitment was made to.
bool matches_commitment(const Json& offer, std::span<const std::uint8_t> nonce) {
  const std::string* commitment = text_of(offer, "commitment");
  if (!commitment) return false;
  auto committed = hex_bytes(trim_ascii(*commitment));
  // The hash covers the decoded nonce bytes, not their base64 text. The commitment must be 64 hex
  // digits, that is 32 bytes, before it is compared.
  const auto digest = seal::sha256(nonce);
  return committed && committed->size() == 32 && seal::ct_equal(*committed, digest);
}

}  // namespace

std::optional<std::string> read_pairing_offer(std::string_view pairing_id,
                                              const seal::DeviceKeyPair& own,
                                              const std::optional<Json>& offer,
                                              std::string_view revealed) {
  if (!offer) return std::nullopt;
  const std::string* approver_text = text_of(*offer, "approverPublicKey");
  if (!approver_text) return std::nullopt;
  auto approver = seal::parse_public_key(*approver_text);
  if (!approver) return std::nullopt;
  auto their_nonce = seal::decode_base64_any(revealed);
  if (!their_nonce) return std::nullopt;
  // A missing commitment means there is nothing to compute yet, whereas one that is malformed or
  // doesn't match gives "----" on the next line.
  if (!text_of(*offer, "commitment")) return std::nullopt;
  if (!matches_commitment(*offer, *their_nonce)) return std::string("----");
  const std::string* mine_text = text_of(*offer, "deviceNonce");
  if (!mine_text) return std::nullopt;
  auto mine = seal::decode_base64_any(*mine_text);
  if (!mine) return std::nullopt;
  std::vector<std::uint8_t> material = *their_nonce;
  material.insert(material.end(), mine->begin(), mine->end());
  return seal::pairing_code(pairing_id, *approver, own.public_key, material);
}

std::optional<std::string> show_pairing_code(const Core& core, std::string_view pairing_id,
                                             const seal::DeviceKeyPair& own,
                                             std::string_view revealed) {
  const std::string key = pairing_offer_key(pairing_id);
  auto offer = kv_get<Json>(*core.store, key);
  // A code is returned only when the offer exists, so testing the code first is what allows the
  // offer to be dereferenced below.
  auto code = read_pairing_offer(pairing_id, own, offer, revealed);
  // The first nonce that matched is kept: keys are taken only from a
  // pairing whose code could be shown.
  if (code && *code != "----" && offer->is_object() && !offer->contains("approverNonce")) {
    (*offer)["approverNonce"] = std::string(revealed);
    (void)kv_put_json(*core.store, key, *offer);
  }
  return code;
}

// Hashes the kept nonce again rather than relying on its presence, so an offer whose commitment no
// longer fits it is refused.
bool pairing_commitment_checked(const Json& offer) {
  if (!offer.is_object()) return false;
  const std::string* revealed = text_of(offer, "approverNonce");
  if (!revealed) return false;
  auto nonce = seal::decode_base64_any(*revealed);
  return nonce && matches_commitment(offer, *nonce);
}

Result<void> check_pairing_code(const Core& core, std::string_view pairing_id,
                                std::string_view typed, std::string_view expected) {
  auto too_many = [] {
    return RpcError::msg(ErrorCode::forbidden,
                         tr("配对码输错太多次了：请重新开始配对",
                            "Too many wrong pairing codes: start the pairing again"));
  };
  const int tries = kv_get<int>(*core.store, tries_key(pairing_id)).value_or(0);
  // Tested before the comparison, so even the right code is refused once the cap is reached.
  if (tries >= kPairingAttempts) return fail(too_many());
  const std::string_view given = trim_ascii(typed);
  // Only the typed text is trimmed. A match returns without touching the count.
  if (given.size() == expected.size() &&
      seal::ct_equal(seal::as_bytes(given), seal::as_bytes(expected))) {
    return {};
  }
  const int now = tries + 1;
  // With a cap of 5, four wrong codes store 1 to 4 and answer bad_request; the fifth makes now 5
  // and ends the pairing.
  if (now >= kPairingAttempts) {
    // This deletes the count as well, so the write that follows must stay after it.
    clear_pairing(core, pairing_id);
    // The count outlives the nonce, so the same pairing id stays refused.
    (void)kv_put(*core.store, tries_key(pairing_id), now);
    return fail(too_many());
  }
  if (auto put = kv_put(*core.store, tries_key(pairing_id), now); !put) {
    // A count that cannot be kept must not give unlimited tries.
    clear_pairing(core, pairing_id);
    return fail(too_many());
  }
  return fail(
      RpcError::msg(ErrorCode::bad_request, tr("配对码不对", "The pairing code doesn't match")));
}

}  // namespace rz
