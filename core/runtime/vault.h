// The vault key: the one symmetric key of this computer that seals every
// secret the back end stores, and the helpers that seal and open those
// secrets as base64 text.
//
// The key lives in the desktop keyring (Secret Service) by default, or in
// `vault.key` in the data folder when ROZUZOVER_VAULT is exactly "file"; the
// file also serves as the fallback when the keyring cannot be read. The
// boot loads it once; it never changes while the process runs.
//
// Losing the key loses every secret sealed with it, so loading never
// replaces a key that exists but cannot be read: a damaged or unreadable
// key file or keyring entry stops the boot with a message naming where the
// key is. Only a key that is truly absent is made anew, and a new key that
// cannot be stored also stops the boot.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seal/secret_bytes.h"

namespace rz {

// Reverse-domain identifier of the application; the keyring entry's service
// name. It must never change: it is how the next version finds the key.
inline constexpr std::string_view kAppIdentifier = "dev.rivazeru.rozuzover";
inline constexpr std::string_view kVaultUser = "vault";
inline constexpr std::string_view kVaultFileName = "vault.key";
inline constexpr std::size_t kVaultKeyBytes = 32;

struct VaultKey {
  seal::SecretBytes bytes;  // 32 bytes
  std::string source;       // "file" or "keyring": where it was found or stored at this boot

  std::span<const std::uint8_t, 32> key() const { return bytes.fixed<32>(); }
};

// The credential store that holds the key. An interface so that tests can
// stand in for the desktop keyring.
class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  // The secret of entry (service, user); std::nullopt when there is no such
  // entry; an error text for any other failure, including a store that
  // cannot be reached at all.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                      std::string_view user) = 0;
  // Creates or replaces the entry's secret.
  virtual std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                                 std::string_view secret) = 0;
};

// The Secret Service keyring through libsecret, default collection.
std::unique_ptr<KeyringBackend> system_keyring();

// Loads the vault key, or makes and stores a new one when there is none.
// `vault_env` is the value of ROZUZOVER_VAULT (nullopt when unset). The
// error is the message for the person, in the current interface language.
std::expected<VaultKey, std::string> load_vault_key(const std::filesystem::path& data_dir,
                                                    KeyringBackend& keyring,
                                                    std::optional<std::string_view> vault_env);

// The plain bytes of a stored secret; nothing when the text is not strict
// base64 (standard alphabet, no padding) or the seal does not open under this
// key and context. Every failure reads as an absent secret.
std::optional<std::vector<std::uint8_t>> open_sealed_b64(const VaultKey& key,
                                                         std::string_view sealed_text,
                                                         std::string_view context);
// open_sealed_b64, then the bytes as UTF-8 text; nothing when they are not.
std::optional<std::string> open_sealed_text(const VaultKey& key, std::string_view sealed_text,
                                            std::string_view context);
// The text form of a secret sealed under the vault key and `context`.
std::string seal_sym_b64(const VaultKey& key, std::span<const std::uint8_t> plain,
                         std::string_view context);

}  // namespace rz
