// Loading and making the vault key, the Secret Service keyring behind it,
// and sealing and opening stored secrets under it.
//
// Where the key may be, in the order loading looks:
//   - ROZUZOVER_VAULT exactly "file", or no keyring answering at all: only
//     vault.key.
//   - otherwise the keyring entry (service kAppIdentifier, user "vault");
//     with no entry, a valid vault.key is copied into the keyring and kept
//     until a later boot has read the entry back; when the keyring fails,
//     vault.key is the fallback.
// A key is made anew only when neither place holds anything and the store
// holds no sealed secret. Anything that exists but does not give a key
// stops the boot instead, because replacing it would make every value
// sealed under the old key unreadable for good. For the same reason the
// keyring is written only after a look-up that unlocks nothing found no
// entry: a locked entry whose unlock prompt was dismissed reads as "no
// secret", and storing over it would replace the key.
//
// The key's text form is 43 characters of unpadded standard base64. All
// copies of it and of the raw key in ordinary buffers are wiped after use.
#include "core/runtime/vault.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/lang.h"
#include "base/text.h"
#include "core/runtime/store.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using seal::SecretBytes;
using seal::WipeGuard;

// A key file is 43 characters plus perhaps some blanks; anything much larger
// is not ours, and reading stops there.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// ---- text form ----

std::optional<SecretBytes> decode_key_text(std::string_view text) {
  auto bytes = seal::b64_decode_nopad(trim_space(text));
  if (!bytes) return std::nullopt;
  if (bytes->size() != kVaultKeyBytes) {
    seal::secure_wipe(*bytes);
    return std::nullopt;
  }
  return SecretBytes::take(*bytes);
}

std::string encode_key_text(const SecretBytes& key) { return seal::b64_encode_nopad(key.span()); }

// ---- messages ----

std::string damaged_entry_message() {
  const std::string id(kAppIdentifier);
  return tr("系统钥匙串里的 Rozuzover 密钥（" + id + "）已损坏。",
            "The Rozuzover key in the system keychain (" + id + ") is damaged.");
}

std::string read_failure_message(const std::string& error) {
  return tr("没能从系统钥匙串读取 Rozuzover 的密钥（" + error +
                "）。请重试。不用钥匙串的话，可以用 ROZUZOVER_VAULT=file 启动 Rozuzover，"
                "密钥就放在数据文件夹的 vault.key 里。",
            "Rozuzover couldn't read its key from the system keyring (" + error +
                "). Please retry. To do without the keyring, start Rozuzover with "
                "ROZUZOVER_VAULT=file and the key is kept in vault.key in the data folder.");
}

std::string locked_entry_message() {
  const std::string id(kAppIdentifier);
  return tr("Rozuzover 的密钥在系统钥匙串里（" + id +
                "），但钥匙串没有解锁，所以读不到它。请解锁钥匙串后重新启动 Rozuzover。",
            "Rozuzover's key is in the system keyring (" + id +
                "), but the keyring stayed locked, so the key couldn't be read. Unlock the "
                "keyring and start Rozuzover again.");
}

// No key in either place while the store holds values sealed with one.
std::string no_key_for_sealed_data_message(const fs::path& file) {
  const std::string id(kAppIdentifier);
  const std::string p = file.string();
  const std::string var(kVaultNewKeyVariable);
  return tr(
      "Rozuzover 找不到它的密钥：系统钥匙串里没有 " + id + " 的 vault 条目，也没有 " + p +
          "。本机保存的机密是用那把密钥加密的，新密钥打不开它们，所以没有生成新密钥。请恢复钥匙"
          "串条目或这个文件后重新启动。如果确实要重新开始并放弃所有已保存的机密，请用 " +
          var + "=1 启动一次。",
      "Rozuzover can't find its key: neither the system keyring entry (" + id +
          ", user vault) nor " + p +
          " holds it. The secrets stored on this computer were sealed with that key and a "
          "new key can't open them, so no new key was made. Restore the keyring entry or "
          "the file and start again. To start over on purpose and give up every stored "
          "secret, start Rozuzover once with " +
          var + "=1.");
}

std::string damaged_file_message(const fs::path& file, const std::string& problem) {
  const std::string p = file.string();
  return tr(
      "Rozuzover 的密钥文件 " + p + " 无法使用（" + problem +
          "）。它可能是已加密数据唯一的密钥，所以没有用新密钥替换它；请修复或恢复这个文件后重试。",
      "Rozuzover's key file " + p + " can't be used (" + problem +
          "). It may be the only key to the data sealed with it, so no new key replaced "
          "it; repair or restore the file and retry.");
}

