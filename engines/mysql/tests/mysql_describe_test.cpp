// The MySQL object description, first over recorded catalog rows (the
// folding rules, the failures that end a description and those that do
// not, the bounded count), then against the real MariaDB test server with
// the schema of data/mysql_schema.sql.
#include "engines/mysql/mysql_describe.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/exec.h"
#include "engines/filters.h"
#include "engines/model.h"
#include "engines/mysql/mysql_connect.h"
#include "engines/mysql/mysql_engine.h"
#include "engines/sql/tokenizer.h"
#include "engines/tests/peers.h"
#include "tests/support/block_on.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// ---- recorded catalog ----

// Which catalog statement a text is, by the table it reads.
std::string step_of(const std::string& sql) {
  // Markers are tried in order and the first hit wins. The count marker holds no table name, since
  // the counted table varies from test to test. A statement whose text no longer contains its
  // marker stops being recognised, so this list has to follow the wording of the catalog queries.
  static const std::pair<const char*, const char*> kSteps[] = {
      {"information_schema.TABLES ", "object"},      {"information_schema.COLUMNS ", "columns"},
      {"information_schema.STATISTICS ", "indexes"}, {"SHOW CREATE TABLE ", "create"},
      {"information_schema.ROUTINES ", "routines"},  {"information_schema.PARAMETERS ", "params"},
      {"information_schema.TRIGGERS ", "triggers"},  {"COUNT(*) AS n FROM ", "count"},
  };
  for (const auto& [marker, step] : kSteps) {
    if (sql.find(marker) != std::string::npos) return step;
  }
  // The unknown step has no entry in any script, so it is answered with no rows, and it shows up
  // as "?" in steps(), where the order checks then fail.
  return "?";
}

struct Script {
  std::map<std::string, EngineResult<std::vector<Json>>> answers;
  // Applies to the count step alone; the other answers come back at once.
  std::chrono::milliseconds count_delay{0};
  std::mutex m;
  std::vector<std::string> sent;

  // Translates the recorded texts to step names, so a test can compare the whole sequence,
  // including statements that should not have been sent.
  std::vector<std::string> steps() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(step_of(s));
    return out;
  }
  // Gives the first text recorded for a step, or an empty string if none was sent. The row count
  // test relies on that empty string to tell that no COUNT went out.
  std::string sent_for(const std::string& step) {
    std::lock_guard lock(m);
    for (const auto& s : sent) {
      if (step_of(s) == step) return s;
    }
    return {};
  }
};

// Both parameters are taken by value, so they live in the coroutine's own frame and stay valid
// across the suspension below, whatever happens to the caller's copies. The statement is recorded
// before the delay, so a count that is given up on still appears in sent.
Task<EngineResult<std::vector<Json>>> scripted_fetch(std::shared_ptr<Script> s, std::string sql) {
  const std::string step = step_of(sql);
  EngineResult<std::vector<Json>> answer = std::vector<Json>{};
  {
    // The inner scope releases the lock before the co_await. A std::mutex must be unlocked by the
    // thread that locked it, and a coroutine may resume on another one; holding it would also
    // block steps() and sent_for() during the delay.
    std::lock_guard lock(s->m);
    s->sent.push_back(sql);
    if (auto it = s->answers.find(step); it != s->answers.end()) answer = it->second;
  }
  if (step == "count" && s->count_delay > 0ms) co_await sleep_for(s->count_delay);
  co_return answer;
}

std::vector<Json> rows(const char* json_array) {
  return Json::parse(json_array).get<std::vector<Json>>();
}

// A table with a bit of everything the folding rules distinguish.
std::shared_ptr<Script> full_script() {
  // The estimate is 5 and the exact count below is 7, so the "rows" of an answer shows which of
  // the two was used. The second object row is a decoy: the expected answer is a table with engine
  // InnoDB, taken from the first row.
  auto s = std::make_shared<Script>();
  s->answers["object"] = rows(R"j([{"type": "BASE TABLE", "est": 5, "engine": "InnoDB"},
                                  {"type": "VIEW", "est": null, "engine": null}])j");
  // The rows go from complete to all null. Expected results: "NO" and lowercase "yes" both fold to
  // not nullable, a missing or null value folds to nullable, and missing or null key, comment and
  // extra become empty strings, while a missing default stays null.
  s->answers["columns"] = rows(R"j([
    {"name": "id", "type": "int(11)", "nullable": "NO", "dflt": null, "ky": "PRI", "cmt": "",
     "extra": "auto_increment"},
    {"name": "note", "type": "varchar(20)", "nullable": "YES", "dflt": "'x'", "ky": "MUL",
     "cmt": "a note", "extra": ""},
    {"name": "flag", "type": "tinyint(1)", "nullable": "yes", "dflt": "0"},
    {"name": "loose", "type": "text"},
    {"name": null, "type": null, "nullable": null, "dflt": null, "ky": null, "cmt": null,
     "extra": null}])j");
  // Rows sharing a name fold into one index, with the columns in row order, so the two ix_pair
  // rows give ["note", "flag"]. A null or absent column stands for an expression. The flag nu
  // means "not unique": 0 and "0" give a unique index, while 1 and the unreadable "x" do not.
  s->answers["indexes"] = rows(R"j([
    {"name": "PRIMARY", "col": "id", "nu": 0, "type": "BTREE"},
    {"name": "ix_expr", "col": null, "nu": 1, "type": "BTREE"},
    {"name": "ix_expr", "nu": 1, "type": "BTREE"},
    {"name": "ix_pair", "col": "note", "nu": 1, "type": "BTREE"},
    {"name": "ix_pair", "col": "flag", "nu": 1, "type": "BTREE"},
    {"name": "uq_note", "col": "note", "nu": "0", "type": "HASH"},
    {"name": "weird", "col": "flag", "nu": "x"}])j");
  s->answers["create"] = rows(R"j([{"table": "t", "create table": "CREATE TABLE `t` (...)"}])j");
  // The procedure q has no body and the last function has no name; both stay in the answer with
  // nulls rather than being dropped.
  s->answers["routines"] = rows(R"j([
    {"name": "f", "type": "FUNCTION", "def": "RETURN 1"},
    {"name": "p", "type": "PROCEDURE", "def": "BEGIN END"},
    {"name": "q", "type": "PROCEDURE", "def": null},
    {"name": null, "type": "FUNCTION", "def": "RETURN 2"}])j");
  // Parameters are matched on name and type together, so the FUNCTION row named p must not touch
  // the procedure p. Of the two rows for that procedure the later one wins, giving "IN a int, OUT
  // b int". The null list of f leaves its params null.
  s->answers["params"] = rows(R"j([
    {"name": "p", "type": "PROCEDURE", "params": "IN a int"},
    {"name": "p", "type": "PROCEDURE", "params": "IN a int, OUT b int"},
    {"name": "p", "type": "FUNCTION", "params": "not for the procedure"},
    {"name": "f", "type": "FUNCTION", "params": null}])j");
  s->answers["triggers"] = rows(R"j([
    {"name": "trg_bi", "timing": "BEFORE", "event": "INSERT", "def": "SET NEW.a = 1"},
    {"name": "trg_odd"}])j");
  s->answers["count"] = rows(R"j([{"n": 7}])j");
  return s;
}

