// Workspaces through the real program: environments, tunnels and
// connections made, shown, restarted and removed, and a store killed in the
// middle of connection saves.
#include <gtest/gtest.h>

#include "desktop/tests/host_process.h"

namespace rz {
namespace {

using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::result_of;
using rz::testing::SqliteFile;
using rz::testing::TempDir;

// Drives the headless program through its requests, with a new HostProcess for each run over one
// data directory, so what a later run reports must come from the store. The first test builds an
// environment, a tunnel and a connection in that order, since each later object carries the id of
// an earlier one, then ends the process and checks the objects again in a second one. The other
// test ends its process with a kill and looks into the SQLite file before a new process opens it.
TEST(HeadlessWorkspace, EditsShowInTheTreeAndOutliveTheProcess) {
  TempDir dir;
  // The ids live outside the blocks because the second process is asked about the same objects.
  std::string env_id, tunnel_id, conn_id;
  {
    HostProcess host(headless_args(dir.path()));
    // The refusal further down is compared word for word in English, so the language is fixed
    // first.
    host.call("app.locale", Json{{"lang", "en"}});
    env_id = result_of(host.call("env.save", Json{{"env", {{"name", "Dev"}}}}))["id"];
    Json tunnel = result_of(host.call(
        "tunnel.save",
        Json{
            {"tunnel", {{"envId", env_id}, {"name", "jump"}, {"host", "bastion"}, {"user", "ops"}}},
            {"secrets", {{"password", "tunnel-secret-1"}}}}));
    tunnel_id = tunnel["id"];
    // The form sent no port, so 22 was filled in by the program.
    EXPECT_EQ(tunnel["port"], 22);
    EXPECT_EQ(tunnel["hasSecret"], true);
    Json conn =
        result_of(host.call("conn.save", Json{{"conn",
                                               {{"envId", env_id},
                                                {"name", "orders"},
                                                {"kind", "postgres"},
                                                {"host", "db.internal"},
                                                {"port", 5432},
                                                {"tunnelId", tunnel_id},
                                                {"readUser", "reader"}}},
                                              {"secrets", {{"readPassword", "conn-secret-2"}}}}));
    conn_id = conn["id"];
    EXPECT_EQ(conn["hasReadPassword"], true);

    // The connection just saved names this tunnel in its tunnelId, which blocks the deletion; the
    // message lists that connection by name.
    Json refused = host.call("tunnel.delete", Json{{"id", tunnel_id}});
    EXPECT_EQ(refused["error"]["message"],
              "Still used by orders: switch it to Direct or another tunnel first");
    // The id exists but belongs to a tunnel, so deleting it as a connection must miss instead of
    // removing another type of object.
    EXPECT_EQ(host.call("conn.delete", Json{{"id", tunnel_id}})["error"]["code"], "not_found");

    bool saw_tree = false;
    for (const auto& e : host.events) saw_tree = saw_tree || e["event"] == "tree";
    EXPECT_TRUE(saw_tree);
    // The process has to be gone before the next block opens the same directory.
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
  }
  {
    HostProcess host(headless_args(dir.path()));
    Json tree = result_of(host.call("tree.get"));
    ASSERT_EQ(tree["envs"].size(), 1u);
    const Json& env = tree["envs"][0];
    ASSERT_EQ(env["connections"].size(), 1u);
    EXPECT_EQ(env["connections"][0]["name"], "orders");
    EXPECT_EQ(env["connections"][0]["tunnelId"], tunnel_id);
    // The flag can be true here only if the password outlived the first process.
    EXPECT_EQ(env["tunnels"][0]["hasSecret"], true);

    // The connection goes first: while it exists, the tunnel's deletion would be refused as above.
    EXPECT_TRUE(host.call("conn.delete", Json{{"id", conn_id}}).contains("result"));
    EXPECT_TRUE(host.call("tunnel.delete", Json{{"id", tunnel_id}}).contains("result"));
    EXPECT_EQ(result_of(host.call("tree.get"))["envs"][0]["connections"], Json::array());
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
  }
  // No secret was written in the clear, neither to the store nor to the log.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // The iterator doesn't descend, so the files directly in the data directory are the ones
    // searched.
    if (!entry.is_regular_file()) continue;
    std::string bytes = rz::testing::read_file(entry.path());
    for (const char* secret : {"tunnel-secret-1", "conn-secret-2"}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
  }
}

// Saves of one connection run one after another, each with its own mark in
// the name; a kill lands among them. Reopened, the store holds the object
// whole, under the last answered mark or the one in flight.
TEST(HeadlessWorkspace, AConnectionSaveKilledHalfwayLeavesTheOldOrTheNewRecord) {
  // With 5, marks 1 to 4 are answered and 5 is sent without waiting, so the reopened store may
  // show v4 or v5.
  for (int answers_before_kill : {5, 23, 60}) {
    SCOPED_TRACE("kill after " + std::to_string(answers_before_kill) + " saves");
    TempDir dir;
    std::string env_id, conn_id;
    int last_answered = -1, in_flight = -1;
    {
      HostProcess host(headless_args(dir.path()));
      env_id = result_of(host.call("env.save", Json{{"env", {{"name", "Dev"}}}}))["id"];
      // Reads conn_id by reference at each call: it is empty for mark 0, which creates the
      // connection, and set afterwards, so later marks update that same record.
      auto form = [&](int mark) {
        Json conn{
            {"envId", env_id}, {"name", "v" + std::to_string(mark)}, {"host", "h"}, {"port", 1}};
        if (!conn_id.empty()) conn["id"] = conn_id;
        return Json{{"conn", conn}, {"secrets", {{"readPassword", "p" + std::to_string(mark)}}}};
      };
      conn_id = result_of(host.call("conn.save", form(0)))["id"];
      last_answered = 0;
      for (int mark = 1; mark <= answers_before_kill; ++mark) {
        Json id = 1000 + mark;
        host.send(id, "conn.save", form(mark));
        // From here until an answer is read, the save may or may not have been committed, so both
        // names count as correct.
        in_flight = mark;
        if (mark == answers_before_kill) break;  // kill while this one runs
        Json a = host.answer(id);
        ASSERT_TRUE(a.contains("result")) << to_text(a);
        last_answered = mark;
      }
      host.kill9();
    }
    {
      SqliteFile db(dir.path() / "rozuzover.sqlite");
      // Repeated saves must replace the one row; a second row would mean that a save added a copy.
      EXPECT_EQ(db.texts("SELECT COUNT(*) FROM objects"), std::vector<std::string>{"1"});
      EXPECT_EQ(db.texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
    HostProcess host(headless_args(dir.path()));
    Json tree = result_of(host.call("tree.get"));
    ASSERT_EQ(tree["envs"].size(), 1u);
    ASSERT_EQ(tree["envs"][0]["connections"].size(), 1u) << to_text(tree);
    const std::string name = tree["envs"][0]["connections"][0]["name"];
    EXPECT_TRUE(name == "v" + std::to_string(last_answered) ||
                name == "v" + std::to_string(in_flight))
        << name << " after " << last_answered << " answered, " << in_flight << " in flight";
    // Every mark was saved with a password, so whichever record survived must still have one.
    EXPECT_EQ(tree["envs"][0]["connections"][0]["hasReadPassword"], true);
    // And it still saves: the record reads whole.
    Json again = host.call(
        "conn.save",
        Json{
            {"conn",
             {{"envId", env_id}, {"id", conn_id}, {"name", "after"}, {"host", "h"}, {"port", 1}}}});
    EXPECT_EQ(result_of(again)["name"], "after");
  }
}

}  // namespace
}  // namespace rz
