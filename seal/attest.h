// Device attestations and policy signatures: HMAC-SHA256 tags under keys
// derived from a 32-byte workspace key, one derived key per purpose.
//
// An attestation is a tag over a device's identity and public key under the
// team key of an epoch; a policy signature is a tag over the team's role
// policy document. Both derive their MAC key by HKDF-SHA256 (no salt, the
// purpose label as info), so the team key itself never keys a MAC and the two
// purposes can never stand in for each other. Tags travel as base64url
// without padding and are checked in constant time after lenient decoding.
//
// The labels and fixed fields below are format constants shared by every
// installation: changing one invalidates every attestation and policy
// signature already stored in the cloud.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seal/primitives.h"

namespace rz::seal {

inline constexpr std::string_view ATTEST_LABEL = "rozuzover-device-attest-v1";
inline constexpr std::string_view POLICY_LABEL = "rozuzover-policy-v1";
inline constexpr std::string_view ATTEST_TAG_DOMAIN = "rozuzover";
inline constexpr std::string_view ATTEST_TAG_PURPOSE = "attest";
inline constexpr std::string_view ATTEST_TAG_VERSION = "v1";
inline constexpr std::string_view POLICY_PREFIX = "rozuzover-policydoc|";
static_assert(ATTEST_LABEL.size() == 26);
static_assert(POLICY_LABEL.size() == 19);
static_assert(ATTEST_TAG_DOMAIN.size() == 9);
static_assert(ATTEST_TAG_PURPOSE.size() == 6);
static_assert(ATTEST_TAG_VERSION.size() == 2);
static_assert(POLICY_PREFIX.size() == 20 && POLICY_PREFIX.back() == '|');

// HMAC-SHA256 keyed with HKDF-SHA256(salt none, ikm key, info ATTEST_LABEL).
// The derived bytes are wiped as soon as the instance holds them.
HmacSha256 derive_attest_mac(std::span<const std::uint8_t, 32> key);
// The same with POLICY_LABEL.
HmacSha256 derive_policy_mac(std::span<const std::uint8_t, 32> key);

// Eight fields, each a big-endian u32 byte length then the bytes: the three
// fixed fields, workspace id, member id, device id, the device key in
// base64url without padding (43 characters) and the epoch in decimal.
std::vector<std::uint8_t> attest_message(std::string_view workspace_id, std::string_view member_id,
                                         std::string_view device_id,
                                         std::span<const std::uint8_t, 32> device_public,
                                         std::uint64_t epoch);

// POLICY_PREFIX, workspace id, "|", epoch in decimal, "|", then the document
// bytes as given. The document is last, so it needs no length.
std::vector<std::uint8_t> policy_message(std::string_view workspace_id, std::uint64_t epoch,
                                         std::span<const std::uint8_t> document);

// Feeds `message` into `mac`, finishes it and gives the tag as base64url
// without padding (43 characters).
std::string mac_tag_text(HmacSha256 mac, std::span<const std::uint8_t> message);

// True when `tag_text` decodes (leniently: either alphabet, padding or not,
// blanks around) to exactly the 32-byte tag of `message`. The comparison is
// constant-time; the reason for a failure is not reported.
bool verify_mac_tag(HmacSha256 mac, std::span<const std::uint8_t> message,
                    std::string_view tag_text);

// The attestation of a device under the team key of `epoch`, and its check.
std::string attestation(std::span<const std::uint8_t, 32> team_key, std::string_view workspace_id,
                        std::string_view member_id, std::string_view device_id,
                        std::span<const std::uint8_t, 32> device_public, std::uint64_t epoch);
bool verify_attestation(std::span<const std::uint8_t, 32> team_key, std::string_view workspace_id,
                        std::string_view member_id, std::string_view device_id,
                        std::span<const std::uint8_t, 32> device_public, std::uint64_t epoch,
                        std::string_view tag_text);

// The signature of a policy document, and its check.
std::string policy_signature(std::span<const std::uint8_t, 32> policy_key,
                             std::string_view workspace_id, std::uint64_t epoch,
                             std::span<const std::uint8_t> document);
bool verify_policy_signature(std::span<const std::uint8_t, 32> policy_key,
                             std::string_view workspace_id, std::uint64_t epoch,
                             std::span<const std::uint8_t> document, std::string_view tag_text);

}  // namespace rz::seal