// Runs the description against a Script in place of a connection, so each test controls the
// answers and sees exactly which statements were sent.
class MySqlDescribeRows : public ::testing::Test {
 protected:
  // Blocks the test thread until the description is done. The defaults suit most tests: a
  // connection on "shop", a three second count limit and the MariaDB flavour.
  EngineResult<Json> describe(std::shared_ptr<Script> s, std::string database, std::string name,
                              std::optional<std::string> default_database = "shop",
                              std::chrono::milliseconds count_limit = 3000ms, bool mariadb = true) {
    MySqlCatalog catalog;
    // The closure shares ownership of the script and passes a copy into each coroutine, so a fetch
    // still sleeping after the description has given up on it has a live Script to use.
    catalog.fetch = [s](std::string sql) { return scripted_fetch(s, std::move(sql)); };
    catalog.default_database = std::move(default_database);
    catalog.mariadb = mariadb;
    catalog.count_limit = count_limit;
    return testing::block_on(
        rt_.executor(),
        mysql_describe_catalog(std::move(catalog), std::move(database), std::move(name)));
  }

  Runtime rt_{2, 2};
};

// One pass over the full script pins down the folding of all the lists, including the odd rows,
// and the exact key order.
TEST_F(MySqlDescribeRows, FoldsEveryStatementIntoTheAnswer) {
  auto s = full_script();
  auto got = describe(s, "shop", "t");
  ASSERT_TRUE(got) << got.error();
  const Json want = Json::parse(R"j({
    "kind": "table",
    "engine": "InnoDB",
    "columns": [
      {"name": "id", "type": "int(11)", "nullable": false, "default": null, "key": "PRI",
       "comment": "", "extra": "auto_increment"},
      {"name": "note", "type": "varchar(20)", "nullable": true, "default": "'x'", "key": "MUL",
       "comment": "a note", "extra": ""},
      {"name": "flag", "type": "tinyint(1)", "nullable": false, "default": "0", "key": "",
       "comment": "", "extra": ""},
      {"name": "loose", "type": "text", "nullable": true, "default": null, "key": "",
       "comment": "", "extra": ""},
      {"name": null, "type": null, "nullable": true, "default": null, "key": "", "comment": "",
       "extra": ""}],
    "indexes": [
      {"name": "PRIMARY", "columns": ["id"], "unique": true, "type": "btree"},
      {"name": "ix_expr", "columns": ["(expression)", "(expression)"], "unique": false,
       "type": "btree"},
      {"name": "ix_pair", "columns": ["note", "flag"], "unique": false, "type": "btree"},
      {"name": "uq_note", "columns": ["note"], "unique": true, "type": "hash"},
      {"name": "weird", "columns": ["flag"], "unique": false, "type": ""}],
    "definition": "CREATE TABLE `t` (...)",
    "routines": [
      {"name": "f", "type": "FUNCTION", "params": null, "definition": "RETURN 1"},
      {"name": "p", "type": "PROCEDURE", "params": "IN a int, OUT b int",
       "definition": "BEGIN END"},
      {"name": "q", "type": "PROCEDURE", "params": null, "definition": null},
      {"name": null, "type": "FUNCTION", "params": null, "definition": "RETURN 2"}],
    "triggers": [
      {"name": "trg_bi", "timing": "BEFORE", "event": "INSERT", "definition": "SET NEW.a = 1"},
      {"name": "trg_odd", "timing": null, "event": null, "definition": null}],
    "rows": 7
  })j");
  // Text comparison: the key order is part of the answer.
  EXPECT_EQ(to_text(*got), to_text(want));
  // Each statement goes out once and in this order. The later failure tests build on it when they
  // compare how far a description got.
  EXPECT_EQ(s->steps(), (std::vector<std::string>{"object", "columns", "indexes", "create",
                                                  "routines", "params", "triggers", "count"}));
}

