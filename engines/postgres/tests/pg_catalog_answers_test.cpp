// The fingerprint that the catalog's answers for agents' reads are kept
// under, against the real server: every change to a catalog row a reading
// depends on, by any role, and every change of who asks from where, moves
// it; the session's prepared form says exactly what the query's text says,
// as of when it is executed, not of when it was prepared; and a statement
// of the same name that a text made on the session is gone after the
// reset, so the prepared fingerprint is always the real one.
#include "engines/postgres/pg_catalog_answers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engines/postgres/tests/pg_test_support.h"
#include "engines/sql/agent_read.h"
#include "engines/tests/peers.h"

namespace rz {
namespace {

using testing::PgAdmin;

class PgCatalogFingerprint : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = testing::require_peers();
    const std::string tag = testing::scratch_tag();
    db_ = "rz_fingerprint_" + tag;
    other_ = "rz_fingerprint_other_" + tag;
    PgAdmin root(peers_);
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(root.exec("CREATE DATABASE " + db_), "");
    ASSERT_EQ(root.exec("CREATE ROLE " + other_), "");
    maker_.emplace(peers_, db_);
    asker_.emplace(peers_, db_);
    ASSERT_TRUE(maker_->ok() && asker_->ok());
    must(*maker_,
         "CREATE SCHEMA made; GRANT USAGE, CREATE ON SCHEMA made TO " + other_ +
             ";"
             "CREATE FUNCTION made.f(int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT $1';"
             "CREATE FUNCTION made.g() RETURNS int LANGUAGE sql AS 'SELECT 1';"
             "CREATE FUNCTION made.same(int, int) RETURNS bool LANGUAGE sql AS 'SELECT $1 = $2';"
             "CREATE TYPE made.comp AS (a int);"
             "CREATE FUNCTION made.comp_int(made.comp) RETURNS int LANGUAGE sql AS 'SELECT 1';"
             "CREATE DOMAIN made.d AS int;"
             "CREATE TABLE made.t (a int, b int); CREATE TABLE made.child (a int, b int);"
             "CREATE VIEW made.v AS SELECT a FROM made.t");
  }
  void TearDown() override {
    maker_.reset();
    asker_.reset();
    PgAdmin root(peers_);
    (void)root.exec("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    (void)root.exec("DROP ROLE IF EXISTS " + other_);
  }

  static void must(const PgAdmin& on, const std::string& sql) {
    ASSERT_EQ(on.exec(sql), "") << sql;
  }

  // The fingerprint through the query's text and through the session's
  // prepared statement, each in a read-only transaction of its own as a
  // read asks it.
  std::pair<std::optional<std::string>, std::optional<std::string>> fingerprints() const {
    auto in_read = [this](const std::string& sql) {
      auto fp = asker_->scalar("BEGIN TRANSACTION READ ONLY; " + sql);
      EXPECT_EQ(asker_->exec("ROLLBACK"), "");
      return fp;
    };
    return {in_read(pg_catalog_fingerprint_sql()), in_read(pg_catalog_fingerprint_execute_sql())};
  }

  struct Change {
    const char* what;
    std::string maker;  // run by the admin, who makes the database's objects
    std::string asker;  // run on the session that asks
  };
  // Changes of what a read depends on, each made after those before it.
  std::vector<Change> changes() const {
    return {
        {"a function's body replaced",
         "CREATE OR REPLACE FUNCTION made.f(int) RETURNS int LANGUAGE sql IMMUTABLE AS "
         "'SELECT $1 + 1'",
         ""},
        {"a function's volatility", "ALTER FUNCTION made.f(int) VOLATILE", ""},
        {"a function's security", "ALTER FUNCTION made.f(int) SECURITY DEFINER", ""},
        {"a function's own setting", "ALTER FUNCTION made.f(int) SET search_path = made", ""},
        {"a function dropped", "DROP FUNCTION made.g()", ""},
        {"another role's function",
         "SET ROLE " + other_ +
             "; CREATE FUNCTION made.h() RETURNS int LANGUAGE sql AS 'SELECT 2'; RESET ROLE",
         ""},
        {"a type's attribute added", "ALTER TYPE made.comp ADD ATTRIBUTE b text", ""},
        {"a type's owner", "ALTER TYPE made.comp OWNER TO " + other_, ""},
        {"a domain's check", "ALTER DOMAIN made.d ADD CHECK (VALUE > 0)", ""},
        {"a new cast", "CREATE CAST (made.comp AS int) WITH FUNCTION made.comp_int(made.comp)", ""},
        {"an operator",
         "CREATE OPERATOR made.=== (LEFTARG = int, RIGHTARG = int, FUNCTION = made.same)", ""},
        {"an operator class",
         "CREATE OPERATOR CLASS made.ops FOR TYPE int USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
         "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 btint4cmp(int, int)",
         ""},
        {"row security switched on", "ALTER TABLE made.t ENABLE ROW LEVEL SECURITY", ""},
        {"a policy", "CREATE POLICY p ON made.t USING (made.f(a) > 0)", ""},
        {"a policy's expression", "ALTER POLICY p ON made.t USING (made.f(a) > 1)", ""},
        {"a column's default", "ALTER TABLE made.t ALTER COLUMN b SET DEFAULT made.g2()", ""},
        {"a view replaced", "CREATE OR REPLACE VIEW made.v AS SELECT made.f(a) AS a FROM made.t",
         ""},
        {"a rule", "CREATE RULE r AS ON INSERT TO made.t DO INSTEAD NOTHING", ""},
        {"an inheritance", "ALTER TABLE made.child INHERIT made.t", ""},
        {"a conversion",
         "CREATE CONVERSION made.conv FOR 'LATIN1' TO 'UTF8' FROM iso8859_1_to_utf8", ""},
        {"an access method", "CREATE ACCESS METHOD made_am TYPE TABLE HANDLER heap_tableam_handler",
         ""},
        {"a schema", "CREATE SCHEMA made2", ""},
        {"the asker's search path", "", "SET search_path = made, public"},
        {"the asker's role", "", "SET ROLE " + other_},
    };
  }

  // The mark read as a read reads it, in a read-only transaction.
  std::optional<std::string> mark() const {
    auto m = asker_->scalar("BEGIN TRANSACTION READ ONLY; SELECT " + pg_catalog_mark_sql());
    EXPECT_EQ(asker_->exec("ROLLBACK"), "");
    return m;
  }
  // Whether the guard of `m` lets a read go on.
  bool guard_holds(const std::string& m) const {
    const auto one = asker_->scalar("BEGIN TRANSACTION READ ONLY; " + pg_catalog_guard_sql(m));
    EXPECT_EQ(asker_->exec("ROLLBACK"), "");
    return one == "1";
  }
  // A mark whose guard holds while nothing happens in between. Work of
  // other clients of the server may end a transaction meanwhile, so a few
  // tries are allowed.
  std::optional<std::string> quiet_mark() const {
    for (int i = 0; i < 50; ++i) {
      auto m = mark();
      if (m && guard_holds(*m)) return m;
    }
    return std::nullopt;
  }

  testing::Peers peers_;
  std::string db_, other_;
  std::optional<PgAdmin> maker_, asker_;
};

TEST_F(PgCatalogFingerprint, EveryChangeOfWhatAReadDependsOnMovesIt) {
  // The session prepares once, as a pooled connection does after its reset;
  // the prepare's own reading is the text's.
  const auto prepared = asker_->scalar(pg_catalog_fingerprint_prepare_sql());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared, fingerprints().first);
  // The column default's function exists before its case.
  must(*maker_, "CREATE FUNCTION made.g2() RETURNS int LANGUAGE sql AS 'SELECT 3'");
  for (const Change& c : changes()) {
    const auto before = fingerprints();
    ASSERT_TRUE(before.first) << c.what;
    if (!c.maker.empty()) must(*maker_, c.maker);
    if (!c.asker.empty()) must(*asker_, c.asker);
    const auto after = fingerprints();
    EXPECT_NE(after.first, before.first) << c.what;
    EXPECT_EQ(before.second, before.first) << c.what;
    EXPECT_EQ(after.second, after.first) << c.what;
  }
}

