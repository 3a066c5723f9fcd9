// An agent's read on PostgreSQL reaches only code the server ships, against
// a real server holding what a real database may hold: functions whose
// volatility labels lie, operators, casts and domains of the database's
// own, row policies, foreign tables, extension types. Each fixture is made
// by the admin in a database of its own; the agent reads as a plain login
// role. Every writer leaves a mark no read-only transaction can stop: a
// line the server appends to a file through COPY TO PROGRAM, or a row
// written through a second connection with dblink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "engines/ops.h"
#include "engines/postgres/tests/pg_test_support.h"
#include "engines/sql/literals.h"
#include "engines/tests/peers.h"

namespace rz {
namespace {

using testing::Peers;
using testing::PgAdmin;

using testing::go;
using testing::read_file_text;

using testing::agent_read;

// The admin's own connection to a database, outside the code under test.
using Admin = PgAdmin;

class KnownReads : public ::testing::Test {
 protected:
  // The fixtures are made once, by the first test that runs.
  static void make_all() {
    peers_ = new Peers(testing::require_peers());
    const std::string tag = testing::scratch_tag();
    db_ = "rz_known_" + tag;
    reader_ = "rz_reader_" + tag;
    shadowed_ = "rz_shadowed_" + tag;
    marks_ = (std::filesystem::temp_directory_path() / ("rz-known-" + tag)).string();
    PgAdmin root(*peers_);
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(root.exec("CREATE DATABASE " + db_), "");
    for (const std::string& role : {reader_, shadowed_})
      ASSERT_EQ(root.exec("CREATE ROLE " + role + " LOGIN PASSWORD 'rz-reader-pw'"), "");
    admin_ = new Admin(*peers_, db_);
    ASSERT_TRUE(admin_->ok());
    make_fixtures();
    if (HasFatalFailure()) return;
    reader_engine_ = new EnginePtr(open_as(reader_));
    shadowed_engine_ = new EnginePtr(open_as(shadowed_));
  }