// The names contain a single quote, a backtick and a backslash, the characters that could end or
// alter a literal or a quoted identifier. The C++ "\\" is a single backslash in the name.
TEST_F(MySqlDescribeRows, NamesReachTheStatementsOnlyQuoted) {
  auto s = full_script();
  const std::string name = "it's`odd\\";
  ASSERT_TRUE(describe(s, "sh`op", name));
  // The bytes of the name in hex: s is 73, h is 68, the backtick is 60, o is 6f and p is 70. In
  // the literal below, the quote appears as 27 and the backslash as 5c.
  const std::string db_lit = "_utf8mb4 X'7368606f70'";
  const std::string name_lit = "_utf8mb4 X'69742773606f64645c'";
  EXPECT_EQ(s->sent_for("object"),
            "SELECT TABLE_TYPE AS type, TABLE_ROWS AS est, ENGINE AS engine FROM "
            "information_schema.TABLES WHERE TABLE_SCHEMA = " +
                db_lit + " AND TABLE_NAME = " + name_lit);
  // These three are narrowed to one table, so both the schema and the object name have to appear
  // in the filter.
  for (const char* step : {"columns", "indexes", "triggers"}) {
    const std::string sql = s->sent_for(step);
    EXPECT_NE(sql.find("SCHEMA = " + db_lit + " AND "), std::string::npos) << sql;
    EXPECT_NE(sql.find(" = " + name_lit), std::string::npos) << sql;
  }
  // Routines belong to the database and not to a table, so only the schema is checked here.
  for (const char* step : {"routines", "params"}) {
    EXPECT_NE(s->sent_for(step).find("SCHEMA = " + db_lit), std::string::npos) << step;
  }
  // Where a name must be an identifier, it is wrapped in backticks and an inner backtick is
  // doubled; the quote and the backslash pass through unchanged.
  EXPECT_EQ(s->sent_for("create"), "SHOW CREATE TABLE `sh``op`.`it's``odd\\`");
  // The default limit of 3000ms is written in seconds, as 3.
  EXPECT_EQ(s->sent_for("count"),
            "SET STATEMENT max_statement_time = 3 FOR SELECT COUNT(*) AS n FROM "
            "`sh``op`.`it's``odd\\`");
  // Catalog filters carry the names only as hex literals.
  for (const auto& sql : s->sent) {
    // The SHOW CREATE and COUNT texts are left out, because they carry the name as a quoted
    // identifier and so do contain "it's".
    if (sql.find("information_schema.") == std::string::npos) continue;
    EXPECT_EQ(sql.find("it's"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("sh`op"), std::string::npos) << sql;
  }
}

// The parameter lists and the count carry their own per-statement
// setting, in the form each server flavour reads.
TEST_F(MySqlDescribeRows, PerStatementSettingsFollowTheFlavour) {
  struct Case {
    bool mariadb;
    const char* params_prefix;
    const char* count;
  };
  // The same 1500ms limit is written as 1.5, in seconds, for MariaDB's max_statement_time and as
  // 1500, in milliseconds, for the MAX_EXECUTION_TIME hint. Mixing up the units would change the
  // limit a thousandfold.
  const Case cases[] = {
      {true, "SET STATEMENT group_concat_max_len = 1048576 FOR SELECT SPECIFIC_NAME AS name, ",
       "SET STATEMENT max_statement_time = 1.5 FOR SELECT COUNT(*) AS n FROM `shop`.`t`"},
      {false, "SELECT /*+ SET_VAR(group_concat_max_len = 1048576) */ SPECIFIC_NAME AS name, ",
       "SELECT /*+ MAX_EXECUTION_TIME(1500) */ COUNT(*) AS n FROM `shop`.`t`"},
  };
  for (const auto& c : cases) {
    auto s = full_script();
    ASSERT_TRUE(describe(s, "shop", "t", "shop", 1500ms, c.mariadb));
    // Only the start of the parameter query is compared, since the setting sits there; the count
    // text is short enough to compare whole.
    EXPECT_TRUE(s->sent_for("params").starts_with(c.params_prefix)) << s->sent_for("params");
    EXPECT_EQ(s->sent_for("count"), c.count);
  }
}

// An empty database argument means the connection's default. The hex 73686f70 checked below spells
// "shop", so the fallback is already resolved when the first statement is built.
TEST_F(MySqlDescribeRows, DatabaseFallsBackToTheConnections) {
  auto s = full_script();
  ASSERT_TRUE(describe(s, "", "t", "shop"));
  EXPECT_NE(s->sent_for("object").find("TABLE_SCHEMA = _utf8mb4 X'73686f70'"), std::string::npos);
  EXPECT_EQ(s->sent_for("create"), "SHOW CREATE TABLE `shop`.`t`");

  // An unset default and an empty one must behave alike. The error has to come before anything is
  // sent, which the empty record proves.
  for (std::optional<std::string> none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto empty = std::make_shared<Script>();
    auto got = describe(empty, "", "t", none);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::query("no database selected"));
    EXPECT_TRUE(empty->sent.empty());
  }
}

