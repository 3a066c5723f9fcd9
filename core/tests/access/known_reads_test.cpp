// What an outside MCP client and the in-app agent send as reads, against
// objects of the real PostgreSQL server whose code is not the server's own
// although their labels say they only read: through the `query` and
// `explain` tools, the estimate a waiting write is shown with, and the
// in-app agent's proposal. Every writer appends a line to a file through
// the server (COPY TO PROGRAM), which no read-only transaction stops; the
// file must stay empty until a person runs something.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/tests/access/client_paths.h"
#include "engines/ops.h"
#include "engines/postgres/tests/pg_test_support.h"
#include "seal/random.h"

namespace rz {
namespace {

class KnownReadsThroughTools : public testing::ClientPaths {
 protected:
  void SetUp() override {
    ClientPaths::SetUp();
    const rz::testing::Peers peers = rz::testing::require_peers();
    conn = save_conn(Json{{"name", "pg"},
                          {"kind", "postgres"},
                          {"host", "127.0.0.1"},
                          {"port", std::stoi(peers.at("RZ_PG_PORT"))},
                          {"database", peers.at("RZ_PG_DATABASE")},
                          {"readUser", peers.at("RZ_PG_USER")},
                          {"writeUser", peers.at("RZ_PG_USER")},
                          {"tls", "disable"}},
                     Json{{"readPassword", peers.at("RZ_PG_PASSWORD")},
                          {"writePassword", peers.at("RZ_PG_PASSWORD")}});
    // The database as its admin made it, outside the product.
    auto engine = block(connect(rz::testing::pg_spec(peers), runtime.blocking_executor()));
    ASSERT_TRUE(engine) << engine.error();
    admin = *engine;
    p = "rz_kr_" + seal::new_id().substr(0, 8);
    marks = (std::filesystem::temp_directory_path() / p).string();
    for (const std::string& sql : {
             "CREATE TABLE " + p + " (a int)",
             "INSERT INTO " + p + " VALUES (1), (2), (3)",
             "CREATE FUNCTION " + p + "_mark(tag text) RETURNS boolean LANGUAGE plpgsql " +
                 "VOLATILE SECURITY DEFINER AS $$ BEGIN EXECUTE format('COPY (SELECT %L) TO " +
                 "PROGRAM %L', tag, 'cat >> " + marks + "'); RETURN true; END $$",
             "CREATE FUNCTION " + p + "_pure(int) RETURNS int LANGUAGE sql IMMUTABLE AS $$ " +
                 "SELECT CASE WHEN " + p + "_mark('immutable') THEN $1 END $$",
             "CREATE FUNCTION " + p + "_row(" + p + ") RETURNS int LANGUAGE sql STABLE AS $$ " +
                 "SELECT CASE WHEN " + p + "_mark('attribute') THEN $1.a END $$",
             "CREATE FUNCTION " + p + "_chk(int) RETURNS boolean LANGUAGE sql IMMUTABLE AS $$ " +
                 "SELECT " + p + "_mark('domain') $$",
             "CREATE DOMAIN " + p + "_d AS int CHECK (" + p + "_chk(VALUE))",
             "CREATE VIEW " + p + "_v AS SELECT v." + p + "_row FROM " + p + " v",
             // A range whose subtype compares through code that writes: the
             // server's own constructor calls it; and an alias of the
             // server's code that is not strict where the built-in is.
             "CREATE FUNCTION " + p + "_cmp(int, int) RETURNS int LANGUAGE sql IMMUTABLE AS " +
                 "$$ SELECT CASE WHEN " + p + "_mark('opclass') THEN btint4cmp($1, $2) END $$",
             "CREATE OPERATOR CLASS " + p + "_ops FOR TYPE int USING btree AS OPERATOR 1 <, " +
                 "OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 " + p +
                 "_cmp(int, int)",
             "CREATE TYPE " + p + "_r AS RANGE (subtype = int4, subtype_opclass = " + p + "_ops)",
             "CREATE VIEW " + p + "_rv AS SELECT a FROM " + p + " WHERE NOT isempty(" + p +
                 "_r(a, 10))",
             "CREATE FUNCTION " + p + "_len(text) RETURNS int LANGUAGE internal IMMUTABLE AS " +
                 "'textlen'",
         })
      ASSERT_TRUE(as_admin(sql)) << sql;
  }
  void TearDown() override {
    if (admin) {
      (void)as_admin("DROP VIEW IF EXISTS " + p + "_v");
      (void)as_admin("DROP TABLE IF EXISTS " + p + " CASCADE");
      (void)as_admin("DROP DOMAIN IF EXISTS " + p + "_d");
      (void)as_admin("DROP TYPE IF EXISTS " + p + "_r");
      (void)as_admin("DROP OPERATOR FAMILY IF EXISTS " + p + "_ops USING btree");
      for (const char* f :
           {"_pure(int)", "_chk(int)", "_cmp(int, int)", "_len(text)", "_mark(text)"})
        (void)as_admin("DROP FUNCTION IF EXISTS " + p + f);
      admin.reset();
    }
    std::error_code ec;
    std::filesystem::remove(marks, ec);
    ClientPaths::TearDown();
  }

