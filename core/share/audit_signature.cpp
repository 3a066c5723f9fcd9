// The check of an audit record's signature by the device that wrote it.
#include <algorithm>

#include "core/runtime/core.h"
#include "core/share/audit.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/keys.h"
#include "core/team/signer.h"
#include "seal/base64.h"
#include "seal/key_grant.h"
#include "seal/signer.h"

namespace rz {

namespace {

// The leading comma means a signature is found only after at least one other member, so a detail
// holding nothing but a sig counts as unsigned.
constexpr std::string_view kSigMember = ",\"sig\":\"";

std::optional<std::array<std::uint8_t, 32>> key32(std::string_view text) {
  auto bytes = seal::decode_base64_std(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

const std::string* text_or_null(const Json& v) {
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

}  // namespace

// What it judges by is loaded once in the constructor, so the marks of one instance rest on the
// same workspace copy, vouches and epoch. A key learned midway goes to the store, not into
// vouches_, and is looked up again through signing_key_of.
class AuditSignatureCheck {
 public:
  // verifier_ is built from the member ws_ rather than the caller's ws, so ws_ must stay declared
  // before it. A key pair or signer that can't be loaded is no error here: the field stays empty,
  // and key_of gives no key where it needs it.
  AuditSignatureCheck(const Core& core, const Workspace& ws)
      : core_(core), ws_(ws), verifier_(core, ws_) {
    signers_ = held_signers(core, ws_.id);
    vouches_ = known_vouches(core, ws_.id);
    epoch_ = latest_key_epoch(core, ws_.id, "", kSlotTeam).value_or(0);
    if (auto id = device_id(core)) own_id_ = *id;
    if (auto pair = load_or_create_device_key(core)) own_ = std::move(*pair);
    if (auto signer = load_or_create_device_signer(core)) own_signing_ = signer->public_key;
  }

  Json mark(std::string_view record_id, std::string_view plain, const Json& member_id,
            const Json& device_id, const Json& signing_key, const Json& key_tags) {
    // The signature is the detail's last member, over the exact bytes
    // before it.
    if (!plain.ends_with("\"}")) return "unsigned";
    // The last match counts, so an earlier member of the same name, in a nested object say, is not
    // taken for the signature.
    const auto at = plain.rfind(kSigMember);
    if (at == std::string_view::npos) return "unsigned";
    const std::size_t from = at + kSigMember.size();
    // Guards the unsigned subtraction below. In {"a":1,"sig":"} the marker's last quote is also
    // the closing one: from is 14 and size minus 2 is 13, so the length would wrap around.
    if (from > plain.size() - 2) return "invalid";
    const std::string_view sig = plain.substr(from, plain.size() - 2 - from);
    // From {"a":1,"sig":"XYZ"} this rebuilds {"a":1}. Cutting the raw text, rather than parsing
    // and printing it again, keeps the signed bytes as they were.
    std::string signed_text(plain.substr(0, at));
    signed_text.push_back('}');

    const std::string* member = text_or_null(member_id);
    const std::string* device = text_or_null(device_id);
    if (!member || !device) return "invalid";
    auto key = key_of(*member, *device, signing_key, key_tags);
    if (!key) return "invalid";
    const bool valid = seal::verify_message(
        *key, seal::audit_signature_message(ws_.id, record_id, seal::as_bytes(signed_text)), sig);
    return valid ? "valid" : "invalid";
  }

 private:
  // The signing key of the member's device, when that device is verified
  // here as one of the member's.
  std::optional<seal::SignerPublic> key_of(const std::string& member_id,
                                           const std::string& device_id, const Json& claimed,
                                           const Json& tags) {
    const MemberRec* m = find_member(ws_.members, member_id);
    if (m == nullptr) return std::nullopt;
    auto d = std::find_if(m->devices.begin(), m->devices.end(),
                          [&](const DeviceRec& r) { return r.id == device_id; });
    if (d == m->devices.end() || !verifier_.verified(member_id, *d)) return std::nullopt;
    // This device's own records are held against its own signer alone, with no fall back to the
    // sources below.
    if (device_id == own_id_) {
      if (member_id != ws_.me.member_id || !own_signing_) return std::nullopt;
      return own_signing_;
    }
    // A vouched key comes first, then one kept on this computer; the record's own claim is
    // considered only when neither gives a usable key.
    if (auto vouched = vouched_signing_key(signers_, vouches_, ws_.id, member_id, *d, epoch_))
      return vouched;
    if (auto kept = key32(signing_key_of(core_, ws_.id, member_id, device_id, d->public_key)))
      return *kept;
    // The record's own word, to this device, for the key.
    const std::string* claimed_text = text_or_null(claimed);
    // The tags are keyed by device id, and only the entry for this device can be checked, as the
    // check takes this device's secret key.
    const Json* tag = tags.is_object() ? member(tags, own_id_) : nullptr;
    if (!claimed_text || !tag || !tag->is_string() || !own_) return std::nullopt;
    auto signing = key32(*claimed_text);
    auto speaker = key32(d->public_key);
    if (!signing || !speaker) return std::nullopt;
    if (!seal::verify_signing_key_tag(own_->secret.fixed<32>(), own_->public_key, *speaker, ws_.id,
                                      member_id, device_id, *signing,
                                      tag->get_ref<const std::string&>()))
      return std::nullopt;
    learn(member_id, *d, *claimed_text);
    return *signing;
  }

  // Keeps a key told here, and on an Admin's computer vouches for it, so
  // that the next signed policy names it for every other Admin's computer.
  void learn(const std::string& member_id, const DeviceRec& device, const std::string& signing) {
    keep_signing_key(core_, ws_.id, member_id, device.id, device.public_key, signing);
    auto signer = own_signer(core_, ws_.id);
    // Without a signer or a team key epoch the key is kept locally but not vouched for.
    if (!signer || epoch_ <= 0) return;
    auto sig = vouch_device(*signer, ws_.id, member_id, device, epoch_, signing);
    if (!sig) return;
    keep_own_vouches(core_, ws_.id,
                     {Vouch{member_id, device.id, device.public_key, epoch_, *sig, signing}});
  }

  const Core& core_;
  Workspace ws_;
  DeviceVerifier verifier_;
  std::vector<HeldSigner> signers_;
  std::vector<Vouch> vouches_;
  std::int64_t epoch_ = 0;
  std::string own_id_;
  std::optional<seal::DeviceKeyPair> own_;
  std::optional<seal::SignerPublic> own_signing_;
};

AuditKeys::AuditKeys(const Core& core, std::string ws_id) : core_(core), ws_id_(std::move(ws_id)) {}

// Defined here because destroying signatures_ needs the complete AuditSignatureCheck, which only
// this file has.
AuditKeys::~AuditKeys() = default;

void AuditKeys::check_signatures(const Workspace& ws) {
  signatures_ = std::make_unique<AuditSignatureCheck>(core_, ws);
}

Json AuditKeys::signature_mark(std::string_view record_id, std::string_view plain,
                               const Json& member_id, const Json& device_id,
                               const Json& signing_key, const Json& key_tags) {
  // Null means check_signatures was not called, which differs from a record marked "unsigned".
  if (!signatures_) return nullptr;
  return signatures_->mark(record_id, plain, member_id, device_id, signing_key, key_tags);
}

}  // namespace rz
