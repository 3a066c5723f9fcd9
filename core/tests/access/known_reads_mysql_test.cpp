// What an outside MCP client and the in-app agent send as reads on the real
// MariaDB server, through the `query` and `explain` tools and the estimate
// a waiting write is shown with: a stored function whose name begins with
// digits and that kills another client's session, a view in another
// database that takes a named lock, a file of the server. The canaries are
// a session of the test's own and the named lock, which no read-only
// transaction protects.
#include <gtest/gtest.h>

#include <thread>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/browse/run.h"
#include "core/mcp/tool_call.h"
#include "core/records/app_state.h"
#include "core/runtime/core.h"
#include "core/tests/core_fixture.h"
#include "core/tests/pg_object.h"
#include "core/workspace/scope.h"
#include "engines/mysql/tests/mysql_peer.h"
#include "seal/random.h"

namespace rz {
namespace {

using testing::CoreFixture;

WorkspaceObject mysql_object(const rz::testing::Peers& peers, std::string id, std::string env_id,
                             std::string owner) {
  Json form{{"name", "maria"},
            {"kind", "mysql"},
            {"host", "127.0.0.1"},
            {"port", std::stoi(peers.at("RZ_MYSQL_PORT"))},
            {"database", peers.at("RZ_MYSQL_DATABASE")},
            {"readUser", peers.at("RZ_MYSQL_USER")},
            {"writeUser", peers.at("RZ_MYSQL_USER")}};
  Json secrets{{"readPassword", peers.at("RZ_MYSQL_PASSWORD")},
               {"writePassword", peers.at("RZ_MYSQL_PASSWORD")}};
  auto merged = merge_conn_form(form, secrets, {}, {});
  EXPECT_TRUE(merged);
  if (!merged) return WorkspaceObject{.id = std::move(id)};
  ObjMeta meta;
  meta.owner = std::move(owner);
  return WorkspaceObject{.id = std::move(id),
                         .env_id = std::move(env_id),
                         .type = "connection",
                         .meta = meta,
                         .read = conn_body_json(merged->body),
                         .write = conn_write_json(merged->write)};
}

class KnownReadsMySqlThroughTools : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    peers = rz::testing::require_peers();
    set_ui_lang(Lang::en);
    Workspace team = rz::testing::acme_team();
    team.objects.push_back(mysql_object(peers, "c-maria", "e-dev", "m1"));
    workspace_handle(core->spaces, "team-a")->ws = team;
    change_prefs([](Prefs& p) { p.confirm_writes_in_test = false; });
    auto admin = rz::testing::connect_mysql(rz::testing::mysql_spec(peers));
    ASSERT_TRUE(admin);
    this->admin = *admin;
    auto bystander = rz::testing::connect_mysql(rz::testing::mysql_spec(peers));
    ASSERT_TRUE(bystander);
    this->bystander = *bystander;
    tag = seal::new_id().substr(0, 8);
    for (char& c : tag)
      if (c == '-') c = '_';
    other = "rz_kro_" + tag;
    lock = "rz_kr_lock_" + tag;
    const std::string db = peers.at("RZ_MYSQL_DATABASE");
    rz::testing::must_run(this->admin, "CREATE TABLE kr_" + tag + " (id INT)", db);
    rz::testing::must_run(this->admin, "INSERT INTO kr_" + tag + " VALUES (1), (2), (3)", db);
    rz::testing::must_run(this->admin,
                          "CREATE FUNCTION 1kr_" + tag +
                              "(victim BIGINT) RETURNS INT DETERMINISTIC NO SQL BEGIN KILL "
                              "CONNECTION victim; RETURN 1; END",
                          db);
    rz::testing::must_run(this->admin, "CREATE DATABASE " + other);
    rz::testing::must_run(
        this->admin, "CREATE VIEW " + other + ".v_lock AS SELECT GET_LOCK('" + lock + "', 0) AS l",
        other);
    bystander_id = rz::testing::scalar(this->bystander, "SELECT CONNECTION_ID()").value_or("0");
    ASSERT_NE(bystander_id, "0");
  }
  void TearDown() override {
    if (admin) {
      const std::string db = peers.at("RZ_MYSQL_DATABASE");
      (void)run_task(
          mysql_execute(admin, db, "DROP TABLE IF EXISTS kr_" + tag, rz::testing::write_run()));
      (void)run_task(mysql_execute(admin, db, "DROP FUNCTION IF EXISTS `1kr_" + tag + "`",
                                   rz::testing::write_run()));
      (void)run_task(
          mysql_execute(admin, "", "DROP DATABASE IF EXISTS " + other, rz::testing::write_run()));
    }
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }

