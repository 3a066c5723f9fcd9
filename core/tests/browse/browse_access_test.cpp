// Data browsing in a team workspace against the real PostgreSQL server:
// what a member's role allows (reads, writes, exports) and the export limit
// of the team settings.
#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/browse/browse.h"
#include "core/browse/run.h"
#include "core/records/app_state.h"
#include "core/tests/core_fixture.h"
#include "core/tests/pg_object.h"
#include "core/workspace/scope.h"

namespace rz {
namespace {

using testing::CoreFixture;

// Checks against a real PostgreSQL server how a member's role limits runs, object lists and
// exports in a team workspace. SetUp fills workspace team-b with three environments, which the
// role dev may read, may write and may not enter, and one connection in each. The tests then call
// the core functions under one shared context that names team-b, and look at the error codes, the
// history and the exported file. The export test also changes the role midway, so its steps depend
// on their order.
class TeamBrowse : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    const rz::testing::Peers loaded = rz::testing::require_peers();
    // The refusal texts are compared word for word in English, so the language must be set before
    // a test runs; TearDown sets it to Chinese again.
    set_ui_lang(Lang::en);
    Workspace team;
    team.id = "team-b";
    team.team = true;
    team.me = Me{"m1", "dev", "me@x", "u1", false};
    RoleRec dev;
    dev.id = "dev";
    // e-none is left out of the role's access on purpose: with no entry for an environment, even a
    // plain SELECT there is refused as forbidden.
    dev.access = {{"e-read", Access::read}, {"e-write", Access::write}};
    team.roles = {dev};
    team.settings.max_export = 3;
    team.envs = {{"e-read", "Staging", false, false, "full", 1, 0},
                 {"e-write", "Dev", false, false, "full", 2, 0},
                 {"e-none", "Secret", false, false, "full", 3, 0}};
    for (const char* env : {"e-read", "e-write", "e-none"}) {
      // This member's own: the environment's access decides.
      team.objects.push_back(
          rz::testing::postgres_object(loaded, std::string("c-") + env, env, "m1"));
    }
    workspace_handle(core->spaces, "team-b")->replace(team);
    prefs_off();
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }
  void prefs_off() {
    // run() sends no confirmation, so the write that the role allows can only succeed on its first
    // call with this preference off.
    change_prefs([](Prefs& p) { p.confirm_writes_in_test = false; });
  }
  Result<Json> run(const std::string& conn, const std::string& stmt) {
    RunRequest r;
    r.conn_id = conn;
    r.stmt = stmt;
    return block(run_for_caller(core, ctx, request_origin(ctx, std::nullopt), r));
  }
  const Ctx ctx = Ctx{}.in_workspace("team-b");
};

TEST_F(TeamBrowse, TheRoleDecidesWhatRunsAndWhatIsRefused) {
  auto read = run("c-e-read", "SELECT 1 AS a");
  ASSERT_TRUE(read) << read.error().code << ": " << read.error().message;
  EXPECT_EQ((*read)["account"], "read");

  auto write = run("c-e-read", "CREATE TEMP TABLE rzb_x (a int)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, "read_only");
  EXPECT_EQ(
      write.error().message,
      "You have read-only access in Staging: writes aren't allowed (pg's share or your role)");
  // The same statement as the refused one, so only the environment's access differs. The table is
  // temporary and leaves nothing behind once its session ends.
  auto allowed = run("c-e-write", "CREATE TEMP TABLE rzb_x (a int)");
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ((*allowed)["account"], "write");

  auto none = run("c-e-none", "SELECT 1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "forbidden");
  auto objects = block(conn_objects(core, ctx, "c-e-none", std::nullopt));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().code, "forbidden");

  auto history = history_list(core, ctx, std::nullopt, 100);
  ASSERT_TRUE(history);
  int refused = 0;
  // The refused conn_objects call adds nothing to this count; only refused runs do.
  for (const auto& h : *history) refused += h["ok"] == false ? 1 : 0;
  EXPECT_EQ(refused, 2);  // the read-only write and the run without access
}

TEST_F(TeamBrowse, ExportsFollowTheRoleAndTheTeamLimit) {
  testing::TempDir out;
  const std::string stmt = "SELECT g FROM generate_series(1, 10) g";
  auto refused = block(export_result(core, ctx, "csv", "c-e-read", std::nullopt, stmt,
                                     (out.path() / "a.csv").string()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "forbidden");
  EXPECT_FALSE(std::filesystem::exists(out.path() / "a.csv"));

  // Only the export right changes; the access to e-read stays at read. The next export uses the
  // same context and already sees the new right.
  workspace_handle(core->spaces, "team-b")->edit([&](Workspace& w) {
    w.roles[0].export_right = true;
  });
  auto capped = block(export_result(core, ctx, "csv", "c-e-read", std::nullopt, stmt,
                                    (out.path() / "a.csv").string()));
  ASSERT_TRUE(capped) << capped.error().message;
  // The query yields 10 rows and max_export is 3, so rows 1 to 3 are written under the header g,
  // and truncated tells the caller that more existed.
  EXPECT_EQ((*capped)["rows"], 3);
  EXPECT_EQ((*capped)["truncated"], true);
  EXPECT_EQ(rz::testing::read_file_text((out.path() / "a.csv").string()), "g\r\n1\r\n2\r\n3\r\n");
  // The stream stopped early: the connection it left half read is not
  // handed to the next run.
  auto after = run("c-e-read", "SELECT 42 AS n");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ((*after)["results"][0]["rows"][0][0], 42);
}

}  // namespace
}  // namespace rz
