// A paired tablet answers an outside agent's write through the real
// program: the windowless host signs in on the maker-site peer, switches
// remote access on and reaches the relay peer; a tablet of the test pairs
// over the relay, reads the waiting approval and allows it with a decision
// signed by its own key. The write then runs once and its history names
// the tablet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "core/tests/tablets/signing_tablet.h"
#include "desktop/tests/mcp_host.h"
#include "desktop/tests/mcp_sdk.h"
#include "remote/tests/relay_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using testing::browser_on_path;
using testing::maker_site;
using testing::maker_site_call;

// The payload of the next event `name` the host writes (earlier ones kept
// in its list are looked at first).
Json next_event(testing::HostProcess& host, const std::string& name,
                std::chrono::milliseconds wait = 30s) {
  for (auto it = host.events.begin(); it != host.events.end(); ++it) {
    if ((*it)["event"] == name) {
      Json p = (*it)["payload"];
      host.events.erase(it);
      return p;
    }
  }
  const auto end = std::chrono::steady_clock::now() + wait;
  while (auto line = host.next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             end - std::chrono::steady_clock::now()))) {
    if ((*line)["event"] == name) return (*line)["payload"];
    if (line->contains("event")) host.events.push_back(std::move(*line));
  }
  ADD_FAILURE() << "no event " << name << "; standard error:\n" << host.error_text();
  return Json::object();
}

// The relay named by its websocket address, as a relay on this computer is
// given for trying remote access out: the registration goes to its HTTP
// form and the computer connects.
TEST(TabletsHeadless, ARelayGivenByItsWebsocketAddressIsReached) {
  if (maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
  RZ_NEED_RELAY_PEER();
  testing::relay_hook("refuse", {{"what", "register"}, {"status", 0}});
  testing::relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
  maker_site_call("/_peer/reset", Json::object());
  maker_site_call("/_peer/signin", Json{{"mode", "normal"},
                                        {"token", "acct-w"},
                                        {"sub", "u-w"},
                                        {"user", {{"name", "Wen"}, {"email", "wen@example.com"}}}});
  const std::string relay = "ws://127.0.0.1:" + std::to_string(testing::relay_peer().port) + "/";
  const int registered = testing::relay_hook("stats")["registrations"].get<int>();
  testing::TempDir dir, bin;
  testing::HostProcess host(
      testing::headless_args(dir.path()),
      {"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_SITE=" + maker_site().base(),
       "ROZUZOVER_CLOUD=" + maker_site().base(), "ROZUZOVER_RELAY=" + relay, browser_on_path(bin)});
  ASSERT_EQ(host.call("account.signIn")["result"]["signedIn"], true);
  ASSERT_EQ(host.call("tablets.enable", Json{{"on", true}})["result"]["enabled"], true);
  Json status;
  rz::testing::eventually(
      [&] {
        status = host.call("tablets.status")["result"];
        return status["connected"] == true;
      },
      10s, 100ms);
  EXPECT_EQ(status["connected"], true) << to_text(status) << host.error_text();
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["relay"], relay);
  EXPECT_TRUE(status["hostId"].is_string());
  EXPECT_EQ(testing::relay_hook("stats")["registrations"].get<int>(), registered + 1);
}

