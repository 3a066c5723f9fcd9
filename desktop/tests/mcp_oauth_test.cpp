// Outside applications with signed access tokens, end to end: the MCP SDK
// client presents a token minted here to the windowless host, whose trust
// root is the maker-site peer on loopback (its key set, its grant
// listings). The person's side (consent answers, grant revocation) is the
// host's JSON-lines protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/access/token_verify.h"
#include "core/account/account.h"
#include "core/tests/core_fixture.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/mcp_sdk_client.h"
#include "tests/support/eventually.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"
#include "tests/support/signed_token.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostProcess;
using testing::maker_site;
using testing::maker_site_call;
using testing::mint;
using testing::run_mcp_client;

// Boots a core of our own on the data folder once, to leave the account
// record there sealed under the folder's vault key, as a sign-in would.
void sign_in(const fs::path& dir) {
  Runtime rt{2, 1};
  auto core =
      open_core(dir, testing::file_vault_boot(rt, std::make_shared<testing::RecordingHost>()));
  ASSERT_TRUE(core.has_value()) << core.error();
  store_account_record(**core, AccountRec{std::string(testing::kMakerSiteToken), "Ann",
                                          "ann@example.com", "", "u1"});
  core->reset();
  rt.shutdown();
}

class McpOAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::mcp_client_installed())
      RZ_MISSING_PEER("the MCP SDK client is not installed (scripts/setup)");
    if (maker_site().port == 0)
      RZ_MISSING_PEER("the maker-site peer (tests/peers/maker_site/peer.py) did not start");
    maker_site_call("/_peer/fail", Json{{"status", 0}});
    maker_site_call("/_peer/jwks", Json{{"keys", Json::array({service.jwk()})}});
    maker_site_call("/_peer/grants", Json::array({Json{{"id", "sg-1"},
                                                       {"active", true},
                                                       {"app", {{"name", "Claude Code"}}},
                                                       {"install", "laptop"}},
                                                  Json{{"id", "sg-ended"}, {"active", false}}}));
    sign_in(dir.path());
  }

  void start() {
    host = std::make_unique<HostProcess>(
        testing::headless_args(dir.path()),
        std::vector<std::string>{"HOME=" + home.path().string(), "ROZUZOVER_ALLOW_ENV=1",
                                 "ROZUZOVER_SITE=" + maker_site().base(),
                                 // Refused: plain http off this computer. The keys
                                 // come from the site's own address instead.
                                 "ROZUZOVER_OAUTH_JWKS=http://keys.example/jwks.json",
                                 "ROZUZOVER_CONSENT_WAIT_MS=4000"});
    port = testing::free_server_port();
    Json configured = host->call("mcp.configure", Json{{"port", port}});
    ASSERT_EQ(configured["result"]["running"], true) << to_text(configured);
    host->call("app.locale", Json{{"lang", "en"}});
    url = "http://127.0.0.1:" + std::to_string(port) + "/mcp/personal";
  }

  std::string token(const std::string& client, const std::string& site_grant = "sg-1") {
    const std::int64_t now = unix_now();
    return mint(service, Json{{"iss", maker_site().base()},
                              {"sub", "u1"},
                              {"aud", url},
                              {"team", "personal"},
                              {"scope", "rozuzover:read rozuzover:write"},
                              {"exp", now + 600},
                              {"iat", now},
                              {"client_id", client},
                              {"grant_id", site_grant}});
  }

  // One list_environments through the SDK client, in the background.
  std::future<Json> connect(std::string jwt) {
    return std::async(std::launch::async, [this, jwt = std::move(jwt)] {
      return run_mcp_client("tools", url, jwt, calls.string());
    });
  }

  // The pending consent request of the client, once it is there.
  Json pending_request(const std::string& client) {
    Json found;
    const bool seen = rz::testing::eventually(
        [&] {
          Json pending = host->call("mcp.consent.pending")["result"];
          for (const Json& r : pending) {
            if (r["clientId"] == client) {
              found = r;
              return true;
            }
          }
          return false;
        },
        20s, 50ms);
    if (!seen) ADD_FAILURE() << "no consent request of " << client;
    return seen ? found : Json::object();
  }

  Json answer(const Json& request, bool allow) {
    return host->call("mcp.consent.answer", Json{{"id", request["id"]}, {"allow", allow}});
  }

  static std::string refusal(const Json& r) { return to_text(r); }

  testing::SigningKey service{"site-key"};
  testing::TempDir dir, home, scratch;
  fs::path calls = [this] {
    fs::path p = scratch.path() / "calls.json";
    std::ofstream(p) << R"([{"name":"list_environments","arguments":{}}])";
    return p;
  }();
  std::unique_ptr<HostProcess> host;
  std::uint16_t port = 0;
  std::string url;
};

