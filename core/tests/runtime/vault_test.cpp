// Loading the vault key from the keyring or vault.key against a fake
// keyring, with the rule that an existing key is never replaced; and sealing
// and opening stored secrets under it.
#include "core/runtime/vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/lang.h"
#include "seal/base64.h"
#include "seal/random.h"
#include "tests/support/logged_lines.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using rz::testing::LoggedLines;

// Stands in for the desktop keyring: one entry, with switches for failures.
struct FakeKeyring : KeyringBackend {
  std::optional<std::string> entry;
  std::optional<std::string> read_error;   // every read and probe fails with this
  std::optional<std::string> write_error;  // every write fails with this
  bool forget_writes = false;              // writes report success but keep nothing
  // The entry's collection is locked and its unlock prompt gets dismissed:
  // reads give no secret and no error, as libsecret does.
  bool locked = false;
  bool no_service = false;  // nothing answers on the bus
  int writes = 0;
  std::string service, user;

  std::expected<KeyringEntry, std::string> probe(std::string_view, std::string_view) override {
    if (no_service) return KeyringEntry::no_service;
    if (read_error) return std::unexpected(*read_error);
    if (!entry) return KeyringEntry::absent;
    return locked ? KeyringEntry::locked : KeyringEntry::present;
  }

  std::expected<std::optional<std::string>, std::string> read(std::string_view s,
                                                              std::string_view u) override {
    service = s;
    user = u;
    if (read_error) return std::unexpected(*read_error);
    if (locked) return std::optional<std::string>{};
    return entry;
  }
  std::expected<void, std::string> write(std::string_view s, std::string_view u,
                                         std::string_view secret) override {
    ++writes;
    service = s;
    user = u;
    if (write_error) return std::unexpected(*write_error);
    if (!forget_writes) entry = std::string(secret);
    return {};
  }
};

std::string key_text(const VaultKey& key) { return seal::b64_encode_nopad(key.bytes.span()); }
std::string random_key_text(std::size_t n = 32) {
  return seal::b64_encode_nopad(seal::random_bytes(n));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written private, as a key file must be.
void put(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

std::string read_failure(const std::string& error) {
  return "Rozuzover couldn't read its key from the system keyring (" + error +
         "). Please retry. To do without the keyring, start Rozuzover with ROZUZOVER_VAULT=file "
         "and the key is kept in vault.key in the data folder.";
}

class VaultKeyLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui_lang(Lang::en);
    dir_ = fs::path(::testing::TempDir()) / ("vault-" + seal::new_id());
    fs::create_directories(dir_);
    file_ = dir_ / "vault.key";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    set_ui_lang(Lang::zh);
  }

  std::expected<VaultKey, std::string> load(std::optional<std::string_view> env = std::nullopt,
                                            VaultGuards guards = {}) {
    return load_vault_key(dir_, keyring_, env, guards);
  }
  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_, file_;
  FakeKeyring keyring_;
};

TEST_F(VaultKeyLoad, FirstStartWithTheKeyringStoresANewKeyThere) {
  auto key = load();
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->source, "keyring");
  EXPECT_EQ(key->bytes.size(), 32u);
  EXPECT_EQ(keyring_.entry, key_text(*key));
  EXPECT_EQ(keyring_.service, "dev.rivazeru.rozuzover");
  EXPECT_EQ(keyring_.user, "vault");
  EXPECT_TRUE(names_in_dir().empty());

  auto again = load();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, key->bytes);
  EXPECT_EQ(again->source, "keyring");
}

TEST_F(VaultKeyLoad, FirstStartWithTheFileWritesAPrivateKeyFile) {
  dir_ /= "a/b";  // missing parents are created
  file_ = dir_ / "vault.key";
  auto key = load("file");
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->source, "file");
  const std::string text = slurp(file_);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text, key_text(*key));  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"vault.key"});  // no temporary left
  EXPECT_EQ(keyring_.writes, 0);

  auto again = load("file");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, key->bytes);
  EXPECT_EQ(slurp(file_), text);
}

