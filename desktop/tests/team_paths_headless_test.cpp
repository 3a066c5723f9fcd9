// The team's main paths as people walk them, on computers that start from
// empty data folders against the maker-site peer and the PostgreSQL server
// of scripts/peers: a second computer of one account pairs and opens the
// team's connections; a computer restored from the recovery code the team's
// creation answered opens a connection saved after that code was written.
#include <gtest/gtest.h>

#include "desktop/tests/fresh_hosts.h"
#include "engines/tests/peers.h"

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
    Json form{{"envId", env_id},
              {"name", name},
              {"kind", "postgres"},
              {"host", "127.0.0.1"},
              {"port", std::stoi(peers->at("RZ_PG_PORT"))},
              {"database", peers->at("RZ_PG_DATABASE")},
              {"readUser", peers->at("RZ_PG_USER")}};
    Json saved = result_of(c->call(
        "conn.save",
        Json{{"conn", form}, {"secrets", {{"readPassword", peers->at("RZ_PG_PASSWORD")}}}}));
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

}  // namespace
}  // namespace rz
