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
// replaces a key that exists but cannot be read: a damaged, unreadable,
// linked or shared key file, or a keyring entry that exists but stays
// locked, stops the boot with a message naming where the key is. A key is
// made anew only when it is absent from both places and the store holds no
// sealed secret (unless the person asks for a new key on purpose), and a new
// key that cannot be stored also stops the boot.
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

#include "core/runtime/version.h"
#include "seal/secret_bytes.h"

namespace rz {

inline constexpr std::string_view kVaultUser = "vault";
inline constexpr std::string_view kVaultFileName = "vault.key";
inline constexpr std::size_t kVaultKeyBytes = 32;

struct VaultKey {
  seal::SecretBytes bytes;  // 32 bytes
  std::string source;       // "file" or "keyring": where it was found or stored at this boot

  std::span<const std::uint8_t, 32> key() const { return bytes.fixed<32>(); }
};

// What a look-up that unlocks nothing learns of an entry.
enum class KeyringEntry {
  absent,      // the keyring answers and holds no such entry
  present,     // the entry exists and its collection is unlocked
  locked,      // the entry exists in a locked collection
  no_service,  // no keyring answers at all (no session bus, no Secret Service)
};

// The credential store that holds the key. An interface so that tests can
// stand in for the desktop keyring.
class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  // Whether the entry exists, without unlocking anything or showing a
  // prompt; an error text when the keyring answers with a failure. The
  // default asks read(), which cannot tell a locked entry from none: real
  // keyrings override it.
  virtual std::expected<KeyringEntry, std::string> probe(std::string_view service,
                                                         std::string_view user);
  // The secret of entry (service, user), unlocking its collection when
  // needed (which may prompt); std::nullopt when no secret came back, which
  // for an entry that exists means the unlock was refused; an error text for
  // any other failure.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                      std::string_view user) = 0;
  // Stores the entry's secret. Loading calls it only after probe() found no
  // entry, so that an existing key is never replaced.
  virtual std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                                 std::string_view secret) = 0;
};

// What loading must know besides where the key lives.
struct VaultGuards {
  // The store holds sealed secrets, so a new key would lose them all.
  bool sealed_data = false;
  // The person asked for a new key although sealed data exists
  // (ROZUZOVER_VAULT_NEW_KEY=1): starting over on purpose.
  bool new_key_on_purpose = false;
};

inline constexpr std::string_view kVaultNewKeyVariable = "ROZUZOVER_VAULT_NEW_KEY";

// The Secret Service keyring through libsecret, default collection.
std::unique_ptr<KeyringBackend> system_keyring();

// Loads the vault key, or makes and stores a new one when there is none.
// `vault_env` is the value of ROZUZOVER_VAULT (nullopt when unset). The
// error is the message for the person, in the current interface language.
std::expected<VaultKey, std::string> load_vault_key(const std::filesystem::path& data_dir,
                                                    KeyringBackend& keyring,
                                                    std::optional<std::string_view> vault_env,
                                                    const VaultGuards& guards = {});

class LocalStore;
// The guards for this boot: whether `store` holds sealed secrets (the
// legacy "claude_token", which the boot removes, does not count; a store
// that cannot answer counts as holding some), and ROZUZOVER_VAULT_NEW_KEY.
VaultGuards vault_guards(LocalStore& store);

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