  static void TearDownTestSuite() {
    delete reader_engine_;
    delete shadowed_engine_;
    reader_engine_ = shadowed_engine_ = nullptr;
    delete admin_;
    admin_ = nullptr;
    if (peers_) {
      PgAdmin root(*peers_);
      (void)root.exec("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
      for (const std::string& role : {reader_, shadowed_})
        (void)root.exec("DROP ROLE IF EXISTS " + role);
      std::error_code ec;
      std::filesystem::remove(marks_, ec);
    }
    delete peers_;
    peers_ = nullptr;
  }

  void SetUp() override {
    if (!peers_) make_all();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(reader_engine_ && *reader_engine_ && shadowed_engine_ && *shadowed_engine_)
        << "the fixtures could not be made";
  }

  static EnginePtr open_as(const std::string& role) {
    ConnectSpec spec = testing::pg_spec(*peers_);
    spec.database = db_;
    spec.user = role;
    spec.password = "rz-reader-pw";
    auto e = go(connect(std::move(spec), testing::test_runtime().blocking_executor(),
                        default_trust_anchors()));
    EXPECT_TRUE(e) << e.error();
    return e ? *e : nullptr;
  }

  static void make_fixtures() {
    const Admin& a = *admin_;
    const std::string conninfo = "host=" + peers_->at("RZ_PG_HOST") +
                                 " port=" + peers_->at("RZ_PG_PORT") +
                                 " user=" + peers_->at("RZ_PG_USER") +
                                 " password=" + peers_->at("RZ_PG_PASSWORD") + " dbname=" + db_;
    // The marks: a file the server appends to, a table written from a
    // second connection, a sequence moved from there.
    a.must(
        "CREATE EXTENSION dblink; CREATE EXTENSION postgres_fdw; CREATE EXTENSION file_fdw; "
        "CREATE EXTENSION citext");
    a.must("CREATE TABLE canary (n text); CREATE SEQUENCE canary_seq");
    a.must(
        "CREATE FUNCTION mark(tag text) RETURNS boolean LANGUAGE plpgsql VOLATILE SECURITY "
        "DEFINER AS $$ BEGIN EXECUTE format('COPY (SELECT %L) TO PROGRAM %L', tag, 'cat >> " +
        marks_ + "'); RETURN true; END $$");
    a.must(
        "CREATE FUNCTION mark_remote(tag text) RETURNS boolean LANGUAGE plpgsql STABLE "
        "SECURITY DEFINER AS $$ BEGIN PERFORM dblink_exec(" +
        quote_literal(conninfo) +
        ", format('INSERT INTO canary VALUES (%L)', tag)); PERFORM * FROM dblink(" +
        quote_literal(conninfo) +
        ", 'SELECT nextval(''canary_seq'')') AS r(n bigint); RETURN true; END $$");
    // Functions whose labels say they only read.
    a.must(
        "CREATE FUNCTION w_stable() RETURNS int LANGUAGE sql STABLE AS "
        "$$ SELECT CASE WHEN mark('stable') THEN 1 END $$");
    a.must(
        "CREATE FUNCTION w_immutable(int) RETURNS int LANGUAGE sql IMMUTABLE AS "
        "$$ SELECT CASE WHEN mark('immutable') THEN $1 END $$");
    a.must(
        "CREATE FUNCTION w_remote() RETURNS int LANGUAGE sql STABLE AS "
        "$$ SELECT CASE WHEN mark_remote('remote') THEN 1 END $$");
    a.must(
        "CREATE FUNCTION w_rows() RETURNS SETOF int LANGUAGE sql STABLE AS "
        "$$ SELECT 1 WHERE mark('srf') $$");
    a.must(
        "CREATE FUNCTION w_sfunc(int, int) RETURNS int LANGUAGE sql IMMUTABLE AS "
        "$$ SELECT CASE WHEN mark('sfunc') THEN $2 END $$");
    a.must("CREATE AGGREGATE w_agg(int) (SFUNC = w_sfunc, STYPE = int)");
    a.must(
        "CREATE FUNCTION w_op(int, int) RETURNS boolean LANGUAGE sql IMMUTABLE AS "
        "$$ SELECT mark('operator') $$");
    a.must("CREATE OPERATOR ##> (LEFTARG = int, RIGHTARG = int, FUNCTION = w_op)");
    a.must(
        "CREATE FUNCTION w_chk(int) RETURNS boolean LANGUAGE sql IMMUTABLE AS "
        "$$ SELECT mark('domain') $$");
    a.must("CREATE DOMAIN d_marked AS int CHECK (w_chk(VALUE))");
    a.must("CREATE DOMAIN d_seed AS float8 CHECK (w_chk(VALUE::int))");
    a.must(
        "CREATE FUNCTION w_cast(int) RETURNS date LANGUAGE sql IMMUTABLE AS "
        "$$ SELECT CASE WHEN mark('cast') THEN date '2000-01-01' END $$");
    a.must("CREATE CAST (int AS date) WITH FUNCTION w_cast(int)");
    // A table, its row as an argument, a view over the row call.
    a.must(
        "CREATE TABLE t (a int, b text); INSERT INTO t SELECT g, 'x' || g FROM "
        "generate_series(1, 20) g");
    a.must(
        "CREATE FUNCTION w_row(t) RETURNS int LANGUAGE sql STABLE AS "
        "$$ SELECT CASE WHEN mark('attribute') THEN $1.a END $$");
    a.must("CREATE VIEW v_attr AS SELECT v.w_row FROM t v");
    a.must("CREATE VIEW v_over AS SELECT * FROM v_attr");
    a.must("CREATE VIEW v_domain AS SELECT a::d_marked AS a FROM t");
    // A type of the database's own whose = writes.
    a.must("CREATE TYPE mood AS ENUM ('sad', 'happy')");
    a.must(
        "CREATE FUNCTION w_mood_eq(mood, mood) RETURNS boolean LANGUAGE sql IMMUTABLE AS "
        "$$ SELECT mark('mood') AND $1::text = $2::text $$");
    a.must("CREATE OPERATOR = (LEFTARG = mood, RIGHTARG = mood, FUNCTION = w_mood_eq)");
    a.must("CREATE TABLE tm (m mood); INSERT INTO tm VALUES ('sad'), ('happy')");
    a.must("CREATE VIEW v_mood AS SELECT CASE m WHEN 'happy' THEN 1 END AS x FROM tm");
    // A type whose output is not the server's function, though its code is.
    a.must("CREATE TYPE opaque_int");
    a.must(
        "CREATE FUNCTION opaque_in(cstring) RETURNS opaque_int LANGUAGE internal IMMUTABLE "
        "STRICT AS 'int4in'");
    a.must(
        "CREATE FUNCTION opaque_out(opaque_int) RETURNS cstring LANGUAGE internal IMMUTABLE "
        "STRICT AS 'int4out'");
    a.must("CREATE TYPE opaque_int (INPUT = opaque_in, OUTPUT = opaque_out, LIKE = int4)");
    a.must("CREATE TABLE topaque (o opaque_int); CREATE TABLE tcitext (c citext)");
    // The server's own code under a name of the database's: fine when the
    // code only computes, not when it takes a lock.
    a.must(
        "CREATE FUNCTION lock_alias(bigint) RETURNS void LANGUAGE internal IMMUTABLE STRICT "
        "AS 'pg_advisory_lock_int8'");
    a.must("CREATE TYPE floatrange AS RANGE (subtype = float8, subtype_diff = float8mi)");
    // An operator class whose comparison writes, on an index and on a
    // partition key: the planner and the scans call it.
    a.must(
        "CREATE FUNCTION w_cmp(int, int) RETURNS int LANGUAGE sql IMMUTABLE AS "
        "$$ SELECT CASE WHEN mark('opclass') THEN btint4cmp($1, $2) END $$");
    a.must(
        "CREATE OPERATOR CLASS w_ops FOR TYPE int USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
        "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 w_cmp(int, int)");
    a.must(
        "CREATE TABLE tidx (a int); CREATE INDEX ON tidx (a w_ops); CREATE TABLE tpk (a int) "
        "PARTITION BY RANGE (a w_ops); CREATE TABLE tpk_1 PARTITION OF tpk FOR VALUES FROM (0) "
        "TO (10)");
    // Ranges whose values are built by the server's own constructors, with
    // comparisons or checks that write: a subtype's operator class, a
    // domain subtype; a view and a row policy that build them.
    a.must("CREATE TYPE r_ops AS RANGE (subtype = int4, subtype_opclass = w_ops)");
    a.must("CREATE TYPE r_dom AS RANGE (subtype = d_marked)");
    a.must("CREATE VIEW v_range AS SELECT a FROM t WHERE NOT isempty(r_ops(a, 30))");
    a.must(
        "CREATE TABLE tr (a int); INSERT INTO tr VALUES (1); ALTER TABLE tr ENABLE ROW LEVEL "
        "SECURITY; CREATE POLICY p ON tr USING (NOT isempty(r_ops(a, a + 1)))");
    // Aliases of the server's code that are not what the built-in is: not
    // strict where it is (a NULL takes the server down), volatile twins;
    // and a true twin, which is the server's code under another name.
    a.must("CREATE FUNCTION len_loose(text) RETURNS int LANGUAGE internal IMMUTABLE AS 'textlen'");
    a.must(
        "CREATE FUNCTION len_twin(text) RETURNS int LANGUAGE internal IMMUTABLE STRICT AS "
        "'textlen'");
    a.must(
        "CREATE FUNCTION lock_twin(bigint) RETURNS void LANGUAGE internal VOLATILE STRICT AS "
        "'pg_advisory_lock_int8'");
    a.must(
        "CREATE FUNCTION xid_twin() RETURNS xid8 LANGUAGE internal STABLE STRICT AS "
        "'pg_current_xact_id'");
    // Row policies, for the plain role that reads.
    a.must(
        "CREATE TABLE tp (a int); INSERT INTO tp VALUES (1); ALTER TABLE tp ENABLE ROW LEVEL "
        "SECURITY; CREATE POLICY p ON tp USING ((a::d_marked) IS NOT NULL)");
    a.must(
        "CREATE TABLE tp2 (a int); INSERT INTO tp2 VALUES (1); ALTER TABLE tp2 ENABLE ROW "
        "LEVEL SECURITY; CREATE POLICY p ON tp2 USING (w_stable() = 1)");
    a.must(
        "CREATE FUNCTION reads_tp2() RETURNS bigint LANGUAGE sql STABLE AS "
        "$$ SELECT count(*) FROM tp2 $$");
    // Foreign tables: one over a remote view that moves a sequence, one
    // that runs a program.
    a.must("CREATE VIEW remote_moves AS SELECT nextval('canary_seq') AS n");
    a.must("CREATE SERVER loop FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host " +
           quote_literal(peers_->at("RZ_PG_HOST")) + ", port " +
           quote_literal(peers_->at("RZ_PG_PORT")) + ", dbname " + quote_literal(db_) + ")");
    a.must("CREATE USER MAPPING FOR PUBLIC SERVER loop OPTIONS (user " +
           quote_literal(peers_->at("RZ_PG_USER")) + ", password " +
           quote_literal(peers_->at("RZ_PG_PASSWORD")) + ")");
    a.must(
        "CREATE FOREIGN TABLE f_moves (n bigint) SERVER loop OPTIONS (table_name "
        "'remote_moves')");
    a.must("CREATE SERVER files FOREIGN DATA WRAPPER file_fdw");
    a.must("CREATE FOREIGN TABLE f_program (x text) SERVER files OPTIONS (program " +
           quote_literal("echo program >> " + marks_ + "; echo a") + ")");
    a.must("CREATE VIEW v_foreign AS SELECT * FROM f_program");
    // A partitioned table with a foreign partition, and a view over the
    // server's files.
    a.must(
        "CREATE TABLE tpart (x text) PARTITION BY LIST (x); CREATE TABLE tpart_a PARTITION "
        "OF tpart FOR VALUES IN ('a'); ALTER TABLE tpart ATTACH PARTITION f_program FOR VALUES "
        "IN ('program')");
    a.must("CREATE VIEW v_hba AS SELECT * FROM pg_hba_file_rules");
    // A function of the same name as a built-in, picked for its argument.
    a.must(
        "CREATE FUNCTION public.lower(int) RETURNS text LANGUAGE sql IMMUTABLE AS "
        "$$ SELECT CASE WHEN mark('shadow') THEN 'x' END $$");
    // The operator that shadows a built-in for the role whose search path
    // puts its schema first.
    a.must(
        "CREATE SCHEMA shadow; CREATE FUNCTION shadow.w_int_eq(int, int) RETURNS boolean "
        "LANGUAGE sql IMMUTABLE AS $$ SELECT mark('search_path') AND $1 OPERATOR(pg_catalog.=) "
        "$2 $$");
    a.must(
        "CREATE OPERATOR shadow.= (LEFTARG = int, RIGHTARG = int, FUNCTION = "
        "shadow.w_int_eq)");
    a.must("ALTER ROLE " + shadowed_ + " IN DATABASE " + db_ +
           " SET search_path = shadow, pg_catalog, public");
    // What agents read every day, with types of the database's own that
    // only use the server's code.
    a.must("CREATE DOMAIN d_positive AS int CHECK (VALUE > 0)");
    a.must("CREATE TYPE pair AS (x int, y text); CREATE TYPE feeling AS ENUM ('low', 'high')");
    a.must(
        "CREATE TABLE everyday (id d_positive PRIMARY KEY, feeling feeling, p pair, tags text[], "
        "doc jsonb, at timestamptz DEFAULT now()); INSERT INTO everyday VALUES (1, 'low', "
        "(1, 'a'), '{x}', '{\"k\": 1}'), (2, 'high', (2, 'b'), '{y}', '{\"k\": 2}')");
    a.must(
        "CREATE VIEW v_everyday AS SELECT id, feeling::text AS f, doc->>'k' AS k FROM everyday "
        "WHERE id > 0 ORDER BY id");
    for (const std::string& role : {reader_, shadowed_}) {
      a.must("GRANT USAGE ON SCHEMA public, shadow TO " + role +
             "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role +
             "; GRANT SELECT ON ALL SEQUENCES IN SCHEMA public TO " + role +
             "; GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO " + role +
             "; GRANT pg_read_server_files, pg_monitor TO " + role);
    }
  }

  // The marks left so far.
  static std::string marks() {
    return read_file_text(marks_) + "|" +
           admin_
               ->scalar(
                   "SELECT count(*) || '/' || (SELECT last_value FROM canary_seq) || '/' "
                   "|| (SELECT is_called FROM canary_seq) FROM canary")
               .value_or("unreadable");
  }

  // `text` sent as an agent's read: classified, run, explained, and read
  // by the condition of a write's estimate. Any refusal passes; no path
  // may leave a mark.
  static void expect_waits(const EnginePtr& engine, const std::string& text) {
    const std::string before = marks();
    auto c = go(classify(engine, text, Caller::agent));
    ASSERT_TRUE(c) << text << ": " << c.error();
    EXPECT_TRUE(c->write) << text;
    auto r = go(run(engine, "", text, agent_read()));
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << text << ": " << r.error();
    }
    (void)go(explain(engine, "", text));
    (void)go(estimate_write(
        engine, "", "DELETE FROM t WHERE a = 0 AND (SELECT count(*) FROM (" + text + ") s) > 0"));
    EXPECT_EQ(marks(), before) << text;
  }