TEST_F(VaultKeyLoad, OnlyTheExactWordFileSelectsTheFile) {
  for (std::string_view env : {"File", "file ", " file", "FILE", "", "keyring"}) {
    SCOPED_TRACE(env);
    keyring_.entry.reset();
    auto key = load(env);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->source, "keyring");
    EXPECT_FALSE(fs::exists(file_));
  }
}

TEST_F(VaultKeyLoad, KeyringEntryIsTrimmedButOtherwiseStrict) {
  const std::string text = random_key_text();
  keyring_.entry = " " + text + "\n";
  auto key = load();
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->source, "keyring");
  EXPECT_EQ(key_text(*key), text);
}

TEST_F(VaultKeyLoad, DamagedKeyringEntryStopsTheBootAndIsKept) {
  const std::string valid_file = random_key_text();
  for (const std::string& secret : {
           seal::b64_encode_padded(seal::random_bytes(32)),  // 44 characters ending in "="
           random_key_text(31),
           random_key_text(33),
           std::string("not base64 at all"),
           std::string(),
       }) {
    SCOPED_TRACE(secret);
    // A valid vault.key beside it changes nothing: the entry is the key's home.
    put(file_, valid_file);
    keyring_.entry = secret;
    keyring_.writes = 0;
    auto key = load();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(),
              "The Rozuzover key in the system keychain (dev.rivazeru.rozuzover) is damaged.");
    EXPECT_EQ(keyring_.entry, secret);
    EXPECT_EQ(keyring_.writes, 0);
    EXPECT_EQ(slurp(file_), valid_file);
  }
  set_ui_lang(Lang::zh);
  EXPECT_EQ(load().error(), "系统钥匙串里的 Rozuzover 密钥（dev.rivazeru.rozuzover）已损坏。");
}

// The file goes only once a later boot has read the same key back from the
// entry; one holding another key is never removed.
TEST_F(VaultKeyLoad, MissingEntryTakesOverAValidKeyFileWhichGoesAfterARestart) {
  const auto file_key = seal::SecretBytes::random(32);
  const std::string text = seal::b64_encode_nopad(file_key.span());
  put(file_, text + "\n");  // blanks around the text are trimmed
  const VaultKey old{file_key, "file"};
  const std::string sealed = seal_sym_b64(old, seal::as_bytes("db password"), "secret|x");
  const VaultGuards sealed_data{.sealed_data = true};

  auto key = load(std::nullopt, sealed_data);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->source, "keyring");
  EXPECT_EQ(key->bytes, file_key);
  EXPECT_EQ(keyring_.entry, text);
  EXPECT_EQ(slurp(file_), text + "\n");
  EXPECT_EQ(open_sealed_text(*key, sealed, "secret|x"), "db password");

  auto again = load(std::nullopt, sealed_data);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->bytes, file_key);
  EXPECT_FALSE(fs::exists(file_));

  const std::string other = random_key_text();
  put(file_, other);
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(slurp(file_), other);
}

// A locked entry whose unlock prompt is dismissed reads as "no secret":
// that must stop the boot, never make a key that replaces the entry's.
TEST_F(VaultKeyLoad, LockedEntryThatStaysLockedStopsTheBootAndIsKept) {
  const std::string text = random_key_text();
  keyring_.entry = text;
  keyring_.locked = true;
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file);
    if (with_file) put(file_, random_key_text());
    auto key = load();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(),
              "Rozuzover's key is in the system keyring (dev.rivazeru.rozuzover), but the keyring "
              "stayed locked, so the key couldn't be read. Unlock the keyring and start Rozuzover "
              "again.");
    EXPECT_EQ(keyring_.writes, 0);
    EXPECT_EQ(keyring_.entry, text);
  }
  keyring_.locked = false;  // unlocked at the next start
  auto key = load();
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key_text(*key), text);
}