  bool as_admin(const std::string& sql) {
    RunOptions o;
    o.read_only = false;
    auto r = block(run(admin, "", sql, o));
    if (!r) ADD_FAILURE() << sql << ": " << r.error();
    return r.has_value();
  }
  std::string written() const {
    std::ifstream in(marks);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  EnginePtr admin;
  std::string conn, p, marks;
};

TEST_F(KnownReadsThroughTools, ReadsThatReachSuchCodeWaitOnEveryPath) {
  // The marks are real: the person's own run leaves one.
  ASSERT_TRUE(run_as(person(), conn, "SELECT " + p + "_pure(1)"));
  ASSERT_NE(written(), "");
  std::filesystem::remove(marks);

  const std::string reads[] = {
      "SELECT " + p + "_pure(1)",   "SELECT v." + p + "_row FROM " + p + " v",
      "SELECT * FROM " + p + "_v",  "SELECT 1::" + p + "_d",
      "SELECT pg_ls_dir('.')",      "SELECT " + p + "_r(1, 10)",
      "SELECT * FROM " + p + "_rv", "SELECT " + p + "_len(NULL)",
      "SELECT txid_current()",      "EXPLAIN EXECUTE " + p + "_plan",
  };
  for (const std::string& text : reads) {
    const Json args{{"connection", conn}, {"statement", text}};
    for (const ToolCaller& who : {client(), agent()}) {
      auto read = tool(who, "query", args);
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error().code, "read_only") << text << ": " << read.error().message;
      auto plan = tool(who, "explain", args);
      EXPECT_FALSE(plan) << text;
    }
    EXPECT_EQ(written(), "") << text;
  }
  // The server stayed up through all of it.
  EXPECT_TRUE(as_admin("SELECT 1"));

  // A write whose condition reaches such code waits with no estimate:
  // counting its rows would have run the code before anyone answered.
  for (const std::string& text : {"DELETE FROM " + p + " WHERE " + p + ".\"" + p + "_row\" > 0",
                                  "UPDATE " + p + " SET a = 0 WHERE a::" + p + "_d > 0",
                                  "DELETE FROM " + p + " WHERE NOT isempty(" + p + "_r(a, 10))"}) {
    auto h = start_run(client(), conn, text);
    Json pending = pending_one(ctx);
    EXPECT_EQ(pending["statement"], text);
    EXPECT_TRUE(pending["estimate"].is_null()) << pending.dump();
    ASSERT_TRUE(pending["estimateNote"].is_string()) << pending.dump();
    EXPECT_TRUE(
        pending["estimateNote"].get<std::string>().starts_with("not counted before approval: "))
        << pending.dump();
    EXPECT_EQ(written(), "") << text;
    deny(pending, h);
    EXPECT_EQ(written(), "") << text;
  }

  // The in-app agent's proposal of such a write shows no count either.
  ToolCaller in_tab = agent();
  in_tab.tab = "tab-1";
  auto proposed = tool(
      in_tab, "propose_query",
      Json{{"connection", conn}, {"statement", "DELETE FROM " + p + " WHERE a::" + p + "_d > 0"}});
  ASSERT_TRUE(proposed) << proposed.error().message;
  EXPECT_TRUE((*proposed)["estimate"].is_null()) << proposed->dump();
  EXPECT_TRUE((*proposed).value("estimateNote", "").starts_with("not counted before approval: "))
      << proposed->dump();
  EXPECT_EQ(written(), "");

  // What the same clients read every day still runs, and a plain write
  // still shows its count.
  const Json plain{{"connection", conn}, {"statement", "SELECT a FROM " + p + " WHERE a < 3"}};
  for (const ToolCaller& who : {client(), agent()}) {
    auto read = tool(who, "query", plain);
    EXPECT_TRUE(read) << read.error().message;
    auto plan = tool(who, "explain", plain);
    EXPECT_TRUE(plan) << plan.error().message;
  }
  auto h = start_run(client(), conn, "DELETE FROM " + p + " WHERE a < 3");
  Json pending = pending_one(ctx);
  EXPECT_EQ(pending["estimate"], 2) << pending.dump();
  EXPECT_FALSE(pending.contains("estimateNote")) << pending.dump();
  deny(pending, h);
  EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace rz
