// Private-key files as a tunnel's record holds them: OpenSSH, PEM
// (PKCS#1 and SEC 1) and PKCS#8, read by libssh; PuTTY's ppk versions 2
// and 3, read here and handed on as an OpenSSH key.
//
// Every failure is an `Auth` error whose text says which of these it was:
// a key that needs a passphrase and got none, a wrong passphrase, a form
// or key type this reader doesn't take, or a file that doesn't read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/error.h"

struct ssh_key_struct;

namespace rz::tunnel {

enum class KeyForm { openssh, pem, pkcs8, ppk2, ppk3, unknown };

KeyForm detect_key_form(std::string_view text);

struct SshKeyFree {
  void operator()(ssh_key_struct* key) const;
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

// The key of a key file; `passphrase` is used only when the file is
// encrypted.
TunnelResult<SshKey> load_private_key(std::string_view text,
                                      const std::optional<std::string>& passphrase);

// A PuTTY key file as the text of an unencrypted OpenSSH key file, after
// its MAC is checked (with the passphrase when the file is encrypted).
TunnelResult<std::string> ppk_to_openssh(std::string_view text,
                                         const std::optional<std::string>& passphrase);

// The texts of the key errors, which callers and tests tell apart.
inline constexpr std::string_view kNeedsPassphrase = "the private key needs a passphrase";
inline constexpr std::string_view kWrongPassphrase = "wrong passphrase for the private key";

}  // namespace rz::tunnel