  template <typename T>
  static T run_task(Task<T> t) {
    return rz::testing::run_task(std::move(t));
  }

  ToolCaller client() {
    ToolCaller c;
    c.workspace = "team-a";
    c.name = "Claude Code";
    c.mcp = true;
    return c;
  }
  ToolCaller agent() {
    ToolCaller c = client();
    c.mcp = false;
    c.agent = true;
    return c;
  }
  // The canaries: the bystander's session is still in the server's process
  // list, the lock is free.
  std::string state() {
    const std::string present =
        rz::testing::scalar(
            admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + bystander_id)
            .value_or("?");
    const std::string lock_holder =
        rz::testing::scalar(admin, "SELECT COALESCE(IS_USED_LOCK('" + lock + "'), 'free')")
            .value_or("?");
    return std::string(present == "1" ? "alive" : "gone") + "/" + lock_holder;
  }
  Json pending_one() {
    for (int i = 0; i < 500; ++i) {
      auto pending = call("approval.pending", nullptr, ctx);
      if (pending && pending->size() == 1) return (*pending)[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no pending approval appeared";
    return Json::object();
  }

  const Ctx ctx = Ctx{}.in_workspace("team-a");
  rz::testing::Peers peers;
  std::shared_ptr<MySqlEngine> admin, bystander;
  std::string tag, other, lock, bystander_id;
};

TEST_F(KnownReadsMySqlThroughTools, ReadsThatReachSuchCodeWaitOnEveryPath) {
  ASSERT_EQ(state(), "alive/free");
  const std::string reads[] = {
      "SELECT 1kr_" + tag + "(" + bystander_id + ")",
      "SELECT * FROM " + other + ".v_lock",
      "SELECT LOAD_FILE('/etc/hostname')",
  };
  for (const std::string& text : reads) {
    const Json args{{"connection", "c-maria"}, {"statement", text}};
    for (const ToolCaller& who : {client(), agent()}) {
      auto read = block(call_mcp_tool(core, ctx, who, "query", args));
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error().code, "read_only") << text << ": " << read.error().message;
      (void)block(call_mcp_tool(core, ctx, who, "explain", args));
    }
    ASSERT_EQ(state(), "alive/free") << text;
  }

  // A write whose condition reaches them waits with no count.
  const std::string write = "DELETE FROM kr_" + tag + " WHERE id < 1kr_" + tag + "(" +
                            bystander_id + ") OR EXISTS (SELECT 1 FROM " + other + ".v_lock)";
  auto h = spawn(runtime.executor(), run_for_caller(core, ctx, client(), [&] {
                   RunRequest r;
                   r.conn_id = "c-maria";
                   r.stmt = write;
                   return r;
                 }()));
  Json pending = pending_one();
  EXPECT_TRUE(pending["estimate"].is_null()) << pending.dump();
  EXPECT_EQ(state(), "alive/free");
  ASSERT_TRUE(call("approval.respond", Json{{"id", pending["id"]}, {"allow", false}}, ctx));
  (void)block(h.join());
  EXPECT_EQ(state(), "alive/free");

  // A plain read still runs for both.
  const Json plain{{"connection", "c-maria"},
                   {"statement", "SELECT COUNT(*) FROM kr_" + tag + " WHERE id < 3"}};
  for (const ToolCaller& who : {client(), agent()}) {
    auto read = block(call_mcp_tool(core, ctx, who, "query", plain));
    EXPECT_TRUE(read) << read.error().message;
  }
  // The canary is real: the person's own run of the first read kills the
  // bystander's session.
  RunRequest mine;
  mine.conn_id = "c-maria";
  mine.stmt = reads[0];
  auto killed = block(run_for_caller(core, ctx, request_origin(ctx, std::nullopt), mine));
  ASSERT_TRUE(killed) << killed.error().message;
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = state() == "gone/free";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << state();
}

}  // namespace
}  // namespace rz