TEST_F(McpOAuth, ConsentAllowsDeniesOrTimesOut) {
  start();
  // Allowed: the waiting connection goes on and its call runs, under the
  // name the site gives the application.
  auto allowed = connect(token("app-allowed"));
  Json request = pending_request("app-allowed");
  EXPECT_EQ(request["clientName"], "Claude Code (laptop)");
  EXPECT_EQ(request["workspace"]["kind"], "personal");
  Json grant = answer(request, true)["result"];
  EXPECT_EQ(grant["state"], "allowed");
  Json r = allowed.get();
  ASSERT_TRUE(r.contains("answers")) << to_text(r);
  EXPECT_EQ(r["answers"][0]["isError"], false) << to_text(r);
  EXPECT_EQ(r["answers"][0]["structuredContent"]["environments"], Json::array());
  Json grants = host->call("mcp.grants")["result"];
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_TRUE(grants[0]["lastUsedAt"].is_string()) << to_text(grants);
  // A later connection finds the grant: no new request.
  EXPECT_EQ(run_mcp_client("auth", url, token("app-allowed"))["ok"], true);

  // Denied: refused now, and at once from then on.
  auto denied = connect(token("app-denied"));
  answer(pending_request("app-denied"), false);
  r = denied.get();
  EXPECT_NE(refusal(r).find("403"), std::string::npos) << to_text(r);
  EXPECT_NE(refusal(r).find("Claude Code (laptop) wasn't allowed to use Personal"),
            std::string::npos)
      << to_text(r);
  r = run_mcp_client("auth", url, token("app-denied"));
  EXPECT_NE(refusal(r).find("was denied Personal on this computer"), std::string::npos)
      << to_text(r);

  // Nobody answers: the connection gives up, the request stays, and an
  // answer given afterwards lets the next connection through.
  r = run_mcp_client("auth", url, token("app-late", "sg-none"));
  EXPECT_NE(refusal(r).find("Waiting for you to allow app-late to use Personal"), std::string::npos)
      << to_text(r);
  answer(pending_request("app-late"), true);
  EXPECT_EQ(run_mcp_client("auth", url, token("app-late", "sg-none"))["ok"], true);
  EXPECT_EQ(host->call("mcp.consent.pending")["result"], Json::array());
}

TEST_F(McpOAuth, AGrantRevokedDuringTheAuthorizationStaysRevoked) {
  start();
  auto waiting = connect(token("app"));
  Json request = pending_request("app");
  // The answer wakes the authorization; the revocation follows at once,
  // while it may still be recording its use of the grant.
  Json answered = answer(request, true);
  Json grant = answered["result"];
  Json revoked = host->call("mcp.grants.revoke", Json{{"id", grant["id"]}});
  ASSERT_TRUE(revoked.contains("result")) << to_text(answered) << to_text(revoked);
  Json r = waiting.get();
  // Whichever came first, the application is refused: either the
  // authorization found the grant gone, or it got through and the
  // session's next request (every request is authorized) found no grant
  // and asked the person again. Either way the grant was not brought back.
  const std::string text = to_text(r);
  EXPECT_TRUE(text.find("The grant went away") != std::string::npos ||
              text.find("Waiting for you to allow Claude Code (laptop)") != std::string::npos)
      << text;
  EXPECT_EQ(host->call("mcp.grants")["result"], Json::array());
}

TEST_F(McpOAuth, TheGrantPollerEndsWhatTheSiteListsAsEnded) {
  const std::string ended_poll = "/api/oauth/grants?product=rozuzover&ended=1";
  const int before = testing::maker_site_count(ended_poll);
  start();
  // The first pass asks at start; its answer is stored right after.
  rz::testing::eventually([&] { return testing::maker_site_count(ended_poll) != before; }, 20s,
                          50ms);
  std::this_thread::sleep_for(300ms);
  std::string text = to_text(run_mcp_client("auth", url, token("app", "sg-ended")));
  EXPECT_NE(text.find("401"), std::string::npos) << text;
  EXPECT_NE(text.find("This connection was disconnected on rivazeru.com"), std::string::npos)
      << text;
  // Both overrides of the trust root are named in the log at start.
  const std::string log = host->error_text();
  EXPECT_NE(
      log.find("ROZUZOVER_SITE overrides the trusted sign-in service: " + maker_site().base()),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("ROZUZOVER_OAUTH_JWKS ignored: http://keys.example/jwks.json is plain http"),
            std::string::npos)
      << log;
  // Refused before any consent is asked, and asked of the site only once.
  EXPECT_EQ(host->call("mcp.consent.pending")["result"], Json::array());
  EXPECT_EQ(testing::maker_site_count(ended_poll), before + 1);
}

}  // namespace
}  // namespace rz