// No object row means the object does not exist. The description ends after that first statement,
// and the message gives the names plain, without quoting.
TEST_F(MySqlDescribeRows, MissingObjectNamesTheCallersDatabaseAndName) {
  auto s = full_script();
  s->answers["object"] = std::vector<Json>{};
  auto got = describe(s, "shop", "missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::query("table shop.missing not found"));
  EXPECT_EQ(s->steps(), std::vector<std::string>{"object"});
}

// Fails one of the first four statements at a time. The error must come back unchanged and nothing
// may follow it: with i = 2 the record is object, columns, indexes, and "create" is never sent.
TEST_F(MySqlDescribeRows, DecidingStatementsFailTheDescription) {
  const EngineError denied = EngineError::auth("SELECT command denied");
  const std::vector<std::string> order = {"object", "columns", "indexes", "create"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto s = full_script();
    s->answers[order[i]] = std::unexpected(denied);
    auto got = describe(s, "shop", "t");
    ASSERT_FALSE(got) << order[i];
    EXPECT_EQ(got.error(), denied) << order[i];
    EXPECT_EQ(s->steps(), std::vector<std::string>(order.begin(), order.begin() + i + 1));
  }
}

// The last four statements only add detail, so an error in one of them costs that detail and not
// the description.
TEST_F(MySqlDescribeRows, EnrichingStatementsFailQuietly) {
  const EngineError denied = EngineError::query("denied");
  struct Case {
    const char* step;
    const char* key;
    const char* want;
  };
  // Failed parameter lists keep the routines but leave their params null, while a failed routine
  // or trigger query gives an empty list. A failed count falls back to the estimate 5 instead of
  // null.
  const Case cases[] = {
      {"routines", "routines", "[]"},
      {"params", "routines",
       R"j([{"name":"f","type":"FUNCTION","params":null,"definition":"RETURN 1"},)j"
       R"j({"name":"p","type":"PROCEDURE","params":null,"definition":"BEGIN END"},)j"
       R"j({"name":"q","type":"PROCEDURE","params":null,"definition":null},)j"
       R"j({"name":null,"type":"FUNCTION","params":null,"definition":"RETURN 2"}])j"},
      {"triggers", "triggers", "[]"},
      {"count", "rows", "5"},
  };
  for (const auto& c : cases) {
    auto s = full_script();
    s->answers[c.step] = std::unexpected(denied);
    auto got = describe(s, "shop", "t");
    ASSERT_TRUE(got) << c.step;
    EXPECT_EQ(to_text((*got)[c.key]), c.want) << c.step;
    // The five scripted columns must still be there, so the error did not cut the rest of the
    // answer short.
    EXPECT_EQ((*got)["columns"].size(), 5u) << c.step;
  }
}

// Checks both the number reported and whether a COUNT was sent at all, since counting a large
// table is the cost the estimate is meant to avoid.
TEST_F(MySqlDescribeRows, RowCountFromEstimateOrExactCount) {
  struct Case {
    const char* object;  // the object row
    const char* count;   // the COUNT answer
    bool counted;        // a COUNT statement is sent
    const char* rows;    // the answer's "rows"
  };
  // The boundary is 100000: an estimate of 99999 is counted, 100000 is taken as it is. Estimates
  // and counts may arrive as text. A missing, null or unreadable estimate leads to a count, and if
  // that yields no number either, the result is null. Views are never counted, and their estimate
  // is ignored, so an estimate of 3 still gives null.
  const Case cases[] = {
      {R"j({"type": "BASE TABLE", "est": 99999})j", R"j([{"n": 123456}])j", true, "123456"},
      {R"j({"type": "BASE TABLE", "est": 100000})j", R"j([{"n": 1}])j", false, "100000"},
      {R"j({"type": "BASE TABLE", "est": "250000"})j", R"j([{"n": 1}])j", false, "250000"},
      {R"j({"type": "BASE TABLE", "est": null})j", R"j([{"n": "42"}])j", true, "42"},
      {R"j({"type": "BASE TABLE"})j", R"j([])j", true, "null"},
      {R"j({"type": "BASE TABLE", "est": 10})j", R"j([{"n": null}])j", true, "10"},
      {R"j({"type": "BASE TABLE", "est": 10})j", R"j([{"m": 3}])j", true, "10"},
      {R"j({"type": "BASE TABLE", "est": "junk"})j", R"j([{"n": 0}])j", true, "0"},
      {R"j({"type": "VIEW", "est": 3})j", R"j([{"n": 3}])j", false, "null"},
      {R"j({"type": "SYSTEM VIEW", "est": null})j", R"j([{"n": 3}])j", false, "null"},
  };
  for (const auto& c : cases) {
    auto s = full_script();
    s->answers["object"] = std::vector<Json>{Json::parse(c.object)};
    s->answers["count"] = rows(c.count);
    auto got = describe(s, "shop", "t");
    ASSERT_TRUE(got) << c.object;
    EXPECT_EQ(to_text((*got)["rows"]), c.rows) << c.object << " " << c.count;
    EXPECT_EQ(!s->sent_for("count").empty(), c.counted) << c.object;
  }
}

TEST_F(MySqlDescribeRows, ViewHasNoEngineAndItsOwnCreateText) {
  auto s = full_script();
  s->answers["object"] = rows(R"j([{"type": "VIEW", "est": null, "engine": null}])j");
  // For a view the server names the column "create view" instead of "create table"; the
  // description has to accept either.
  s->answers["create"] = rows(R"j([{"view": "v", "create view": "CREATE VIEW `v` AS select 1"}])j");
  auto got = describe(s, "shop", "v");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["kind"], "view");
  EXPECT_TRUE((*got)["engine"].is_null());
  EXPECT_EQ((*got)["definition"], "CREATE VIEW `v` AS select 1");

  // Neither a missing row nor null texts count as a failure: the definition becomes an empty
  // string, not null.
  for (const char* create : {"[]", R"j([{"create table": null, "create view": null}])j"}) {
    auto none = full_script();
    none->answers["create"] = rows(create);
    auto empty = describe(none, "shop", "t");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["definition"], "") << create;
  }
}

