// Key grants: one 32-byte key (an environment, object, team or master key of
// a slot and epoch) sealed to one device's public key.
//
// The box is sealed under the grant context, which names the workspace,
// object, slot and epoch, so a grant for one of them never opens as another.
// GRANT_PREFIX is a format constant shared by every installation. The JSON
// record the cloud stores and delivers is core's (core/team/key_grant.h).
//
// A box is anonymous: its key agreement uses a fresh ephemeral key, so
// anyone who knows a device's public key can seal to it. A grant therefore
// names its sender inside the box: the box holds the key, then the sender's
// tag, then the sender's device id. The tag is HMAC-SHA256 under a key that
// only the sending and the receiving device can derive (HKDF-SHA256 over
// the static X25519 agreement of the sender's device key and the
// recipient's, salted with both public keys, GRANT_FROM_LABEL as info),
// over the grant context, both device ids and the key. The receiver, which
// knows it did not make the tag, learns which device sealed the key; the
// cloud, which only routes the box, sees neither the sender nor the tag.
// The box stays a fresh sealed box per grant: nothing of the static
// agreement goes into its own key or nonce.
//
// Grants of the earlier form hold the bare key and travel with their
// sender's id and tag beside the box (GRANT_SENDER_LABEL, over the box
// itself); they are still read, never made.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seal/error.h"
#include "seal/secret_bytes.h"

