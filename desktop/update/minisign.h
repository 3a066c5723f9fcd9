// Minisign public keys and signatures, and their verification with Ed25519.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of
// "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature file is
// four lines: the untrusted comment, the base64 of the algorithm ("Ed"
// signs the bytes themselves, "ED" signs their BLAKE2b-512 digest), the key
// id and the 64-byte signature; "trusted comment: ..." and the base64 of the
// 64-byte global signature over the signature bytes followed by the trusted
// comment's text. Both signatures must verify, so the trusted comment (which
// carries the signed version) cannot be altered without the key.
//
// The updater settings and the manifests carry these files base64-encoded
// once more; the readers accept either that form or the file text itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rz::update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key from the base64 of its file, the file text, or its key
// line alone. Failures are update failures of kind `other`: a key that
// cannot be read is a fault of the configuration, not of a release.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Reads a signature from the base64 of its file or the file text. Failures
// are of kind `signature`.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks both signatures with `key`; failures are of kind `signature`.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data);

// The value of the tab-separated field "version:" of a trusted comment.
std::optional<std::string> trusted_version(std::string_view trusted_comment);

// The whole release check: a valid signature by `key` over `data` and, when
// `require_version`, a signed version equal to `announced` (same_version).
Result<void> verify_release(const MinisignPublicKey& key, std::string_view signature_text,
                            std::span<const std::uint8_t> data, std::string_view announced,
                            bool require_version);

}  // namespace rz::update
