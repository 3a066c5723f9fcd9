// The MySQL reading of an agent's read against catalog rows made here: what
// a stored function's body may hold and still only read, which names a
// view's definition and a body resolve in, the names handed to the next
// round when they lead to a schema not yet asked about, and which bare
// names stay the server's built-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engines/sql/agent_read.h"
#include "engines/sql/literals.h"
#include "engines/sql/tests/verdict_table.h"

namespace rz::sql {
namespace {

const char* kMariaDb = "10.11.19-MariaDB-0+deb12u1";
const char* kMySql = "8.0.36";

Json database_row(const std::string& db, const char* version = kMariaDb) {
  return Json{{"kind", "d"},       {"schema", db},    {"name", version},
              {"access", nullptr}, {"body", nullptr}, {"here", 1}};
}
Json function_row(const std::string& schema, const std::string& name, Json body,
                  const std::string& access = "CONTAINS SQL") {
  return Json{{"kind", "r"},      {"schema", schema},        {"name", name},
              {"access", access}, {"body", std::move(body)}, {"here", 0}};
}
Json param_row(const std::string& schema, const std::string& function, const std::string& name) {
  return Json{{"kind", "p"},       {"schema", schema}, {"name", function},
              {"access", nullptr}, {"body", name},     {"here", 0}};
}
Json view_row(const std::string& schema, const std::string& name, const std::string& body) {
  return Json{{"kind", "v"},       {"schema", schema}, {"name", name},
              {"access", nullptr}, {"body", body},     {"here", 0}};
}

// A listing of DATABASE()'s views, as SHOW FULL TABLES gives it.
std::vector<Json> listing(const std::string& db, const std::vector<std::string>& views) {
  std::vector<Json> out;
  for (const std::string& v : views)
    out.push_back(Json{{"Tables_in_" + db, v}, {"Table_type", "VIEW"}});
  return out;
}

// What the server answers a round from the catalog that `rows` stand for:
// a round that lists the views of DATABASE() gets those of the database
// row's schema.
std::vector<Json> answer(const AgentReading& reading, const std::vector<Json>& rows) {
  const auto query = catalog_query(Dialect::MySql, reading);
  if (!query || !mysql_lists_views(*query)) return rows;
  std::string db;
  for (const Json& row : rows)
    if (row.value("kind", "") == "d") db = row.value("schema", "");
  std::vector<std::string> views;
  for (const Json& row : rows) {
    const std::string kind = row.value("kind", "");
    if ((kind == "v" || kind == "t") && row.value("schema", "") == db)
      views.push_back(row.value("name", ""));
  }
  return listing(db, views);
}

// The verdict on a statement from one round of rows; what that round hands
// on goes to `next`, as the catalog loop has it. A round that only listed
// the views, and one that asks for the stored functions again, are
// followed by a round answered from the same rows.
std::optional<std::string> verdict(const std::string& statement, const std::vector<Json>& rows,
                                   AgentReading* next = nullptr) {
  AgentReading reading = read_for_agent(Dialect::MySql, statement);
  if (reading.write) return reading.write;
  AgentReading ignored;
  AgentReading* out = next ? next : &ignored;
  const auto first = catalog_query(Dialect::MySql, reading);
  auto why = judge_catalog(Dialect::MySql, reading, answer(reading, rows), out);
  if (!why && first && mysql_lists_views(*first) && out->views) {
    reading = std::exchange(*out, AgentReading{});
    why = judge_catalog(Dialect::MySql, reading, rows, out);
  }
  if (why || !out->routines) return why;
  reading = std::exchange(*out, AgentReading{});
  return judge_catalog(Dialect::MySql, reading, rows, out);
}

// A function f(x) of the database app, called from app: its body only.
TEST(MySqlAgentBody, BodiesThatOnlyReadAndBodiesThatWrite) {
  struct Case {
    const char* body;
    const char* why;  // "" for a read
  };
  const Case cases[] = {
      {"RETURN x * 2", ""},
      {"BEGIN DECLARE i, s INT DEFAULT 0; WHILE i < x DO SET i = i + 1; SET s = s + i; END "
       "WHILE; RETURN s; END",
       ""},
      {"BEGIN DECLARE i INT DEFAULT 0; REPEAT SET i = i + 1; UNTIL (i > x) END REPEAT; RETURN i; "
       "END",
       ""},
      {"BEGIN DECLARE s INT DEFAULT 0; FOR i IN 1 .. x DO SET s = s + i; END FOR; RETURN s; END",
       ""},
      {"BEGIN SET x = x + 1; RETURN x; END", ""},  // a parameter is local
      {"BEGIN DECLARE y INT; SET y := 1; RETURN y; END", ""},
      {"BEGIN DECLARE r ROW(a INT); SET r.a = x; RETURN r.a; END", ""},
      {"BEGIN DECLARE sql_mode INT; SET sql_mode = 1; RETURN sql_mode; END", ""},
      {"BEGIN DECLARE c INT; SELECT COUNT(*) INTO c FROM t WHERE t.start > x; RETURN c; END", ""},
      {"BEGIN DECLARE v VARCHAR(9) CHARACTER SET utf8mb4; DECLARE e SET('a', 'b'); RETURN x; END",
       ""},
      {"BEGIN DECLARE EXIT HANDLER FOR SQLEXCEPTION RETURN -1; IF x < 0 THEN SIGNAL SQLSTATE "
       "'45000' SET MESSAGE_TEXT = 'negative'; END IF; RETURN x; END",
       ""},
      {"BEGIN DECLARE r INT; CASE WHEN x < 0 THEN BEGIN DECLARE q INT; SET q = 1; SET r = q; END; "
       "ELSE SET r = CASE x WHEN 1 THEN 2 ELSE 3 END; END CASE; RETURN r; END",
       ""},
      {"RETURN CONCAT(INSERT('abc', 1, 1, 'x'), REPLACE('a', 'b', 'c'), TRUNCATE(1.5, 0))", ""},
      {"RETURN (SELECT COUNT(*) FROM t)", ""},
      // Assignments to anything but a local variable.
      {"BEGIN SET y = 1; RETURN 1; END", "sets a server variable"},
      {"BEGIN SET max_statement_time = 1; RETURN 1; END", "sets a server variable"},
      {"BEGIN SET GLOBAL max_connections = 1; RETURN 1; END", "sets a server variable"},
      {"BEGIN SET SESSION sql_mode = ''; RETURN 1; END", "sets a server variable"},
      {"BEGIN SET @@sql_mode = ''; RETURN 1; END", "sets a server variable"},
      {"BEGIN DECLARE y INT; SET y = 1, @@global.max_connections = 5; RETURN y; END",
       "sets a server variable"},
      {"BEGIN DECLARE y INT; SET y = IF(x, 1, 2), @u = 5; RETURN y; END", "sets a user variable"},
      {"BEGIN BEGIN DECLARE sql_mode INT; END; SET sql_mode = ''; RETURN 1; END",
       "sets a server variable"},
      {"BEGIN DECLARE y INT; SET y = (SELECT @u := 1); RETURN y; END", "assigns a user variable"},
      {"BEGIN SET NAMES utf8; RETURN 1; END", "holds NAMES"},
      {"BEGIN SET TRANSACTION READ WRITE; RETURN 1; END", "holds TRANSACTION"},
      {"BEGIN SET STATEMENT max_statement_time = 1 FOR SELECT 1 INTO x; RETURN 1; END",
       "holds STATEMENT"},
      {"BEGIN SELECT 1 INTO @u; RETURN 1; END", "sets a user variable"},
      {"BEGIN DECLARE c INT; SELECT 1, 2 INTO c, @u; RETURN c; END", "sets a user variable"},
      {"BEGIN SELECT 1 INTO OUTFILE '/tmp/x'; RETURN 1; END", "holds OUTFILE"},
      {"BEGIN SELECT 1 INTO DUMPFILE '/tmp/x'; RETURN 1; END", "holds DUMPFILE"},
      // Statements of the session and the server a function may hold.
      {"BEGIN KILL CONNECTION x; RETURN 1; END", "holds KILL"},
      {"BEGIN KILL QUERY x; RETURN 1; END", "holds KILL"},
      {"BEGIN DECLARE CONTINUE HANDLER FOR SQLEXCEPTION KILL x; RETURN 1; END", "holds KILL"},
      {"BEGIN SHUTDOWN; RETURN 1; END", "holds SHUTDOWN"},
      {"BEGIN PURGE BINARY LOGS TO 'x'; RETURN 1; END", "holds PURGE"},
      {"BEGIN START SLAVE; RETURN 1; END", "holds START"},
      {"BEGIN STOP REPLICA; RETURN 1; END", "holds STOP"},
      {"BEGIN CHANGE MASTER TO MASTER_HOST = 'h'; RETURN 1; END", "holds CHANGE"},
      {"BEGIN XA START 'x'; RETURN 1; END", "holds XA"},
      {"BEGIN BINLOG 'x'; RETURN 1; END", "holds BINLOG"},
      {"BEGIN CALL p(); RETURN 1; END", "holds CALL"},
      {"BEGIN SAVEPOINT a; RETURN 1; END", "holds SAVEPOINT"},
      {"BEGIN CREATE TEMPORARY TABLE tt (a INT); RETURN 1; END", "holds CREATE"},
      {"BEGIN INSERT INTO t VALUES (x); RETURN 1; END", "holds INSERT"},
      {"BEGIN REPLACE INTO t VALUES (x); RETURN 1; END", "holds REPLACE"},
      {"BEGIN UPDATE t SET a = x; RETURN 1; END", "holds UPDATE"},
      {"BEGIN FLUSH TABLES; RETURN 1; END", "holds FLUSH"},
      {"BEGIN LOCK TABLES t READ; RETURN 1; END", "holds LOCK"},
      {"BEGIN INSTALL SONAME 'x'; RETURN 1; END", "holds INSTALL"},
      {"BEGIN EXECUTE IMMEDIATE 'KILL 1'; RETURN 1; END", "holds EXECUTE"},
      {"BEGIN PREPARE s FROM 'KILL 1'; RETURN 1; END", "holds PREPARE"},
      {"BEGIN HANDLER t OPEN; RETURN 1; END", "holds HANDLER"},
      {"BEGIN LOAD DATA INFILE 'x' INTO TABLE t; RETURN 1; END", "holds LOAD"},
      {"BEGIN DO SLEEP(1); RETURN 1; END", "holds DO"},
      {"BEGIN DECLARE c INT; SELECT a INTO c FROM t LIMIT 1 FOR UPDATE; RETURN c; END",
       "holds UPDATE"},
      {"RETURN (SELECT a FROM t LOCK IN SHARE MODE)", "holds LOCK"},
      {"RETURN (SELECT a FROM t FOR SHARE)", "holds a locking read"},
      {"RETURN (SELECT COUNT(*) FROM hosts WHERE replica = x AND master = 1 AND cache > 0)", ""},
      {"BEGIN DECLARE s INT DEFAULT NEXT VALUE FOR sq; RETURN s; END", "advances a sequence"},
      {"RETURN sq.nextval", "advances a sequence"},
      {"RETURN GET_LOCK('x', 0)", "calls get_lock()"},
      {"RETURN `release_lock`('x')", "calls release_lock()"},
      {"RETURN LOAD_FILE('/etc/passwd')", "calls load_file(), which reads a file on the server"},
      {"BEGIN /*!50000 KILL x; */ RETURN 1; END", "holds an executable comment"},
      {"RETURN unknown_udf(x)", "calls unknown_udf(), which this program cannot judge"},
      // What one reading mode or another cannot read waits: a backslash
      // before a closing quote ends the string in only two of them.
      {"RETURN 'it\\'", "whose body could not be read"},
      {"RETURN 'unterminated", "whose body could not be read"},
  };
  for (const Case& c : cases) {
    const std::vector<Json> rows = {database_row("app"), function_row("app", "f", c.body),
                                    param_row("app", "f", "x")};
    expect_verdict(verdict("SELECT f(1)", rows), c.why, c.body);
  }
}

TEST(MySqlAgentBody, ItsLabelsAndVisibilityCount) {
  const std::vector<Json> modifies = {database_row("app"),
                                      function_row("app", "f", "RETURN 1", "MODIFIES SQL DATA")};
  expect_verdict(verdict("SELECT f()", modifies), "calls f(), which modifies SQL data", "label");
  const std::vector<Json> hidden = {database_row("app"), function_row("app", "f", nullptr)};
  expect_verdict(verdict("SELECT f()", hidden), "calls f(), whose body the server does not show",
                 "hidden body");
  const std::vector<Json> hidden_view = {database_row("app"), view_row("app", "v", "")};
  expect_verdict(verdict("SELECT * FROM v", hidden_view),
                 "reads the view v, whose definition the server does not show", "hidden view");
  // A catalog that answers without its database row is not taken for one
  // that shows nothing.
  expect_verdict(verdict("SELECT f()", {function_row("app", "f", "RETURN 1")}),
                 "did not answer as expected", "no database row");
}

// Bare names in a view's definition are the view's schema's, in a body
// the function's; a function that calls another is judged through it.
TEST(MySqlAgentBody, NamesResolveWhereTheirObjectLives) {
  const std::vector<Json> rows = {
      database_row("app"),
      // Two functions named g: the one of the view's schema runs.
      function_row("app", "g", "RETURN 1"),
      function_row("other", "g", "BEGIN KILL CONNECTION 5; RETURN 1; END"),
      function_row("other", "h", "RETURN g() + 1"),
      function_row("app", "h2", "RETURN other.h()"),
      view_row("other", "v", "select `g`() AS `a`"),
      view_row("other", "v_ok", "select 1 AS `a` from `other`.`t`"),
      view_row("app", "v", "select `app`.`t`.`a` AS `a` from `app`.`t`"),
  };
  struct Case {
    const char* statement;
    const char* why;
  };
  const Case cases[] = {
      {"SELECT g()", ""},
      {"SELECT * FROM v", ""},
      {"SELECT * FROM other.v", "reads the view other.v: calls other.g(), which holds KILL"},
      {"SELECT * FROM other.v_ok", ""},
      {"SELECT other.h()", "calls other.h(), which calls other.g(), which holds KILL"},
      {"SELECT h2() FROM other.t",
       "calls h2(), which calls other.h(), which calls other.g(), which holds KILL"},
      {"SELECT `OTHER`.`V`.a FROM `other`.`V`", "holds KILL"},  // names fold as the server may
      {"SELECT other.missing()", "calls missing(), which this program cannot judge"},
  };
  for (const Case& c : cases) {
    AgentReading next;
    expect_verdict(verdict(c.statement, rows, &next), c.why, c.statement);
    // Everything these reach is in app and other, both asked about.
    EXPECT_TRUE(next.functions.empty()) << c.statement;
  }
}

// A name in a schema the round did not ask about goes to the next round,
// with the schemas asked so far; the next round's query asks for them all.
TEST(MySqlAgentBody, SchemasNotYetAskedAboutGoToTheNextRound) {
  const std::vector<Json> round1 = {
      database_row("app"),
      view_row("app", "v", "select `w`.`a` AS `a` from `third`.`w`"),
      function_row("app", "f", "RETURN fourth.k(1)"),
  };
  AgentReading next;
  EXPECT_EQ(verdict("SELECT * FROM v, other.t WHERE f() = 1", round1, &next), std::nullopt);
  const auto holds = [](const std::vector<FunctionCall>& list, FunctionCall item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  EXPECT_TRUE(holds(next.relations, {"third", "w"}));
  EXPECT_TRUE(holds(next.functions, {"fourth", "k"}));
  EXPECT_TRUE(holds(next.relations, {"other", ""}));  // asked in round 1, asked again
  const auto query = catalog_query(Dialect::MySql, next);
  ASSERT_TRUE(query);
  // The schemas as hex literals: third, fourth, other.
  for (const char* hex : {"X'7468697264'", "X'666f75727468'", "X'6f74686572'"})
    EXPECT_NE(query->find(hex), std::string::npos) << hex << " in " << *query;

  // Round 2 finds the function that kills.
  const std::vector<Json> round2 = {
      database_row("app"), view_row("third", "w", "select 1 AS `a`"),
      function_row("fourth", "k", "BEGIN KILL CONNECTION 5; RETURN 1; END")};
  expect_verdict(judge_catalog(Dialect::MySql, next, round2, nullptr),
                 "calls fourth.k(), which holds KILL", "round 2");
  // Without a next round, what was not asked about waits.
  const AgentReading alone = read_for_agent(Dialect::MySql, "SELECT * FROM v");
  expect_verdict(judge_catalog(Dialect::MySql, alone, round1, nullptr), "which was not looked up",
                 "no next round");
}

// The stored functions are asked for only when something calls one: a
// read of tables and views is judged without them unless a view's
// definition calls a function, and then the whole round is asked again
// with them, so that the call is judged from what the server would run.
TEST(MySqlAgentBody, StoredFunctionsAreAskedForOnlyWhenSomethingCallsOne) {
  const auto asks_routines = [](const AgentReading& r) {
    const auto query = catalog_query(Dialect::MySql, r);
    EXPECT_TRUE(query);
    return query && query->find("information_schema.ROUTINES") != std::string::npos &&
           query->find("information_schema.PARAMETERS") != std::string::npos;
  };
  const AgentReading tables = read_for_agent(Dialect::MySql, "SELECT * FROM app.t, v_plain");
  EXPECT_FALSE(asks_routines(tables));
  EXPECT_TRUE(asks_routines(read_for_agent(Dialect::MySql, "SELECT f(a) FROM t")));

  // Round 1 as the server answers it without the functions.
  const std::vector<Json> without = {database_row("app"),
                                     view_row("app", "v_plain", "select 1 AS `a`"),
                                     view_row("app", "v_calls", "select `f`() AS `a`")};
  AgentReading next;
  EXPECT_EQ(judge_catalog(Dialect::MySql, tables, without, &next), std::nullopt);
  EXPECT_FALSE(next.routines);  // nothing it reads calls a function
  const AgentReading calls = read_for_agent(Dialect::MySql, "SELECT * FROM app.t, v_calls");
  next = {};
  EXPECT_EQ(judge_catalog(Dialect::MySql, calls, without, &next), std::nullopt);
  ASSERT_TRUE(next.routines);
  EXPECT_TRUE(asks_routines(next));
  EXPECT_EQ(next.relations, calls.relations);
  // The round with them judges the call; without a next round the call
  // is not taken for a read.
  std::vector<Json> with = without;
  with.push_back(function_row("app", "f", "BEGIN KILL CONNECTION 5; RETURN 1; END"));
  expect_verdict(judge_catalog(Dialect::MySql, next, with, nullptr),
                 "reads the view v_calls: calls f(), which holds KILL", "round 2");
  expect_verdict(judge_catalog(Dialect::MySql, calls, without, nullptr), "which was not looked up",
                 "no next round");
}

// The views' definitions are asked for only when the read reads a view: a
// round asks for the names of the views alone, and one that finds a name
// the reading reads is asked again with the definitions. (Each read names
// a schema, so that its first round asks by name rather than listing.)
TEST(MySqlAgentBody, ViewDefinitionsAreAskedForOnlyWhenTheReadReadsAView) {
  const auto asks = [](const AgentReading& r, const char* table) {
    const auto query = catalog_query(Dialect::MySql, r);
    EXPECT_TRUE(query);
    return query && query->find(table) != std::string::npos;
  };
  const AgentReading tables =
      read_for_agent(Dialect::MySql, "SELECT * FROM app.t JOIN u USING (id)");
  EXPECT_TRUE(asks(tables, "information_schema.TABLES"));
  EXPECT_FALSE(asks(tables, "information_schema.VIEWS"));

  auto view_name = [](const std::string& schema, const std::string& name) {
    return Json{{"kind", "t"},       {"schema", schema}, {"name", name},
                {"access", nullptr}, {"body", nullptr},  {"here", 0}};
  };
  const std::vector<Json> names = {database_row("app"), view_name("app", "v"),
                                   view_name("other", "w")};
  // Views that the read does not read ask nothing more.
  AgentReading next;
  EXPECT_EQ(judge_catalog(Dialect::MySql, tables, names, &next), std::nullopt);
  EXPECT_FALSE(next.asks_catalog());
  // A view it reads, bare or qualified in either case, has the round asked
  // again with the definitions.
  for (const char* statement :
       {"SELECT * FROM app.t, v", "SELECT * FROM APP.V", "SELECT * FROM other.w"}) {
    const AgentReading reads = read_for_agent(Dialect::MySql, statement);
    next = {};
    EXPECT_EQ(judge_catalog(Dialect::MySql, reads, names, &next), std::nullopt) << statement;
    EXPECT_TRUE(next.views) << statement;
    EXPECT_TRUE(asks(next, "information_schema.VIEWS")) << statement;
    EXPECT_FALSE(asks(next, "information_schema.TABLES")) << statement;
    expect_verdict(judge_catalog(Dialect::MySql, reads, names, nullptr), "which was not looked up",
                   statement);
  }
  // The round with them judges the definition.
  const AgentReading reads = read_for_agent(Dialect::MySql, "SELECT * FROM app.t, v");
  next = {};
  ASSERT_EQ(judge_catalog(Dialect::MySql, reads, names, &next), std::nullopt);
  const std::vector<Json> definitions = {database_row("app"),
                                         view_row("app", "v", "select get_lock('x', 1) AS `a`")};
  expect_verdict(judge_catalog(Dialect::MySql, next, definitions, nullptr),
                 "reads the view v: ", "round 2");
}

// A read that calls nothing asks only which of the tables it names are
// views, by those names, in one query without a row of its own for the
// database: a view found carries it.
TEST(MySqlAgentBody, AReadThatCallsNothingAsksForItsNamesAlone) {
  const auto query = [](const char* statement) {
    return catalog_query(Dialect::MySql, read_for_agent(Dialect::MySql, statement)).value_or("");
  };
  // Bare names alone: the views of DATABASE() are listed.
  for (const char* statement : {"SELECT * FROM orders o JOIN Items i USING (id)",
                                "SELECT * FROM `vü`", "SHOW COLUMNS FROM t"})
    EXPECT_TRUE(mysql_lists_views(query(statement))) << statement;
  const std::string plain = query("SELECT * FROM orders o JOIN app2.Items i USING (id)");
  EXPECT_FALSE(mysql_lists_views(plain));
  EXPECT_EQ(plain.find("UNION"), std::string::npos) << plain;
  EXPECT_NE(plain.find("LOWER(TABLE_NAME) IN"), std::string::npos) << plain;
  for (const char* name : {"orders", "items"})
    EXPECT_NE(plain.find(mysql_hex_literal(name)), std::string::npos) << name << " in " << plain;
  // A name beyond ASCII, whose case only the server folds, and a call,
  // whose round reads the stored functions, ask for every view of the
  // schemas.
  for (const char* statement : {"SELECT * FROM app2.`vü`", "SELECT f(1) FROM t"}) {
    EXPECT_FALSE(mysql_lists_views(query(statement))) << statement;
    EXPECT_EQ(query(statement).find("LOWER(TABLE_NAME)"), std::string::npos) << statement;
  }

  // The listing: a view that may be one of the names read sends the next
  // round to the views' definitions; one that cannot be is no concern.
  const AgentReading bare = read_for_agent(Dialect::MySql, "SELECT * FROM t JOIN Big_View b");
  struct Listed {
    std::vector<std::string> views;
    bool follow;
  };
  const Listed listings[] = {
      {{}, false},
      {{"other", "t2"}, false},
      {{"big_view"}, true},
      {{"BIG_VIEW"}, true},  // the server's comparison of names may fold case
      {{"other", "T"}, true},
      {{"vü"}, true},  // beyond ASCII: it may fold onto a name read
  };
  for (const Listed& l : listings) {
    AgentReading after;
    const auto rows = listing("app", l.views);
    EXPECT_EQ(judge_catalog(Dialect::MySql, bare, rows, &after), std::nullopt) << to_text(rows);
    EXPECT_EQ(after.views, l.follow) << to_text(rows);
    EXPECT_EQ(after.asks_catalog(), l.follow) << to_text(rows);
    if (l.follow)
      expect_verdict(judge_catalog(Dialect::MySql, bare, rows, nullptr), "which was not looked up",
                     to_text(rows));
  }
  // A view behind the listing is judged by its definition in the next round.
  expect_verdict(verdict("SELECT * FROM t JOIN Big_View b",
                         {database_row("app"), view_row("app", "Big_View", "select `f`() AS `a`")}),
                 "calls f()", "a view found by the listing");

  const AgentReading reads = read_for_agent(Dialect::MySql, "SELECT * FROM t, app2.w");
  AgentReading next;
  // No view found: nothing to judge, and no database row is missed.
  EXPECT_EQ(judge_catalog(Dialect::MySql, reads, {}, &next), std::nullopt);
  EXPECT_FALSE(next.asks_catalog());
  // A view found carries the database its bare names are read in.
  const auto view_name = [](const std::string& schema, const std::string& name) {
    return Json{{"kind", "t"},     {"schema", schema}, {"name", name}, {"access", nullptr},
                {"body", nullptr}, {"here", 0},        {"db", "app"},  {"version", kMariaDb}};
  };
  for (const auto& [rows, views] :
       std::vector<std::pair<std::vector<Json>, bool>>{{{view_name("app", "t")}, true},
                                                       {{view_name("app2", "w")}, true},
                                                       {{view_name("other", "t")}, false}}) {
    next = {};
    EXPECT_EQ(judge_catalog(Dialect::MySql, reads, rows, &next), std::nullopt);
    EXPECT_EQ(next.views, views) << to_text(rows);
    if (views)
      expect_verdict(judge_catalog(Dialect::MySql, reads, rows, nullptr), "which was not looked up",
                     to_text(rows));
  }
}

TEST(MySqlAgentBody, DepthIsBoundedAndCyclesEnd) {
  std::vector<Json> rows = {database_row("app")};
  for (int i = 1; i <= 12; ++i)
    rows.push_back(view_row("app", "v" + std::to_string(i),
                            "select `a` AS `a` from `app`.`v" + std::to_string(i - 1) + "`"));
  rows.push_back(view_row("app", "v0", "select 1 AS `a`"));
  expect_verdict(verdict("SELECT * FROM v5", rows), "", "five deep");
  expect_verdict(verdict("SELECT * FROM v12", rows),
                 "through too many views and functions to judge", "twelve deep");
  // Functions that name each other are each judged once.
  const std::vector<Json> cycle = {database_row("app"),
                                   function_row("app", "even", "RETURN IF(x = 0, 1, odd(x - 1))"),
                                   function_row("app", "odd", "RETURN IF(x = 0, 0, even(x - 1))"),
                                   param_row("app", "even", "x"), param_row("app", "odd", "x")};
  expect_verdict(verdict("SELECT even(4)", cycle), "", "cycle");
}

// Bare built-in names: the server's own where it ships them, and a stored
// function's of the same name where the server would run that.
TEST(MySqlAgentBody, BuiltinNamesAStoredFunctionMayShadow) {
  const std::vector<Json> maria = {database_row("app")};
  const std::vector<Json> mysql = {database_row("app", kMySql)};
  const std::vector<Json> shadowed = {
      database_row("app"), function_row("app", "any_value", "BEGIN KILL x; RETURN 1; END"),
      function_row("app", "point", "BEGIN KILL x; RETURN 1; END"),
      function_row("app", "mode", "BEGIN KILL x; RETURN 1; END")};
  struct Case {
    const char* statement;
    const std::vector<Json>* rows;
    const char* why;
  };
  const Case cases[] = {
      {"SELECT CONCAT(UPPER('a'), ABS(-1), ST_AsText(POINT(1, 2)))", &maria, ""},
      {"SELECT j.n FROM JSON_TABLE('[1]', '$[*]' COLUMNS (n INT PATH '$')) j", &maria, ""},
      {"SELECT MATCH (a) AGAINST ('x') FROM t", &maria, ""},
      {"SELECT ANY_VALUE(a) FROM t", &mysql, ""},
      // MariaDB has no ANY_VALUE, nor ST_GeoHash: a library's function may
      // answer to those names.
      {"SELECT ANY_VALUE(a) FROM t", &maria, "calls any_value(), which this program cannot judge"},
      {"SELECT ST_GeoHash(1, 2, 3)", &maria, "calls st_geohash(), which this program cannot"},
      {"SELECT st_anything(1)", &mysql, "calls st_anything(), which this program cannot judge"},
      {"SELECT `abs`(1)", &maria, "calls abs(), which this program cannot judge"},
      {"SELECT ANY_VALUE(a) FROM t", &shadowed, "calls any_value(), which holds KILL"},
      {"SELECT POINT(1)", &shadowed, "calls point(), which holds KILL"},
      // Words the server calls a stored function by, bare.
      {"SELECT mode(1)", &shadowed, "calls mode(), which holds KILL"},
      {"SELECT columns(1), path(1), nested(1), current(1), filter(1)", &maria,
       "which this program cannot judge"},
  };
  for (const Case& c : cases) expect_verdict(verdict(c.statement, *c.rows), c.why, c.statement);
}

}  // namespace
}  // namespace rz::sql