// The script ignores the time limit written into the statement, as a stalled server would, so this
// exercises the description's own wait. The answer would take 5s and the limit is 200ms; finishing
// within 2s with the estimate 5 shows that it stopped waiting.
TEST_F(MySqlDescribeRows, SlowCountLeavesTheEstimate) {
  auto s = full_script();
  s->count_delay = 5s;
  const auto start = std::chrono::steady_clock::now();
  auto got = describe(s, "shop", "t", "shop", 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["rows"], 5);
  EXPECT_LT(took, 2s);
  // 200ms is sent as a fraction of a second and must not round down to 0, which MariaDB reads as
  // no limit.
  EXPECT_NE(s->sent_for("count").find("max_statement_time = 0.2 FOR"), std::string::npos);
}

TEST(RoutineParamsRow, NeedsAllThreeTexts) {
  struct Case {
    const char* row;
    std::optional<RoutineParams> want;
  };
  // Keys are matched by exact case and in any order, and extra ones are ignored. A number is
  // turned into text, so 5 becomes "5". An empty params text is a valid value, unlike a null or
  // absent one, which rejects the row.
  const Case cases[] = {
      {R"j({"name": "p", "type": "PROCEDURE", "params": "IN a int"})j",
       RoutineParams{"p", "PROCEDURE", "IN a int"}},
      {R"j({"params": "x int", "type": "FUNCTION", "name": "f", "extra": 1})j",
       RoutineParams{"f", "FUNCTION", "x int"}},
      {R"j({"name": "p", "type": "PROCEDURE", "params": ""})j",
       RoutineParams{"p", "PROCEDURE", ""}},
      {R"j({"name": 5, "type": "FUNCTION", "params": "a int"})j",
       RoutineParams{"5", "FUNCTION", "a int"}},
      {R"j({"name": "p", "type": "PROCEDURE"})j", std::nullopt},
      {R"j({"name": null, "type": "PROCEDURE", "params": "IN a int"})j", std::nullopt},
      {R"j({"name": "p", "type": null, "params": "IN a int"})j", std::nullopt},
      {R"j({"NAME": "p", "TYPE": "PROCEDURE", "PARAMS": "IN a int"})j", std::nullopt},
      {R"j({})j", std::nullopt},
      {R"j(["p", "PROCEDURE", "IN a int"])j", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routine_params_row(Json::parse(c.row)), c.want) << c.row;
  }
}

// ---- the real server ----

// Raw client connection for setting the schema up; the engine under test
// never runs multi-statement texts.
struct RawMySql {
  // The handle is owned by this object from construction and freed in the destructor, whether or
  // not connect() was called or succeeded.
  MYSQL* m = mysql_init(nullptr);
  RawMySql() = default;
  // A copy would hold the same handle, and it would then be closed twice.
  RawMySql(const RawMySql&) = delete;
  RawMySql& operator=(const RawMySql&) = delete;
  ~RawMySql() { mysql_close(m); }

  // CLIENT_MULTI_STATEMENTS is what allows run() to send a whole schema script in one call. No
  // database is selected here; the fixture does that with USE.
  bool connect(const testing::Peers& p) {
    const unsigned port = static_cast<unsigned>(std::stoul(p.at("RZ_MYSQL_PORT")));
    return mysql_real_connect(m, p.at("RZ_MYSQL_HOST").c_str(), p.at("RZ_MYSQL_USER").c_str(),
                              p.at("RZ_MYSQL_PASSWORD").c_str(), nullptr, port, nullptr,
                              CLIENT_MULTI_STATEMENTS) != nullptr;
  }
  // Runs a text of statements and drains every result; the first error's
  // text, empty on success.
  std::string run(const std::string& text) {
    if (mysql_real_query(m, text.data(), text.size()) != 0) return mysql_error(m);
    // Each result has to be fetched before the connection accepts another query. mysql_next_result
    // gives 0 while there are more, -1 at the end and a positive value on error. An error in a
    // later statement surfaces only here, since mysql_real_query reports just the first one.
    for (;;) {
      // A null result is normal for statements that return no rows, such as CREATE or INSERT.
      if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
      const int next = mysql_next_result(m);
      if (next > 0) return mysql_error(m);
      if (next < 0) return {};
    }
  }
  // The first cell of a one-statement query, none for NULL or an error.
  std::optional<std::string> scalar(const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::nullopt;
    MYSQL_RES* r = mysql_store_result(m);
    if (r == nullptr) return std::nullopt;
    std::optional<std::string> out;
    // The cell is copied into a string before the result is freed, because the row points into the
    // result's memory.
    if (MYSQL_ROW row = mysql_fetch_row(r); row != nullptr && row[0] != nullptr) out = row[0];
    mysql_free_result(r);
    return out;
  }
};

