// Attestation and policy messages, their derived MAC keys, and the tag text.
#include "seal/attest.h"

#include <string>

#include "seal/base64.h"
#include "seal/sym.h"

namespace rz::seal {
namespace {

// The label is the only thing that separates one purpose's key from another's. The returned
// instance is built from mac_key before that local is destroyed.
HmacSha256 derived_mac(std::span<const std::uint8_t, 32> key, std::string_view label) {
  const SecretBytes mac_key = hkdf_sha256({}, key, as_bytes(label), kSha256Bytes);
  return HmacSha256(mac_key.span());
}

// The length in front keeps field borders part of the message: "ab" then "c" gives 00000002 6162
// 00000001 63, while "a" then "bc" gives 00000001 61 00000002 6263. Plain joining would make both
// "abc".
void append_field(std::vector<std::uint8_t>& out, std::string_view field) {
  append_u32_be(out, static_cast<std::uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

// Adds no length, so the caller has to supply its own separators, as policy_message does.
void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

HmacSha256 derive_attest_mac(std::span<const std::uint8_t, 32> key) {
  return derived_mac(key, ATTEST_LABEL);
}

HmacSha256 derive_policy_mac(std::span<const std::uint8_t, 32> key) {
  return derived_mac(key, POLICY_LABEL);
}

// Signing and checking both come through here. The order of the fields and their text forms are
// part of the tag, so altering either makes existing tags fail.
std::vector<std::uint8_t> attest_message(std::string_view workspace_id, std::string_view member_id,
                                         std::string_view device_id,
                                         std::span<const std::uint8_t, 32> device_public,
                                         std::uint64_t epoch) {
  const std::string key_text = b64url_encode_nopad(device_public);
  const std::string epoch_text = std::to_string(epoch);
  std::vector<std::uint8_t> out;
  // Eight four-byte lengths plus the contents, so the buffer never regrows. The lengths, fixed
  // fields and key text take 32 + 17 + 43 = 92 bytes, to which the three ids and the epoch digits
  // are added.
  out.reserve(8 * 4 + ATTEST_TAG_DOMAIN.size() + ATTEST_TAG_PURPOSE.size() +
              ATTEST_TAG_VERSION.size() + workspace_id.size() + member_id.size() +
              device_id.size() + key_text.size() + epoch_text.size());
  append_field(out, ATTEST_TAG_DOMAIN);
  append_field(out, ATTEST_TAG_PURPOSE);
  append_field(out, ATTEST_TAG_VERSION);
  append_field(out, workspace_id);
  append_field(out, member_id);
  append_field(out, device_id);
  append_field(out, key_text);
  append_field(out, epoch_text);
  return out;
}

// Workspace "w1" at epoch 7 gives "rozuzover-policydoc|w1|7|" followed by the document.
std::vector<std::uint8_t> policy_message(std::string_view workspace_id, std::uint64_t epoch,
                                         std::span<const std::uint8_t> document) {
  std::vector<std::uint8_t> out;
  append_text(out, POLICY_PREFIX);
  append_text(out, workspace_id);
  append_text(out, "|");
  append_text(out, std::to_string(epoch));
  append_text(out, "|");
  out.insert(out.end(), document.begin(), document.end());
  return out;
}

// The MAC is taken by value because finishing it uses it up; each tag needs a newly derived
// instance.
std::string mac_tag_text(HmacSha256 mac, std::span<const std::uint8_t> message) {
  return b64url_encode_nopad(mac.update(message).finish());
}

bool verify_mac_tag(HmacSha256 mac, std::span<const std::uint8_t> message,
                    std::string_view tag_text) {
  const Digest expected = mac.update(message).finish();
  const auto given = decode_base64_any(tag_text);
  // Decoded text can have any length, so the size is settled before the bytes are compared. Empty
  // text decodes to zero bytes and fails here; 43 characters give 30 + 2 = 32 bytes and go on.
  if (!given || given->size() != expected.size()) return false;
  return ct_equal(*given, expected);
}

std::string attestation(std::span<const std::uint8_t, 32> team_key, std::string_view workspace_id,
                        std::string_view member_id, std::string_view device_id,
                        std::span<const std::uint8_t, 32> device_public, std::uint64_t epoch) {
  return mac_tag_text(derive_attest_mac(team_key),
                      attest_message(workspace_id, member_id, device_id, device_public, epoch));
}

// The epoch is only a field of the message and does not select the key: the caller must pass the
// team key belonging to that epoch.
bool verify_attestation(std::span<const std::uint8_t, 32> team_key, std::string_view workspace_id,
                        std::string_view member_id, std::string_view device_id,
                        std::span<const std::uint8_t, 32> device_public, std::uint64_t epoch,
                        std::string_view tag_text) {
  return verify_mac_tag(derive_attest_mac(team_key),
                        attest_message(workspace_id, member_id, device_id, device_public, epoch),
                        tag_text);
}

std::string policy_signature(std::span<const std::uint8_t, 32> policy_key,
                             std::string_view workspace_id, std::uint64_t epoch,
                             std::span<const std::uint8_t> document) {
  return mac_tag_text(derive_policy_mac(policy_key), policy_message(workspace_id, epoch, document));
}

// The tag covers the exact document bytes, so a policy that was parsed and written out again with
// other spacing no longer verifies.
bool verify_policy_signature(std::span<const std::uint8_t, 32> policy_key,
                             std::string_view workspace_id, std::uint64_t epoch,
                             std::span<const std::uint8_t> document, std::string_view tag_text) {
  return verify_mac_tag(derive_policy_mac(policy_key),
                        policy_message(workspace_id, epoch, document), tag_text);
}

}  // namespace rz::seal