// A new key over sealed data would lose every stored secret: whichever path
// finds no key refuses, names both homes of the key and says how to start
// over; asking for a new key on purpose makes one.
TEST_F(VaultKeyLoad, NoKeyAnywhereWhileSealedDataExistsStopsTheBoot) {
  struct Path {
    const char* name;
    std::optional<std::string_view> env;
    bool no_service;
  };
  for (const Path& path :
       {Path{"file selected", "file", false}, Path{"keyring entry gone", std::nullopt, false},
        Path{"no keyring answers", std::nullopt, true}}) {
    SCOPED_TRACE(path.name);
    fs::remove(file_);
    keyring_ = FakeKeyring{};
    keyring_.no_service = path.no_service;
    auto key = load(path.env, VaultGuards{.sealed_data = true});
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(),
              "Rozuzover can't find its key: neither the system keyring entry "
              "(dev.rivazeru.rozuzover, user vault) nor " +
                  file_.string() +
                  " holds it. The secrets stored on this computer were sealed with that key and a "
                  "new key can't open them, so no new key was made. Restore the keyring entry or "
                  "the file and start again. To start over on purpose and give up every stored "
                  "secret, start Rozuzover once with ROZUZOVER_VAULT_NEW_KEY=1.");
    EXPECT_EQ(keyring_.writes, 0);
    EXPECT_TRUE(names_in_dir().empty());

    auto fresh = load(path.env, VaultGuards{.sealed_data = true, .new_key_on_purpose = true});
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_EQ(fresh->source, path.env || path.no_service ? "file" : "keyring");
  }
}

// With a session bus but no Secret Service, the key lives in vault.key as
// when ROZUZOVER_VAULT is "file"; the key file made so is announced in one
// warning naming it, which a file asked for on purpose, or found again, is not.
TEST_F(VaultKeyLoad, NoKeyringAnsweringKeepsTheKeyInTheFile) {
  LoggedLines log;
  keyring_.no_service = true;
  auto key = load();
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->source, "file");
  EXPECT_EQ(slurp(file_), key_text(*key));
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"warning no system keyring answered: the vault key "
                                     "is kept in the file " +
                                     file_.string()});
  auto again = load();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->bytes, key->bytes);
  EXPECT_EQ(keyring_.writes, 0);
  EXPECT_EQ(log.take(), std::vector<std::string>{});

  fs::remove(file_);
  auto chosen = load("file");
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(log.take(), std::vector<std::string>{});
}

// The key file is opened without following links and must be private.
TEST_F(VaultKeyLoad, LinkedOrSharedKeyFileIsRefused) {
  const std::string text = random_key_text();
  const fs::path real = dir_ / "elsewhere.key";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string problem;
  };
  const Case cases[] = {
      {"symbolic link",
       [&] {
         put(real, text);
         fs::create_symlink(real, file_);
       },
       "it is a symbolic link"},
      {"group readable",
       [&] {
         put(file_, text);
         fs::permissions(file_, fs::perms(0640));
       },
       "other users may access it (mode 0640); run chmod 600 " + file_.string() + " first"},
      {"others readable",
       [&] {
         put(file_, text);
         fs::permissions(file_, fs::perms(0604));
       },
       "other users may access it (mode 0604); run chmod 600 " + file_.string() + " first"},
  };
  for (const auto& c : cases) {
    for (std::optional<std::string_view> env :
         {std::optional<std::string_view>("file"), std::optional<std::string_view>()}) {
      SCOPED_TRACE(std::string(c.name) + (env ? " / file" : " / keyring"));
      fs::remove(file_);
      fs::remove(real);
      c.make();
      keyring_ = FakeKeyring{};
      auto key = load(env);
      ASSERT_FALSE(key.has_value());
      EXPECT_NE(key.error().find("can't be used (" + c.problem + ")"), std::string::npos)
          << key.error();
      EXPECT_EQ(keyring_.writes, 0);
    }
  }
}

TEST_F(VaultKeyLoad, KeyFileStaysWhenTheKeyringDoesNotTakeIt) {
  struct Case {
    const char* name;
    std::optional<std::string> write_error;
    bool forget_writes;
  };
  for (const Case& c : {Case{"write fails", "locked", false},
                        Case{"write claims success but keeps nothing", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    const std::string text = random_key_text();
    put(file_, text);
    keyring_ = FakeKeyring{};
    keyring_.write_error = c.write_error;
    keyring_.forget_writes = c.forget_writes;
    auto key = load();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->source, "file");
    EXPECT_EQ(key_text(*key), text);
    EXPECT_EQ(slurp(file_), text);
  }
}

TEST_F(VaultKeyLoad, UnreadableKeyringFallsBackToAValidKeyFile) {
  const std::string text = random_key_text();
  put(file_, text);
  keyring_.read_error = "Cannot autolaunch D-Bus without X11 $DISPLAY";
  auto key = load();
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->source, "file");
  EXPECT_EQ(key_text(*key), text);
  EXPECT_EQ(slurp(file_), text);
  EXPECT_EQ(keyring_.writes, 0);
}

