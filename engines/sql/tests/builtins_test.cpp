// The verdicts the built-ins' tables give, seen where they act: the
// reading of an agent's read and its judgement of the catalog's rows. The
// cases are the edges of each verdict: a family's members and the names
// that only resemble it, quoted and qualified spellings, a function named
// like a statement, a keyword that is also a built-in, and the servers that
// ship or lack a built-in.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engines/sql/agent_read.h"
#include "engines/sql/tests/verdict_table.h"

namespace rz::sql {
namespace {

// PostgreSQL: the reading alone, before any catalog.
TEST(PgBuiltinVerdicts, TheReadingRefusesByName) {
  struct Case {
    const char* statement;
    const char* why;  // "" when the reading leaves it to the catalog
  };
  const Case cases[] = {
      // Changes state: by name, by family, qualified; not when quoted in
      // another case, nor a name a family's prefix only begins.
      {"SELECT nextval('s')", "calls nextval()"},
      {"SELECT pg_catalog.setval('s', 1)", "calls setval()"},
      {"SELECT pg_try_advisory_xact_lock(1)", "calls pg_try_advisory_xact_lock()"},
      {"SELECT lo_import('/etc/passwd')", "calls lo_import()"},
      {"SELECT pg_stat_reset_single_table_counters(1)", "calls pg_stat_reset_single"},
      {"SELECT lowrite(0, 'x')", "calls lowrite()"},
      {"SELECT \"NEXTVAL\"('s')", ""},
      {"SELECT lo(1), pg_advisory(1), pg_stat_rese(1)", ""},
      // Runs text the statement does not show.
      {"SELECT query_to_xml('DELETE FROM t', true, true, '')", "runs SQL the statement"},
      {"SELECT * FROM dblink_exec('x', 'DELETE FROM t')", "calls dblink_exec(), which runs SQL"},
      {"SELECT table_to_xmlschema('t', true, true, '')", "runs SQL"},
      // The server's files: functions, a family, and views read as relations.
      {"SELECT pg_read_file('postgresql.conf')", "reads the server's own files"},
      {"SELECT * FROM pg_ls_tmpdir()", "calls pg_ls_tmpdir(), which reads the server's own"},
      {"SELECT * FROM pg_catalog.pg_file_settings", "reads pg_file_settings, the server's own"},
      // Statements that change the session, by node; a function of such a
      // node's name is only a name.
      {"LISTEN jobs", "LISTEN changes the session"},
      {"FETCH 1 FROM c", "FETCH changes the session"},
      {"DISCARD PLANS", "DISCARD changes the session"},
      {"SELECT \"ListenStmt\"()", ""},
      // Volatile reads and text search pass the reading.
      {"SELECT random(), pg_stat_get_numscans(1), to_tsvector('a')", ""},
  };
  for (const Case& c : cases)
    expect_verdict(read_for_agent(Dialect::Postgres, c.statement).write, c.why, c.statement);
  EXPECT_TRUE(read_for_agent(Dialect::Postgres, "SELECT websearch_to_tsquery('a')").text_search);
  EXPECT_FALSE(read_for_agent(Dialect::Postgres, "SELECT \"To_tsvector\"('a')").text_search);
}

// PostgreSQL: a built-in the catalog marks volatile passes only when the
// table knows it reads.
TEST(PgBuiltinVerdicts, VolatileBuiltinsThatOnlyRead) {
  struct Case {
    const char* function;
    const char* why;
  };
  const Case cases[] = {
      {"clock_timestamp", ""},
      {"pg_stat_get_backend_pid", ""},  // a family
      {"pg_control_checkpoint", ""},
      {"currval", ""},
      {"pg_stat_file", "calls pg_stat_file(), which reads the server's own files"},
      {"txid_current_if_assigned", "a volatile function that may change data"},
      {"pg_stat_get", "a volatile function that may change data"},
  };
  for (const Case& c : cases) {
    const std::string statement = std::string("SELECT ") + c.function + "(1)";
    AgentReading reading = read_for_agent(Dialect::Postgres, statement);
    std::optional<std::string> got = reading.write;
    if (!got) {
      const std::vector<Json> rows = {Json{{"kind", "f"}, {"name", c.function}, {"detail", "v"}}};
      got = judge_catalog(Dialect::Postgres, reading, rows, nullptr);
    }
    expect_verdict(got, c.why, c.function);
  }
}

// MySQL and MariaDB: the reading and one round of a catalog with no stored
// functions, on each server.
TEST(MySqlBuiltinVerdicts, CallsKeywordsAndTheServersThatShipThem) {
  const Json maria = Json{{"kind", "d"},       {"schema", "app"}, {"name", "10.11.6-MariaDB"},
                          {"access", nullptr}, {"body", nullptr}, {"here", 1}};
  Json mysql = maria;
  mysql["name"] = "8.0.36";
  struct Case {
    const char* statement;
    const char* on_mariadb;  // "" for a read
    const char* on_mysql;
  };
  const char* unjudged = "which this program cannot judge";
  const Case cases[] = {
      // Changes state or reads a file, however spelt.
      {"SELECT Get_Lock('a', 1)", "calls get_lock()", "calls get_lock()"},
      {"SELECT `master_pos_wait`('f', 4)", "calls master_pos_wait()", "calls master_pos_wait()"},
      {"SELECT LOAD_FILE('/etc/passwd')", "reads a file on the server",
       "reads a file on the server"},
      // A keyword before "(" is no call, bare; quoted it names a function,
      // which for a built-in both ship is a stored one's.
      {"SELECT CHAR(65 USING utf8mb4), a IN (1), CAST(1 AS SIGNED)", "", ""},
      {"SELECT `char`(65)", unjudged, unjudged},
      // WITHIN is a keyword and MariaDB's built-in: quoted, the built-in
      // where it ships.
      {"SELECT within(a, b) FROM t", "", ""},
      {"SELECT `within`(a, b) FROM t", "", unjudged},
      // A word only a stored function's body reserves is a call elsewhere.
      {"SELECT while(1)", unjudged, unjudged},
      // Built-ins one server lacks, both lack, or take a set number of
      // arguments.
      {"SELECT NVL(a, 1) FROM t", "", unjudged},
      {"SELECT JSON_SCHEMA_VALID('{}', a) FROM t", unjudged, ""},
      {"SELECT MONTHS_BETWEEN(a, b) FROM t", unjudged, unjudged},
      {"SELECT LINESTRING(POINT(1, 2), POINT(3, 4))", "", ""},
      {"SELECT app.nvl(a, 1) FROM t", unjudged, unjudged},
  };
  for (const Case& c : cases) {
    AgentReading reading = read_for_agent(Dialect::MySql, c.statement);
    for (int k = 0; k < 2; ++k) {
      const Json& server = k == 0 ? maria : mysql;
      std::optional<std::string> got = reading.write;
      AgentReading next;
      if (!got) got = judge_catalog(Dialect::MySql, reading, {server}, &next);
      expect_verdict(got, k == 0 ? c.on_mariadb : c.on_mysql,
                     std::string(c.statement) + " on " + server["name"].get<std::string>());
    }
  }
}

// MySQL: the words that change something in a stored function's body, in
// any case, and those that are keywords elsewhere too.
TEST(MySqlBuiltinVerdicts, WordsThatChangeStateInABody) {
  struct Case {
    const char* body;
    const char* why;
  };
  const Case cases[] = {
      {"begin lock tables t read; return 1; end", "holds LOCK"},
      {"BEGIN Analyze TABLE t; RETURN 1; END", "holds ANALYZE"},
      {"BEGIN UNLOCK TABLES; RETURN 1; END", "holds UNLOCK"},
      {"BEGIN COMMIT; RETURN 1; END", "holds COMMIT"},
      {"RETURN `lock` + app.analyze", ""},  // quoted and qualified names
      {"RETURN CONCAT(INSERT('abc', 1, 1, 'x'), TRUNCATE(1.5, 0))", ""},
      {"BEGIN DECLARE i INT DEFAULT x; WHILE (i > 0) DO SET i = i - 1; END WHILE; RETURN i; END",
       ""},
  };
  for (const Case& c : cases) {
    const std::vector<Json> rows = {Json{{"kind", "d"},
                                         {"schema", "app"},
                                         {"name", "10.11.6-MariaDB"},
                                         {"access", nullptr},
                                         {"body", nullptr},
                                         {"here", 1}},
                                    Json{{"kind", "r"},
                                         {"schema", "app"},
                                         {"name", "f"},
                                         {"access", "CONTAINS SQL"},
                                         {"body", c.body},
                                         {"here", 1}},
                                    Json{{"kind", "p"},
                                         {"schema", "app"},
                                         {"name", "f"},
                                         {"access", nullptr},
                                         {"body", "x"},
                                         {"here", 1}}};
    AgentReading reading = read_for_agent(Dialect::MySql, "SELECT f(1)");
    ASSERT_FALSE(reading.write) << *reading.write;
    AgentReading next;
    expect_verdict(judge_catalog(Dialect::MySql, reading, rows, &next), c.why, c.body);
  }
}

}  // namespace
}  // namespace rz::sql
