// The team's main paths as people walk them, on computers that start from
// empty data folders against the maker-site peer and the PostgreSQL server
// of scripts/peers: a second computer of one account pairs and opens the
// team's connections; a computer restored from the recovery code the team's
// creation answered opens a connection saved after that code was written;
// signing out closes the relay link of remote access and signing in again
// resumes it, also on a computer that started signed out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/tests/fresh_hosts.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "remote/tests/relay_peer.h"
#include "tests/support/eventually.h"

namespace rz {
namespace {

using testing::Computer;
using testing::Person;
using testing::result_of;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};

class TeamPaths : public testing::FreshHosts {
 protected:
  void SetUp() override {
    FreshHosts::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    RZ_LOAD_PEERS(peers);
  }

  // Saves an environment and a connection to the test server in the
  // current workspace of `c`; answers the connection's form with its id.
  Json save_connection(Computer& c, const std::string& name) {
    const std::string env_id =
        result_of(c->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
    const Json params = testing::peer_conn_save(*peers, "postgres", env_id, name);
    Json saved = result_of(c->call("conn.save", params));
    Json form = params["conn"];
    form["id"] = saved.value("id", "");
    EXPECT_FALSE(form["id"].get<std::string>().empty()) << to_text(saved);
    return form;
  }

  // Whether the computer reaches the server with the connection's stored
  // password: only a computer that holds the connection's key can.
  static Json test_connection(Computer& c, const Json& form) {
    return c->call("conn.test", Json{{"conn", form}});
  }

  std::optional<testing::Peers> peers;
};

TEST_F(TeamPaths, ASecondComputerOfTheAccountPairsAndOpensTheTeamsConnections) {
  Computer& laptop = computer(kAnn);
  sign_in(laptop);
  const Team team = create_team(laptop, "Ops");
  const Json form = save_connection(laptop, "orders");
  EXPECT_EQ(result_of(test_connection(laptop, form))["ok"], true);

  Computer& desktop = computer(kAnn);
  sign_in(desktop);
  pair_own_computer(laptop, desktop, team.id);
  if (HasFatalFailure()) return;
  switch_to(desktop, team.id);
  auto listed = connections(desktop);
  ASSERT_EQ(listed.size(), 1u);
  Json tested = result_of(test_connection(desktop, form));
  EXPECT_EQ(tested["ok"], true) << to_text(tested);
}

TEST_F(TeamPaths, TheCreationsRecoveryCodeRestoresAConnectionSavedAfterIt) {
  Computer& laptop = computer(kAnn);
  sign_in(laptop);
  const Team team = create_team(laptop, "Ops");
  ASSERT_EQ(team.recovery_code.size(), 32u);
  const Json form = save_connection(laptop, "orders");

  // The laptop is lost; a fresh computer of Ann's takes the code.
  stop(laptop);
  Computer& fresh = computer(kAnn);
  sign_in(fresh);
  result_of(fresh->call("ws.list"));
  Json restored = result_of(fresh->call(
      "team.recovery.use", Json{{"workspaceId", team.id}, {"code", team.recovery_code}}));
  EXPECT_EQ(restored["id"], team.id) << to_text(restored);
  switch_to(fresh, team.id);
  ASSERT_EQ(connections(fresh).size(), 1u);
  Json tested = result_of(test_connection(fresh, form));
  EXPECT_EQ(tested["ok"], true) << to_text(tested);
}

TEST_F(TeamPaths, AnInvitedMemberJoinsAndOpensAConnectionSharedWithThem) {
  const Person bob{"u-bob", "Bob", "bob@example.com"};
  Computer& laptop = computer(kAnn);
  sign_in(laptop);
  const Team team = create_team(laptop, "Ops");
  const Json form = save_connection(laptop, "orders");
  Computer& desktop = computer(bob);
  sign_in(desktop);
  const std::string role =
      make_role(laptop, "Developer", Json{{form["envId"].get<std::string>(), "read"}});
  const std::string member = invite(laptop, desktop, team.id, role);
  if (HasFatalFailure()) return;
  switch_to(desktop, team.id);
  EXPECT_TRUE(connections(desktop).empty());  // not shared with Bob yet

  switch_to(laptop, team.id);
  Json shared = result_of(
      laptop->call("conn.share", Json{{"id", form["id"]}, {"members", {{member, "read"}}}}));
  EXPECT_EQ(shared["waiting"], Json::array()) << to_text(shared);
  result_of(desktop->call("sync.now"));
  ASSERT_EQ(connections(desktop).size(), 1u);
  Json tested = result_of(test_connection(desktop, form));
  EXPECT_EQ(tested["ok"], true) << to_text(tested);
}

// The relay's record of the host's socket closing; the count of them.
int relay_closes(const std::string& host_id) {
  int n = 0;
  for (const auto& e : testing::relay_log())
    if (e.value("event", "") == "close" && e.value("host", "") == host_id) ++n;
  return n;
}

// tablets.status once it says `connected` is `want`, or the last one seen.
Json status_when(Computer& c, bool want) {
  Json status;
  rz::testing::eventually(
      [&] {
        status = result_of(c->call("tablets.status"));
        return status["connected"] == want && (!want || status["hostId"].is_string());
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
  return status;
}

TEST_F(TeamPaths, SignOutClosesTheRelayLinkAndSignInResumesIt) {
  RZ_NEED_RELAY_PEER();
  testing::relay_hook("refuse", {{"what", "register"}, {"status", 0}});
  testing::relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
  Computer& laptop = computer(kAnn);
  laptop.extra_env.push_back("ROZUZOVER_RELAY=" + testing::relay_peer().base());
  restart(laptop);
  sign_in(laptop);
  result_of(laptop->call("tablets.enable", Json{{"on", true}}));
  Json on = status_when(laptop, true);
  ASSERT_EQ(on["connected"], true) << to_text(on);
  const std::string host_id = on["hostId"];
  const int closes = relay_closes(host_id);

  // Signed out, no tablet keeps a channel to this computer.
  result_of(laptop->call("account.signOut"));
  Json off = status_when(laptop, false);
  EXPECT_EQ(off["connected"], false) << to_text(off);
  EXPECT_EQ(off["running"], false);
  rz::testing::eventually([&] { return relay_closes(host_id) != closes; }, std::chrono::seconds(5),
                          std::chrono::milliseconds(100));
  EXPECT_GT(relay_closes(host_id), closes) << "the relay saw no close";

  // Signing in again brings remote access back as it was switched.
  sign_in(laptop);
  EXPECT_EQ(status_when(laptop, true)["connected"], true);

  // A computer that starts signed out with remote access switched on is
  // connected once the person signs in, without switching it on again.
  result_of(laptop->call("account.signOut"));
  restart(laptop);
  EXPECT_EQ(result_of(laptop->call("tablets.status"))["connected"], false);
  sign_in(laptop);
  Json resumed = status_when(laptop, true);
  EXPECT_EQ(resumed["connected"], true) << to_text(resumed);
  EXPECT_EQ(resumed["hostId"], host_id);
}

}  // namespace
}  // namespace rz
