// What an outside MCP client and the in-app agent send as reads, against
// objects of the real PostgreSQL server whose code is not the server's own
// although their labels say they only read: through the `query` and
// `explain` tools, and through the estimate a waiting write is shown with.
// Every writer appends a line to a file through the server (COPY TO
// PROGRAM), which no read-only transaction stops; the file must stay empty
// until a person allows something.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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
#include "seal/random.h"

namespace rz {
namespace {

using testing::CoreFixture;

class KnownReadsThroughTools : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    const rz::testing::Peers loaded = rz::testing::require_peers();
    set_ui_lang(Lang::en);
    Workspace team = rz::testing::acme_team();
    team.objects.push_back(rz::testing::postgres_object(loaded, "c-dev", "e-dev", "m1"));
    workspace_handle(core->spaces, "team-a")->ws = team;
    change_prefs([](Prefs& p) { p.confirm_writes_in_test = false; });
    p = "rz_kr_" + seal::new_id().substr(0, 8);
    marks = (std::filesystem::temp_directory_path() / p).string();
    const std::string fixtures[] = {
        "CREATE TABLE " + p + " (a int)",
        "INSERT INTO " + p + " VALUES (1), (2), (3)",
        "CREATE FUNCTION " + p + "_mark(tag text) RETURNS boolean LANGUAGE plpgsql VOLATILE " +
            "SECURITY DEFINER AS $$ BEGIN EXECUTE format('COPY (SELECT %L) TO PROGRAM %L', tag, " +
            "'cat >> " + marks + "'); RETURN true; END $$",
        "CREATE FUNCTION " + p + "_pure(int) RETURNS int LANGUAGE sql IMMUTABLE AS $$ SELECT " +
            "CASE WHEN " + p + "_mark('immutable') THEN $1 END $$",
        "CREATE FUNCTION " + p + "_row(" + p + ") RETURNS int LANGUAGE sql STABLE AS $$ SELECT " +
            "CASE WHEN " + p + "_mark('attribute') THEN $1.a END $$",
        "CREATE FUNCTION " + p + "_chk(int) RETURNS boolean LANGUAGE sql IMMUTABLE AS $$ " +
            "SELECT " + p + "_mark('domain') $$",
        "CREATE DOMAIN " + p + "_d AS int CHECK (" + p + "_chk(VALUE))",
        "CREATE VIEW " + p + "_v AS SELECT v." + p + "_row FROM " + p + " v",
    };
    for (const std::string& sql : fixtures) ASSERT_TRUE(run(ui(), sql)) << sql;
  }
  void TearDown() override {
    if (!p.empty() && core) {
      (void)run(ui(), "DROP VIEW IF EXISTS " + p + "_v");
      (void)run(ui(), "DROP TABLE IF EXISTS " + p + " CASCADE");
      (void)run(ui(), "DROP DOMAIN IF EXISTS " + p + "_d");
      for (const char* f : {"_pure(int)", "_chk(int)", "_mark(text)"})
        (void)run(ui(), "DROP FUNCTION IF EXISTS " + p + f);
    }
    std::error_code ec;
    std::filesystem::remove(marks, ec);
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }

  ToolCaller ui() { return request_origin(ctx, std::nullopt); }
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
  Result<Json> run(ToolCaller who, const std::string& stmt) {
    RunRequest r;
    r.conn_id = "c-dev";
    r.stmt = stmt;
    return block(run_for_caller(core, ctx, std::move(who), std::move(r)));
  }
  std::string written() const {
    std::ifstream in(marks);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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
  std::string p, marks;
};

TEST_F(KnownReadsThroughTools, ReadsThatReachSuchCodeWaitOnEveryPath) {
  // The marks are real: the person's own run leaves one.
  ASSERT_TRUE(run(ui(), "SELECT " + p + "_pure(1)"));
  ASSERT_NE(written(), "");
  std::filesystem::remove(marks);

  const std::string reads[] = {
      "SELECT " + p + "_pure(1)",  "SELECT v." + p + "_row FROM " + p + " v",
      "SELECT * FROM " + p + "_v", "SELECT 1::" + p + "_d",
      "SELECT pg_ls_dir('.')",
  };
  for (const std::string& text : reads) {
    const Json args{{"connection", "c-dev"}, {"statement", text}};
    for (const ToolCaller& who : {client(), agent()}) {
      auto read = block(call_mcp_tool(core, ctx, who, "query", args));
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error().code, "read_only") << text << ": " << read.error().message;
      auto plan = block(call_mcp_tool(core, ctx, who, "explain", args));
      EXPECT_FALSE(plan) << text;
    }
    EXPECT_EQ(written(), "") << text;
  }