TEST(TabletsHeadless, AWriteWaitingForApprovalIsAllowedOnAPairedTablet) {
  if (!testing::mcp_client_installed())
    RZ_MISSING_PEER("the MCP SDK client is not installed (scripts/setup)");
  if (maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
  RZ_NEED_RELAY_PEER();
  testing::relay_hook("refuse", {{"what", "register"}, {"status", 0}});
  testing::relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
  testing::relay_hook("push", Json::object());
  maker_site_call("/_peer/reset", Json::object());
  maker_site_call("/_peer/signin", Json{{"mode", "normal"},
                                        {"token", "acct-t"},
                                        {"sub", "u-t"},
                                        {"user", {{"name", "Tia"}, {"email", "tia@example.com"}}}});

  testing::TempDir bin;
  testing::McpHostRun run(testing::require_peers(), "postgres");
  run.start({"ROZUZOVER_SITE=" + maker_site().base(), "ROZUZOVER_CLOUD=" + maker_site().base(),
             "ROZUZOVER_RELAY=" + testing::relay_peer().base(), browser_on_path(bin)},
            [](testing::HostProcess& host) {
              Json state = host.call("account.signIn");
              ASSERT_EQ(state["result"]["signedIn"], true) << to_text(state);
            });
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto& host = *run.host;

  Json on = host.call("tablets.enable", Json{{"on", true}});
  ASSERT_EQ(on["result"]["enabled"], true) << to_text(on);
  Json status;
  rz::testing::eventually(
      [&] {
        status = host.call("tablets.status")["result"];
        return status["connected"] == true && status["hostId"].is_string();
      },
      10s, 100ms);
  ASSERT_EQ(status["connected"], true) << to_text(status);
  const std::string host_id = status["hostId"];

  // Pairing: the computer shows the request, the person allows it.
  testing::SigningTablet tablet;
  tablet.id = "tab-e2e";
  tablet.link = std::make_unique<testing::TestTablet>("tab-e2e", "Kitchen");
  ASSERT_TRUE(tablet.link->connect(testing::relay_peer().base(), host_id)) << tablet.link->error;
  auto commit = tablet.link->ask_to_pair();
  ASSERT_TRUE(commit && (*commit)["op"] == "pair-commit");
  auto code = tablet.link->send_nonce();
  ASSERT_TRUE(code);
  Json asking = next_event(host, "tablets.pairing");
  EXPECT_EQ(asking["code"], *code);
  Json allowed = host.call("tablets.allow", Json{{"id", asking["id"]}});
  ASSERT_TRUE(allowed.contains("result")) << to_text(allowed);
  tablet.open_channel(host_id);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // The outside agent's write waits; the tablet finds it and signs what
  // the record asks it to sign.
  const std::string stmt = run.insert(7);
  auto write = std::async(std::launch::async, [u = run.url, t = run.token, c = run.conn, stmt] {
    return testing::mcp_tool_call(u, t, "execute", Json{{"connection", c}, {"statement", stmt}},
                                  "call", {});
  });
  Json asked = run.next_event("approval");
  const std::string id = asked.value("id", "");
  ASSERT_FALSE(id.empty());
  Json pending = tablet.rpc("approval.pending");
  ASSERT_EQ(pending["result"].size(), 1u) << to_text(pending);
  const Json sign = pending["result"][0]["sign"];
  EXPECT_EQ(sign["id"], id);
  const std::string token = tablet.sign(host_id, sign["kind"], sign["id"], "allow", sign["extra"]);
  // Unsigned, or signed for the other answer: refused, and the write waits.
  EXPECT_EQ(tablet.rpc("approval.respond", Json{{"id", id}, {"allow", true}})["error"]["code"],
            "local_only");
  Json wrong =
      tablet.rpc("approval.answer", Json{{"id", id}, {"decision", "deny"}, {"signature", token}});
  EXPECT_EQ(wrong["error"]["data"]["reason"], "wrong_decision") << to_text(wrong);
  const std::string second = tablet.sign(host_id, sign["kind"], sign["id"], "allow", sign["extra"]);
  Json answered =
      tablet.rpc("approval.answer", Json{{"id", id}, {"decision", "allow"}, {"signature", second}});
  ASSERT_EQ(answered["result"]["state"], "allowed") << to_text(answered);

  ASSERT_EQ(write.wait_for(testing::kApprovalWait), std::future_status::ready);
  Json done = write.get();
  EXPECT_EQ(done["answer"]["isError"], false) << to_text(done);
  EXPECT_EQ(run.table_rows(), "[[7]]");

  // The history names the tablet that allowed it.
  Json listed = host.call("history.list", Json{{"connId", run.conn}});
  bool found = false;
  for (const auto& row : listed["result"]) {
    if (row["statement"] != run.kept_insert() || row["ok"] != true) continue;
    found = true;
    EXPECT_EQ(to_text(row["approvedOn"]), R"({"id":"tab-e2e","name":"Kitchen","platform":"ipad"})")
        << to_text(row);
  }
  EXPECT_TRUE(found) << to_text(listed);
}

}  // namespace
}  // namespace rz
