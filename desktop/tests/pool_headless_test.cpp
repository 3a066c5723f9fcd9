// The connection pool through the real program, against the sshd and the
// PostgreSQL server of scripts/peers: a tunnelled connection tested, its
// first SSH contact trusted, its live states shown and closed.
#include <gtest/gtest.h>

#include "desktop/tests/host_process.h"
#include "tunnel/tests/ssh_peers.h"

namespace rz {
namespace {

using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::TempDir;

// Each step rests on the one before: the saved ids go into later calls, the host key must be
// trusted before the second test can pass, and that test leaves open the tunnel that is closed at
// the end.
TEST(HeadlessPool, ATunnelledConnectionIsTrustedTestedAndClosed) {
  RZ_REQUIRE_SSHD(peers);
  tunnel::testing::SshdLock sshd(false);
  TempDir dir;
  HostProcess host(headless_args(dir.path()));
  host.call("app.locale", Json{{"lang", "en"}});
  const std::string env_id =
      host.call("env.save", Json{{"env", {{"name", "Dev"}}}})["result"]["id"];
  const std::string tunnel_id =
      host.call("tunnel.save",
                Json{{"tunnel",
                      {{"envId", env_id},
                       {"name", "jump"},
                       {"host", "127.0.0.1"},
                       {"port", std::stoi(peers.at("RZ_SSH_PORT"))},
                       {"user", peers.at("RZ_SSH_PASSWORD_USER")}}},
                     {"secrets", {{"password", peers.at("RZ_SSH_PASSWORD")}}}})["result"]["id"];
  // Only a read account is given, which is why the successful test below reports "read".
  Json form{{"envId", env_id},
            {"name", "orders"},
            {"kind", "postgres"},
            {"host", "127.0.0.1"},
            {"port", std::stoi(peers.at("RZ_PG_PORT"))},
            {"database", peers.at("RZ_PG_DATABASE")},
            {"tunnelId", tunnel_id},
            {"readUser", peers.at("RZ_PG_USER")}};
  // The right side is evaluated first, so the form is saved without an id and gets the one the
  // host answers. The later conn.test calls send this id and no secrets.
  form["id"] =
      host.call("conn.save",
                Json{{"conn", form},
                     {"secrets", {{"readPassword", peers.at("RZ_PG_PASSWORD")}}}})["result"]["id"];
  const std::string conn_id = form["id"];

  // First contact with the SSH server: the test says so, with the key.
  Json first = host.call("conn.test", Json{{"conn", form}})["result"];
  ASSERT_EQ(first["ok"], false) << to_text(first);
  EXPECT_EQ(first["error"]["code"], "hostkey_unknown");
  EXPECT_EQ(first["error"]["data"]["tunnelId"], tunnel_id);
  // The fingerprint is checked against the server's real key before it is handed back as trusted.
  const std::string fp = first["error"]["data"]["fingerprint"];
  EXPECT_EQ(fp, peers.at("RZ_SSH_HOST_KEY"));

  EXPECT_EQ(host.call("tunnel.trustHostKey",
                      Json{{"tunnelId", tunnel_id}, {"fingerprint", fp}})["result"],
            Json::object());
  // The same form again: only the trusted key differs from the failed test.
  Json tested = host.call("conn.test", Json{{"conn", form}})["result"];
  ASSERT_EQ(tested["ok"], true) << to_text(tested);
  EXPECT_EQ(tested["info"]["kind"], "postgres");
  EXPECT_EQ(tested["info"]["viaTunnel"], "jump");
  EXPECT_EQ(tested["info"]["account"], "read");

  // The test's own engine is not pooled; the tunnel it went through is.
  Json live = host.call("conn.live")["result"];
  EXPECT_EQ(live["conns"], Json::object());
  // The extra parentheses keep the commas within the braces from splitting the macro's arguments.
  EXPECT_EQ(live["tunnels"][tunnel_id], (Json{{"state", "open"}, {"error", nullptr}}));

  // Drops events from the earlier steps, so the exact comparison below sees only what follows the
  // close.
  host.events.clear();
  EXPECT_EQ(host.call("tunnel.close", Json{{"tunnelId", tunnel_id}})["result"], Json::object());
  // A closed tunnel leaves the map altogether; "closed" appears only in the event.
  EXPECT_EQ(host.call("conn.live")["result"],
            (Json{{"conns", Json::object()}, {"tunnels", Json::object()}}));
  std::vector<Json> tunnel_events;
  // Other kinds of event are ignored, but a second tunnel event would fail the comparison.
  for (const auto& e : host.events) {
    if (e["event"] == "tunnel") tunnel_events.push_back(e["payload"]);
  }
  EXPECT_EQ(
      tunnel_events,
      (std::vector<Json>{{{"tunnelId", tunnel_id}, {"state", "closed"}, {"error", nullptr}}}));
  // The connection is not in the live list here, and closing it still answers an empty object.
  EXPECT_EQ(host.call("conn.close", Json{{"connId", conn_id}})["result"], Json::object());
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace rz