// A file that cannot be opened yields an empty string, which SetUp checks for, so a wrong path
// fails there rather than as missing tables later.
std::string read_fixture() {
  std::ifstream in(std::string(RZ_ENGINES_TEST_DATA) +
                   "/../../../mysql/tests/data/mysql_schema.sql");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Loads the test schema into a database of this process's own (the name
// carries a quote and a backtick), and connects an engine to the server.
class MySqlDescribeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peers = testing::load_peers();
    if (!peers) {
      RZ_MISSING_PEER(
          "no test servers: set RZ_PEERS_DIR to a folder holding peers.env "
          "(scripts/peers start)");
    }
    peers_ = *peers;
    // The process id keeps test processes running side by side against one server out of each
    // other's databases. The quote and backtick make each server test exercise the quoting as
    // well.
    db_ = "rz_desc'q`" + std::to_string(::getpid());
    ASSERT_TRUE(raw_.connect(peers_)) << mysql_error(raw_.m);
    const std::string fixture = read_fixture();
    ASSERT_FALSE(fixture.empty());
    const std::string quoted = sql::quote_ident(db_, false);
    // Dropping first clears what an earlier process with the same id may have left behind. USE
    // matters for the next step: the fixture's unqualified table names land in the selected
    // database.
    ASSERT_EQ(raw_.run("DROP DATABASE IF EXISTS " + quoted + "; CREATE DATABASE " + quoted +
                       "; USE " + quoted),
              "");
    ASSERT_EQ(raw_.run(fixture), "");
    // TearDown also runs when SetUp gave up early, perhaps without a connection, and this flag
    // keeps it from sending a DROP then.
    loaded_ = true;
  }
  void TearDown() override {
    if (loaded_) raw_.run("DROP DATABASE IF EXISTS " + sql::quote_ident(db_, false));
  }

  // Passing no database gives an engine without a default, so each description must name one.
  std::shared_ptr<MySqlEngine> connect(std::optional<std::string> database) {
    ConnectSpec spec;
    spec.kind = EngineKind::MySql;
    spec.host = peers_.at("RZ_MYSQL_HOST");
    spec.port = static_cast<std::uint16_t>(std::stoul(peers_.at("RZ_MYSQL_PORT")));
    spec.user = peers_.at("RZ_MYSQL_USER");
    spec.password = peers_.at("RZ_MYSQL_PASSWORD");
    spec.database = std::move(database);
    spec.tls_mode = TlsMode::Disable;
    auto engine =
        testing::block_on(rt_.executor(), mysql_connect(std::move(spec), rt_.blocking_executor()));
    // ASSERT macros work only in functions returning void, so the failure is recorded by hand and
    // null returned; callers assert on the pointer before using it.
    if (!engine) {
      ADD_FAILURE() << "connect: " << engine.error();
      return nullptr;
    }
    // Keeps the engine alive until the fixture is destroyed, independent of the client pointer
    // handed to the test.
    engines_.push_back(*engine);
    return std::get<std::shared_ptr<MySqlEngine>>((*engine)->client);
  }

  EngineResult<Json> describe(std::shared_ptr<MySqlEngine> engine, std::string database,
                              std::string name) {
    return testing::block_on(
        rt_.executor(), mysql_describe(std::move(engine), std::move(database), std::move(name)));
  }

  // Declared first and so destroyed last: members go in reverse order, which means the engines are
  // released while the runtime still exists.
  Runtime rt_{2, 4};
  testing::Peers peers_;
  RawMySql raw_;
  std::string db_;
  bool loaded_ = false;
  std::vector<EnginePtr> engines_;
};

// One expected column. A nullptr default means JSON null, which differs from the text "NULL" that
// the catalog gives for a nullable column without a default.
struct ColumnWant {
  const char* name;
  const char* type;
  bool nullable;
  const char* dflt;  // nullptr: null
  const char* key;
  const char* comment;
  const char* extra;
};

// The columns as MariaDB's catalog gives them: literal defaults quoted, the
// default of a nullable column the text NULL, JSON stored as longtext.
constexpr ColumnWant kAllTypesMariaDb[] = {
    {"id", "bigint(20)", false, nullptr, "PRI", "row id", "auto_increment"},
    {"owner_id", "int(10) unsigned", true, "NULL", "MUL", "", ""},
    {"t_tiny", "tinyint(4)", false, "0", "", "", ""},
    {"t_tiny_u", "tinyint(3) unsigned", true, "NULL", "", "", ""},
    {"t_small", "smallint(6)", true, "NULL", "", "", ""},
    {"t_medium", "mediumint(8) unsigned", true, "NULL", "", "", ""},
    {"t_int", "int(11)", true, "-5", "MUL", "", ""},
    {"t_big_u", "bigint(20) unsigned", true, "NULL", "", "", ""},
    {"t_dec", "decimal(12,3)", true, "1.500", "", "", ""},
    {"t_float", "float", true, "NULL", "", "", ""},
    {"t_double", "double", true, "NULL", "", "", ""},
    {"t_char", "char(4)", true, "'ab'", "MUL", "", ""},
    {"t_varchar", "varchar(64)", false, "''", "", "it's a `label`", ""},
    {"t_tinytext", "tinytext", true, "NULL", "", "", ""},
    {"t_text", "text", true, "NULL", "MUL", "", ""},
    {"t_mediumtext", "mediumtext", true, "NULL", "", "", ""},
    {"t_longtext", "longtext", true, "NULL", "", "", ""},
    {"t_tinyblob", "tinyblob", true, "NULL", "", "", ""},
    {"t_blob", "blob", true, "NULL", "", "", ""},
    {"t_mediumblob", "mediumblob", true, "NULL", "", "", ""},
    {"t_longblob", "longblob", true, "NULL", "", "", ""},
    {"t_binary", "binary(16)", true, "NULL", "", "", ""},
    {"t_varbinary", "varbinary(32)", true, "NULL", "", "", ""},
    {"t_bit", "bit(5)", true, "b'101'", "", "", ""},
    {"t_enum", "enum('small','medium','large')", false, "'medium'", "", "", ""},
    {"t_set", "set('red','green','blue')", true, "NULL", "", "", ""},
    {"t_date", "date", true, "NULL", "MUL", "", ""},
    {"t_time", "time(3)", true, "NULL", "", "", ""},
    {"t_datetime", "datetime", true, "NULL", "", "", ""},
    {"t_timestamp", "timestamp", false, "current_timestamp()", "", "",
     "on update current_timestamp()"},
    {"t_year", "year(4)", true, "NULL", "", "", ""},
    {"t_json", "longtext", true, "NULL", "", "", ""},
    {"t_virtual", "int(11)", true, "NULL", "MUL", "", "VIRTUAL GENERATED"},
    {"t_stored", "varchar(80)", true, "NULL", "", "", "STORED GENERATED"},
};

