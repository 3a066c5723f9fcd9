// A workspace's rows across the store's tables, through each table owner's
// own statements: the move of one workspace to another id (as sign-in moves
// this computer's Personal workspace to the account) and the removal of a
// workspace. A neighbour whose id starts with the moved one's must keep
// every row.
#include "core/workspace/tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/access/grant_rows.h"
#include "core/records/chats.h"
#include "core/records/history.h"
#include "core/runtime/kv.h"
#include "core/runtime/tab_rows.h"
#include "core/tests/store_fixture.h"

namespace rz {
namespace {

// Holds two workspaces with the same set of rows, "personal" and "personal2". As the first id is a
// prefix of the second, a statement that matched by prefix alone would change the neighbour's
// counts as well.
class WorkspaceTables : public testing::StoreFixture {
 protected:
  // The base fixture goes first, since seeding already writes through store_.
  void SetUp() override {
    StoreFixture::SetUp();
    for (const std::string ws : {"personal", "personal2"}) seed(ws);

    // Belongs to neither workspace. SQLite's json_extract raises an error on malformed JSON, so
    // the token statements under test have to get past this row.
    must("INSERT INTO mcp_tokens (id, hash, data) VALUES ('bad', 'hbad', 'not json')");
  }

  // A failed ASSERT returns from this helper only: the test is marked as failed, but the caller
  // goes on with its next statement.
  void must(std::string_view sql, std::initializer_list<SqlParam> params = {}) {
    auto r = store_->exec(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().debug();
  }

  // Derives the ids from ws, so both workspaces fit in the same tables: "personal" gives history
  // "personal-h", chat "ask:personal:c1" and token "personal-t". A freshly seeded workspace counts
  // as {1, 1, 1, 1, 1, 1, 2, 1, 1}.
  void seed(const std::string& ws) {
    const std::string_view w(ws);
    must("INSERT INTO workspaces (id, team, data, version) VALUES (?, 1, '{}', 3)", {w});
    must("INSERT INTO envs (ws, id, data) VALUES (?, 'e1', '{}')", {w});
    must("INSERT INTO objects (ws, id, env_id, type, epoch) VALUES (?, 'o1', 'e1', 'conn', 1)",
         {w});
    must("INSERT INTO keys (ws, env_id, slot, epoch, enc) VALUES (?, 'e1', 'read', 1, 'k')", {w});
    must("INSERT INTO history (id, ws) VALUES (?1 || '-h', ?1)", {w});
    must("INSERT INTO chats (tab_id, data) VALUES ('ask:' || ?1 || ':c1', '[]')", {w});
    // Two rows, one under the plain id and one under the id with "#screen:s1", which is why the
    // tabs count is 2.
    must("INSERT INTO tabs (ws, data) VALUES (?1, '{}'), (?1 || '#screen:s1', '{}')", {w});
    must(
        "INSERT INTO mcp_tokens (id, hash, data) VALUES (?1 || '-t', ?1 || '-hash', "
        "json_object('workspaceId', ?1))",
        {w});
    must("INSERT INTO mcp_grants (id, client_id, ws_id, data) VALUES (?1 || '-g', 'c', ?1, '{}')",
         {w});
  }

  // How many rows of each table belong to the workspace, in a fixed order:
  // workspaces, envs, objects, keys, history, chats, tabs, tokens, grants.
  std::vector<std::int64_t> counts(const std::string& ws) {
    // The json_valid test keeps the malformed token row from failing the count. A table added to
    // seed needs its query here and a new position in each expected list.
    const char* queries[] = {
        "SELECT count(*) FROM workspaces WHERE id = ?1",
        "SELECT count(*) FROM envs WHERE ws = ?1",
        "SELECT count(*) FROM objects WHERE ws = ?1",
        "SELECT count(*) FROM keys WHERE ws = ?1",
        "SELECT count(*) FROM history WHERE ws = ?1",
        "SELECT count(*) FROM chats WHERE tab_id = 'ask:' || ?1 || ':c1'",
        "SELECT count(*) FROM tabs WHERE ws = ?1 OR ws = ?1 || '#screen:s1'",
        "SELECT count(*) FROM mcp_tokens WHERE json_valid(data) AND "
        "json_extract(data, '$.workspaceId') = ?1",
        "SELECT count(*) FROM mcp_grants WHERE ws_id = ?1",
    };
    std::vector<std::int64_t> out;
    for (const char* sql : queries) {
      // Stays -1 when the query fails or gives no row, so an error can't pass for an expected
      // count of 0.
      std::int64_t n = -1;
      auto r = store_->exec(sql, {std::string_view(ws)}, [&n](const SqlRow& row) -> Result<void> {
        n = row.integer(0).value_or(-1);
        return {};
      });
      EXPECT_TRUE(r.has_value());
      out.push_back(n);
    }
    return out;
  }
};

TEST_F(WorkspaceTables, AMoveTakesEveryRowOfTheWorkspaceAndNoneOfItsNeighbours) {
  // The values are JSON texts, quotes included. One names the workspace that moves, the other its
  // neighbour, so a repair that rewrote each active_ws entry would show.
  must(
      "INSERT INTO kv (k, v) VALUES ('active_ws', '\"personal\"'), "
      "('active_ws#screen:s1', '\"personal2\"')");
  // Key rows move one at a time, each with a new text ("k2" here), so they are read before the
  // move. The size is asserted because front() on an empty list is undefined.
  auto keys = workspace_key_rows(*store_, "personal");
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  // Each step returns its error at once, so no later step runs after a failed one and moved holds
  // the first error.
  auto moved = store_->transaction([&](LocalStore::Tx& tx) -> Result<void> {
    if (auto r = move_workspace_rows(tx, "personal", "acct"); !r) return r;
    if (auto r = move_key_row(tx, "personal", "acct", keys->front(), "k2"); !r) return r;
    if (auto r = move_workspace_history(tx, "personal", "acct"); !r) return r;
    if (auto r = move_ask_chats(tx, "personal", "acct"); !r) return r;
    if (auto r = move_workspace_tabs(tx, "personal", "acct"); !r) return r;
    if (auto r = move_workspace_tokens(tx, "personal", "acct"); !r) return r;
    if (auto r = repair_active_ws(tx, "\"acct\""); !r) return fail(std::move(r.error()));
    return {};
  });
  ASSERT_TRUE(moved.has_value()) << moved.error().debug();
  // The workspace row is copied as a personal one; its grants stay (an
  // application's grant names the workspace it was given for).
  EXPECT_EQ(counts("personal"), (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The 2 shows that the tab row with the screen suffix moved along with the plain one, and the
  // chat's 1 that the id inside its key was rewritten to "ask:acct:c1".
  EXPECT_EQ(counts("acct"), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 2, 1, 0}));
  EXPECT_EQ(counts("personal2"), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 2, 1, 1}));
  EXPECT_EQ(kv_get<std::string>(*store_, "active_ws"), "acct");
  EXPECT_EQ(kv_get<std::string>(*store_, "active_ws#screen:s1"), "personal2");
  EXPECT_EQ(ask_chat_tabs(*store_, "acct"), std::vector<std::string>{"ask:acct:c1"});
}

TEST_F(WorkspaceTables, ARemovalTakesTheWorkspacesRowsOnly) {
  ASSERT_TRUE(delete_workspace_rows(*store_, "personal").has_value());
  ASSERT_TRUE(delete_workspace_tabs(*store_, "personal").has_value());
  ASSERT_TRUE(delete_workspace_history(*store_, "personal").has_value());
  // Chats are deleted by tab id, one by one; the list is complete before the first delete, so
  // removing rows doesn't disturb the loop.
  for (const auto& tab : ask_chat_tabs(*store_, "personal"))
    ASSERT_TRUE(delete_chat(*store_, tab).has_value());
  ASSERT_TRUE(delete_workspace_tokens(*store_, "personal").has_value());
  ASSERT_TRUE(delete_workspace_grants(*store_, "personal").has_value());
  // Unlike after a move, the workspace row and the grant are gone too.
  EXPECT_EQ(counts("personal"), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(counts("personal2"), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 2, 1, 1}));
  EXPECT_TRUE(mcp_token_by_id(*store_, "personal2-t").has_value());
}

}  // namespace
}  // namespace rz