  // A write whose condition reaches such code waits with no estimate:
  // counting its rows would have run the code before anyone answered.
  for (const std::string& text : {"DELETE FROM " + p + " WHERE " + p + ".\"" + p + "_row\" > 0",
                                  "UPDATE " + p + " SET a = 0 WHERE a::" + p + "_d > 0"}) {
    auto h = spawn(runtime.executor(), run_for_caller(core, ctx, client(), [&] {
                     RunRequest r;
                     r.conn_id = "c-dev";
                     r.stmt = text;
                     return r;
                   }()));
    Json pending = pending_one();
    EXPECT_EQ(pending["statement"], text);
    EXPECT_TRUE(pending["estimate"].is_null()) << pending.dump();
    ASSERT_TRUE(pending["estimateNote"].is_string()) << pending.dump();
    EXPECT_TRUE(
        pending["estimateNote"].get<std::string>().starts_with("not counted before approval: "))
        << pending.dump();
    EXPECT_EQ(written(), "") << text;
    ASSERT_TRUE(call("approval.respond", Json{{"id", pending["id"]}, {"allow", false}}, ctx));
    auto joined = block(h.join());
    ASSERT_TRUE(joined.has_value());
    EXPECT_FALSE(*joined) << text;
    EXPECT_EQ(written(), "") << text;
  }

  // The in-app agent's proposal of such a write shows no count either.
  ToolCaller in_tab = agent();
  in_tab.tab = "tab-1";
  auto proposed =
      block(call_mcp_tool(core, ctx, in_tab, "propose_query",
                          Json{{"connection", "c-dev"},
                               {"statement", "DELETE FROM " + p + " WHERE a::" + p + "_d > 0"}}));
  ASSERT_TRUE(proposed) << proposed.error().message;
  EXPECT_TRUE((*proposed)["estimate"].is_null()) << proposed->dump();
  EXPECT_TRUE((*proposed).value("estimateNote", "").starts_with("not counted before approval: "))
      << proposed->dump();
  EXPECT_EQ(written(), "");

  // What the same clients read every day still runs, and a plain write
  // still shows its count.
  const Json plain{{"connection", "c-dev"}, {"statement", "SELECT a FROM " + p + " WHERE a < 3"}};
  for (const ToolCaller& who : {client(), agent()}) {
    auto read = block(call_mcp_tool(core, ctx, who, "query", plain));
    EXPECT_TRUE(read) << read.error().message;
    auto plan = block(call_mcp_tool(core, ctx, who, "explain", plain));
    EXPECT_TRUE(plan) << plan.error().message;
  }
  auto h = spawn(runtime.executor(), run_for_caller(core, ctx, client(), [&] {
                   RunRequest r;
                   r.conn_id = "c-dev";
                   r.stmt = "DELETE FROM " + p + " WHERE a < 3";
                   return r;
                 }()));
  Json pending = pending_one();
  EXPECT_EQ(pending["estimate"], 2) << pending.dump();
  EXPECT_FALSE(pending.contains("estimateNote")) << pending.dump();
  ASSERT_TRUE(call("approval.respond", Json{{"id", pending["id"]}, {"allow", false}}, ctx));
  (void)block(h.join());
  EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace rz