TEST_F(MySqlDescribeServer, TableWithEveryColumnKind) {
  auto engine = connect(std::nullopt);
  ASSERT_TRUE(engine);
  if (!engine->mariadb()) GTEST_SKIP() << "the expected catalog texts are MariaDB's";
  auto got = describe(engine, db_, "all_types");
  ASSERT_TRUE(got) << got.error();
  const Json& d = *got;
  EXPECT_EQ(d["kind"], "table");
  EXPECT_EQ(d["engine"], "InnoDB");

  // The sizes must agree before the loop, which indexes the answer by the position in the expected
  // table.
  ASSERT_EQ(d["columns"].size(), std::size(kAllTypesMariaDb));
  for (std::size_t i = 0; i < std::size(kAllTypesMariaDb); ++i) {
    const ColumnWant& w = kAllTypesMariaDb[i];
    // The keys are added in the order the description writes them, because the comparison is on
    // text.
    Json want = Json::object();
    want["name"] = w.name;
    want["type"] = w.type;
    want["nullable"] = w.nullable;
    want["default"] = w.dflt ? Json(w.dflt) : Json();
    want["key"] = w.key;
    want["comment"] = w.comment;
    want["extra"] = w.extra;
    EXPECT_EQ(to_text(d["columns"][i]), to_text(want));
  }

  // Columns within an index follow the key's own order, so ix_multi has to read t_int, t_date,
  // t_year. The index types arrive in lowercase.
  EXPECT_EQ(to_text(d["indexes"]), to_text(Json::parse(R"j([
    {"name": "PRIMARY", "columns": ["id"], "unique": true, "type": "btree"},
    {"name": "fk_all_types_owner", "columns": ["owner_id"], "unique": false, "type": "btree"},
    {"name": "ft_text", "columns": ["t_text"], "unique": false, "type": "fulltext"},
    {"name": "ix_date", "columns": ["t_date"], "unique": false, "type": "btree"},
    {"name": "ix_multi", "columns": ["t_int", "t_date", "t_year"], "unique": false,
     "type": "btree"},
    {"name": "ix_virtual", "columns": ["t_virtual"], "unique": false, "type": "btree"},
    {"name": "uq_char_varchar", "columns": ["t_char", "t_varchar"], "unique": true,
     "type": "btree"}])j")));

  const std::string def = d["definition"];
  EXPECT_TRUE(def.starts_with("CREATE TABLE `all_types` (")) << def;
  // Only telling parts of the create text are compared. The json_valid check comes from MariaDB,
  // which stores JSON as longtext and adds that constraint itself.
  for (const char* part : {"GENERATED ALWAYS AS (`t_int` * 2) VIRTUAL",
                           "GENERATED ALWAYS AS (concat(`t_varchar`,'!')) STORED",
                           "CONSTRAINT `ck_small_positive` CHECK", "CHECK (json_valid(`t_json`))",
                           "FOREIGN KEY (`owner_id`) REFERENCES `owners` (`id`)"}) {
    EXPECT_NE(def.find(part), std::string::npos) << part;
  }

  // The routines do not concern all_types in particular: the list covers the whole database, as
  // the query filters on the schema alone. Routines without parameters have null params, not an
  // empty text.
  EXPECT_EQ(to_text(d["routines"]), to_text(Json::parse(R"j([
    {"name": "add_owner", "type": "PROCEDURE",
     "params": "IN p_email varchar(120), OUT p_id int(11), INOUT p_count bigint(20)",
     "definition": "BEGIN\n  INSERT INTO owners (email) VALUES (p_email);\n  SET p_id = LAST_INSERT_ID();\n  SET p_count = p_count + 1;\nEND"},
    {"name": "forty_two", "type": "FUNCTION", "params": null, "definition": "RETURN 42"},
    {"name": "owner_count", "type": "FUNCTION", "params": "p_min int(11), p_label varchar(10)",
     "definition": "BEGIN\n  RETURN (SELECT COUNT(*) FROM owners WHERE id >= p_min);\nEND"},
    {"name": "ping_all", "type": "PROCEDURE", "params": null,
     "definition": "BEGIN\n  SELECT 1;\nEND"}])j")));

  EXPECT_EQ(to_text(d["triggers"]), to_text(Json::parse(R"j([
    {"name": "trg_all_types_au", "timing": "AFTER", "event": "UPDATE",
     "definition": "BEGIN\n  UPDATE owners SET email = email WHERE id = NEW.owner_id;\nEND"},
    {"name": "trg_all_types_bi", "timing": "BEFORE", "event": "INSERT",
     "definition": "SET NEW.t_tiny = NEW.t_tiny + 1"}])j")));
  EXPECT_EQ(d["rows"], 3);
}

TEST_F(MySqlDescribeServer, ViewsEnginesAndOddNames) {
  auto engine = connect(std::nullopt);
  ASSERT_TRUE(engine);

  auto view = describe(engine, db_, "owner_emails");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["kind"], "view");
  EXPECT_TRUE((*view)["engine"].is_null());
  EXPECT_TRUE((*view)["rows"].is_null());
  EXPECT_EQ((*view)["columns"].size(), 2u);
  EXPECT_TRUE((*view)["indexes"].empty());
  const std::string view_def = (*view)["definition"];
  // SHOW CREATE prefixes the view with its database, so the expected text needs the same quoting,
  // with the backtick in the name doubled.
  EXPECT_NE(view_def.find("VIEW " + sql::quote_ident(db_, false) + ".`owner_emails` AS select"),
            std::string::npos)
      << view_def;

  auto memory = describe(engine, db_, "memory_kv");
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_EQ((*memory)["engine"], "MEMORY");
  EXPECT_EQ(to_text((*memory)["indexes"]),
            R"j([{"name":"PRIMARY","columns":["k"],"unique":true,"type":"hash"}])j");
  // An empty table gives 0; null would mean that no count was available, as for the view above.
  EXPECT_EQ((*memory)["rows"], 0);

  auto odd = describe(engine, db_, "we'ird`name\\x");
  ASSERT_TRUE(odd) << odd.error();
  // Catalog rows give the name as it is, with a single backtick, while the create text below shows
  // it doubled inside quotes.
  EXPECT_EQ((*odd)["columns"][0]["name"], "col`one");
  EXPECT_EQ((*odd)["indexes"][0]["columns"], Json::array({"col`one"}));
  EXPECT_TRUE((*odd)["definition"].get<std::string>().starts_with(
      "CREATE TABLE `we'ird``name\\x` (\n  `col``one` int"));
  EXPECT_EQ((*odd)["rows"], 4);
  EXPECT_TRUE((*odd)["triggers"].empty());

  auto missing = describe(engine, db_, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), EngineError::query("table " + db_ + ".missing not found"));
}

// The same empty database argument is tried on two engines: the one connected with a database
// resolves it, the one without must report an error.
TEST_F(MySqlDescribeServer, DatabaseFromTheConnectionSettings) {
  auto with_db = connect(db_);
  ASSERT_TRUE(with_db);
  auto got = describe(with_db, "", "owners");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["rows"], 2);
  EXPECT_EQ((*got)["indexes"][1]["name"], "uq_owners_email");
  EXPECT_EQ((*got)["indexes"][1]["unique"], true);

  auto without = connect(std::nullopt);
  ASSERT_TRUE(without);
  auto none = describe(without, "", "owners");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), EngineError::query("no database selected"));
}

