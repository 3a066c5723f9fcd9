// The team's Admin signature: an Ed25519 key pair derived from a master
// key, so that every computer holding that master key (an Admin's) can
// sign, and every computer that holds only the public half can check.
//
// The public half is what a member's computer trusts for statements that
// only an Admin may make: that a device belongs to a member (a vouch) and
// what the team's role policy and safety settings are. The team key, which
// every member holds, signs nothing.
//
// The label and message layouts are format constants shared by every
// installation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seal/secret_bytes.h"

namespace rz::seal {

inline constexpr std::string_view SIGNER_LABEL = "rozuzover-admin-signer-v1";
inline constexpr std::string_view VOUCH_PURPOSE = "vouch";
inline constexpr std::size_t kSignerPublicBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using SignerPublic = std::array<std::uint8_t, kSignerPublicBytes>;

struct Signer {
  SignerPublic public_key{};
  SecretBytes secret;  // libsodium's 64-byte signing key (seed and public half)
};

// Seed = HKDF-SHA256(no salt, master key, SIGNER_LABEL), 32 bytes; the pair
// is Ed25519's from that seed. The same master key gives the same pair on
// every computer.
Signer signer_from_master(std::span<const std::uint8_t, 32> master_key);

// A detached Ed25519 signature as base64url without padding (86
// characters).
std::string sign_message(const Signer& signer, std::span<const std::uint8_t> message);
// True when `signature_text` decodes (leniently) to a 64-byte signature of
// `message` under `public_key`.
bool verify_message(const SignerPublic& public_key, std::span<const std::uint8_t> message,
                    std::string_view signature_text);

// What a vouch signs: the device of a member of a workspace, valid from a
// team epoch on. Fields as in attest_message, with VOUCH_PURPOSE; a vouch
// that names the device's own signing key (`signing_public`, 32 bytes)
// ends in one more field, its base64url text. Without it the message is
// the one vouches had before devices signed anything.
std::vector<std::uint8_t> vouch_message(std::string_view workspace_id, std::string_view member_id,
                                        std::string_view device_id,
                                        std::span<const std::uint8_t, 32> device_public,
                                        std::uint64_t epoch,
                                        std::span<const std::uint8_t> signing_public = {});

// A device's own Ed25519 pair, made from a random 32-byte seed that the
// device keeps sealed; it signs the audit records the device writes.
Signer signer_from_seed(std::span<const std::uint8_t, 32> seed);

inline constexpr std::string_view AUDIT_SIGNATURE_LABEL = "rozuzover-audit-record-v1";
// What a device signs for an audit record: the label, the workspace id,
// the record id and the exact bytes of the record's sealed detail before
// its signature, each as a length-prefixed field.
std::vector<std::uint8_t> audit_signature_message(std::string_view workspace_id,
                                                  std::string_view record_id,
                                                  std::span<const std::uint8_t> detail);

}  // namespace rz::seal
