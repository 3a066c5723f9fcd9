// Host keys: the fingerprint a server's key is shown and trusted by, the
// normal form of a trusted fingerprint, and the check made when a session
// is set up.
//
// A fingerprint is "SHA256:" and the unpadded standard Base64 text of the
// SHA-256 digest of the key's SSH wire encoding, which holds the key type
// as well as the key itself. The first contact of a tunnel compares the
// whole fingerprint, character for character; a shortened or prefixed
// fingerprint never matches. Once a session is accepted the tunnel keeps
// the key itself (type and bytes), and every reconnection must present
// exactly those bytes again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tunnel/error.h"

namespace rz::tunnel {

struct HostKey {
  std::string type;  // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
  std::string blob;  // the SSH wire encoding
  bool operator==(const HostKey&) const = default;
};

// The fingerprint of a key's wire encoding.
std::string host_key_fingerprint(std::string_view blob);

// The expected key in normal form, or none when the text names no SHA-256
// fingerprint: surrounding white space and trailing "=" are dropped, and a
// prefix, when there is one, must be "sha256" in any letter case; the
// answer always carries the prefix "SHA256:".
std::optional<std::string> normalize_host_key(std::string_view text);

// The first-contact check: none expected gives HostKeyUnknown with the
// presented fingerprint, a different one HostKeyChanged with both.
TunnelResult<std::string> check_server_key(const std::optional<std::string>& expected,
                                           const HostKey& presented);

// The reconnection check: the key must be the accepted one, byte for byte.
TunnelResult<void> check_same_key(const HostKey& accepted, const HostKey& presented);

}  // namespace rz::tunnel