TEST_F(VaultKeyLoad, UnreadableKeyringWithoutAFileFailsWithTheStoreError) {
  keyring_.read_error = "The name org.freedesktop.secrets was not provided";
  auto key = load();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), read_failure("The name org.freedesktop.secrets was not provided"));
  set_ui_lang(Lang::zh);
  EXPECT_EQ(load().error(),
            "没能从系统钥匙串读取 Rozuzover 的密钥（The name org.freedesktop.secrets was not "
            "provided）。请重试。不用钥匙串的话，可以用 ROZUZOVER_VAULT=file 启动 Rozuzover，"
            "密钥就放在数据文件夹的 vault.key 里。");
  EXPECT_EQ(keyring_.writes, 0);
  EXPECT_TRUE(names_in_dir().empty());
}

TEST_F(VaultKeyLoad, NewKeyTheKeyringRefusesIsDropped) {
  for (bool forget : {false, true}) {
    SCOPED_TRACE(forget);
    keyring_ = FakeKeyring{};
    if (forget) {
      keyring_.forget_writes = true;
    } else {
      keyring_.write_error = "prompt dismissed";
    }
    auto key = load();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(),
              read_failure(forget ? "the keyring did not keep the key" : "prompt dismissed"));
    EXPECT_TRUE(names_in_dir().empty());
  }
}

// Every way the key's home can hold something that is not a key, on every
// path that looks at vault.key: the boot stops, names the file, and leaves
// it exactly as it was; no new key goes anywhere.
TEST_F(VaultKeyLoad, ExistingButUnusableKeyFileIsNeverReplaced) {
  struct Content {
    const char* name;
    std::string bytes;
    bool directory = false;
  };
  const Content contents[] = {
      {"padded text form", seal::b64_encode_padded(seal::random_bytes(32))},
      {"31 bytes", random_key_text(31)},
      {"33 bytes", random_key_text(33)},
      {"not UTF-8", std::string("\xff\xfe") + random_key_text()},
      {"garbage", "-----BEGIN KEY-----"},
      {"empty file", ""},
      {"oversized", std::string(10000, 'A')},
      {"a directory (unreadable as a file)", "", true},
  };
  struct Path {
    const char* name;
    std::optional<std::string_view> env;
    std::optional<std::string> read_error;
  };
  const Path paths[] = {
      {"file selected", "file", std::nullopt},
      {"keyring without entry", std::nullopt, std::nullopt},
      {"keyring unreadable", std::nullopt, "no secret service"},
  };
  for (const auto& path : paths) {
    for (const auto& c : contents) {
      SCOPED_TRACE(std::string(path.name) + " / " + c.name);
      fs::remove_all(file_);
      if (c.directory) {
        fs::create_directory(file_);
        put(file_ / "inside", "x");
      } else {
        put(file_, c.bytes);
      }
      keyring_ = FakeKeyring{};
      keyring_.read_error = path.read_error;

      auto key = load(path.env);
      ASSERT_FALSE(key.has_value());
      EXPECT_NE(key.error().find(file_.string()), std::string::npos) << key.error();
      EXPECT_NE(key.error().find("can't be used"), std::string::npos) << key.error();
      EXPECT_EQ(keyring_.writes, 0);
      EXPECT_FALSE(keyring_.entry.has_value());
      if (c.directory) {
        EXPECT_TRUE(fs::is_directory(file_));
        EXPECT_EQ(slurp(file_ / "inside"), "x");
      } else {
        EXPECT_EQ(slurp(file_), c.bytes);
      }
      EXPECT_EQ(names_in_dir(), std::vector<std::string>{"vault.key"});
    }
  }
  set_ui_lang(Lang::zh);
  fs::remove_all(file_);
  put(file_, "junk");
  const auto zh = load("file").error();
  EXPECT_NE(zh.find("Rozuzover 的密钥文件 " + file_.string()), std::string::npos) << zh;
}