std::string write_failure_message(const fs::path& file, const std::string& error) {
  const std::string p = file.string();
  return tr("没能把 Rozuzover 的新密钥保存到 " + p + "（" + error +
                "）。没有保存下来的密钥在重启后就打不开用它加密的数据，所以启动已停止；请检查这个文"
                "件夹后重试。",
            "Rozuzover couldn't store its new key in " + p + " (" + error +
                "). A key that isn't stored couldn't open what was sealed with it after a "
                "restart, so the start was stopped; check the folder and retry.");
}

// ---- the key file ----

enum class FileState { Missing, Key, Damaged };

struct FileRead {
  FileState state = FileState::Missing;
  SecretBytes key;      // state Key
  std::string problem;  // state Damaged: why it gives no key, for the message
};

std::string cannot_read(int err) { return tr("读取失败：", "cannot be read: ") + errno_text(err); }

FileRead damaged(std::string problem) {
  return FileRead{FileState::Damaged, {}, std::move(problem)};
}

FileRead read_key_file(const fs::path& file) {
  // A link is never followed: whoever can plant one could point the key at
  // a file of their choosing.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    // Only a name that is not there at all counts as no key.
    if (err == ENOENT || err == ENOTDIR) return {};
    if (err == ELOOP) return damaged(tr("是一个符号链接", "it is a symbolic link"));
    return damaged(cannot_read(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return damaged(cannot_read(errno));
  if (!S_ISREG(st.st_mode)) return damaged(tr("不是普通文件", "not a regular file"));
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string fix = "chmod 600 " + file.string();
    return damaged(
        tr("其他用户也能访问它（权限 " + std::string(mode) + "）；请先运行 " + fix,
           "other users may access it (mode " + std::string(mode) + "); run " + fix + " first"));
  }

  std::string text(kMaxKeyFileBytes + 1, '\0');
  WipeGuard guard(text);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return damaged(cannot_read(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view content(text.data(), got);
  const auto not_a_key = [] {
    return damaged(tr("内容不是 Rozuzover 密钥", "its content is not a Rozuzover key"));
  };
  if (got > kMaxKeyFileBytes || !is_valid_utf8(content)) return not_a_key();
  auto key = decode_key_text(content);
  if (!key) return not_a_key();
  return FileRead{FileState::Key, std::move(*key), {}};
}

enum class WriteOutcome { Written, AlreadyThere };

std::expected<void, std::string> fsync_dir(const fs::path& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Moves `tmp` to `file` unless `file` already exists: a key that appeared in
// the meantime (another instance starting) must not be overwritten.
int rename_no_replace(const fs::path& tmp, const fs::path& file) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // A file system without the flag: check, then rename. The window is tiny
  // and only another starting instance could fall into it.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return EEXIST;
  return ::rename(tmp.c_str(), file.c_str()) == 0 ? 0 : errno;
}

// Writes a new vault.key with mode 0600, atomically: a temporary file in
// the same folder, flushed to disk, renamed into place, then the folder
// flushed so that the rename itself survives a crash.
std::expected<WriteOutcome, std::string> write_new_key_file(const fs::path& dir,
                                                            const fs::path& file,
                                                            std::string_view text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());

  const fs::path tmp = dir / ("." + std::string(kVaultFileName) + "." + seal::new_id() + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  const auto fail = [&](int err) -> std::unexpected<std::string> {
    fd.close();
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  };
  // The umask may have narrowed the mode; the file must be exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  std::size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + put, text.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    put += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  if (const int err = rename_no_replace(tmp, file); err != 0) {
    ::unlink(tmp.c_str());
    if (err == EEXIST) return WriteOutcome::AlreadyThere;
    return std::unexpected(errno_text(err));
  }
  if (auto synced = fsync_dir(dir); !synced) return std::unexpected(synced.error());
  return WriteOutcome::Written;
}

// ---- the keyring ----

// Stores the key's text in an entry that does not exist yet and reads it
// back: a new key is relied on only once the keyring has shown that it
// keeps it. An entry that appeared meanwhile is never written over.
std::expected<void, std::string> store_in_keyring(KeyringBackend& keyring, std::string_view text) {
  auto before = keyring.probe(kAppIdentifier, kVaultUser);
  if (!before) return std::unexpected(before.error());
  if (*before != KeyringEntry::absent)
    return std::unexpected(std::string("the keyring entry is not free to store a new key in"));
  if (auto w = keyring.write(kAppIdentifier, kVaultUser, text); !w)
    return std::unexpected(w.error());
  auto back = keyring.read(kAppIdentifier, kVaultUser);
  if (!back) return std::unexpected(back.error());
  if (!*back) return std::unexpected(std::string("the keyring did not keep the key"));
  std::string& stored = **back;
  WipeGuard guard(stored);
  if (trim_space(stored) != text)
    return std::unexpected(std::string("the keyring did not keep the key"));
  return {};
}

// ---- loading ----

using LoadResult = std::expected<VaultKey, std::string>;

bool may_make_new_key(const VaultGuards& guards) {
  return !guards.sealed_data || guards.new_key_on_purpose;
}

// Where the key file is kept when nobody asked for it: `chosen` is false
// when no keyring answered, and the new key file is then announced once.
LoadResult load_from_file_only(const fs::path& dir, const fs::path& file, const VaultGuards& guards,
                               bool chosen = true) {
  FileRead found = read_key_file(file);
  if (found.state == FileState::Key) return VaultKey{std::move(found.key), "file"};
  if (found.state == FileState::Damaged)
    return std::unexpected(damaged_file_message(file, found.problem));
  if (!may_make_new_key(guards)) return std::unexpected(no_key_for_sealed_data_message(file));

  SecretBytes key = SecretBytes::random(kVaultKeyBytes);
  std::string text = encode_key_text(key);
  WipeGuard guard(text);
  auto written = write_new_key_file(dir, file, text);
  if (!written) return std::unexpected(write_failure_message(file, written.error()));
  if (*written == WriteOutcome::Written) {
    if (!chosen) {
      spdlog::warn("no system keyring answered: the vault key is kept in the file {}",
                   file.string());
    }
    return VaultKey{std::move(key), "file"};
  }
  // Someone else wrote a key first; theirs is the key, ours was never used.
  FileRead theirs = read_key_file(file);
  if (theirs.state == FileState::Key) return VaultKey{std::move(theirs.key), "file"};
  // A name that is there but gives no key (a dangling link, say) counts as
  // damaged here too: it must not be overwritten.
  return std::unexpected(damaged_file_message(
      file, theirs.state == FileState::Damaged ? theirs.problem : cannot_read(ENOENT)));
}

// The keyring failed with `error`: a valid key file carries on.
LoadResult fall_back_to_file(const fs::path& file, const std::string& error) {
  FileRead found = read_key_file(file);
  if (found.state == FileState::Key) return VaultKey{std::move(found.key), "file"};
  if (found.state == FileState::Damaged)
    return std::unexpected(damaged_file_message(file, found.problem));
  return std::unexpected(read_failure_message(error));
}

// The entry exists: its key, read back at this boot.
LoadResult read_entry(const fs::path& file, KeyringBackend& keyring) {
  auto entry = keyring.read(kAppIdentifier, kVaultUser);
  if (!entry) return fall_back_to_file(file, entry.error());
  // It exists but gave nothing: the unlock was refused. Making a key now
  // would end up replacing the one in the entry.
  if (!*entry) return std::unexpected(locked_entry_message());
  std::string& secret = **entry;
  WipeGuard guard(secret);
  auto key = decode_key_text(secret);
  if (!key) return std::unexpected(damaged_entry_message());
  // A vault.key kept from moving the key into the keyring has done its job
  // once a later boot read the same key back from the entry; one holding
  // another key is not ours to judge and stays.
  if (FileRead kept = read_key_file(file); kept.state == FileState::Key && kept.key == *key) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  return VaultKey{std::move(*key), "keyring"};
}

}  // namespace

LoadResult load_vault_key(const fs::path& data_dir, KeyringBackend& keyring,
                          std::optional<std::string_view> vault_env, const VaultGuards& guards) {
  const fs::path file = data_dir / kVaultFileName;
  if (vault_env && *vault_env == "file") return load_from_file_only(data_dir, file, guards);

  auto probed = keyring.probe(kAppIdentifier, kVaultUser);
  if (!probed) return fall_back_to_file(file, probed.error());
  switch (*probed) {
    case KeyringEntry::no_service:
      // Nothing to read or lose in a keyring that is not there.
      return load_from_file_only(data_dir, file, guards, false);
    case KeyringEntry::present:
    case KeyringEntry::locked:
      return read_entry(file, keyring);
    case KeyringEntry::absent:
      break;
  }

  // No entry. A key file from an earlier boot is copied into the keyring.
  FileRead found = read_key_file(file);
  if (found.state == FileState::Damaged)
    return std::unexpected(damaged_file_message(file, found.problem));
  if (found.state == FileState::Key) {
    std::string text = encode_key_text(found.key);
    WipeGuard guard(text);
    if (!store_in_keyring(keyring, text)) return VaultKey{std::move(found.key), "file"};
    return VaultKey{std::move(found.key), "keyring"};
  }
  if (!may_make_new_key(guards)) return std::unexpected(no_key_for_sealed_data_message(file));

  SecretBytes key = SecretBytes::random(kVaultKeyBytes);
  std::string text = encode_key_text(key);
  WipeGuard guard(text);
  if (auto stored = store_in_keyring(keyring, text); !stored)
    return fall_back_to_file(file, stored.error());
  return VaultKey{std::move(key), "keyring"};
}

std::expected<KeyringEntry, std::string> KeyringBackend::probe(std::string_view service,
                                                               std::string_view user) {
  auto entry = read(service, user);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return KeyringEntry::absent;
  seal::secure_wipe(**entry);
  return KeyringEntry::present;
}

VaultGuards vault_guards(LocalStore& store) {
  VaultGuards guards;
  bool found = false;
  auto ran = store.exec("SELECT 1 FROM secrets WHERE k <> 'claude_token' LIMIT 1", {},
                        [&found](const SqlRow&) -> Result<void> {
                          found = true;
                          return {};
                        });
  guards.sealed_data = !ran || found;
  const char* on_purpose = std::getenv(std::string(kVaultNewKeyVariable).c_str());
  guards.new_key_on_purpose = on_purpose && std::string_view(on_purpose) == "1";
  return guards;
}

// ---- stored secrets ----

std::optional<std::vector<std::uint8_t>> open_sealed_b64(const VaultKey& key,
                                                         std::string_view sealed_text,
                                                         std::string_view context) {
  if (key.bytes.size() != kVaultKeyBytes) return std::nullopt;
  auto sealed = seal::b64_decode_nopad(sealed_text);
  if (!sealed) return std::nullopt;
  auto plain = seal::open_sym(key.key(), *sealed, seal::as_bytes(context));
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::optional<std::string> open_sealed_text(const VaultKey& key, std::string_view sealed_text,
                                            std::string_view context) {
  auto plain = open_sealed_b64(key, sealed_text, context);
  if (!plain) return std::nullopt;
  WipeGuard guard(*plain);
  std::string text(plain->begin(), plain->end());
  if (!is_valid_utf8(text)) {
    seal::secure_wipe(text);
    return std::nullopt;
  }
  return text;
}

std::string seal_sym_b64(const VaultKey& key, std::span<const std::uint8_t> plain,
                         std::string_view context) {
  return seal::b64_encode_nopad(seal::seal_sym(key.key(), plain, seal::as_bytes(context)));
}

// ---- Secret Service ----

namespace {

const SecretSchema* vault_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "dev.rivazeru.rozuzover.vault";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown keyring error";
  if (error) g_error_free(error);
  return text;
}

// Errors that mean no Secret Service answers on the session bus, as
// opposed to one that answers with a failure.
bool no_service_error(const GError* error) {
  if (!error || error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      return true;
    default:
      return false;
  }
}

class SecretServiceKeyring final : public KeyringBackend {
 public:
  std::expected<KeyringEntry, std::string> probe(std::string_view service,
                                                 std::string_view user) override {
    // Without a session bus there is no keyring to ask.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return KeyringEntry::no_service;
    }
    g_object_unref(bus);

    const std::string s(service), u(user);
    GHashTable* attributes =
        secret_attributes_build(vault_schema(), "service", s.c_str(), "user", u.c_str(), nullptr);
    // SECRET_SEARCH_NONE: neither unlocks nor loads a secret, so no prompt.
    GList* items = secret_service_search_sync(nullptr, vault_schema(), attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
      g_list_free_full(items, g_object_unref);
      if (no_service_error(error)) {
        g_error_free(error);
        return KeyringEntry::no_service;
      }
      return std::unexpected(take_error(error));
    }
    KeyringEntry found = KeyringEntry::absent;
    for (GList* i = items; i; i = i->next) {
      const bool locked = secret_item_get_locked(SECRET_ITEM(i->data));
      if (!locked) found = KeyringEntry::present;
      if (locked && found == KeyringEntry::absent) found = KeyringEntry::locked;
    }
    g_list_free_full(items, g_object_unref);
    return found;
  }

  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view user) override {
    const std::string s(service), u(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(vault_schema(), nullptr, &error, "service",
                                                s.c_str(), "user", u.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return std::unexpected(take_error(error));
    }
    if (!secret) return std::optional<std::string>{};
    std::string out(secret);
    secret_password_free(secret);  // wipes libsecret's copy
    return out;
  }

  std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                         std::string_view secret) override {
    const std::string s(service), u(user);
    std::string text(secret);
    WipeGuard guard(text);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        vault_schema(), SECRET_COLLECTION_DEFAULT, "Rozuzover vault key", text.c_str(), nullptr,
        &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error || !ok) return std::unexpected(take_error(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<KeyringBackend> system_keyring() {
  return std::make_unique<SecretServiceKeyring>();
}

}  // namespace rz
