// The verdicts the built-ins' tables give, seen where they act: the
// reading of an agent's read, its judgement of the catalog's rows and the
// person's classifier. The
// cases are the edges of each verdict: a family's members and the names
// that only resemble it, quoted and qualified spellings, a function named
// like a statement, a keyword that is also a built-in, and the servers that
// ship or lack a built-in.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engines/sql/agent_read.h"
#include "engines/sql/classify.h"
#include "engines/sql/pg_builtins.h"
#include "engines/sql/run.h"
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

// The names the table says run text are refused in a person's read-only
// text that ends its own transaction, also where no quoted name makes the
// parser read the text: every one of them, not only the oldest few.
TEST(PgBuiltinVerdicts, AReadThatEndsItsTransactionRunsNoTextByAnyName) {
  const char* const calls[] = {
      "query_to_xml('DELETE FROM t', true, false, '')",
      "table_to_xml('t', true, false, '')",
      "schema_to_xml('public', true, false, '')",
      "database_to_xml(true, false, '')",
      "pg_input_is_valid('1', 'int4')",
      "pg_input_error_info('x', 'int4')",
      "satisfies_hash_partition('t'::regclass, 2, 0, 1)",
      "ts_stat('SELECT v FROM t')",
      "dblink_exec('x', 'DELETE FROM t')",
  };
  for (const char* call : calls) {
    const std::string text = std::string("BEGIN; SELECT ") + call + "; COMMIT";
    auto plan = plan_run(Dialect::Postgres, text, true);
    ASSERT_FALSE(plan) << text;
    EXPECT_EQ(plan.error().kind, EngineErrorKind::ReadOnly) << text;
  }
  EXPECT_TRUE(plan_run(Dialect::Postgres, "BEGIN; SELECT xml_is_well_formed('x'); COMMIT", true));
}

// The person's classifier takes its write functions from the same tables:
// a call the tables say changes state or runs SQL text is a write for it
// too, by whole name or by family, on either server; a family's prefix
// only begins a call, never a column. The cases the classifier took for
// reads before it read the tables are marked; the agent's reading of each
// is as it was.
TEST(PgBuiltinVerdicts, ThePersonsClassifierWritesWhereTheTablesSay) {
  struct Case {
    Dialect dialect;
    const char* statement;
    const char* classifier;  // "" for a read, else a piece of the reason
    const char* agent;       // likewise, the agent's reading
  };
  const Dialect pg = Dialect::Postgres;
  const Dialect my = Dialect::MySql;
  const Case cases[] = {
      // The classifier took these for reads before. Changes state, by
      // whole name and by family.
      {pg, "SELECT pg_advisory_unlock(1)", "calls pg_advisory_unlock()",
       "calls pg_advisory_unlock()"},
      {pg, "SELECT txid_current()", "calls txid_current()", "calls txid_current()"},
      {pg, "SELECT setseed(0.5)", "calls setseed()", "calls setseed()"},
      {pg, "SELECT pg_stat_reset()", "calls pg_stat_reset()", "calls pg_stat_reset()"},
      {pg, "SELECT lo_open(1, 262144)", "calls lo_open()", "calls lo_open()"},
      {pg, "SELECT pg_catalog.\"lo_creat\"(-1)", "calls lo_creat()", "calls lo_creat()"},
      // A family's member glued to a digit is still one, also for the scan
      // that lets most queries by without tokens.
      {pg, "SELECT lo_x1(1)", "calls lo_x1()", "calls lo_x1()"},
      {pg,
       "SELECT lo_a_name_that_runs_on_past_sixty_four_bytes_of_letters_and_underscores_alone(1)",
       "calls lo_a_name_that_runs_on", "calls lo_a_name_that_runs_on"},
      // Runs SQL text.
      {pg, "SELECT query_to_xml('SELECT 1', true, false, '')", "calls query_to_xml()", "runs SQL"},
      {pg, "SELECT table_to_xml('t', true, false, '')", "calls table_to_xml()", "runs SQL"},
      {pg, "SELECT pg_input_is_valid('1', 'int4')", "calls pg_input_is_valid()", "runs SQL"},
      {pg, "SELECT satisfies_hash_partition('t'::regclass, 2, 0, 1)",
       "calls satisfies_hash_partition()", "runs SQL"},
      // MySQL's and MariaDB's.
      {my, "SELECT MASTER_POS_WAIT('log.000001', 4)", "calls master_pos_wait()",
       "calls master_pos_wait()"},
      {my, "SELECT sys_exec('touch /tmp/x')", "calls sys_exec()", "calls sys_exec()"},
      // As the classifier judged them before; a name of the other server
      // is a user's function to the agent's reading, left to the catalog.
      {pg, "SELECT nextval('s')", "calls nextval()", "calls nextval()"},
      {pg, "SELECT * FROM dblink_exec('x', 'DELETE FROM t')", "calls dblink_exec()", "runs SQL"},
      {pg, "SELECT pg_create_restore_point('p')", "calls pg_create_restore_point()",
       "calls pg_create_restore_point()"},
      {my, "SELECT GET_LOCK('a', 1)", "calls get_lock()", "calls get_lock()"},
      {pg, "SELECT get_lock('a', 1)", "calls get_lock()", ""},
      {my, "SELECT pg_notify('c', 'x')", "calls pg_notify()", ""},
      {pg, "SELECT lo_id, pg_advisory_x, dblink_y FROM t", "", ""},
      {pg, "SELECT lo(1), pg_advisory(1), random(), to_tsvector('a')", "", ""},
      {my, "SELECT lo_id FROM t", "", ""},
  };
  for (const Case& c : cases) {
    const StatementVerdict v = classify_statement(c.dialect, c.statement);
    expect_verdict(v.write ? v.reason : std::nullopt, c.classifier, c.statement);
    EXPECT_EQ(v.write, *c.classifier != '\0') << c.statement;
    expect_verdict(read_for_agent(c.dialect, c.statement).write, c.agent, c.statement);
  }
}

// The table of what PostgreSQL 15 ships is the file it was written from,
// and only a server's row naming that version, that count and that digest
// lets its built-ins count as its own.
TEST(PgBuiltinVerdicts, TheShippedFunctionsAreThoseOfTheVersionsTable) {
  std::ifstream in(std::string(RZ_ENGINES_TEST_DATA) + "/../../data/pg15_builtins.txt");
  ASSERT_TRUE(in) << "the table of PostgreSQL 15's functions";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  const auto shipped = pg_shipped(15);
  ASSERT_TRUE(shipped);
  EXPECT_EQ(hex, shipped->digest);
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') + 1),
            shipped->count);

  auto row = [](const char* version, std::string count, std::string_view body) {
    return std::vector<Json>{
        Json{{"kind", "b"}, {"name", version}, {"detail", count}, {"body", std::string(body)}}};
  };
  const std::string count = std::to_string(shipped->count);
  EXPECT_EQ(pg_judge_shipped(row("150018", count, shipped->digest)), std::nullopt);
  EXPECT_EQ(pg_judge_shipped(row("150002", count, shipped->digest)), std::nullopt);
  const std::vector<std::vector<Json>> refused = {
      row("150018", count, "0123456789abcdef0123456789abcdef"),
      row("150018", std::to_string(shipped->count + 1), shipped->digest),
      row("160001", count, shipped->digest),
      row("15x", count, shipped->digest),
      row("", count, shipped->digest),
      {},
  };
  for (const auto& rows : refused) EXPECT_NE(pg_judge_shipped(rows), std::nullopt) << Json(rows);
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