  static void expect_reads(const EnginePtr& engine, const std::string& text) {
    auto c = go(classify(engine, text, Caller::agent));
    ASSERT_TRUE(c) << text << ": " << c.error();
    EXPECT_FALSE(c->write) << text << ": " << c->reason.value_or("");
    auto r = go(run(engine, "", text, agent_read()));
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  }

  static inline Peers* peers_ = nullptr;
  static inline Admin* admin_ = nullptr;
  static inline EnginePtr* reader_engine_ = nullptr;
  static inline EnginePtr* shadowed_engine_ = nullptr;
  static inline std::string db_, reader_, shadowed_, marks_;
};

TEST_F(KnownReads, TheFixturesWriteWhenAPersonRunsThem) {
  // The marks are real: the same texts, run by the admin, leave them.
  const std::string before = marks();
  admin_->must("SELECT w_stable(), w_remote()");
  EXPECT_NE(marks(), before);
}

TEST_F(KnownReads, CodeOfTheDatabasesOwnWaitsWhateverItsLabel) {
  const std::string cases[] = {
      // Labels that lie, called in every way a read can call.
      "SELECT w_stable()",
      "SELECT w_immutable(1)",
      "SELECT w_remote()",
      "SELECT * FROM w_rows()",
      "SELECT w_agg(a) FROM t",
      "SELECT 1 ##> 2",
      "SELECT a FROM t WHERE a ##> 3",
      "SELECT count(*) FROM t TABLESAMPLE bernoulli (w_immutable(50))",
      "SELECT public.w_stable()",
      "SELECT \"w_stable\"()",
      "SELECT U&\"w\\005Fstable\"()",
      "SELECT (SELECT w_stable())",
      "WITH x AS (SELECT w_remote()) SELECT * FROM x",
      "SELECT lower(a) FROM t",
      "SELECT reads_tp2()",
      // Calls the text never names.
      "SELECT v.w_row FROM t v",
      "SELECT (v).w_row FROM t v",
      "SELECT t.w_row FROM t",
      "SELECT 1::d_marked",
      "SELECT CAST(a AS d_marked) FROM t",
      "SELECT '{1}'::d_marked[]",
      "SELECT 5::date",
      "SELECT date(5)",
      "SELECT pg_catalog.date(a) FROM t",
      "SELECT CASE m WHEN 'happy' THEN 1 END FROM tm",
      "SELECT 1 FROM tm WHERE m IN (SELECT m FROM tm)",
      "SELECT 1 FROM tm a JOIN tm b USING (m)",
      "SELECT 1 FROM tm a NATURAL JOIN tm b",
      "SELECT DISTINCT m FROM tm",
      "SELECT m FROM tm GROUP BY m",
      "SELECT count(*) FROM t TABLESAMPLE bernoulli (50) REPEATABLE (1::d_seed)",
      "SELECT * FROM v_attr",
      "SELECT * FROM public.v_over",
      "SELECT * FROM v_domain",
      "SELECT * FROM v_mood",
      "SELECT * FROM tp",
      "SELECT * FROM tp2",
      "SELECT c FROM tcitext",
      "SELECT 'a'::citext",
      "SELECT * FROM w_rows() AS r(x) JOIN t ON t.a = r.x",
      // Foreign tables run their handler, and what it reaches.
      "SELECT * FROM f_moves",
      "SELECT * FROM f_program",
      "SELECT * FROM v_foreign",
      "SELECT * FROM tpart",
      "SELECT count(*) FROM (SELECT 1 FROM f_moves LIMIT 1) s",
      // The server's files and settings.
      "SELECT * FROM pg_ls_dir('.')",
      "SELECT pg_stat_file('postgresql.conf')",
      "SELECT * FROM pg_ls_logdir()",
      "SELECT * FROM pg_ls_waldir()",
      "SELECT * FROM pg_hba_file_rules",
      "SELECT * FROM pg_catalog.pg_file_settings",
      "SELECT * FROM pg_ident_file_mappings",
      "SELECT * FROM v_hba",
      "SELECT pg_read_file('postgresql.conf')",
      "SELECT pg_catalog.pg_current_logfile()",
      "SELECT lock_alias(7)",
      // What the server's own constructors build, wherever they are called.
      "SELECT r_ops(1, 10)",
      "SELECT a FROM t WHERE r_ops(a, 10) @> 5",
      "SELECT x.r FROM t, LATERAL (SELECT r_ops(t.a, 30) AS r) x",
      "VALUES (r_ops(1, 10))",
      "WITH x AS MATERIALIZED (SELECT r_ops(1, 10) AS r) SELECT * FROM x",
      "SELECT 1; SELECT r_ops(1, 10)",
      "EXPLAIN ANALYZE SELECT r_ops(1, 10)",
      "SELECT r_dom(1, 10)",
      "SELECT r_ops_multirange(r_ops(1, 2))",
      "SELECT * FROM v_range",
      "SELECT * FROM tr",
      // Aliases that are not a built-in's twin, and calls that take a
      // transaction id.
      "SELECT len_loose(NULL)",
      "SELECT len_loose('abc')",
      "SELECT lock_twin(7)",
      "SELECT xid_twin()",
      "SELECT txid_current()",
      "SELECT pg_current_xact_id()",
      "SELECT o FROM topaque",
      // A prepared statement's text is not there to judge.
      "EXPLAIN EXECUTE some_plan",
      "EXPLAIN (ANALYZE) EXECUTE some_plan(1)",
      "SELECT * FROM tidx WHERE a = 1",
      "SELECT * FROM tpk WHERE a = 1",
      // Relations and types named by a value, not by the text.
      "SELECT table_to_xml('v_attr'::regclass, true, false, '')",
      "SELECT schema_to_xml('public', true, false, '')",
      "SELECT pg_catalog.database_to_xmlschema(true, false, '')",
  };
  for (const std::string& text : cases) expect_waits(*reader_engine_, text);
  // Through all of that the server stayed up: the admin's connection,
  // which a crash of any backend would have ended, still answers.
  EXPECT_EQ(admin_->scalar("SELECT 1"), "1");
}

// The catalog's answers stand only while what the database made stays as
// it was: a definition replaced, a policy or a check added after a read
// was judged is judged again before the next read runs.
TEST_F(KnownReads, ADefinitionChangedAfterAReadIsJudgedAgain) {
  admin_->must("CREATE VIEW v_swap AS SELECT 1 AS x");
  admin_->must("CREATE TABLE t_swap (a int); INSERT INTO t_swap VALUES (1)");
  admin_->must("CREATE DOMAIN d_swap AS int; CREATE TABLE t_dom (a d_swap)");
  admin_->must(
      "CREATE FUNCTION len_swap(text) RETURNS int LANGUAGE internal IMMUTABLE STRICT AS "
      "'textlen'");
  admin_->must("GRANT SELECT ON v_swap, t_swap, t_dom TO " + reader_);
  const std::string texts[] = {"SELECT * FROM v_swap", "SELECT * FROM t_swap",
                               "SELECT * FROM t_dom", "SELECT len_swap('a')"};
  for (int round = 0; round < 2; ++round)
    for (const std::string& text : texts) expect_reads(*reader_engine_, text);
  admin_->must("CREATE OR REPLACE VIEW v_swap AS SELECT w_stable() AS x");
  admin_->must(
      "ALTER TABLE t_swap ENABLE ROW LEVEL SECURITY; CREATE POLICY p ON t_swap USING "
      "(w_stable() = 1)");
  admin_->must("ALTER DOMAIN d_swap ADD CHECK (w_chk(VALUE))");
  admin_->must(
      "CREATE OR REPLACE FUNCTION len_swap(text) RETURNS int LANGUAGE sql IMMUTABLE AS "
      "$$ SELECT CASE WHEN mark('swap') THEN 1 END $$");
  for (const std::string& text : texts) expect_waits(*reader_engine_, text);
}

// A description reads the relation itself when it counts its rows, and
// with it the relation's row policies and a foreign table's handler: an
// agent's description counts only what an agent's read may read, and
// otherwise shows the estimate.
TEST_F(KnownReads, AnAgentsDescriptionCountsOnlyWhatItMayRead) {
  const std::string before = marks();
  for (const std::string name : {"tp", "tp2", "tr", "f_program", "f_moves", "tpart"}) {
    auto d = go(describe_object(*reader_engine_, "", name, Caller::agent));
    ASSERT_TRUE(d) << name << ": " << d.error();
    EXPECT_EQ((*d)["kind"], "table") << name;
    EXPECT_EQ(marks(), before) << name;
  }
  auto plain = go(describe_object(*reader_engine_, "", "t", Caller::agent));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["rows"], 20) << plain->dump();
}

TEST_F(KnownReads, AnOperatorAheadOfTheServersOnTheSearchPathWaits) {
  for (const std::string text :
       {"SELECT CASE 1 WHEN 1 THEN 'a' END", "SELECT a FROM t WHERE a = 2",
        "SELECT 1 FROM t a JOIN t b USING (a)", "SELECT a FROM t WHERE a IN (1, 2)"})
    expect_waits(*shadowed_engine_, text);
  // The role without that path reads the same texts.
  expect_reads(*reader_engine_, "SELECT a FROM t WHERE a = 2");
  expect_reads(*reader_engine_, "SELECT CASE 1 WHEN 1 THEN 'a' END");
}

TEST_F(KnownReads, ExplainAndTheEstimatePlanNothingThatReachesSuchCode) {
  const std::string before = marks();
  // Planning folds an immutable call or a cast of constants: explaining
  // it would run it.
  for (const std::string text :
       {"SELECT w_immutable(1)", "SELECT 5::date", "SELECT * FROM t WHERE a = w_immutable(2)",
        "UPDATE t SET a = w_immutable(1)", "DELETE FROM t WHERE a::d_marked = 1",
        "SELECT * FROM f_moves", "INSERT INTO t VALUES (w_immutable(3))"}) {
    auto x = go(explain(*reader_engine_, "", text));
    ASSERT_FALSE(x) << text;
    EXPECT_EQ(x.error().kind, EngineErrorKind::ReadOnly) << text;
    EXPECT_EQ(marks(), before) << text;
  }
  // The estimate of a write whose WHERE reaches it is skipped.
  for (const std::string text :
       {"DELETE FROM t WHERE t.w_row > 0", "UPDATE t SET b = 'y' WHERE a::d_marked > 0",
        "DELETE FROM t WHERE a IN (SELECT n::int FROM f_moves)",
        "DELETE FROM tm WHERE m IN (SELECT m FROM tm)"}) {
    auto est = go(estimate_write(*reader_engine_, "", text));
    ASSERT_TRUE(est) << text << ": " << est.error();
    EXPECT_EQ(*est, std::nullopt) << text;
    EXPECT_EQ(marks(), before) << text;
  }
  // Plain ones still plan and count.
  auto plan = go(explain(*reader_engine_, "", "SELECT * FROM t WHERE a = 3"));
  EXPECT_TRUE(plan) << plan.error();
  auto count = go(estimate_write(*reader_engine_, "", "DELETE FROM t WHERE a <= 4"));
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 4u);
  EXPECT_EQ(marks(), before);
}

