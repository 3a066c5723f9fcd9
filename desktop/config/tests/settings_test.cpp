// Identity, window, package information and the service settings, with
// the JSON the services read and the updater key of the build.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "base/text.h"
#include "core/runtime/vault.h"
#include "core/runtime/version.h"
#include "desktop/config/app_config.h"
#include "desktop/config/plugin_settings.h"

namespace rz {
namespace {

TEST(PluginSettings, DeepLinkAndUpdaterObjectsKeepTheirKeyOrder) {
  const PluginSettings settings = plugin_settings();
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(
      settings.at("deep-link").dump(),
      R"({"desktop":{"schemes":["rozuzover"]},"mobile":[{"appLink":false,"scheme":["rozuzover"]}]})");
  EXPECT_EQ(settings.at("updater").dump(),
            R"({"endpoints":["https://rivazeru.com/downloads/rozuzover/latest.json"],"pubkey":")" +
                std::string(updater_public_key()) +
                R"(","requireSignedVersion":true,"windows":{"installMode":"passive"}})");
}

TEST(PluginSettings, TheBuiltInUpdaterKeyIsAMinisignPublicKeyFile) {
  EXPECT_EQ(updater_public_key().size(), 152u);
  EXPECT_TRUE(parse_minisign_public_key(updater_public_key()));
}

// A throwaway Ed25519 key pair made for this test only; its public half in
// the minisign public-key form.
struct TestKey {
  std::array<std::uint8_t, 32> raw{};
  std::array<std::uint8_t, 8> key_id{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

  TestKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
    std::size_t len = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, raw.data(), &len), 1);
    EVP_PKEY_free(key);
  }
  std::string key_line(std::string_view algorithm = "Ed") const {
    std::string bytes(algorithm);
    bytes.append(key_id.begin(), key_id.end());
    bytes.append(raw.begin(), raw.end());
    return base64_encode(bytes);
  }
  std::string file(std::string_view algorithm = "Ed") const {
    return "untrusted comment: minisign public key 8877665544332211\n" + key_line(algorithm) + "\n";
  }
};

TEST(PluginSettings, MinisignPublicKeysAreReadStrictly) {
  const TestKey key;
  const std::string good = base64_encode(key.file());
  EXPECT_EQ(good.size(), 152u);
  const auto parsed = parse_minisign_public_key(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, key.raw);
  EXPECT_EQ(parsed->key_id, key.key_id);

  const std::string bad[] = {
      "",
      good.substr(0, 151),                   // not base64 any more
      base64_encode(key.file("ED")),         // another algorithm
      base64_encode(key.key_line() + "\n"),  // no comment line
      base64_encode("untrusted comment: x\n" + key.key_line().substr(4) + "\n"),  // short key
      base64_encode("trusted comment: x\n" + key.key_line() + "\n"),
      good + "AAAA",
  };
  for (const std::string& text : bad) EXPECT_FALSE(parse_minisign_public_key(text)) << text;
}

TEST(AppIdentity, ConfigurationCarriesTheProgramsIdentityAndWindow) {
  const auto config = app_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->product_name, "Rozuzover");
  EXPECT_EQ(config->version, kAppVersion);
  EXPECT_EQ(config->identifier, kAppIdentifier);
  ASSERT_EQ(config->windows.size(), 1u);
  ASSERT_NE(config->window("main"), nullptr);
  EXPECT_EQ(config->window("Main"), nullptr);
  EXPECT_EQ(config->window("main")->to_json().dump(),
            R"({"label":"main","url":"index.html","title":"Rozuzover","width":1340.0,)"
            R"("height":880.0,"minWidth":1024.0,"minHeight":700.0,"center":true,)"
            R"("dragDropEnabled":false,"hiddenTitle":true,"titleBarStyle":"overlay"})");
  EXPECT_EQ(config->build.dev_url.scheme, "http");
  EXPECT_EQ(config->build.dev_url.host, "localhost");
  EXPECT_EQ(config->build.dev_url.port, 5173);
  EXPECT_EQ(config->build.dev_url.path, "/");
  EXPECT_EQ(config->csp.size(), 13u);
  EXPECT_EQ(config->plugins.size(), 2u);
}

TEST(AppIdentity, PackageVersionIsTheSemanticForm) {
  const auto package = package_info();
  ASSERT_TRUE(package);
  EXPECT_EQ(package->name, "Rozuzover");
  EXPECT_EQ(package->version, (SemanticVersion{0, 3, 3, "", ""}));
  EXPECT_EQ(package->description,
            "Rozuzover \xe2\x80\x94 a database client with an Agent beside every query box.");
  EXPECT_EQ(package->crate_name, "rozuzover");
}

TEST(AppIdentity, SemanticVersionsParseStrictly) {
  EXPECT_EQ(parse_semantic_version("1.20.3-beta.1+build.7"),
            (SemanticVersion{1, 20, 3, "beta.1", "build.7"}));
  for (std::string_view bad : {"", "0.3", "0.3.3.1", "00.3.3", "0.03.3", "0.3.x", "v0.3.3",
                               "0.3.3-", "0.3.3+", "0.3.3-a..b", "-1.2.3", "1.2.3 "}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace rz