TEST_F(VaultKeyLoad, NewKeyFileThatCannotBeWrittenStopsTheBoot) {
  put(dir_ / "plain-file", "x");
  const fs::path data_dir = dir_ / "plain-file" / "data";  // cannot become a folder
  auto key = load_vault_key(data_dir, keyring_, "file");
  ASSERT_FALSE(key.has_value());
  EXPECT_NE(key.error().find((data_dir / "vault.key").string()), std::string::npos) << key.error();
  EXPECT_NE(key.error().find("couldn't store its new key"), std::string::npos) << key.error();
  EXPECT_EQ(slurp(dir_ / "plain-file"), "x");
}

// The real Secret Service backend on a private session bus where nothing
// provides the keyring: that is "no keyring answers", so the key goes to
// vault.key, and nothing is asked of a keyring that is not there.
TEST_F(VaultKeyLoad, SessionBusWithoutSecretServiceKeepsTheKeyInTheFile) {
  FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  ASSERT_NE(out, nullptr);
  char address[512] = {}, pid[32] = {};
  const bool started = std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out);
  ::pclose(out);
  ASSERT_TRUE(started) << "dbus-daemon did not start (install dbus)";
  std::string bus(address);
  bus.erase(bus.find_last_not_of("\r\n") + 1);
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);

  auto keyring = system_keyring();
  auto probed = keyring->probe(kAppIdentifier, kVaultUser);
  auto key = load_vault_key(dir_, *keyring, std::nullopt);

  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ::kill(static_cast<pid_t>(std::atol(pid)), SIGTERM);

  ASSERT_TRUE(probed.has_value()) << probed.error();
  EXPECT_EQ(*probed, KeyringEntry::no_service);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->source, "file");
  EXPECT_EQ(slurp(file_), key_text(*key));
}

class StoredSecrets : public ::testing::Test {
 protected:
  VaultKey key_{seal::SecretBytes::random(32), "keyring"};
};

TEST_F(StoredSecrets, OpenOnlyWithTheirKeyAndContext) {
  const std::string sealed = seal_sym_b64(key_, seal::as_bytes("sk-ant-123"), "model_key:m1");
  EXPECT_EQ(open_sealed_text(key_, sealed, "model_key:m1"), "sk-ant-123");
  EXPECT_EQ(open_sealed_text(key_, sealed, "model_key:m2"), std::nullopt);
  EXPECT_EQ(open_sealed_b64(key_, sealed, "account"), std::nullopt);
  const VaultKey other{seal::SecretBytes::random(32), "file"};
  EXPECT_EQ(open_sealed_text(other, sealed, "model_key:m1"), std::nullopt);
  // A key of the wrong size (never loaded) opens nothing rather than crashing.
  EXPECT_EQ(open_sealed_text(VaultKey{}, sealed, "model_key:m1"), std::nullopt);
}

TEST_F(StoredSecrets, TextThatIsNotStrictBase64OpensNothing) {
  const std::string sealed = seal_sym_b64(key_, seal::as_bytes("abc"), "account");
  ASSERT_EQ(sealed.size() % 4, 3u);  // 44 bytes: the padded form adds one "="
  for (const std::string& text : {sealed + "=", " " + sealed, sealed + "!", std::string()}) {
    EXPECT_EQ(open_sealed_text(key_, text, "account"), std::nullopt) << text;
  }
}

TEST_F(StoredSecrets, BinarySecretsOpenAsBytesButNotAsText) {
  const std::vector<std::uint8_t> binary{0xff, 0xfe, 0x00, 0x80};
  const std::string sealed = seal_sym_b64(key_, binary, "device_key");
  EXPECT_EQ(open_sealed_b64(key_, sealed, "device_key"), binary);
  EXPECT_EQ(open_sealed_text(key_, sealed, "device_key"), std::nullopt);
  const std::string empty = seal_sym_b64(key_, {}, "remote_log");
  EXPECT_EQ(open_sealed_text(key_, empty, "remote_log"), "");
}

}  // namespace
}  // namespace rz