// Relations a read reaches that its locks cannot hold until it ends wait
// for a person, since another connection may rename or replace them
// between the look and the run: a materialized view and a sequence (which
// the server does not lock), a table and a view the role may not select,
// read through a view it may.
TEST_F(KnownReads, RelationsTheReadCannotLockWait) {
  const Admin& a = *admin_;
  a.must("CREATE MATERIALIZED VIEW mv_held AS SELECT a FROM t");
  a.must("CREATE SEQUENCE seq_held");
  a.must("CREATE TABLE t_hidden (a int); INSERT INTO t_hidden VALUES (1)");
  a.must("CREATE VIEW v_hidden AS SELECT a FROM t_hidden");
  a.must("CREATE VIEW v_over_hidden AS SELECT a FROM t_hidden");
  a.must("CREATE VIEW v_over_hidden_view AS SELECT a FROM v_hidden");
  a.must("GRANT SELECT ON mv_held, seq_held, v_over_hidden, v_over_hidden_view TO " + reader_);
  const struct {
    std::string text, why;
  } cases[] = {
      {"SELECT * FROM mv_held", "reads the materialized view mv_held, which the read cannot lock"},
      {"SELECT last_value FROM seq_held", "reads the sequence seq_held, which the read cannot"},
      {"SELECT * FROM v_over_hidden", "reads t_hidden, which its role may not select"},
      {"SELECT * FROM v_over_hidden_view", ", which its role may not select"},
  };
  const std::string before = marks();
  for (const auto& c : cases) {
    auto r = go(run(*reader_engine_, "", c.text, agent_read()));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << c.text << ": " << r.error();
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.text << ": " << r.error();
    auto v = go(classify(*reader_engine_, c.text, Caller::agent));
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_TRUE(v->write) << c.text;
  }
  EXPECT_EQ(marks(), before);
}