namespace rz::seal {

inline constexpr std::string_view GRANT_PREFIX = "rozuzover-grant|";
static_assert(GRANT_PREFIX.size() == 16 && GRANT_PREFIX.back() == '|');
inline constexpr std::string_view GRANT_SENDER_LABEL = "rozuzover-grant-sender-v1";
static_assert(GRANT_SENDER_LABEL.size() == 25);
inline constexpr std::string_view GRANT_FROM_LABEL = "rozuzover-grant-from-v2";
static_assert(GRANT_FROM_LABEL.size() == 23);

// GRANT_PREFIX, workspace id, "|", object id, "|", slot, "|", epoch in
// decimal. The fields are joined as they are, so none may hold "|":
// ("env-A", "read|x") and ("env-A|read", "x") would otherwise name the same
// context. InvalidContext when one does.
SealResult<std::string> grant_context(std::string_view workspace_id, std::string_view object_id,
                                      std::string_view slot, std::int64_t epoch);

// The box of `key` to the device whose public key is `device_public`, under
// the grant context. InvalidContext as above; InvalidKey when the device key
// is of low order.
SealResult<std::vector<std::uint8_t>> seal_grant(std::string_view workspace_id,
                                                 std::string_view object_id, std::string_view slot,
                                                 std::int64_t epoch,
                                                 std::span<const std::uint8_t, 32> device_public,
                                                 std::span<const std::uint8_t, 32> key);

// Opens a grant box with this device's key pair. Absent when the context
// cannot be formed, the box does not open under it, or what it holds is not
// exactly 32 bytes.
std::optional<SecretBytes> open_grant(std::string_view workspace_id, std::string_view object_id,
                                      std::string_view slot, std::int64_t epoch,
                                      std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t, 32> own_secret,
                                      std::span<const std::uint8_t, 32> own_public);

// The sender's tag of a grant box (base64url without padding, 43
// characters). InvalidContext as for the box; InvalidKey when the
// recipient's key is of low order.
SealResult<std::string> grant_sender_tag(std::span<const std::uint8_t, 32> sender_secret,
                                         std::span<const std::uint8_t, 32> sender_public,
                                         std::string_view sender_device_id,
                                         std::span<const std::uint8_t, 32> recipient_public,
                                         std::string_view recipient_device_id,
                                         std::string_view workspace_id, std::string_view object_id,
                                         std::string_view slot, std::int64_t epoch,
                                         std::span<const std::uint8_t> sealed);

// The key of the sender's tags from one device key to another: the HKDF
// step of grant_sender_tag over their static agreement. It is the same for
// every grant between the two keys, so a sender sealing many grants to one
// device may derive it once and keep it as the secret it is. InvalidKey
// when the recipient's key is of low order.
SealResult<SecretBytes> grant_sender_key(std::span<const std::uint8_t, 32> sender_secret,
                                         std::span<const std::uint8_t, 32> sender_public,
                                         std::span<const std::uint8_t, 32> recipient_public);

// grant_sender_tag made with the key grant_sender_key derived for the same
// two device keys. InvalidContext as for the box.
SealResult<std::string> grant_sender_tag_with(
    const SecretBytes& sender_key, std::string_view sender_device_id,
    std::string_view recipient_device_id, std::string_view workspace_id, std::string_view object_id,
    std::string_view slot, std::int64_t epoch, std::span<const std::uint8_t> sealed);

// True when `tag_text` is the tag that the device (sender_device_id,
// sender_public) made for this device (own key pair, own_device_id) over
// this box and grant context. Constant-time; false for every failure.
bool verify_grant_sender(std::span<const std::uint8_t, 32> own_secret,
                         std::span<const std::uint8_t, 32> own_public,
                         std::string_view own_device_id,
                         std::span<const std::uint8_t, 32> sender_public,
                         std::string_view sender_device_id, std::string_view workspace_id,
                         std::string_view object_id, std::string_view slot, std::int64_t epoch,
                         std::span<const std::uint8_t> sealed, std::string_view tag_text);

// The key of the tags inside the boxes from one device key to another
// (GRANT_FROM_LABEL); the same for every grant between the two keys, so a
// sender sealing many grants may derive it once. InvalidKey when the
// recipient's key is of low order.
SealResult<SecretBytes> grant_from_key(std::span<const std::uint8_t, 32> sender_secret,
                                       std::span<const std::uint8_t, 32> sender_public,
                                       std::span<const std::uint8_t, 32> recipient_public);

// The box of `key` to the device `recipient_public` (`recipient_device_id`)
// that names its sender inside, with `from_key` the key grant_from_key
// derived for the two devices. InvalidContext as for seal_grant, and when
// the sender's id is empty.
SealResult<std::vector<std::uint8_t>> seal_grant_from(
    const SecretBytes& from_key, std::string_view sender_device_id,
    std::span<const std::uint8_t, 32> recipient_public, std::string_view recipient_device_id,
    std::string_view workspace_id, std::string_view object_id, std::string_view slot,
    std::int64_t epoch, std::span<const std::uint8_t, 32> key);

// A grant box opened under its context: the key and, for a box that names
// its sender inside, the sender's id and tag (`named` true). A box of the
// earlier form holds the key alone.
struct OpenedGrant {
  SecretBytes key;
  bool named = false;
  std::string sender_id;
  std::array<std::uint8_t, 32> tag{};
};

// Opens a grant box of either form. Absent when the context cannot be
// formed, the box does not open under it, or what it holds is neither a
// bare 32-byte key nor a key, a tag and a sender's id.
std::optional<OpenedGrant> open_grant_box(std::string_view workspace_id, std::string_view object_id,
                                          std::string_view slot, std::int64_t epoch,
                                          std::span<const std::uint8_t> sealed,
                                          std::span<const std::uint8_t, 32> own_secret,
                                          std::span<const std::uint8_t, 32> own_public);

// True when the box's inner tag is the one the device (the box's sender id,
// `sender_public`) made for this device over this context and key.
// Constant-time; false for a box of the earlier form and every failure.
bool verify_grant_from(std::span<const std::uint8_t, 32> own_secret,
                       std::span<const std::uint8_t, 32> own_public, std::string_view own_device_id,
                       std::span<const std::uint8_t, 32> sender_public, const OpenedGrant& opened,
                       std::string_view workspace_id, std::string_view object_id,
                       std::string_view slot, std::int64_t epoch);

// The introduction of a member's further device by another of her devices
// to one Admin's device: HMAC-SHA256 (base64url without padding, 43
// characters, the form of a device's attestation) over attest_message of
// the introduced device, keyed by HKDF-SHA256 of the static agreement of
// the introducing and the receiving device keys (salted with both public
// keys, the introducer's first, INTRO_LABEL as info), so that only those
// two devices can make it. `own` is the side computing it; `introducer`
// says whether that side is the introducing device. Absent when the peer's
// key is of low order.
inline constexpr std::string_view INTRO_LABEL = "rozuzover-device-intro-v1";
static_assert(INTRO_LABEL.size() == 25);
std::optional<std::string> device_introduction(
    std::span<const std::uint8_t, 32> own_secret, std::span<const std::uint8_t, 32> own_public,
    std::span<const std::uint8_t, 32> peer_public, bool introducer, std::string_view workspace_id,
    std::string_view member_id, std::string_view device_id,
    std::span<const std::uint8_t, 32> device_public, std::uint64_t epoch);
// True when `tag_text` is the introduction that the device `introducer_public`
// made for this device (own key pair) of the device given. Constant-time;
// false for every failure.
bool verify_device_introduction(std::span<const std::uint8_t, 32> own_secret,
                                std::span<const std::uint8_t, 32> own_public,
                                std::span<const std::uint8_t, 32> introducer_public,
                                std::string_view workspace_id, std::string_view member_id,
                                std::string_view device_id,
                                std::span<const std::uint8_t, 32> device_public,
                                std::uint64_t epoch, std::string_view tag_text);

// A device's word to one other device that `signing_public` is its own
// signing key: HMAC-SHA256 (base64url without padding, 43 characters) over
// the label, the workspace, member and device ids and the signing key,
// keyed by HKDF-SHA256 of the static agreement of the two device keys
// (salted with both public keys, the speaking device's first,
// SIGNING_KEY_LABEL as info). Only those two devices can make it. `own` is
// the side computing it; `speaker` says whether that side is the device
// whose key it is. Absent when the peer's key is of low order.
inline constexpr std::string_view SIGNING_KEY_LABEL = "rozuzover-device-signing-key-v1";
std::optional<std::string> signing_key_tag(std::span<const std::uint8_t, 32> own_secret,
                                           std::span<const std::uint8_t, 32> own_public,
                                           std::span<const std::uint8_t, 32> peer_public,
                                           bool speaker, std::string_view workspace_id,
                                           std::string_view member_id, std::string_view device_id,
                                           std::span<const std::uint8_t, 32> signing_public);
// True when `tag_text` is the tag the device `speaker_public` made for
// this device (own key pair). Constant-time; false for every failure.
bool verify_signing_key_tag(std::span<const std::uint8_t, 32> own_secret,
                            std::span<const std::uint8_t, 32> own_public,
                            std::span<const std::uint8_t, 32> speaker_public,
                            std::string_view workspace_id, std::string_view member_id,
                            std::string_view device_id,
                            std::span<const std::uint8_t, 32> signing_public,
                            std::string_view tag_text);

}  // namespace rz::seal
