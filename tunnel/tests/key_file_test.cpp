#include "tunnel/key_file.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "tunnel/tests/ssh_peers.h"

namespace rz::tunnel {
namespace {

using testing::file_text;

// The key files scripts/peers makes: TYPE-FORM, and TYPE-FORM-pass with
// the peers' passphrase. The PuTTY files are conversions of TYPE-openssh.
const std::vector<std::string>& key_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const char* t : {"ed25519", "rsa", "ecdsa"}) {
      std::vector<std::string> forms = {"openssh", "pkcs8", "ppk2", "ppk3"};
      if (std::string(t) != "ed25519") forms.push_back("pem");
      for (const auto& f : forms) {
        out.push_back(std::string(t) + "-" + f);
        out.push_back(std::string(t) + "-" + f + "-pass");
      }
    }
    return out;
  }();
  return names;
}

TEST(KeyFile, TellsTheForms) {
  const struct {
    std::string head;
    KeyForm form;
  } cases[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", KeyForm::openssh},
      {"\n  -----BEGIN RSA PRIVATE KEY-----\r\n", KeyForm::pem},
      {"-----BEGIN EC PRIVATE KEY-----", KeyForm::pem},
      {"-----BEGIN PRIVATE KEY-----", KeyForm::pkcs8},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", KeyForm::pkcs8},
      {"PuTTY-User-Key-File-2: ssh-rsa\r\nEncryption: none", KeyForm::ppk2},
      {"PuTTY-User-Key-File-3: ssh-ed25519\n", KeyForm::ppk3},
      {"PuTTY-User-Key-File-1: ssh-rsa\n", KeyForm::unknown},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGpa root@vm", KeyForm::unknown},
      {"", KeyForm::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_key_form(c.head), c.form) << c.head;
}

TEST(KeyFile, RefusesTextThatIsNoKey) {
  for (const char* text : {"", "not a key", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!\n",
                           "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n"}) {
    auto k = load_private_key(text, std::nullopt);
    ASSERT_FALSE(k) << text;
    EXPECT_EQ(k.error().kind, TunnelError::Kind::Auth) << text;
  }
}

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::ssh_peers();
    if (!env_) RZ_MISSING_PEER(RZ_NO_SSHD_TEXT);
  }
  std::string key(const std::string& name) {
    return file_text(env_->at("RZ_SSH_KEY_DIR") + "/" + name);
  }
  std::string passphrase() { return env_->at("RZ_SSH_KEY_PASSPHRASE"); }

  std::optional<testing::Env> env_;
};

TEST_F(KeyFiles, ReadsEveryForm) {
  for (const auto& name : key_names()) {
    const bool encrypted = name.ends_with("-pass");
    auto k = load_private_key(key(name), encrypted ? std::optional(passphrase()) : std::nullopt);
    ASSERT_TRUE(k) << name << ": " << k.error();
    EXPECT_TRUE(ssh_key_is_private(k->get())) << name;
  }
}

TEST_F(KeyFiles, PuttyKeysAreTheKeysTheyWereMadeFrom) {
  for (const char* t : {"ed25519", "rsa", "ecdsa"}) {
    auto source = load_private_key(key(std::string(t) + "-openssh"), std::nullopt);
    ASSERT_TRUE(source) << t;
    for (const char* form : {"ppk2", "ppk2-pass", "ppk3", "ppk3-pass"}) {
      const std::string name = std::string(t) + "-" + form;
      auto k = load_private_key(key(name), passphrase());
      ASSERT_TRUE(k) << name << ": " << k.error();
      EXPECT_EQ(ssh_key_cmp(source->get(), k->get(), SSH_KEY_CMP_PRIVATE), 0) << name;
    }
  }
}

TEST_F(KeyFiles, TellsAMissingPassphraseFromAWrongOne) {
  for (const auto& name : key_names()) {
    if (!name.ends_with("-pass")) continue;
    const std::string text = key(name);
    for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
      auto k = load_private_key(text, none);
      ASSERT_FALSE(k) << name;
      EXPECT_EQ(k.error(), TunnelError::auth(std::string(kNeedsPassphrase))) << name;
    }
    auto wrong = load_private_key(text, passphrase() + "x");
    ASSERT_FALSE(wrong) << name;
    EXPECT_EQ(wrong.error(), TunnelError::auth(std::string(kWrongPassphrase))) << name;
  }
}

TEST_F(KeyFiles, AChangedPuttyFileFailsItsMac) {
  for (const char* name : {"rsa-ppk2", "ed25519-ppk3"}) {
    std::string text = key(name);
    const auto at = text.find("Comment: rz");
    ASSERT_NE(at, std::string::npos) << name;
    text.replace(at, 11, "Comment: RZ");
    auto k = load_private_key(text, std::nullopt);
    ASSERT_FALSE(k) << name;
    EXPECT_NE(k.error().text.find("MAC"), std::string::npos) << k.error();
  }
}

}  // namespace
}  // namespace rz::tunnel