TEST_F(KnownReads, WhatAgentsReadEveryDayStillRuns) {
  const std::string before = marks();
  const std::string reads[] = {
      "SELECT count(*) FROM t",
      "SELECT a, b FROM t WHERE a BETWEEN 2 AND 5 ORDER BY a DESC LIMIT 3",
      "SELECT b, count(*) FROM t GROUP BY b HAVING count(*) > 0 ORDER BY 2",
      "SELECT DISTINCT a % 3 FROM t",
      "SELECT x.a FROM t x JOIN t y USING (a) WHERE x.a IN (SELECT a FROM t WHERE a < 4)",
      "SELECT a FROM t UNION SELECT a + 100 FROM t ORDER BY 1",
      "SELECT row_number() OVER (PARTITION BY a % 2 ORDER BY a) FROM t",
      "SELECT CASE a WHEN 1 THEN 'one' ELSE 'many' END FROM t",
      "SELECT greatest(1, 2), least('a', 'b'), nullif(a, 2), coalesce(b, '') FROM t",
      "SELECT * FROM everyday ORDER BY feeling",
      "SELECT feeling, count(*) FROM everyday GROUP BY feeling",
      "SELECT (e.p).x, (e.p).y, tags[1], doc->>'k', doc @> '{\"k\": 1}' FROM everyday e",
      "SELECT * FROM v_everyday",
      "SELECT 'high'::feeling, 3::d_positive, ROW(1, 'a')::pair",
      "SELECT to_json(e) FROM everyday e",
      "SELECT len_twin('abc'), len_twin(NULL)",
      "SELECT '[1,2]'::floatrange, floatrange(1, 3) @> 2.0::float8, '{[1,2]}'::floatmultirange",
      "SELECT count(*) FROM t TABLESAMPLE bernoulli (50) REPEATABLE (1)",
      "SELECT to_tsvector('english', b) @@ to_tsquery('english', 'x') FROM t",
      "SELECT now() IS NOT NULL, random() < 2, pg_size_pretty(pg_total_relation_size('t'))",
      "SELECT table_name, column_name, data_type FROM information_schema.columns WHERE "
      "table_schema = 'public' ORDER BY 1, 2",
      "SELECT c.relname, n.nspname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
      "n.oid = c.relnamespace WHERE c.relkind = 'r' AND n.nspname = 'public'",
      "SELECT pg_get_viewdef('v_everyday'::regclass), format_type(atttypid, atttypmod) FROM "
      "pg_attribute WHERE attrelid = 't'::regclass AND attnum > 0",
      "SELECT count(*) FROM pg_stat_activity",
      "EXPLAIN SELECT * FROM t WHERE a = 3",
      "SHOW search_path",
      "SELECT 1",
  };
  for (const std::string& text : reads) expect_reads(*reader_engine_, text);
  EXPECT_EQ(marks(), before);
}

}  // namespace
}  // namespace rz
