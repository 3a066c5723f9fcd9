// Further computers of a member, from fresh windowless hosts against the
// maker-site peer: Bob's second computer, paired by his first, keeps the
// team's keys across a re-key Ann's computer makes, and once it introduced
// the second one to Ann's computer, what Ann shares later reaches it; and
// when Bob has lost his only computer, Ann's computer approves his new one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "desktop/tests/fresh_hosts.h"

namespace rz {
namespace {

using testing::Computer;
using testing::Person;
using testing::result_of;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};
const Person kCarl{"u-carl", "Carl", "carl@example.com"};

class TeamDevices : public testing::FreshHosts {
 protected:
  // Ann's team with an environment, a Developer role reading it and a
  // connection she shares with Bob, whose first computer joins by her
  // invitation.
  void SetUp() override {
    FreshHosts::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ann = &computer(kAnn);
    sign_in(*ann);
    ws = create_team(*ann, "Ops").id;
    env = result_of((*ann)->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
    conn = result_of((*ann)->call("conn.save", connection_form(env, "orders", "s3cret")))
               .value("id", "");
    role = make_role(*ann, "Developer", Json{{env, "read"}});
    confirm_policy(*ann);
    bob = &computer(kBob);
    sign_in(*bob);
    bob_id = invite(*ann, *bob, ws, role);
    if (HasFatalFailure()) return;
    share(conn);
  }

  void share(const std::string& id) {
    switch_to(*ann, ws);
    result_of((*ann)->call("conn.share", Json{{"id", id}, {"members", {{bob_id, "read"}}}}));
  }

  // Carl joins and Ann removes him: the team is re-keyed.
  void rekey() {
    Computer& carl = computer(kCarl);
    sign_in(carl);
    const std::string carl_id = invite(*ann, carl, ws, role);
    if (HasFatalFailure()) return;
    switch_to(*ann, ws);
    result_of((*ann)->call("team.remove", Json{{"memberId", carl_id}}));
    ASSERT_EQ(testing::team_peer_model(ws)["workspace"]["teamEpoch"], 2);
  }

  static bool opens(Computer& c, const std::string& id) {
    for (const auto& entry : connections(c))
      if (entry.value("id", "") == id) return entry.value("host", "") == "db.internal";
    return false;
  }

  // The newest team epoch the stopped computer's store holds a key of.
  std::optional<std::int64_t> held_team_epoch(Computer& c) {
    stop(c);
    sqlite3* db = nullptr;
    const std::string path = (c.data() / "rozuzover.sqlite").string();
    std::optional<std::int64_t> out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      const char* sql =
          "SELECT MAX(epoch) FROM keys WHERE ws = ? AND env_id = '' AND slot = 'team'";
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, ws.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
          out = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
      }
    }
    sqlite3_close(db);
    start(c);
    return out;
  }

  Computer* ann = nullptr;
  Computer* bob = nullptr;
  std::string ws, env, conn, role, bob_id;
};

// The re-key's key reaches the computers Ann's knows: Bob's first one,
// which passes it on to the second one it paired.
TEST_F(TeamDevices, AMembersSecondComputerKeepsTheTeamKeyAcrossAReKey) {
  if (HasFatalFailure()) return;
  Computer& second = computer(kBob);
  sign_in(second);
  pair_own_computer(*bob, second, ws);
  if (HasFatalFailure()) return;
  switch_to(second, ws);
  result_of(second->call("sync.now"));
  EXPECT_TRUE(opens(second, conn));

  rekey();
  if (HasFatalFailure()) return;
  switch_to(*bob, ws);
  result_of((*bob)->call("sync.now"));
  switch_to(second, ws);
  result_of(second->call("sync.now"));
  EXPECT_EQ(held_team_epoch(*bob), 2);
  EXPECT_EQ(held_team_epoch(second), 2);
  switch_to(second, ws);
  EXPECT_TRUE(opens(second, conn));
}

// Bob's first computer introduces the second one it paired to Ann's, which
// vouches for it: a connection Ann shares after the pairing reaches the
// second computer, and so does the next re-key.
TEST_F(TeamDevices, AMembersSecondComputerVouchedForByAnAdminOpensWhatIsSharedLater) {
  if (HasFatalFailure()) return;
  Computer& second = computer(kBob);
  sign_in(second);
  pair_own_computer(*bob, second, ws);
  if (HasFatalFailure()) return;
  switch_to(second, ws);
  result_of(second->call("sync.now"));
  switch_to(*bob, ws);
  result_of((*bob)->call("sync.now"));
  switch_to(*ann, ws);
  result_of((*ann)->call("sync.now"));

  switch_to(*ann, ws);
  const std::string later =
      result_of((*ann)->call("conn.save", connection_form(env, "billing", "s3cret")))
          .value("id", "");
  ASSERT_FALSE(later.empty());
  share(later);
  switch_to(second, ws);
  for (int round = 0; round < 2; ++round) result_of(second->call("sync.now"));
  switch_to(second, ws);
  EXPECT_TRUE(opens(second, later)) << to_text(connections(second));

  rekey();
  if (HasFatalFailure()) return;
  switch_to(second, ws);
  for (int round = 0; round < 2; ++round) result_of(second->call("sync.now"));
  switch_to(second, ws);
  EXPECT_TRUE(opens(second, later)) << to_text(connections(second));
  EXPECT_TRUE(opens(second, conn));
  EXPECT_EQ(held_team_epoch(second), 2);
}

// Bob's only computer is gone: his new one pairs with Ann's, an Admin's,
// which gives it the team's keys; the shared connection reaches it once
// Ann shares it again, and the next re-key reaches it too.
TEST_F(TeamDevices, AnAdminPairsTheNewComputerOfAMemberWhoLostHisOnlyOne) {
  if (HasFatalFailure()) return;
  stop(*bob);
  Computer& replacement = computer(kBob);
  sign_in(replacement);
  pair_own_computer(*ann, replacement, ws);
  if (HasFatalFailure()) return;
  switch_to(replacement, ws);
  result_of(replacement->call("sync.now"));
  EXPECT_EQ(held_team_epoch(replacement), 1);

  rekey();
  if (HasFatalFailure()) return;
  share(conn);
  switch_to(replacement, ws);
  for (int round = 0; round < 2; ++round) result_of(replacement->call("sync.now"));
  EXPECT_EQ(held_team_epoch(replacement), 2);
  switch_to(replacement, ws);
  EXPECT_TRUE(opens(replacement, conn)) << to_text(connections(replacement));
}

}  // namespace
}  // namespace rz
