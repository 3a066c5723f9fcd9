// Making and opening key grants over the sealed box.
#include "seal/key_grant.h"

#include <algorithm>
#include <array>

#include "seal/attest.h"
#include "seal/sealed_box.h"
#include "seal/sym.h"

namespace rz::seal {
namespace {

// Each field is preceded by its 32-bit length, so the boundaries are part of the tagged bytes:
// "ab" then "c" gives 2,a,b,1,c, while "a" then "bc" gives 1,a,2,b,c. Without the lengths both
// would be abc, and one tag would fit both. An empty field still adds its zero length.
void append_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
  append_u32_be(out, static_cast<std::uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

// A key for `label` from the static agreement of `secret` with
// `peer_public`; the salt names the sending side's key first, whichever
// side computes it, so both derive the same key.
std::optional<SecretBytes> agreement_key(std::span<const std::uint8_t, 32> secret,
                                         std::span<const std::uint8_t, 32> peer_public,
                                         std::span<const std::uint8_t, 32> sender_public,
                                         std::span<const std::uint8_t, 32> recipient_public,
                                         std::string_view label) {
  const auto shared = x25519_shared_secret(secret, peer_public);
  // A missing shared secret is the one failure here. Callers turn it into InvalidKey with
  // kLowOrderKeyText, nullopt or false.
  if (!shared) return std::nullopt;
  // Bytes 0..31 hold the sending side's key and 32..63 the receiving side's. The shared secret is
  // the same in both directions, so this order is what makes a key for A to B differ from the key
  // for B to A.
  std::array<std::uint8_t, 64> salt{};
  std::copy(sender_public.begin(), sender_public.end(), salt.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
  // The label is the HKDF info, so the same two devices get unrelated keys for sender tags, tags
  // inside the box, introductions and signing keys. A tag made for one use does not verify as
  // another.
  return hkdf_sha256(salt, shared->span(), as_bytes(label), kSha256Bytes);
}

// The sender tag's key.
std::optional<SecretBytes> sender_key(std::span<const std::uint8_t, 32> secret,
                                      std::span<const std::uint8_t, 32> peer_public,
                                      std::span<const std::uint8_t, 32> sender_public,
                                      std::span<const std::uint8_t, 32> recipient_public) {
  // The first two arguments are the caller's own view, the last two are fixed roles. The sender
  // passes its secret with the recipient's key, the recipient its secret with the sender's key,
  // and both pass the roles in the same order.
  return agreement_key(secret, peer_public, sender_public, recipient_public, GRANT_SENDER_LABEL);
}

// The bytes under the sender tag: label, context, both device ids and the whole sealed box.
// Because the box is covered as sealed, the tag can be checked without opening it. Maker and
// verifier both build the message here, so changing the field order invalidates existing tags.
std::vector<std::uint8_t> sender_message(std::string_view context, std::string_view sender_id,
                                         std::string_view recipient_id,
                                         std::span<const std::uint8_t> sealed) {
  std::vector<std::uint8_t> out;
  append_field(out, as_bytes(GRANT_SENDER_LABEL));
  append_field(out, as_bytes(context));
  append_field(out, as_bytes(sender_id));
  append_field(out, as_bytes(recipient_id));
  append_field(out, sealed);
  return out;
}

// Same agreement as sender_key but under GRANT_FROM_LABEL, so the key for the tag inside a box is
// never the key for the tag over a box.
std::optional<SecretBytes> from_key(std::span<const std::uint8_t, 32> secret,
                                    std::span<const std::uint8_t, 32> peer_public,
                                    std::span<const std::uint8_t, 32> sender_public,
                                    std::span<const std::uint8_t, 32> recipient_public) {
  return agreement_key(secret, peer_public, sender_public, recipient_public, GRANT_FROM_LABEL);
}

// This tag covers the granted key itself rather than the box, because it is placed inside the box
// and must exist before sealing. The recipient can recompute it only after opening.
Digest from_tag(const SecretBytes& key, std::string_view context, std::string_view sender_id,
                std::string_view recipient_id, std::span<const std::uint8_t> granted) {
  std::vector<std::uint8_t> message;
  append_field(message, as_bytes(GRANT_FROM_LABEL));
  append_field(message, as_bytes(context));
  append_field(message, as_bytes(sender_id));
  append_field(message, as_bytes(recipient_id));
  append_field(message, granted);
  return HmacSha256(key.span()).update(message).finish();
}

}  // namespace

// Joins the ids, slot and epoch with "|" after GRANT_PREFIX: "w1", "o7", "read", 3 end in
// w1|o7|read|3. A bar inside a field is refused, since "a|b" with "c" and "a" with "b|c" would
// otherwise give the same context. The epoch needs no check because its decimal text cannot hold a
// bar. Empty fields are accepted.
SealResult<std::string> grant_context(std::string_view workspace_id, std::string_view object_id,
                                      std::string_view slot, std::int64_t epoch) {
  for (std::string_view field : {workspace_id, object_id, slot})
    if (field.find('|') != std::string_view::npos)
      return std::unexpected(SealError::invalid_context());
  std::string out(GRANT_PREFIX);
  out.append(workspace_id).append("|").append(object_id).append("|").append(slot).append("|");
  out.append(std::to_string(epoch));
  return out;
}

// The plaintext is the bare 32-byte key with no sender in it, and that length is how
// open_grant_box recognises this form. The context is bound to the box, so opening needs the same
// workspace, object, slot and epoch.
SealResult<std::vector<std::uint8_t>> seal_grant(std::string_view workspace_id,
                                                 std::string_view object_id, std::string_view slot,
                                                 std::int64_t epoch,
                                                 std::span<const std::uint8_t, 32> device_public,
                                                 std::span<const std::uint8_t, 32> key) {
  const auto context = grant_context(workspace_id, object_id, slot, epoch);
  if (!context) return std::unexpected(context.error());
  return seal_to_device(device_public, key, as_bytes(*context));
}

std::optional<SecretBytes> open_grant(std::string_view workspace_id, std::string_view object_id,
                                      std::string_view slot, std::int64_t epoch,
                                      std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t, 32> own_secret,
                                      std::span<const std::uint8_t, 32> own_public) {
  auto opened =
      open_grant_box(workspace_id, object_id, slot, epoch, sealed, own_secret, own_public);
  // A box that names a sender is refused here, because this function returns only the key and the
  // caller would never learn that there is a sender tag to check. Such boxes go through
  // open_grant_box and verify_grant_from.
  if (!opened || opened->named) return std::nullopt;
  // The explicit move is needed: a member of a local object is not moved from implicitly on
  // return.
  return std::move(opened->key);
}

SealResult<std::string> grant_sender_tag(std::span<const std::uint8_t, 32> sender_secret,
                                         std::span<const std::uint8_t, 32> sender_public,
                                         std::string_view sender_device_id,
                                         std::span<const std::uint8_t, 32> recipient_public,
                                         std::string_view recipient_device_id,
                                         std::string_view workspace_id, std::string_view object_id,
                                         std::string_view slot, std::int64_t epoch,
                                         std::span<const std::uint8_t> sealed) {
  // The context is checked before the key agreement, so when both are bad the caller gets
  // InvalidContext.
  const auto context = grant_context(workspace_id, object_id, slot, epoch);
  if (!context) return std::unexpected(context.error());
  auto key = grant_sender_key(sender_secret, sender_public, recipient_public);
  if (!key) return std::unexpected(key.error());
  return mac_tag_text(HmacSha256(key->span()),
                      sender_message(*context, sender_device_id, recipient_device_id, sealed));
}

SealResult<SecretBytes> grant_sender_key(std::span<const std::uint8_t, 32> sender_secret,
                                         std::span<const std::uint8_t, 32> sender_public,
                                         std::span<const std::uint8_t, 32> recipient_public) {
  // The recipient's key appears twice on purpose: first as the peer to agree with, then as the
  // second half of the salt.
  auto key = sender_key(sender_secret, recipient_public, sender_public, recipient_public);
  if (!key) return std::unexpected(SealError::invalid_key(kLowOrderKeyText));
  return std::move(*key);
}

// The same tag as grant_sender_tag with the agreement already done, so one key can serve many
// grants to one recipient. The key must come from grant_sender_key for the device that
// recipient_device_id names; nothing here can check that. The parameter hides the helper function
// of the same name.
SealResult<std::string> grant_sender_tag_with(
    const SecretBytes& sender_key, std::string_view sender_device_id,
    std::string_view recipient_device_id, std::string_view workspace_id, std::string_view object_id,
    std::string_view slot, std::int64_t epoch, std::span<const std::uint8_t> sealed) {
  const auto context = grant_context(workspace_id, object_id, slot, epoch);
  if (!context) return std::unexpected(context.error());
  return mac_tag_text(HmacSha256(sender_key.span()),
                      sender_message(*context, sender_device_id, recipient_device_id, sealed));
}

bool verify_grant_sender(std::span<const std::uint8_t, 32> own_secret,
                         std::span<const std::uint8_t, 32> own_public,
                         std::string_view own_device_id,
                         std::span<const std::uint8_t, 32> sender_public,
                         std::string_view sender_device_id, std::string_view workspace_id,
                         std::string_view object_id, std::string_view slot, std::int64_t epoch,
                         std::span<const std::uint8_t> sealed, std::string_view tag_text) {
  const auto context = grant_context(workspace_id, object_id, slot, epoch);
  if (!context) return false;
  // Mirror of the call in grant_sender_key: the sender is now the peer but still fills the first
  // half of the salt, and the own key the second. Swapping the last two arguments would make every
  // genuine tag fail.
  auto key = sender_key(own_secret, sender_public, sender_public, own_public);
  if (!key) return false;
  // The own device id goes in as the recipient, so a tag made for another device id does not
  // match. A bad context, a failed agreement and a wrong tag all give the same false.
  return verify_mac_tag(HmacSha256(key->span()),
                        sender_message(*context, sender_device_id, own_device_id, sealed),
                        tag_text);
}

SealResult<SecretBytes> grant_from_key(std::span<const std::uint8_t, 32> sender_secret,
                                       std::span<const std::uint8_t, 32> sender_public,
                                       std::span<const std::uint8_t, 32> recipient_public) {
  auto key = from_key(sender_secret, recipient_public, sender_public, recipient_public);
  if (!key) return std::unexpected(SealError::invalid_key(kLowOrderKeyText));
  return std::move(*key);
}

// Seals key, tag and sender id as one plaintext, in that order and without lengths: the first two
// have fixed sizes and the id takes the rest. For the id "dev1" that is 32 + 32 + 4 = 68 bytes.
// from_key must come from grant_from_key for this same recipient_public.
SealResult<std::vector<std::uint8_t>> seal_grant_from(
    const SecretBytes& from_key, std::string_view sender_device_id,
    std::span<const std::uint8_t, 32> recipient_public, std::string_view recipient_device_id,
    std::string_view workspace_id, std::string_view object_id, std::string_view slot,
    std::int64_t epoch, std::span<const std::uint8_t, 32> key) {
  // An empty id would give a plaintext of exactly 64 bytes, which open_grant_box rejects, so it is
  // refused before sealing.
  if (sender_device_id.empty()) return std::unexpected(SealError::invalid_context());
  const auto context = grant_context(workspace_id, object_id, slot, epoch);
  if (!context) return std::unexpected(context.error());
  const Digest tag = from_tag(from_key, *context, sender_device_id, recipient_device_id, key);
  std::vector<std::uint8_t> plain;
  // Reserving the full size keeps the inserts from reallocating, which would leave a copy of the
  // key in freed memory where the guard below does not reach.
  plain.reserve(key.size() + tag.size() + sender_device_id.size());
  plain.insert(plain.end(), key.begin(), key.end());
  plain.insert(plain.end(), tag.begin(), tag.end());
  const auto id = as_bytes(sender_device_id);
  plain.insert(plain.end(), id.begin(), id.end());
  // The guard is destroyed only after the return expression has been evaluated, so the sealing
  // still reads the intact plaintext.
  WipeGuard guard(plain);
  return seal_to_device(recipient_public, plain, as_bytes(*context));
}

std::optional<OpenedGrant> open_grant_box(std::string_view workspace_id, std::string_view object_id,
                                          std::string_view slot, std::int64_t epoch,
                                          std::span<const std::uint8_t> sealed,
                                          std::span<const std::uint8_t, 32> own_secret,
                                          std::span<const std::uint8_t, 32> own_public) {
  const auto context = grant_context(workspace_id, object_id, slot, epoch);
  if (!context) return std::nullopt;
  auto plain = open_from_device(own_secret, own_public, sealed, as_bytes(*context));
  if (!plain) return std::nullopt;
  // Placed before the size check so that the early return below is covered too.
  WipeGuard guard(*plain);
  constexpr std::size_t kNamed = kSymKeyBytes + kSha256Bytes;
  // With a 32-byte key and a 32-byte tag, kNamed is 64. Exactly 32 bytes is a bare key and 65 or
  // more is a named grant; 0 to 31 and 33 to 64 are rejected. This also guarantees that the copies
  // below stay inside the plaintext.
  if (plain->size() != kSymKeyBytes && plain->size() <= kNamed) return std::nullopt;
  OpenedGrant out{
      SecretBytes(std::span<const std::uint8_t>(plain->data(), kSymKeyBytes)), false, {}, {}};
  if (plain->size() > kNamed) {
    // For 68 bytes the tag is bytes 32..63 and the id bytes 64..67. Both are only copied out here:
    // the id remains a claim until verify_grant_from has accepted it.
    out.named = true;
    std::copy(plain->begin() + kSymKeyBytes, plain->begin() + kNamed, out.tag.begin());
    out.sender_id.assign(plain->begin() + kNamed, plain->end());
  }
  return out;
}

// Second step after open_grant_box. The caller looks up the public key of the device that
// opened.sender_id names and passes the same workspace, object, slot and epoch again, since the
// opened grant does not carry them. A bare grant has no tag and gives false.
bool verify_grant_from(std::span<const std::uint8_t, 32> own_secret,
                       std::span<const std::uint8_t, 32> own_public, std::string_view own_device_id,
                       std::span<const std::uint8_t, 32> sender_public, const OpenedGrant& opened,
                       std::string_view workspace_id, std::string_view object_id,
                       std::string_view slot, std::int64_t epoch) {
  if (!opened.named) return false;
  const auto context = grant_context(workspace_id, object_id, slot, epoch);
  if (!context) return false;
  auto key = from_key(own_secret, sender_public, sender_public, own_public);
  if (!key) return false;
  // The tag is recomputed from the key that came out of the box, so it ties the sender to this
  // very key as well as to the context and both device ids.
  const Digest expected =
      from_tag(*key, *context, opened.sender_id, own_device_id, opened.key.span());
  return ct_equal(expected, opened.tag);
}

namespace {

// The flag says whether the own side is the introducer. True puts the own key first in the salt,
// false the peer's, so the two sides, using opposite flags, reach the same key.
std::optional<HmacSha256> intro_mac(std::span<const std::uint8_t, 32> own_secret,
                                    std::span<const std::uint8_t, 32> own_public,
                                    std::span<const std::uint8_t, 32> peer_public,
                                    bool introducer) {
  const auto key = agreement_key(own_secret, peer_public, introducer ? own_public : peer_public,
                                 introducer ? peer_public : own_public, INTRO_LABEL);
  if (!key) return std::nullopt;
  return HmacSha256(key->span());
}

}  // namespace

// Three devices can be involved: the two that share the MAC key, and the introduced one, whose
// public key enters only the message. The tag can be checked only with the secret of one of the
// two sides. With introducer false the result is the tag expected from the peer.
std::optional<std::string> device_introduction(
    std::span<const std::uint8_t, 32> own_secret, std::span<const std::uint8_t, 32> own_public,
    std::span<const std::uint8_t, 32> peer_public, bool introducer, std::string_view workspace_id,
    std::string_view member_id, std::string_view device_id,
    std::span<const std::uint8_t, 32> device_public, std::uint64_t epoch) {
  auto mac = intro_mac(own_secret, own_public, peer_public, introducer);
  if (!mac) return std::nullopt;
  return mac_tag_text(std::move(*mac),
                      attest_message(workspace_id, member_id, device_id, device_public, epoch));
}

bool verify_device_introduction(std::span<const std::uint8_t, 32> own_secret,
                                std::span<const std::uint8_t, 32> own_public,
                                std::span<const std::uint8_t, 32> introducer_public,
                                std::string_view workspace_id, std::string_view member_id,
                                std::string_view device_id,
                                std::span<const std::uint8_t, 32> device_public,
                                std::uint64_t epoch, std::string_view tag_text) {
  // False because the verifier is the receiving side, which puts the introducer's key first in the
  // salt, as it was when the tag was made.
  auto mac = intro_mac(own_secret, own_public, introducer_public, false);
  if (!mac) return false;
  return verify_mac_tag(std::move(*mac),
                        attest_message(workspace_id, member_id, device_id, device_public, epoch),
                        tag_text);
}

namespace {

// The ids are length-prefixed rather than joined with "|", so no character in them has to be
// refused. The roles are not in the message; they count only through the salt of the key.
std::vector<std::uint8_t> signing_key_message(std::string_view workspace_id,
                                              std::string_view member_id,
                                              std::string_view device_id,
                                              std::span<const std::uint8_t, 32> signing_public) {
  std::vector<std::uint8_t> out;
  append_field(out, as_bytes(SIGNING_KEY_LABEL));
  append_field(out, as_bytes(workspace_id));
  append_field(out, as_bytes(member_id));
  append_field(out, as_bytes(device_id));
  append_field(out, signing_public);
  return out;
}

}  // namespace

std::optional<std::string> signing_key_tag(std::span<const std::uint8_t, 32> own_secret,
                                           std::span<const std::uint8_t, 32> own_public,
                                           std::span<const std::uint8_t, 32> peer_public,
                                           bool speaker, std::string_view workspace_id,
                                           std::string_view member_id, std::string_view device_id,
                                           std::span<const std::uint8_t, 32> signing_public) {
  // The speaker's key always takes the first place in the salt, so swapping the roles between the
  // same two devices gives a different tag for the same message.
  const auto key = agreement_key(own_secret, peer_public, speaker ? own_public : peer_public,
                                 speaker ? peer_public : own_public, SIGNING_KEY_LABEL);
  if (!key) return std::nullopt;
  return mac_tag_text(HmacSha256(key->span()),
                      signing_key_message(workspace_id, member_id, device_id, signing_public));
}

bool verify_signing_key_tag(std::span<const std::uint8_t, 32> own_secret,
                            std::span<const std::uint8_t, 32> own_public,
                            std::span<const std::uint8_t, 32> speaker_public,
                            std::string_view workspace_id, std::string_view member_id,
                            std::string_view device_id,
                            std::span<const std::uint8_t, 32> signing_public,
                            std::string_view tag_text) {
  // Equal to the key signing_key_tag derives with speaker false: the speaker is the peer and comes
  // first in the salt, the own key second.
  const auto key =
      agreement_key(own_secret, speaker_public, speaker_public, own_public, SIGNING_KEY_LABEL);
  if (!key) return false;
  return verify_mac_tag(HmacSha256(key->span()),
                        signing_key_message(workspace_id, member_id, device_id, signing_public),
                        tag_text);
}

}  // namespace rz::seal