// The counterpart of SlowCountLeavesTheEstimate on a live server, where a lock held elsewhere
// makes the count wait.
TEST_F(MySqlDescribeServer, CountThatCannotFinishLeavesTheEstimate) {
  auto engine = connect(std::nullopt);
  ASSERT_TRUE(engine);
  // Another connection holds the table, so the exact count waits for it;
  // the catalog statements do not.
  RawMySql holder;
  // The lock has to belong to another session, as a session is not blocked by its own. Should an
  // assertion below end the test early, the destructor closes this connection, which releases the
  // lock before TearDown drops the database.
  ASSERT_TRUE(holder.connect(peers_));
  ASSERT_EQ(holder.run("LOCK TABLES " + sql::quote_ident(db_, false) + ".`owners` WRITE"), "");
  const auto start = std::chrono::steady_clock::now();
  auto got = describe(engine, db_, "owners");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error();
  // The lower bound shows that the count was sent and waited for; the upper one shows that it was
  // abandoned rather than left until the lock went away.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 10s);
  // The lock must go before the second description, which expects to finish its count.
  ASSERT_EQ(holder.run("UNLOCK TABLES"), "");
  EXPECT_EQ((*got)["columns"].size(), 2u);

  // It kept the catalog's estimate, and the engine is still fit for the
  // next description.
  const auto est = raw_.scalar(
      "SELECT TABLE_ROWS FROM information_schema.TABLES WHERE "
      "TABLE_SCHEMA = " +
      mysql_hex_literal(db_) + " AND TABLE_NAME = 'owners'");
  ASSERT_TRUE(est);
  // InnoDB's estimate need not equal the real row count, so the answer is compared with what the
  // catalog says and not with a fixed number.
  EXPECT_EQ(to_text((*got)["rows"]), *est);
  // With the lock gone the exact count of 2 comes through, so the abandoned count left no stale
  // result or broken connection behind.
  auto again = describe(engine, db_, "owners");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["rows"], 2);
}

}  // namespace
}  // namespace rz
