// Identity, window, package information and the service settings, with
// the JSON the services read and the updater key of the build.
#include <gtest/gtest.h>

#include <memory>

#include "base/text.h"
#include "core/runtime/version.h"
#include "desktop/config/app_config.h"
#include "desktop/config/plugin_settings.h"

namespace rz {
namespace {

// Pins the plugin settings and the window as exact JSON text, then the identity, the package
// information and the version parser. Comparing dumped text rather than values makes a changed key
// order or number format fail too. The parser is tested by itself at the end.
TEST(PluginSettings, DeepLinkAndUpdaterObjectsKeepTheirKeyOrder) {
  const PluginSettings settings = plugin_settings();
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(
      settings.at("deep-link").dump(),
      R"({"desktop":{"schemes":["rozuzover"]},"mobile":[{"appLink":false,"scheme":["rozuzover"]}]})");
  // The key is spliced in as it stands, so the match holds only for a key with no character that
  // JSON escapes, such as a quote.
  EXPECT_EQ(settings.at("updater").dump(),
            R"({"endpoints":["https://rivazeru.com/downloads/rozuzover/latest.json"],"pubkey":")" +
                std::string(updater_public_key()) +
                R"(","requireSignedVersion":true,"windows":{"installMode":"passive"}})");
}

TEST(AppIdentity, ConfigurationCarriesTheProgramsIdentityAndWindow) {
  const auto config = app_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->product_name, "Rozuzover");
  EXPECT_EQ(config->version, kAppVersion);
  EXPECT_EQ(config->identifier, kAppIdentifier);
  ASSERT_EQ(config->windows.size(), 1u);
  // Ends the test here on a missing window, since the JSON check below dereferences the pointer.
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
  // The outer parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(package->version, (SemanticVersion{0, 3, 3, "", ""}));
  EXPECT_EQ(package->description,
            "Rozuzover \xe2\x80\x94 a database client with an Agent beside every query box.");
  EXPECT_EQ(package->crate_name, "rozuzover");
}

TEST(AppIdentity, SemanticVersionsParseStrictly) {
  EXPECT_EQ(parse_semantic_version("1.20.3-beta.1+build.7"),
            (SemanticVersion{1, 20, 3, "beta.1", "build.7"}));
  // Rejected here: too few or too many numbers, a leading zero (00, 03), a stray letter, sign or
  // space, an empty suffix, and an empty identifier between dots (a..b).
  for (std::string_view bad : {"", "0.3", "0.3.3.1", "00.3.3", "0.03.3", "0.3.x", "v0.3.3",
                               "0.3.3-", "0.3.3+", "0.3.3-a..b", "-1.2.3", "1.2.3 "}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace rz