TEST_F(PgCatalogFingerprint, ANamesakeATextPreparedIsGoneAfterTheReset) {
  const auto real = asker_->scalar(pg_catalog_fingerprint_sql());
  ASSERT_TRUE(real);
  // The fixed answer a text of the session could leave under the name.
  const std::string execute = pg_catalog_fingerprint_execute_sql();
  const std::string name = execute.substr(execute.find(' ') + 1);
  must(*asker_, "PREPARE " + name + " AS SELECT 'fixed'::text");
  must(*asker_, "DISCARD ALL");
  EXPECT_EQ(asker_->scalar(execute), std::nullopt);
  EXPECT_EQ(asker_->scalar(pg_catalog_fingerprint_prepare_sql()), real);
  EXPECT_EQ(asker_->scalar(execute), real);
}

// The guard of a mark lets a read go on only while the server's mark is
// that one: every change of what a read depends on fails it, as does a
// transaction that was open when the mark was read and ends after it, and
// a mark holding quotes and backslashes reads back as itself.
TEST_F(PgCatalogFingerprint, AMarksGuardHoldsOnlyWhileNothingCouldHaveChanged) {
  // A definition written by a transaction still open when the mark is read.
  std::optional<PgAdmin> open_writer;
  open_writer.emplace(peers_, db_);
  ASSERT_TRUE(open_writer->ok());
  std::vector<Change> cases = changes();
  cases.insert(cases.begin(),
               {{"a definition committed after the mark by a transaction open before it", "", ""},
                {"a search path naming a schema with a quote and a backslash", "",
                 R"(SET search_path = "it's\here", public)"}});
  must(*maker_, R"(CREATE SCHEMA "it's\here")");
  must(*maker_, "CREATE FUNCTION made.g2() RETURNS int LANGUAGE sql AS 'SELECT 3'");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Change& c = cases[i];
    if (i == 0)
      must(*open_writer,
           "BEGIN; CREATE FUNCTION made.late() RETURNS int LANGUAGE sql AS "
           "'SELECT 1'");
    if (i == 1) must(*asker_, c.asker);
    const auto before = quiet_mark();
    ASSERT_TRUE(before) << c.what;
    if (i == 0) must(*open_writer, "COMMIT");
    if (i == 1) continue;  // the mark under the odd search path holds
    if (!c.maker.empty()) must(*maker_, c.maker);
    if (!c.asker.empty()) must(*asker_, c.asker);
    EXPECT_FALSE(guard_holds(*before)) << c.what;
  }
}

// Who asks from where is told apart by what the server will search, never
// by a text two paths share: one schema named "a,b" is not the schemas a
// and b, while two spellings of one path give one fingerprint (a mark,
// read under one snapshot, may keep the setting's own text).
TEST_F(PgCatalogFingerprint, TheSearchPathIsToldApartByItsSchemas) {
  must(*maker_, R"(CREATE SCHEMA a; CREATE SCHEMA b; CREATE SCHEMA "a,b"; CREATE SCHEMA "A")");
  const std::vector<std::vector<std::string>> groups = {
      {R"("a,b")"},
      {"a, b", R"(A, "b")", R"("a",b)"},
      {"b, a"},
      {R"("A", b)"},
      {R"("a,b", public)"},
      {"public", "pg_temp, public", R"("$user", public)"},
  };
  std::vector<std::string> fingerprints_seen, marks_seen;
  for (const auto& group : groups) {
    std::optional<std::string> first;
    std::vector<std::string> group_marks;
    for (const std::string& path : group) {
      must(*asker_, "SET search_path = " + path);
      const auto fp = fingerprints().first;
      const auto m = mark();
      ASSERT_TRUE(fp && m) << path;
      if (!first)
        first = fp;
      else
        EXPECT_EQ(*fp, *first) << path << " reads as " << group.front();
      // The mark's last word is the snapshot, which other work may move.
      const std::string who = m->substr(0, m->rfind(' '));
      for (const std::string& other : marks_seen) EXPECT_NE(who, other) << path;
      group_marks.push_back(who);
    }
    marks_seen.insert(marks_seen.end(), group_marks.begin(), group_marks.end());
    for (const std::string& other : fingerprints_seen) EXPECT_NE(*first, other) << group.front();
    fingerprints_seen.push_back(*first);
  }
}

// Nothing a judged read asks makes the session's temporary schema or takes
// a transaction id, even where the search path names pg_temp first.
TEST_F(PgCatalogFingerprint, NothingAJudgedReadAsksMakesATemporarySchema) {
  const auto reading = sql::read_for_agent(
      sql::Dialect::Postgres, "SELECT lower(b), made.f(a) FROM made.t JOIN made.v USING (a)");
  ASSERT_FALSE(reading.write);
  const auto catalog = sql::catalog_query(sql::Dialect::Postgres, reading);
  ASSERT_TRUE(catalog);
  must(*asker_, "SET search_path = pg_temp, made, public");
  const auto m = mark();
  ASSERT_TRUE(m);
  for (const std::string& sql : {pg_catalog_fingerprint_sql(), "SELECT " + pg_catalog_mark_sql(),
                                 pg_catalog_guard_sql(*m), *catalog}) {
    must(*asker_, "BEGIN TRANSACTION READ ONLY");
    must(*asker_, "SAVEPOINT asked");
    // The guard fails when other work on the server ended a transaction
    // since the mark: what it asked is then undone to the savepoint, and a
    // transaction id it took would still show.
    if (!asker_->exec(sql).empty()) must(*asker_, "ROLLBACK TO SAVEPOINT asked");
    EXPECT_EQ(asker_->scalar("SELECT pg_catalog.txid_current_if_assigned() IS NULL"), "t") << sql;
    EXPECT_EQ(asker_->scalar("SELECT pg_catalog.pg_my_temp_schema() = 0"), "t") << sql;
    must(*asker_, "ROLLBACK");
  }
}

}  // namespace
}  // namespace rz
