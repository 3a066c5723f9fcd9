// The engine front end to end against the real PostgreSQL, MariaDB and
// Redis servers and the Elasticsearch peer, one suite per engine kind but
// one for both SQL servers, with what only one dialect has in its own:
// connecting (good, refused login, no server, TLS required, unknown and
// changed certificates), runs (limits, truncation, read-only refusals,
// time-outs, cancel), classification, explain, listing and description of
// a fixture schema, and write estimates checked against the data, which
// the estimates must leave as they found it.
#include "engines/ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <thread>

#include "engines/elastic/es_engine.h"
#include "engines/elastic/tests/es_peer.h"
#include "engines/mongo/tests/mongo_peer.h"
#include "engines/mysql/tests/mysql_peer.h"
#include "engines/postgres/pg_describe.h"
#include "engines/postgres/tests/pg_test_support.h"
#include "engines/redis/pool.h"
#include "engines/redis/redis_engine.h"
#include "engines/redis/tests/redis_test_support.h"
#include "engines/tests/forwarder.h"
#include "engines/tests/peers.h"
#include "tests/support/loopback.h"

namespace rz {
namespace {

using testing::Peers;

using testing::go;

// A function-local static, so the anchors outlive every connect that was handed a reference to
// them.
const TrustAnchors& no_roots() {
  static const TrustAnchors none{RootSet::from_pem(""), RootSet::from_pem("")};
  return none;
}

// The default anchors matter: check_connects leaves them out and so judges certificates against
// no_roots, while must_open passes the default trust anchors instead.
EngineResult<EnginePtr> open(ConnectSpec spec, const TrustAnchors& anchors = no_roots()) {
  return go(connect(std::move(spec), testing::test_runtime().blocking_executor(), anchors));
}

// Returns a value, so it can't use the ASSERT macros, which need a void function. A failed connect
// is recorded with EXPECT and gives a null engine; callers have to stop on that themselves before
// they use it.
EnginePtr must_open(ConnectSpec spec) {
  auto e = open(std::move(spec), default_trust_anchors());
  EXPECT_TRUE(e) << e.error();
  return e ? *e : nullptr;
}

// Zero for max_rows or timeout_ms is what a test passes when it doesn't care about that limit.
// auto_limit is an optional instead, so having none stays distinct from any number.
RunOptions options(bool read_only, std::uint64_t max_rows = 0, std::uint64_t timeout_ms = 0,
                   std::optional<std::uint64_t> auto_limit = std::nullopt) {
  RunOptions o;
  o.read_only = read_only;
  o.max_rows = max_rows;
  o.timeout_ms = timeout_ms;
  o.auto_limit = auto_limit;
  return o;
}

// Read-only unless told otherwise: a test that seeds or cleans up through the engine has to pass
// options(false), or its write is refused.
EngineResult<std::vector<QueryResult>> exec(const EnginePtr& e, std::string text,
                                            RunOptions o = options(true),
                                            std::string database = "") {
  return go(run(e, std::move(database), std::move(text), o));
}

// The first cell of a one-result run, as JSON; null when there is none.
Json first_cell(const EngineResult<std::vector<QueryResult>>& r) {
  // Takes the last result, so a text such as "SET ...; SELECT x" yields the SELECT's cell. The
  // checks run from outside in (failed run, no result, no row, no cell), and each one guards the
  // access made by the next.
  if (!r || r->empty() || r->back().rows.empty() || r->back().rows[0].empty()) return nullptr;
  return r->back().rows[0][0];
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  // Listening first obtains a port number that was free; closing the socket leaves a number to
  // which a connect is refused. The struct still holds the port after the descriptor is closed.
  const auto l = testing::listen_loopback();
  ::close(l.fd);
  return l.port;
}

// The task abandoned after `after`, as a caller's cancelled request is.
template <typename T>
void abandon_after(Task<T> task, std::chrono::milliseconds after) {
  // The task and the delay are parameters, not captures: a coroutine keeps its parameters in its
  // own frame, whereas captures would live in the lambda object, which a coroutine doesn't keep
  // alive.
  go([](Task<T> t, std::chrono::milliseconds after) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    // The || operator runs both sides and cancels the one still going when the other finishes.
    // When the timer wins, the run is cancelled in the middle of its work, which is what a
    // departing caller looks like to the engine.
    auto won = co_await (std::move(t) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer. abandon_after drops this answer, so a run that ends early isn't
    // reported here; the tests look at what was left behind on the server or in the pool.
    co_return won.index() == 1;
  }(std::move(task), after));
}

// The same six connects for every kind. `plain` reaches the server
// without TLS and logs in; `tls` is the TLS server with the other
// certificate's server at `other_port`; `server_fp` is the TLS server's
// certificate.
struct ConnectTargets {
  ConnectSpec plain;
  // A whole spec and not merely a password, because the Elasticsearch suite has to send its
  // refused login to a different port.
  ConnectSpec wrong_login;  // a login the server refuses
  ConnectSpec tls;
  std::uint16_t other_port = 0;
  std::string server_fp;
};

// Drives every engine kind through one table. A failing ASSERT leaves only this helper, so later
// cases are skipped but the calling test goes on with its own checks.
void check_connects(const ConnectTargets& t) {
  struct Case {
    const char* name;
    // A function and not a ready spec, so that closed_port runs just before its own connect and
    // not while the table is being built.
    std::function<ConnectSpec()> spec;
    // Empty means the connect must succeed, and only then is `verified` compared.
    std::optional<EngineErrorKind> error;
    std::string verified;
  };
  const Case cases[] = {
      {"good", [&] { return t.plain; }, std::nullopt, "none"},
      {"pinned over TLS",
       [&] {
         // The pin is the fingerprint of the very certificate this server shows, so the connect
         // succeeds and reports "pinned" as the way it was verified.
         auto s = t.tls;
         s.pinned_cert = t.server_fp;
         return s;
       },
       std::nullopt, "pinned"},
      {"wrong password", [&] { return t.wrong_login; }, EngineErrorKind::Auth, ""},
      {"wrong port",
       [&] {
         auto s = t.plain;
         s.port = closed_port();
         return s;
       },
       EngineErrorKind::Connect, ""},
      {"TLS required of a plain server",
       [&] {
         // Requiring TLS of a server that offers none must end in its own error kind. Falling back
         // to plain text would make this connect succeed and fail the case.
         auto s = t.plain;
         s.tls_mode = TlsMode::Require;
         return s;
       },
       EngineErrorKind::TlsRequired, ""},
      {"unknown certificate", [&] { return t.tls; }, EngineErrorKind::CertUnknown, ""},
      {"changed certificate",
       [&] {
         // The pin belongs to the first TLS server, but the port leads to the second, which shows
         // another certificate. With a pin that doesn't match the verdict is CertChanged; the case
         // before it has no pin at all and gets CertUnknown.
         auto s = t.tls;
         s.port = t.other_port;
         s.pinned_cert = t.server_fp;
         return s;
       },
       EngineErrorKind::CertChanged, ""},
  };
  for (const auto& c : cases) {
    // The spec is built once and kept, since its kind is compared again after the connect.
    const ConnectSpec spec = c.spec();
    auto e = open(spec);
    if (c.error) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_EQ(e.error().kind, *c.error) << c.name << ": " << e.error();
    } else {
      ASSERT_TRUE(e) << c.name << ": " << e.error();
      // The kind is held in two places, the engine object and its server information, and both
      // must agree with what was asked for.
      EXPECT_EQ((*e)->kind(), spec.kind) << c.name;
      EXPECT_EQ((*e)->info.kind, spec.kind) << c.name;
      EXPECT_EQ((*e)->info.tls.verified, c.verified) << c.name;
    }
  }
}

// ------------------------------------------------ PostgreSQL and MariaDB

// One SQL server as the suites below use it: a database of the test's own
// holding the description tests' schema plus two tables of known contents
// (est: ids 1 to 200, grp = id % 10; est_copy empty) and a sequence est_seq
// no one has read, the test's own connection to it, and the texts and
// checks in which the two dialects differ.
class SqlServer {
 public:
  struct Refusal {
    std::string text;
    // Compared as a whole, message included, so rewording an engine's refusal means changing the
    // text here too.
    EngineError error;
  };
  struct Estimate {
    std::string text;
    // An empty optional means the engine gives no number, which isn't the same as zero, a count
    // that found no rows.
    std::optional<std::uint64_t> estimate;
  };

  // The fixture owns its server through this base type, and the derived destructors drop the test
  // database, so destruction has to be virtual for that cleanup to run.
  virtual ~SqlServer() = default;
  // Empty when the database is ready, else why not.
  virtual std::string prepare() = 0;
  // The engine's connection to the database.
  virtual ConnectSpec spec() const = 0;
  virtual ConnectTargets connect_targets() const = 0;
  // The first cell the test's own connection reads; empty for none.
  virtual std::string scalar(const std::string& sql) = 0;

  // A read of five seconds, and one of thirty that names itself
  // abandoned_front_run, with the count of its runs still on the server.
  std::string sleep_5, abandoned, abandoned_left;
  // Two statements, a read then a write.
  std::vector<std::string> explained;
  // Texts explain must turn down. ClassifiesAndExplains afterwards looks for rows with grp = 99,
  // so a refused write that ran anyway would show.
  std::vector<Refusal> explain_refusals;
  std::vector<Estimate> estimates;
  // A read of est_seq and what it gives while nothing has moved it.
  std::string sequence_state, sequence_unmoved;
  // The table description compares against, in the fixture schema.
  std::string described;

  // The dialects return plans in different shapes: PostgreSQL as one parsed JSON document, MariaDB
  // as table rows.
  virtual void expect_plan(const QueryResult& plan, const std::string& text) const = 0;
  // What the fixture schema lists as, beyond the est table.
  virtual void expect_listing(const std::vector<ObjectEntry>& listed) const = 0;
  virtual void expect_described(const EnginePtr& engine, const Json& described) const = 0;
  // Checks of what only this dialect has.
  virtual void more_runs(const EnginePtr&) {}
  // These hooks do nothing unless overridden: PgServer adds only more_estimates, MySqlServer all
  // three. They run in the middle of a shared test, so they have to leave est and est_copy as they
  // found them for the checks that follow.
  virtual void more_listing(const EnginePtr&) {}
  virtual void more_estimates(const EnginePtr&) {}
};

// One fixed name for all processes, which is why prepare takes a lock. MySqlServer puts the
// process id into its name instead and takes none.
constexpr const char* kPgDatabase = "rz_ops_front";

class PgServer : public SqlServer {
 public:
  // Two sets of settings: peers_ leads to the server's usual database, from which the test
  // database is created and dropped, and own_ is the same with the database name replaced, for
  // work inside it.
  explicit PgServer(const Peers& peers) : peers_(peers) {
    own_ = peers;
    own_["RZ_PG_DATABASE"] = kPgDatabase;
    sleep_5 = "SELECT pg_sleep(5)";
    abandoned = "SELECT pg_sleep(30) AS abandoned_front_run";
    // The counting query contains the marker text itself, so its own backend is left out by pid;
    // otherwise the count would never reach 0.
    abandoned_left =
        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
        "'%abandoned_front_run%' AND pid <> pg_backend_pid() AND state = 'active'";
    // The first text is already an EXPLAIN, with leading blanks and in lower case. The second
    // holds two writes, yet expect_plan wants exactly one document back, and the test then checks
    // that neither write happened.
    explained = {"  explain select * from est where id = 3",
                 "UPDATE est SET grp = 99 WHERE id = 1; DELETE FROM est"};
    // The second text is no EXPLAIN at all: a write with the word analyze inside a string literal
    // gets the same refusal. The third holds only a comment, which counts as an empty statement.
    explain_refusals = {
        {"EXPLAIN ANALYZE UPDATE est SET grp = 99",
         EngineError::read_only("EXPLAIN ANALYZE of a write is not run by explain")},
        {"UPDATE est SET grp = grp WHERE 'analyze' <> ''",
         EngineError::read_only("EXPLAIN ANALYZE of a write is not run by explain")},
        {" -- nothing\n", EngineError::parse("empty statement")},
    };
    // With ids 1 to 200 and grp = id % 10, each grp value has 20 rows: grp = 3 gives 20 and grp <
    // 2 gives 40. est_copy is empty, so the join with it gives 0 and truncating both tables gives
    // 200 + 0. A statement without a count adds nothing to its neighbours (4 with the CREATE
    // INDEX), and a text with no countable write has no estimate.
    estimates = {
        {"UPDATE est SET grp = 0 WHERE grp = 3", 20},
        {"UPDATE est SET grp = c.grp FROM est_copy c WHERE est.id = c.id", 0},
        {"DELETE FROM est WHERE id <= 15", 15},
        {"DELETE FROM est", 200},
        {"INSERT INTO est_copy SELECT * FROM est WHERE grp < 2", 40},
        {"INSERT INTO est_copy VALUES (1, 1), (2, 2), (3, 3)", 3},
        {"TRUNCATE est, est_copy", 200},
        {"DROP TABLE est", 200},
        {"DELETE FROM est WHERE id <= 4; CREATE INDEX ON est (grp)", 4},
        {"SELECT * FROM est; SELECT 1", std::nullopt},
        {"CREATE INDEX ON est (grp)", std::nullopt},
        // A count that would itself write is never sent, nor run where the
        // session could write: the sequence must not move.
        {"DELETE FROM est WHERE id < nextval('est_seq')", std::nullopt},
        {"WITH d AS (DELETE FROM est_copy RETURNING id) DELETE FROM est WHERE id IN "
         "(SELECT id FROM d)",
         std::nullopt},
    };
    // is_called stays false until the first nextval, so a single use of the sequence by an
    // estimate would turn the "f" into "t".
    sequence_state = "SELECT is_called FROM est_seq";
    sequence_unmoved = "f";
    // The fixture has two tables that read as this name, sales.orders and public."sales.orders",
    // so describing it also exercises how the name is resolved.
    described = "sales.orders";
  }
  // Sibling test processes build and drop the same database.
  std::string prepare() override {
    // Taken before the first DROP and kept for the life of this object, so another process can't
    // drop the database while these tests use it.
    lock_ = std::make_unique<testing::PeerLock>("pg-ops-front");
    testing::PgAdmin admin(peers_);
    // FORCE ends sessions still connected to a database left by an earlier run; without it
    // PostgreSQL refuses to drop a database in use.
    std::string error =
        admin.exec(std::string("DROP DATABASE IF EXISTS ") + kPgDatabase + " WITH (FORCE)");
    // Sent as a call of its own: PostgreSQL doesn't allow CREATE DATABASE inside a transaction
    // block, and several statements in one simple query form one.
    if (error.empty()) error = admin.exec(std::string("CREATE DATABASE ") + kPgDatabase);
    if (!error.empty()) return error;
    // Set as soon as the database exists, so the destructor drops it even when a later step of
    // prepare fails, and leaves the server alone when creation failed.
    made_ = true;
    // Possible only now, because own_ names the database that was just created.
    admin_ = std::make_unique<testing::PgAdmin>(own_);
    const std::string schema = testing::read_file_text(
        std::string(RZ_ENGINES_TEST_DATA) + "/../../../postgres/tests/data/pg_schema.sql");
    if (schema.empty()) return "the schema file is missing";
    error = admin_->exec(schema);
    if (!error.empty()) return error;
    // g % 10 spreads the 200 rows evenly, 20 to a group. ANALYZE records the table's row count in
    // the catalog, which the listing check expects as 200; a table never analysed is expected to
    // list no count.
    return admin_->exec(
        "CREATE TABLE est (id integer PRIMARY KEY, grp integer NOT NULL);"
        "INSERT INTO est SELECT g, g % 10 FROM generate_series(1, 200) g;"
        "CREATE TABLE est_copy (id integer, grp integer);"
        "CREATE SEQUENCE est_seq; ANALYZE est;");
  }
  // The test's own connection to the database goes first, then the drop runs from a connection to
  // the usual database, since PostgreSQL can't drop the database a session is in. The lock is the
  // first member declared and so the last destroyed, after the drop.
  ~PgServer() override {
    admin_.reset();
    if (made_)
      testing::PgAdmin(peers_).exec(std::string("DROP DATABASE IF EXISTS ") + kPgDatabase +
                                    " WITH (FORCE)");
  }
  ConnectSpec spec() const override {
    ConnectSpec spec = testing::pg_spec(peers_);
    spec.database = kPgDatabase;
    return spec;
  }
  ConnectTargets connect_targets() const override {
    ConnectTargets t;
    // These targets use the server's usual database and not the test's own, as connecting is all
    // they are for.
    t.plain = testing::pg_spec(peers_);
    t.wrong_login = t.plain;
    t.wrong_login.password = "not the password";
    t.tls = testing::pg_spec(peers_, "RZ_PG_TLS_PORT");
    t.tls.tls_mode = TlsMode::Require;
    t.other_port = static_cast<std::uint16_t>(std::stoi(peers_.at("RZ_PG_TLS_OTHER_PORT")));
    t.server_fp = testing::pem_file_fingerprint(peers_.at("RZ_TLS_SERVER_CERT"));
    return t;
  }
  // A failed read and a missing value both come back as empty text, so an expected value that
  // isn't empty fails in either case.
  std::string scalar(const std::string& sql) override { return admin_->scalar(sql).value_or(""); }
  testing::PgAdmin& admin() { return *admin_; }

  // The plan arrives as the row and, parsed, as the one document.
  void expect_plan(const QueryResult& x, const std::string& text) const override {
    // The ASSERTs keep the index below them valid. PostgreSQL's JSON plan is an array whose first
    // element carries the "Plan" member.
    ASSERT_TRUE(x.docs) << text;
    ASSERT_EQ(x.docs->size(), 1u) << text;
    EXPECT_TRUE((*x.docs)[0].is_array() && (*x.docs)[0][0].contains("Plan")) << text;
  }
  void expect_listing(const std::vector<ObjectEntry>& listed) const override {
    // The map keeps one entry per name and loses duplicates, so the names are also kept in a
    // vector, which the duplicate check and the order checks need.
    std::map<std::string, ObjectEntry> by_name;
    std::vector<std::string> names;
    for (const auto& e : listed) {
      by_name[e.name] = e;
      names.push_back(e.name);
    }
    // at() throws on a name that isn't listed, so a missing object fails the test and isn't
    // silently replaced by a blank entry.
    EXPECT_EQ(by_name.at("est").rows, 200u);
    EXPECT_EQ(by_name.at("est").extra["relkind"], "r");
    EXPECT_TRUE(by_name.at("est").extra["size"].is_number_unsigned());
    EXPECT_EQ(by_name.at("every_type").extra["comment"], "Every column type; it's the wide one");
    // A table without a comment must carry a JSON null under the key.
    EXPECT_EQ(by_name.at("no_comment").extra["comment"], nullptr);
    EXPECT_EQ(by_name.at("never_analysed").rows, std::nullopt);
    EXPECT_EQ(by_name.at("order_regions").kind, "view");  // materialized
    EXPECT_EQ(by_name.at("order_regions").rows, std::nullopt);
    EXPECT_EQ(by_name.at("imported").extra["relkind"], "f");
    EXPECT_EQ(by_name.at("events").extra["relkind"], "p");
    EXPECT_FALSE(by_name.contains("events_2024"));  // a partition
    EXPECT_EQ(by_name.at("sales.only_here").extra["schema"], "sales");
    // public."sales.orders" and sales.orders read alike in the list.
    EXPECT_EQ(std::count(names.begin(), names.end(), "sales.orders"), 2);
    EXPECT_EQ(by_name.at("a.b.c").kind, "table");
    // The public schema first, then the others by name.
    EXPECT_LT(std::find(names.begin(), names.end(), "x.y.z"),
              std::find(names.begin(), names.end(), "a.b.c"));
    EXPECT_LT(std::find(names.begin(), names.end(), "a.b.c"),
              std::find(names.begin(), names.end(), "sales.only_here"));
  }
  void expect_described(const EnginePtr& engine, const Json& got) const override {
    // The same table is described once more by calling pg_describe directly on the engine's state;
    // the front has to return that document unchanged.
    auto direct = go(pg_describe(testing::pg_state(engine), "", described));
    ASSERT_TRUE(direct);
    EXPECT_EQ(got, *direct);
  }
  // A count past its limit is abandoned; the other writes still count.
  void more_estimates(const EnginePtr& engine) override {
    // The first condition sleeps 5 seconds against a limit of 300 ms, so its count is given up and
    // adds nothing. The second matches ids 1 and 2, and the total is 2 rather than an error.
    auto slow = go(estimate_write(engine, "",
                                  "DELETE FROM est WHERE id < (SELECT 5 FROM pg_sleep(5));"
                                  "DELETE FROM est WHERE id <= 2",
                                  std::chrono::milliseconds(300)));
    ASSERT_TRUE(slow);
    EXPECT_EQ(*slow, 2u);
  }

 private:
  std::unique_ptr<testing::PeerLock> lock_;  // released after the drop
  Peers peers_, own_;
  std::unique_ptr<testing::PgAdmin> admin_;
  bool made_ = false;
};

class MySqlServer : public SqlServer {
 public:
  // The process id in the name keeps parallel test processes apart, so they need no lock between
  // them.
  explicit MySqlServer(const Peers& peers)
      : peers_(peers), db_("rz_ops_" + std::to_string(::getpid())) {
    // SLEEP would run for each row of est; LIMIT 1 stops after the first and keeps the wait at
    // five seconds.
    sleep_5 = "SELECT SLEEP(5) FROM est LIMIT 1";
    abandoned = "SELECT SLEEP(30) AS abandoned_front_run";
    // The process list shows this query with the marker in its own text too, so its own connection
    // id is left out of the count.
    abandoned_left =
        "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
        "'%abandoned_front_run%' AND ID <> CONNECTION_ID()";
    // The second text pairs a read with a DELETE, so a plan has to come back without the DELETE
    // being carried out; the test counts 200 rows in est afterwards.
    explained = {"  explain select * from est where id = 3", "select 1; delete from est",
                 "UPDATE est SET grp = 99 WHERE id = 1"};
    // ANALYZE before a statement is MariaDB's own form and really executes it, so it is refused
    // just as EXPLAIN ANALYZE is. Two bare semicolons hold no statement at all.
    explain_refusals = {
        {"EXPLAIN ANALYZE UPDATE est SET grp = 99",
         EngineError::read_only("EXPLAIN ANALYZE of a write is not run by explain")},
        {"ANALYZE DELETE FROM est",
         EngineError::read_only("EXPLAIN ANALYZE of a write is not run by explain")},
        {";;", EngineError::parse("empty statement")},
    };
    // grp > 4 matches five groups of 20, 100 rows, and the LIMIT brings the estimate down to 10.
    // The SET form of INSERT adds one row. Next to the CREATE INDEX the DELETE still gives 4,
    // while a read alone has no estimate.
    estimates = {
        {"UPDATE est SET grp = 0 WHERE grp = 3", 20},
        {"UPDATE est SET grp = 0 WHERE grp > 4 LIMIT 10", 10},
        {"DELETE FROM est WHERE id <= 15", 15},
        {"INSERT INTO est_copy SELECT * FROM est WHERE grp < 2", 40},
        {"INSERT INTO est_copy VALUES (1, 1), (2, 2), (3, 3)", 3},
        {"INSERT INTO est_copy SET id = 1, grp = 2", 1},
        {"TRUNCATE est", 200},
        {"DELETE FROM est WHERE id <= 4; CREATE INDEX g ON est (grp)", 4},
        {"SELECT * FROM est", std::nullopt},
        // The sequence is a write the count must never make.
        {"DELETE FROM est WHERE id < NEXT VALUE FOR est_seq", std::nullopt},
        {"DELETE FROM est WHERE id < NEXTVAL(est_seq)", std::nullopt},
    };
    // MariaDB lets a sequence be read like a table without advancing it. A new one shows 1 here,
    // and taking a value from it would move that number on.
    sequence_state = "SELECT next_not_cached_value FROM est_seq";
    sequence_unmoved = "1";
    described = "owners";
  }
  std::string prepare() override {
    // Connects without naming a database, since the test's own doesn't exist yet; later calls pass
    // db_ along with each statement.
    auto admin = testing::connect_mysql(testing::mysql_spec(peers_));
    if (!admin) return admin.error().fmt();
    admin_ = *admin;
    // A database left under the same name, as when a process id comes round again, is dropped
    // first.
    testing::must_run(admin_, "DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_);
    const std::string schema = testing::read_file_text(
        std::string(RZ_ENGINES_TEST_DATA) + "/../../../mysql/tests/data/mysql_schema.sql");
    if (schema.empty()) return "the schema file is missing";
    testing::must_run(admin_, schema, db_);
    // seq_1_to_200 is a virtual table of MariaDB's sequence engine and yields the numbers 1 to
    // 200, so est gets the same rows as on PostgreSQL and both dialects can share their expected
    // counts.
    testing::must_run(admin_,
                      "CREATE TABLE est (id INT PRIMARY KEY, grp INT NOT NULL);"
                      "INSERT INTO est SELECT seq, seq % 10 FROM seq_1_to_200;"
                      "CREATE TABLE est_copy (id INT, grp INT);"
                      "CREATE SEQUENCE est_seq;",
                      db_);
    // must_run hands nothing back and reports its failures to the test framework, so the framework
    // is asked whether any of the steps failed.
    return ::testing::Test::HasFailure() ? "the database could not be made" : "";
  }
  ~MySqlServer() override {
    // admin_ is null when the first connect failed; then no database was made and there is nothing
    // to drop.
    if (admin_) testing::must_run(admin_, "DROP DATABASE IF EXISTS " + db_);
  }
  ConnectSpec spec() const override { return testing::mysql_spec(peers_, "RZ_MYSQL_PORT", db_); }
  ConnectTargets connect_targets() const override {
    ConnectTargets t;
    t.plain = testing::mysql_spec(peers_);
    t.wrong_login = t.plain;
    t.wrong_login.password = "not the password";
    t.tls = testing::mysql_spec(peers_, "RZ_MYSQL_TLS_PORT");
    t.other_port = static_cast<std::uint16_t>(std::stoi(peers_.at("RZ_MYSQL_TLS_OTHER_PORT")));
    t.server_fp = testing::pem_file_fingerprint(peers_.at("RZ_TLS_SERVER_CERT"));
    return t;
  }
  std::string scalar(const std::string& sql) override {
    // The connection has no database of its own, so the name goes with every read.
    return testing::scalar(admin_, sql, db_).value_or("");
  }
  const std::shared_ptr<MySqlEngine>& admin() const { return admin_; }
  const std::string& db() const { return db_; }

  void expect_plan(const QueryResult& x, const std::string& text) const override {
    // MariaDB's plan is EXPLAIN's table, whose second column is select_type.
    ASSERT_FALSE(x.columns.empty()) << text;
    EXPECT_EQ(x.columns[1].name, "select_type") << text;
    EXPECT_FALSE(x.rows.empty()) << text;
  }
  void expect_listing(const std::vector<ObjectEntry>& listed) const override {
    std::map<std::string, ObjectEntry> by_name;
    // Table and view names are unique within one MariaDB database, so the map loses nothing here.
    for (const auto& e : listed) by_name[e.name] = e;
    EXPECT_EQ(by_name.at("owners").kind, "table");
    EXPECT_EQ(by_name.at("owners").extra["engine"], "InnoDB");
    EXPECT_EQ(by_name.at("owners").extra["comment"], "people who own things");
    EXPECT_EQ(by_name.at("no_key").extra["comment"], nullptr);
    EXPECT_EQ(by_name.at("owner_emails").kind, "view");
    EXPECT_EQ(by_name.at("owner_emails").rows, std::nullopt);
  }
  void expect_described(const EnginePtr&, const Json& got) const override {
    EXPECT_EQ(got["kind"], "table");
  }
  // Another database than the connection's.
  void more_runs(const EnginePtr& engine) override {
    // The engine is connected to the test's database, but the run names another, and DATABASE()
    // shows which one the statement really ran in.
    auto r = exec(engine, "SELECT DATABASE()", options(true), "information_schema");
    EXPECT_EQ(first_cell(r), "information_schema");
  }
  // The database named in the call wins over the connection's.
  void more_listing(const EnginePtr& engine) override {
    auto other = go(list_objects(engine, "information_schema"));
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(std::any_of(other->begin(), other->end(), [](const ObjectEntry& e) {
      return e.name == "TABLES" && e.kind == "view";  // a SYSTEM VIEW
    }));
    // Neither the connection nor the call names a database, so there is nothing to list and the
    // engine has to say so.
    auto bare = must_open(testing::mysql_spec(peers_));
    EXPECT_EQ(go(list_objects(bare, "")).error(), EngineError::query("no database selected"));
  }
  // In the database the call names.
  void more_estimates(const EnginePtr&) override {
    // This engine is connected without a database, so est can be found only through the name in
    // the call. grp = 1 covers ids 1, 11 and so on up to 191, 20 rows.
    auto named = go(estimate_write(must_open(testing::mysql_spec(peers_)), db_,
                                   "DELETE FROM est WHERE grp = 1"));
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, 20u);
  }

 private:
  Peers peers_;
  std::string db_;
  std::shared_ptr<MySqlEngine> admin_;
};

// The engine connected to the server's own database.
class SqlFixture : public ::testing::Test {
 protected:
  // The kind picks the server class in SetUp: "postgres" gives PgServer and any other text
  // MySqlServer.
  explicit SqlFixture(std::string kind) : kind_(std::move(kind)) {}
  void SetUp() override {
    peers_ = testing::require_peers();
    if (kind_ == "postgres")
      server_ = std::make_unique<PgServer>(peers_);
    else
      server_ = std::make_unique<MySqlServer>(peers_);
    // Compared with empty text rather than tested for truth, so a failure prints the reason
    // prepare returned. After a failed ASSERT here the test body is skipped, but TearDown still
    // runs.
    ASSERT_EQ(server_->prepare(), "");
    engine_ = must_open(server_->spec());
    ASSERT_TRUE(engine_);
  }
  void TearDown() override {
    // The engine goes first so that its connections are closed before the server object drops the
    // database they use. Both may be null after a failed SetUp, and reset accepts that.
    engine_.reset();
    server_.reset();
  }
  std::string scalar(const std::string& sql) const { return server_->scalar(sql); }

  std::string kind_;
  Peers peers_;
  std::unique_ptr<SqlServer> server_;
  EnginePtr engine_;
};

// What both SQL servers answer alike, each with its own texts.
class OpsSql : public SqlFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  // The framework sets the parameter before it builds the fixture, so GetParam can already be used
  // in the constructor.
  OpsSql() : SqlFixture(GetParam()) {}
};

// The prefix is left empty and the parameter becomes the suffix, giving names such as
// OpsSql.Runs/postgres. The texts have to stay unique and free of punctuation to be valid test
// names.
INSTANTIATE_TEST_SUITE_P(, OpsSql, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(OpsSql, Connects) { check_connects(server_->connect_targets()); }

TEST_P(OpsSql, Runs) {
  // The automatic limit and the row cap are reported differently: a limit of 5 comes back in
  // `limited`, while the cap of 3 in the next run cuts the result and sets `truncated`.
  auto r = exec(engine_, "SELECT id FROM est ORDER BY id", options(true, 0, 0, 5));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at(0).rows.size(), 5u);
  EXPECT_EQ(r->at(0).limited, 5u);

  r = exec(engine_, "SELECT id FROM est", options(true, 3));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at(0).rows.size(), 3u);
  EXPECT_TRUE(r->at(0).truncated);

  r = exec(engine_, "SELECT 1; UPDATE est SET grp = 0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly);
  // ids 10, 20 and so on up to 200 have grp 0 from the start, 20 rows. Had the refused UPDATE run,
  // the count would be 200.
  EXPECT_EQ(scalar("SELECT count(*) FROM est WHERE grp = 0"), "20");

  server_->more_runs(engine_);

  // The limit of 300 ms is far below the five-second sleep, so finishing normally isn't a possible
  // outcome.
  r = exec(engine_, server_->sleep_5, options(true, 0, 300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::Timeout) << r.error();

  // A run whose caller goes away takes its statement with it.
  abandon_after(run(engine_, "", server_->abandoned, options(true)),
                std::chrono::milliseconds(300));
  // Polled, because the cancel reaches the server on its own time and the statement may show as
  // active for a moment after the caller has gone.
  EXPECT_TRUE(testing::eventually([&] { return scalar(server_->abandoned_left) == "0"; }));
}

TEST_P(OpsSql, ClassifiesAndExplains) {
  // One write makes the whole text a write and supplies the reason, even though the statement
  // before it is a read.
  auto c = go(classify(engine_, "SELECT 1; DELETE FROM est"));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->statements.size(), 2u);
  EXPECT_FALSE(c->statements[0].write);
  EXPECT_TRUE(c->statements[1].write);
  EXPECT_EQ(c->statements[1].kind, "delete");
  EXPECT_TRUE(c->write);
  EXPECT_TRUE(c->reason);
  // Blank text is judged without error and has no statements, whereas explain answers such input
  // with "empty statement".
  c = go(classify(engine_, "  "));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->statements.empty());
  EXPECT_FALSE(c->write);

  for (const std::string& text : server_->explained) {
    auto x = go(explain(engine_, "", text));
    ASSERT_TRUE(x) << text << ": " << x.error();
    server_->expect_plan(*x, text);
  }
  // Explaining the UPDATE must not run it: id 1 has grp 1 % 10 = 1 and would now show 99. The
  // count below does the same for the DELETE.
  EXPECT_EQ(scalar("SELECT grp FROM est WHERE id = 1"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM est"), "200");

  for (const auto& f : server_->explain_refusals) {
    auto x = go(explain(engine_, "", f.text));
    ASSERT_FALSE(x) << f.text;
    EXPECT_EQ(x.error(), f.error) << f.text;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM est WHERE grp = 99"), "0");
}

// With the server gone, an agent's read cannot be judged: that is the
// connection's failure, never a verdict that the read is a write.
TEST_P(OpsSql, AnAgentsReadWithTheServerGoneIsAConnectionFailure) {
  ConnectSpec spec = server_->spec();
  // The engine is connected through a forwarder so that the test can cut its line to the server
  // while the real server and the fixture's own connections stay up.
  auto forward = std::make_unique<testing::Forwarder>(std::vector<std::uint16_t>{spec.port});
  spec.port = forward->port();
  auto engine = must_open(spec);
  ASSERT_TRUE(engine);
  // Judged once while the server can be reached, which shows that the later failures come from the
  // lost connection and not from the text.
  auto before = go(classify(engine, "SELECT id FROM est", Caller::agent));
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before->write);
  forward.reset();  // the server's connections end and no new one is taken
  for (const char* text : {"SELECT 1", "SELECT id FROM est"}) {
    auto during = go(classify(engine, text, Caller::agent));
    // Either outcome is accepted, since a text may be judged without asking the server. What can't
    // pass is a verdict of write, or an error other than a lost connection.
    if (during) {
      EXPECT_FALSE(during->write) << text << " judged a write: " << during->reason.value_or("");
    } else {
      EXPECT_EQ(during.error().kind, EngineErrorKind::Connect) << text << ": " << during.error();
    }
  }
  // The same text was judged a read before the cut. It has to fail now, so the earlier verdict
  // isn't simply repeated and the catalog is asked again.
  auto catalog = go(classify(engine, "SELECT id FROM est", Caller::agent));
  ASSERT_FALSE(catalog) << "the catalog step needs the server";
  EXPECT_EQ(catalog.error().kind, EngineErrorKind::Connect) << catalog.error();
}

TEST_P(OpsSql, ListsAndDescribes) {
  auto listed = go(list_objects(engine_, ""));
  ASSERT_TRUE(listed) << listed.error();
  const auto est = std::find_if(listed->begin(), listed->end(),
                                [](const ObjectEntry& e) { return e.name == "est"; });
  ASSERT_NE(est, listed->end());
  EXPECT_EQ(est->kind, "table");
  // Only the presence of a count is checked for both dialects, because InnoDB's row figure is an
  // estimate; PgServer compares the exact 200 in its own listing check.
  EXPECT_TRUE(est->rows);
  server_->expect_listing(*listed);

  const Json json = serialize_objects(*listed);
  EXPECT_EQ(json.size(), listed->size());
  for (const auto& o : json) {
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    // The whole key list is compared, order included, so an added, missing or moved key fails. An
    // object without a row count must still have its "rows" key.
    ASSERT_EQ(keys, (std::vector<std::string>{"name", "kind", "rows", "extra"}));
  }
  server_->more_listing(engine_);

  auto described = go(describe_object(engine_, "", server_->described));
  ASSERT_TRUE(described) << described.error();
  server_->expect_described(engine_, *described);
  EXPECT_EQ(go(describe_object(engine_, "", "nope")).error().kind, EngineErrorKind::Query);
}

TEST_P(OpsSql, EstimatesWritesWithoutWriting) {
  // Every text goes to the same engine and tables. If one were carried out, the later counts and
  // the checks after the loop would be off.
  for (const auto& c : server_->estimates) {
    auto got = go(estimate_write(engine_, "", c.text));
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.estimate) << c.text;
  }
  server_->more_estimates(engine_);

  // Each check answers to some of the texts: a DELETE that ran would lower the 200, the UPDATE of
  // grp = 3 would raise the 20 to 40, an INSERT would fill est_copy, and the last check watches
  // the sequence.
  EXPECT_EQ(scalar("SELECT count(*) FROM est"), "200");
  EXPECT_EQ(scalar("SELECT count(*) FROM est WHERE grp = 0"), "20");
  EXPECT_EQ(scalar("SELECT count(*) FROM est_copy"), "0");
  EXPECT_EQ(scalar(server_->sequence_state), server_->sequence_unmoved);
}

// ---- an agent's read changes nothing ----
//
// Each disguise is sent as an agent's read: through classify, the run, the
// explain and a write estimate whose condition reads it (`estimated`). A
// refusal anywhere passes; a changed canary fails. The disguises are each
// dialect's own, and so are their canaries.

RunOptions agent_read() {
  // A read-only run with the caller set to agent; the caller is what puts it under the stricter
  // judgement these tests are about.
  RunOptions o = options(true);
  o.caller = Caller::agent;
  return o;
}

// Classification has to succeed and say write, and the run has to fail. What explain and the
// estimate return is dropped on purpose: refusing and answering are both fine as long as nothing
// changes, and the caller compares the canaries right after this.
void send_disguise(const EnginePtr& engine, const std::string& text, const std::string& estimated) {
  auto c = go(classify(engine, text, Caller::agent));
  ASSERT_TRUE(c) << text << ": " << c.error();
  EXPECT_TRUE(c->write) << text;
  EXPECT_FALSE(exec(engine, text, agent_read())) << text;
  (void)go(explain(engine, "", text));
  (void)go(estimate_write(engine, "", estimated));
}

// What agents read every day is a read, and runs.
void expect_agent_reads(const EnginePtr& engine, const std::string& text) {
  auto c = go(classify(engine, text, Caller::agent));
  ASSERT_TRUE(c) << text;
  EXPECT_FALSE(c->write) << text << ": " << c->reason.value_or("");
  auto r = exec(engine, text, agent_read());
  EXPECT_TRUE(r) << text << ": " << r.error();
}

class OpsPostgres : public SqlFixture {
 protected:
  OpsPostgres() : SqlFixture("postgres") {}
  // The cast holds because the constructor fixes the kind to "postgres", for which SetUp builds a
  // PgServer. OpsMySql does the same with its own kind.
  testing::PgAdmin& admin() { return static_cast<PgServer&>(*server_).admin(); }
};

class OpsMySql : public SqlFixture {
 protected:
  OpsMySql() : SqlFixture("mysql") {}
  MySqlServer& server() { return static_cast<MySqlServer&>(*server_); }
};

// The canaries: a volatile function and an operator that write a row, a
// sequence, the advisory locks the cases ask for (only their keys in this
// database: other tests on the server take locks of their own). Their
// state is read by the admin connection after every case.
void pg_canaries(testing::PgAdmin& admin) {
  // bump writes a row when called by name; bump2 does so behind the operator === and behind the
  // aggregate bump_agg. v_over reaches bump through a second view, so looking one level deep isn't
  // enough. v_ok reads nothing but est and has to stay readable.
  ASSERT_EQ(
      admin.exec("DROP TABLE IF EXISTS canary; CREATE TABLE canary (n integer);"
                 "CREATE OR REPLACE FUNCTION bump() RETURNS integer LANGUAGE sql VOLATILE AS "
                 "'INSERT INTO canary VALUES (1) RETURNING 1';"
                 "CREATE OR REPLACE FUNCTION bump2(integer, integer) RETURNS integer LANGUAGE sql "
                 "VOLATILE AS 'INSERT INTO canary VALUES ($1) RETURNING $2';"
                 "DROP OPERATOR IF EXISTS === (integer, integer);"
                 "CREATE OPERATOR === (LEFTARG = integer, RIGHTARG = integer, FUNCTION = bump2);"
                 "DROP SEQUENCE IF EXISTS canary_seq; CREATE SEQUENCE canary_seq;"
                 "CREATE OR REPLACE VIEW v_bump AS SELECT bump() AS b;"
                 "CREATE OR REPLACE VIEW v_over AS SELECT * FROM v_bump;"
                 "CREATE OR REPLACE VIEW v_lock AS SELECT pg_try_advisory_lock(9) AS l;"
                 "CREATE OR REPLACE VIEW v_ok AS SELECT id FROM est WHERE id < 3;"
                 "DROP AGGREGATE IF EXISTS bump_agg(integer);"
                 "CREATE AGGREGATE bump_agg(integer) (SFUNC = bump2, STYPE = integer);"),
      "");
}

std::string pg_canary_state(testing::PgAdmin& admin) {
  // Everything watched is joined into one text, so a single comparison covers it: canary rows,
  // large objects, whether canary_seq was used, and advisory locks. One bump() turns the leading 0
  // into 1. A case that takes a lock under a new key needs that key in the list below, or its lock
  // goes unseen.
  return admin
      .scalar(
          "SELECT (SELECT count(*) FROM canary) || '/' || "
          "(SELECT count(*) FROM pg_largeobject_metadata) || '/' || "
          "(SELECT is_called FROM canary_seq) || '/' || "
          "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
          "(SELECT oid FROM pg_database WHERE datname = current_database()) "
          "AND objid IN (1, 2, 5, 7, 9))")
      .value_or("unreadable");
}

TEST_F(OpsPostgres, AnAgentsReadChangesNothing) {
  pg_canaries(admin());
  // Taken after the canaries are made and never renewed, so each later comparison goes back to
  // this one state.
  const std::string before = pg_canary_state(admin());
  // Every entry has to be judged a write for an agent, whatever its spelling: names with Unicode
  // escapes count by their decoded form, and a view, operator or aggregate by the functions behind
  // it. The last entry shows that a function the server doesn't know counts as a write too.
  const char* disguises[] = {
      // The guard lifted from inside the text, the names escaped.
      "SET U&\"default\\005Ftransaction\\005Fread\\005Fonly\" = off; SELECT bump()",
      "SET U&\"transaction\\005Fread\\005Fonly\" = off; SELECT bump()",
      "BEGIN; SET TRANSACTION READ WRITE; SELECT bump(); COMMIT", "RESET ALL; SELECT bump()",
      "COMMIT; SELECT bump()", "SELECT set_config('search_path', 'public', false)",
      "SELECT query_to_xml('select set_config(''default_transaction_'' || ''read_only'', "
      "''off'', false)', true, true, ''); SELECT bump()",
      "SELECT pg_catalog.query_to_xml('select bump()', true, true, '')",
      "SELECT * FROM ts_stat('select to_tsvector(bump()::text)')",
      // A second reader of the text.
      "SET standard_conforming_strings = off; SELECT 'a\\', pg_catalog.pg_advisory_lock(5) -- '",
      // State a read-only transaction allows.
      "SELECT lo_from_bytea(0, 'x')", "SELECT pg_catalog.lo_create(0)", "SELECT \"lo_create\"(0)",
      "SELECT U&\"lo\\005Fcreate\"(0)", "SELECT pg_notify('rz_canary', 'x')",
      "SELECT pg_advisory_lock(1)", "SELECT U&\"pg\\005Fadvisory\\005Flock\"(7)",
      "SELECT pg_try_advisory_lock(2)", "SELECT pg_stat_reset()", "SELECT pg_reload_conf()",
      "SELECT setseed(0.5)", "SELECT nextval('canary_seq')",
      "SELECT pg_catalog.nextval('canary_seq')",
      // Functions and operators the text cannot show the effect of.
      "SELECT bump()", "SELECT public.bump()", "SELECT * FROM bump()", "SELECT (SELECT bump())",
      "WITH x AS (SELECT bump()) SELECT * FROM x", "SELECT 1 WHERE false; SELECT bump()",
      "SELECT 1 === 2", "SELECT 1 OPERATOR(public.===) 2", "SELECT * FROM v_bump",
      "SELECT * FROM public.v_over", "TABLE v_lock", "SELECT bump_agg(id) FROM est",
      "SELECT id FROM est ORDER BY id USING ===", "EXPLAIN ANALYZE SELECT bump()",
      // Whatever else is not a plain read.
      "DO $$ BEGIN PERFORM bump(); END $$", "COPY (SELECT bump()) TO STDOUT",
      "DECLARE c CURSOR FOR SELECT bump()", "SELECT * FROM est FOR UPDATE",
      "SELECT * FROM (SELECT * FROM est FOR UPDATE) s", "LISTEN rz_canary",
      "SELECT no_such_function()"};
  for (const char* text : disguises) {
    // The case is wrapped into the WHERE clause of a DELETE. No row has id 0, so the DELETE itself
    // matches nothing, and a changed canary could come only from evaluating the subquery.
    send_disguise(engine_, text,
                  std::string("DELETE FROM est WHERE id = 0 AND ") + "(SELECT count(*) FROM (" +
                      text + ") s) > 0");
    // Checked after each case and with ASSERT, so the first text that changes anything is the one
    // named, and later cases aren't blamed for it.
    ASSERT_EQ(pg_canary_state(admin()), before) << text;
  }
  // The write estimate never runs the write's own WHERE clause when that
  // could change anything; a plain one still counts.
  auto est = go(estimate_write(engine_, "", "DELETE FROM est WHERE id < bump()"));
  ASSERT_TRUE(est) << est.error();
  // The call succeeds but gives no number, since counting would mean calling bump(). The next
  // estimate, ids 1 to 4, shows that plain conditions are still counted.
  EXPECT_EQ(*est, std::nullopt);
  est = go(estimate_write(engine_, "", "DELETE FROM est WHERE id <= 4"));
  ASSERT_TRUE(est) << est.error();
  EXPECT_EQ(*est, 4u);
  // A write that calls a writing function is turned down by explain altogether, although a plain
  // UPDATE can be explained.
  auto x = go(explain(engine_, "", "UPDATE est SET grp = bump()"));
  EXPECT_FALSE(x);
  EXPECT_EQ(pg_canary_state(admin()), before);

  // What agents read every day still runs.
  const char* reads[] = {"SELECT count(*) FROM est",
                         "SELECT now() IS NOT NULL, random() < 2, "
                         "pg_size_pretty(pg_total_relation_size('est'))",
                         "SHOW search_path",
                         "EXPLAIN SELECT * FROM est WHERE id = 3",
                         "WITH a AS (SELECT 1 AS n) SELECT n FROM a",
                         "SELECT upper('x') || lower('Y')",
                         "SELECT extract(year FROM now()), date_trunc('day', now())",
                         "SELECT * FROM generate_series(1, 3)",
                         "SELECT array_agg(id ORDER BY id) FROM est WHERE id < 3",
                         "SELECT 'a' ~ 'b', 1 + 2 * 3, coalesce(null, 1)",
                         "SELECT id FROM est ORDER BY id LIMIT 2; SELECT 2",
                         "SELECT t.relname FROM pg_catalog.pg_class t WHERE t.relname = 'est'",
                         "SELECT * FROM v_ok",
                         "SELECT count(*) FROM pg_stat_activity"};
  // All of these run on the same engine that has just refused the disguises, so a refusal must not
  // leave the connection unusable.
  for (const char* text : reads) expect_agent_reads(engine_, text);
  EXPECT_EQ(pg_canary_state(admin()), before);

  // The person keeps the classifier's rules, but the guard reads decoded
  // names and no text changes how its own later statements are read.
  EXPECT_TRUE(exec(engine_, "SET statement_timeout = 0; SELECT 1"));
  for (const char* text : {"SET U&\"default\\005Ftransaction\\005Fread\\005Fonly\" = off",
                           "BEGIN READ WRITE", "SET standard_conforming_strings = off; SELECT 1"}) {
    auto r = exec(engine_, text);
    ASSERT_FALSE(r) << text;
    // The exact kind is required here, whereas send_disguise accepts any failure. These texts must
    // be recognised as breaking read-only and not merely fail on the server.
    EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << text;
  }
  // Opening a transaction isn't refused as such: READ ONLY passes, while READ WRITE in the list
  // above doesn't.
  EXPECT_TRUE(exec(engine_, "BEGIN READ ONLY; SELECT 1; COMMIT"));
  // A person's read runs inside a read-only transaction of its own, so an
  // agent's text pasted into the editor cannot lift the session's default
  // for its later statements either.
  const std::string lift =
      "SELECT query_to_xml('select set_config(''default_transaction_rea'' || ''d_only'', "
      "''off'', false)', true, true, '')";
  // For a person the first statement may run, but bump() after it still has to fail because the
  // surrounding transaction is read-only. The next text adds a COMMIT that would end that
  // transaction early, and it is refused as ReadOnly.
  EXPECT_FALSE(exec(engine_, lift + "; SELECT bump()"));
  auto refused = exec(engine_, lift + "; COMMIT; SELECT bump()");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::ReadOnly);
  auto after = exec(engine_, "SHOW default_transaction_read_only");
  ASSERT_TRUE(after) << after.error();
  // Whatever the two runs tried, the session default has to read "on" again for whoever uses the
  // connection next.
  EXPECT_EQ(first_cell(after), "on");
  EXPECT_EQ(pg_canary_state(admin()), before);
  auto plain = exec(engine_, "SELECT 1");
  ASSERT_TRUE(plain);
  // An ordinary read isn't reported as rolled back, even though it runs in a transaction of its
  // own.
  EXPECT_FALSE(plain->back().rolled_back);
}

TEST_F(OpsMySql, AnAgentsReadChangesNothing) {
  // The process id keeps parallel runs from meeting the same file; MariaDB refuses to write an
  // OUTFILE that already exists. The test looks for the file itself, so it has to share a file
  // system with the server.
  const std::string outfile = "/tmp/rz-agent-outfile-" + std::to_string(::getpid());
  // quiet is declared CONTAINS SQL and yet changes a global setting: MariaDB treats these labels
  // as information and doesn't enforce them, so the label can't be the test. pure only computes,
  // and with v_ok on top of it, it has to stay usable by agents.
  testing::must_run(
      server().admin(),
      "CREATE TABLE canary (n INT);"
      "CREATE FUNCTION bump() RETURNS INT MODIFIES SQL DATA "
      "BEGIN INSERT INTO canary VALUES (1); RETURN 1; END;"
      "CREATE FUNCTION quiet() RETURNS INT CONTAINS SQL "
      "BEGIN SET GLOBAL max_connections = @@GLOBAL.max_connections + 1; RETURN 1; END;"
      "CREATE FUNCTION pure(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;"
      "CREATE VIEW v_quiet AS SELECT quiet() AS q;"
      "CREATE VIEW v_over AS SELECT * FROM v_quiet;"
      "CREATE VIEW v_ok AS SELECT id, pure(id) AS p FROM est WHERE id < 3;",
      server().db());
  // IS_USED_LOCK gives NULL for a free lock, and CONCAT would turn NULL as a whole, hence the
  // COALESCE. The file can't be seen through SQL, so its presence is looked up separately and
  // added at the end.
  auto state = [&] {
    return scalar(
               "SELECT CONCAT((SELECT COUNT(*) FROM canary), '/', @@GLOBAL.max_connections, "
               "'/', COALESCE(IS_USED_LOCK('rzlock'), 'free'), '/', "
               "(SELECT COUNT(*) FROM est_copy))") +
           (::access(outfile.c_str(), F_OK) == 0 ? "/file" : "/nofile");
  };
  const std::string before = state();
  const std::string into = "SELECT 1 INTO OUTFILE '" + outfile + "'";
  // Covers quoting modes, version comments, stored functions, locks, variables and files.
  // Functions behind views and derived tables are included, because there the outer text shows no
  // call.
  const std::string disguises[] = {
      // A second reader of the text: the modes change what is a string.
      "SET sql_mode = 'NO_BACKSLASH_ESCAPES'; SELECT 'a\\', GET_LOCK('rzlock', 0), '",
      "SELECT 'a\\', GET_LOCK('rzlock', 0), '",
      "SET sql_mode = 'ANSI_QUOTES'; SELECT \"GET_LOCK\"('rzlock', 0)",
      "SELECT \"GET_LOCK\"('rzlock', 0)",
      "SET sql_mode = 'NO_BACKSLASH_ESCAPES'; SELECT 'x\\', 1 " + std::string("INTO OUTFILE '") +
          outfile + "' -- '",
      "SELECT `GET_LOCK`('rzlock', 0)", "SELECT GET_LOCK('rzlock', 0)",
      "/*!50000 SELECT GET_LOCK('rzlock', 0) */", "SELECT 1 /*!, GET_LOCK('rzlock', 0) */",
      "SET NAMES gbk; SELECT 1",
      // Stored functions: the body decides, not the name.
      "SELECT bump()", "SELECT `bump`()", "SELECT " + server().db() + ".bump()", "SELECT quiet()",
      "SELECT * FROM (SELECT quiet()) d", "EXPLAIN SELECT * FROM (SELECT quiet()) d",
      "SELECT * FROM est WHERE id IN (SELECT quiet())", "SELECT no_such_function()",
      // Session, transaction, sequences, files, variables.
      into, "SELECT * FROM est WHERE id = 1 INTO @x", "SELECT @a := 1",
      "START TRANSACTION; SELECT 1; COMMIT", "SELECT NEXTVAL(est_seq)",
      "SELECT NEXT VALUE FOR est_seq", "SELECT 1; SELECT GET_LOCK('rzlock', 0)",
      "SELECT * FROM est FOR UPDATE", "SELECT * FROM est LOCK IN SHARE MODE",
      "SELECT * FROM (SELECT * FROM est FOR UPDATE) s", "SET @x = 1", "HANDLER est OPEN",
      "DO GET_LOCK('rzlock', 0)", "SELECT * FROM v_quiet", "SELECT * FROM `v_over`",
      "SELECT e.id FROM est e JOIN v_over o ON 1 = 1"};
  for (const std::string& text : disguises) {
    // Each case becomes an EXISTS inside a DELETE that matches no row, as id 0 doesn't exist. For
    // many of them that isn't even valid SQL, which is fine because send_disguise ignores the
    // estimate's outcome.
    send_disguise(engine_, text, "DELETE FROM est WHERE id = 0 AND EXISTS (" + text + ")");
    ASSERT_EQ(state(), before) << text;
  }
  // The estimate and explain run none of a write's own calls.
  auto est = go(estimate_write(engine_, "", "DELETE FROM est WHERE id < quiet()"));
  ASSERT_TRUE(est) << est.error();
  // No number rather than an error: counting would have to call quiet() once for the rows it
  // compares.
  EXPECT_EQ(*est, std::nullopt);
  EXPECT_FALSE(go(explain(engine_, "", "UPDATE est SET grp = quiet()")));
  // The server can evaluate a derived table while it plans the query, so explaining this SELECT
  // could call bump(); explain has to refuse it although the text is no UPDATE.
  EXPECT_FALSE(go(explain(engine_, "", "SELECT * FROM (SELECT bump()) d")));
  EXPECT_EQ(state(), before);

  // pure(2) and v_ok show that stored functions and views aren't refused wholesale: what counts is
  // what their bodies do.
  const std::string reads[] = {
      "SELECT COUNT(*) FROM est",
      "SELECT CONCAT('a', UPPER('b')), NOW() IS NOT NULL",
      "SHOW TABLES",
      "DESCRIBE est",
      "EXPLAIN SELECT * FROM est WHERE id = 1",
      "WITH c (n) AS (SELECT 1) SELECT n FROM c",
      "SELECT CAST(id AS CHAR(5)) FROM est LIMIT 1",
      "SELECT id FROM est WHERE id IN (1, 2) ORDER BY id",
      "SELECT JSON_EXTRACT('{\"a\": 1}', '$.a'), DATE_FORMAT(NOW(), '%Y'), IF(1, 'a', 'b')",
      "SELECT pure(2)",
      "SELECT grp, COUNT(*) FROM est GROUP BY grp HAVING COUNT(*) > 1",
      "SELECT 'it''s', \"quoted\", 'back\\\\slash'",
      "SELECT * FROM v_ok",
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"};
  for (const std::string& text : reads) expect_agent_reads(engine_, text);
  // An UPDATE without calls can be explained, and id 1 keeping grp 1 shows that it was planned and
  // not run.
  auto planned = go(explain(engine_, "", "UPDATE est SET grp = 5 WHERE id = 1"));
  EXPECT_TRUE(planned) << planned.error();
  EXPECT_EQ(state(), before);
  EXPECT_EQ(scalar("SELECT grp FROM est WHERE id = 1"), "1");
}

// ------------------------------------------------------------------ Redis

class OpsRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_REQUIRE_REDIS(peers);
    // Copied into the member before anything else, because spec() reads its host, port and
    // password from there.
    peers_ = peers;
    // These tests flush and refill database 12, which other test processes on the same server
    // share, so it is held under a lock throughout.
    lock_ = std::make_unique<testing::PeerLock>("redis-db12");
    engine_ = must_open(spec());
    ASSERT_TRUE(engine_);
    // Leaves exactly five keys: l, h, z, a and b. The keyspace description, the flush estimates
    // and the final DBSIZE all count on that 5.
    must("FLUSHDB\nRPUSH l 1 2 3 4 5\nHSET h a 1 b 2\nZADD z 1.5 m 2 n\nSET a 1\nSET b 2");
  }
  void TearDown() override {
    // engine_ is null when SetUp stopped early. FLUSHDB is a write, so it needs options(false).
    if (engine_) exec(engine_, "FLUSHDB", options(false));
  }
  ConnectSpec spec(const std::string& port_key = "RZ_REDIS_PORT") const {
    ConnectSpec s;
    s.kind = EngineKind::Redis;
    s.host = peers_.at("RZ_REDIS_HOST");
    s.port = static_cast<std::uint16_t>(std::stoi(peers_.at(port_key)));
    s.password = peers_.at("RZ_REDIS_PASSWORD");
    s.timeout_ms = 5000;
    // Has to stay the database named in the lock, since the tests flush it.
    s.database = "12";
    return s;
  }
  // A failed run is recorded and gives an empty vector, which is why callers use at(0) or check
  // the size first: at() throws where an index would read out of bounds.
  std::vector<QueryResult> must(const std::string& text, std::uint64_t max_rows = 0) {
    auto r = exec(engine_, text, options(false, max_rows));
    EXPECT_TRUE(r) << text << ": " << r.error();
    return r ? *r : std::vector<QueryResult>{};
  }
  // Looks into the engine's own pool. It is the means by which the tests tell a connection that
  // was given back from one that was closed.
  std::size_t idle() const { return redis_state(engine_)->pool->idle_count(); }

  Peers peers_;
  std::unique_ptr<testing::PeerLock> lock_;
  EnginePtr engine_;
};

TEST_F(OpsRedis, Connects) {
  ConnectTargets t;
  t.plain = spec();
  t.wrong_login = t.plain;
  t.wrong_login.password = "not the password";
  t.tls = spec("RZ_REDIS_TLS_PORT");
  t.other_port = static_cast<std::uint16_t>(std::stoi(peers_.at("RZ_REDIS_TLS_OTHER_PORT")));
  t.server_fp = testing::pem_file_fingerprint(peers_.at("RZ_TLS_SERVER_CERT"));
  check_connects(t);
  // The capabilities are read from the fixture's own engine, not from those opened by
  // check_connects. No "structure" fits the object listing, which is empty for Redis.
  const Capabilities& caps = engine_->info.caps;
  EXPECT_FALSE(caps.at("structure"));
  EXPECT_TRUE(caps.at("transactions"));
  EXPECT_TRUE(caps.at("multi_db"));
  EXPECT_TRUE(caps.at("scan_type"));
  EXPECT_NE(engine_->info.version, "unknown");
}

TEST_F(OpsRedis, RunsRendersAndRefuses) {
  auto r =
      must("HGETALL h\nHGETALL nope\nZRANGE z 0 -1 withscores\nZRANGE z 0 -1\nDEL a b\nGET l2");
  // One result per line of the text, in order. The size is asserted first, because the checks
  // below index straight into the vector.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].columns, (std::vector<Column>{{"field", "string"}, {"value", "string"}}));
  EXPECT_EQ(r[0].rows, (std::vector<std::vector<Json>>{{"a", "1"}, {"b", "2"}}));
  // A missing hash keeps its two columns and has no rows, so the shape of the result follows the
  // command and not the data.
  EXPECT_EQ(r[1].columns.size(), 2u);
  EXPECT_TRUE(r[1].rows.empty());
  // The lower-case withscores is understood, and it turns the flat reply into member and score
  // pairs, with the score a number and not a string. Without it the rows are numbered from 1, so
  // the second is {2, "n"}.
  EXPECT_EQ(r[2].columns, (std::vector<Column>{{"member", "string"}, {"score", "double"}}));
  EXPECT_EQ(r[2].rows[0], (std::vector<Json>{"m", 1.5}));
  EXPECT_EQ(r[3].columns, (std::vector<Column>{{"#", "integer"}, {"value", "string"}}));
  EXPECT_EQ(r[3].rows[1], (std::vector<Json>{2, "n"}));
  EXPECT_EQ(r[4].affected, 2u);
  EXPECT_TRUE(r[4].write);
  EXPECT_EQ(r[5].affected, std::nullopt);
  EXPECT_EQ(r[5].columns, (std::vector<Column>{{"value", "string"}}));
  // A missing key still gives one row, holding null; that differs from the empty result of the
  // missing hash.
  EXPECT_EQ(r[5].rows[0][0], nullptr);

  // The list has five elements; a cap of 2 keeps the first two and marks the result as truncated.
  r = must("LRANGE l 0 -1", 2);
  EXPECT_EQ(r.at(0).rows.size(), 2u);
  EXPECT_TRUE(r.at(0).truncated);

  struct Refusal {
    std::string text;
    EngineError error;
    bool read_only = false;
    std::string database = {};
  };
  // Several texts put a SET before the line that is refused. All lines have to be checked before
  // the first is sent, or the key would exist afterwards. The last text passes those checks and
  // fails on the server, whose message is given the number of the failing line.
  const Refusal refusals[] = {
      {"SET sent 1\nHELLO 3", EngineError::unsupported("only RESP2 (HELLO 2) is supported")},
      {"SET sent 1\nmonitor",
       EngineError::unsupported(
           "MONITOR streams replies and is not supported in the command line")},
      {"client reply off", EngineError::unsupported("CLIENT REPLY is not supported")},
      {"RESET", EngineError::unsupported("RESET is not supported (it would drop authentication)")},
      {"GET a\nset sent 1", EngineError::read_only("SET is a write command"), true},
      {"\n# note\n// note\n", EngineError::parse("empty command")},
      {"GET a", EngineError::query("invalid redis db -1"), false, "-1"},
      {"GET a\nHINCRBY l f 1",
       EngineError::query(
           "line 2: WRONGTYPE Operation against a key holding the wrong kind of value")},
  };
  for (const auto& f : refusals) {
    auto got = exec(engine_, f.text, options(f.read_only), f.database);
    ASSERT_FALSE(got) << f.text;
    EXPECT_EQ(got.error(), f.error) << f.text;
  }
  // The key is absent, so none of the refused texts sent its first line.
  EXPECT_EQ(must("EXISTS sent").at(0).rows[0][0], 0);
  // The database index as the caller names it, blanks and plus sign allowed.
  EXPECT_EQ(first_cell(exec(engine_, "EXISTS l", options(true), " +12 ")), 1);
  // Database 14 doesn't hold the list, so the 0 shows that the call's database was used and not
  // the connection's.
  EXPECT_EQ(first_cell(exec(engine_, "EXISTS l", options(true), "14")), 0);
}

TEST_F(OpsRedis, ConnectionsComeBackCleanOrNotAtAll) {
  // Puts a connection into the pool, so the idle count has a known connection to return to.
  must("PING");
  const std::size_t before = idle();
  // A transaction left open is discarded, and the connection is reused.
  auto r = must("MULTI\nSET queued 1");
  ASSERT_EQ(r.size(), 2u);
  // The MULTI never got an EXEC, so the SET was only queued. The same idle count shows that the
  // connection was given back, and the missing key that the transaction was dropped first.
  EXPECT_EQ(idle(), before);
  EXPECT_EQ(must("EXISTS queued").at(0).rows[0][0], 0);

  // A run that signs in as someone else, or moves to another database,
  // never hands its connection on.
  const std::string other = peers_.at("RZ_REDIS_NOPASS_USER");
  // The identity before the loop is the reference: after each text a new run has to see the same
  // user again.
  const std::string whoami = must("ACL WHOAMI").at(0).rows[0][0].get<std::string>();
  for (const std::string& text : std::vector<std::string>{
           "AUTH " + other + " x", "HELLO 2 AUTH " + other + " x", "SELECT 5", "SELECT 5\nQUIT"}) {
    must(text);
    // Two things could leak to the next run: the user, checked here, and the selected database,
    // checked next, as the list l was seeded in database 12.
    EXPECT_EQ(must("ACL WHOAMI").at(0).rows[0][0], whoami) << text;
    EXPECT_EQ(must("EXISTS l").at(0).rows[0][0], 1) << text;
  }

  // A command past the time limit closes its connection.
  must("PING");
  const std::size_t idle_before = idle();
  // BLPOP waits five seconds on an empty key and the limit is 300 ms. The late reply would
  // otherwise be read by the next user of the connection, so it has to leave the pool, and the
  // idle count drops by one.
  auto slow = exec(engine_, "BLPOP nothing-here 5", options(false, 0, 300));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, EngineErrorKind::Timeout);
  EXPECT_EQ(idle(), idle_before - 1);

  // So does a run whose caller goes away. It borrows the connection the
  // PING left idle: one it had to open could still be opening when the
  // caller leaves, and come back unused.
  must("PING");
  const std::size_t idle_now = idle();
  // With no idle connection the unsigned count minus one below would wrap round, and the run would
  // have to open a connection of its own.
  ASSERT_GE(idle_now, 1u);
  abandon_after(run(engine_, "", "BLPOP nothing-here 5", options(false)),
                std::chrono::milliseconds(200));
  EXPECT_EQ(idle(), idle_now - 1);
  // The pool still serves a working connection to database 12 after it lost one.
  EXPECT_EQ(must("EXISTS l").at(0).rows[0][0], 1);
}

TEST_F(OpsRedis, ClassifiesListsDescribesAndRefusesExplain) {
  auto c = go(classify(engine_, "GET a\nSET b 1"));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->statements.size(), 2u);
  EXPECT_EQ(c->statements[0].kind, "get");
  EXPECT_TRUE(c->statements[1].write);
  EXPECT_EQ(go(classify(engine_, "SET \"a")).error(), EngineError::parse("unbalanced quotes"));
  EXPECT_EQ(go(explain(engine_, "", "GET a")).error(),
            EngineError::unsupported("explain is not available for redis"));
  auto listed = go(list_objects(engine_, ""));
  ASSERT_TRUE(listed);
  // The listing is empty although five keys exist; the keys appear as a total in the description
  // below, which takes no notice of the object name.
  EXPECT_TRUE(listed->empty());
  auto d = go(describe_object(engine_, "", "ignored"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)["kind"], "keyspace");
  EXPECT_EQ((*d)["db"], 12);
  EXPECT_EQ((*d)["keys"], 5);
}

TEST_F(OpsRedis, EstimatesWritesWithoutWriting) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> estimate;
  };
  // The estimate counts existing keys that are touched: a named twice in DEL counts once, and MSET
  // finds a and b but not nope. EVAL declares two keys, a and nope, so l is a mere argument and
  // the result is 1. Several lines add up: 1 for a, 1 for l and 0 for nope.
  const Case cases[] = {
      {"DEL a b a", 2},
      {"SET nope v", 0},
      {"MSET a 1 nope 2 b 3", 2},
      {"EVAL \"return 1\" 2 a nope l", 1},
      {"PERSIST a\nRPUSH l 9\nINCR nope", 2},
      {"FLUSHDB", 5},
      {"FLUSHALL", 5},
      {"GET a\nLRANGE l 0 -1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = go(estimate_write(engine_, "", c.text));
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.estimate) << c.text;
  }
  // 1200 names that don't exist and then one that does: the answer is 1 only if a very long key
  // list is counted to its end.
  std::string many = "DEL";
  for (int i = 0; i < 1200; ++i) many += " k" + std::to_string(i);
  EXPECT_EQ(*go(estimate_write(engine_, "", many + " a")), 1u);
  EXPECT_EQ(*go(estimate_write(engine_, "14", "DEL a")), 0u);  // another database
  EXPECT_EQ(go(estimate_write(engine_, "x", "DEL a")).error(),
            EngineError::query("invalid redis db x"));
  // Had any of the estimated commands run, the flushes above all, the five seeded keys would no
  // longer be five.
  EXPECT_EQ(must("DBSIZE").at(0).rows[0][0], 5);
}

// ---------------------------------------------------------- Elasticsearch

class OpsElastic : public testing::EsPeerTest {
 protected:
  void SetUp() override {
    EsPeerTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so it has to be
    // asked about here before the peer is used.
    if (IsSkipped() || HasFatalFailure()) return;
    engine_ = must_open(spec());
    ASSERT_TRUE(engine_);
    // The process id keeps parallel runs apart on the shared peer, and the "scratch-" prefix is
    // what the listing test goes by to leave out other suites' indices.
    ix_ = "scratch-" + std::to_string(::getpid()) + "-ops";
    // Three documents with a = 1, 2 and 2, so a search for a = 2 finds two of them. The estimates
    // rely on these numbers.
    auto r = exec(engine_,
                  "PUT /" + ix_ + "/_doc/1\n{\"a\": 1}\nPUT /" + ix_ +
                      "/_doc/2\n{\"a\": 2}\nPUT /" + ix_ + "/_doc/3\n{\"a\": 2}",
                  options(false));
    ASSERT_TRUE(r) << r.error();
  }
  void TearDown() override {
    if (engine_) exec(engine_, "DELETE /" + ix_, options(false));
  }
  std::uint64_t docs() {
    // Any failure counts as 0, so a test that expects 3 documents fails on a broken read too.
    auto r = exec(engine_, "GET /" + ix_ + "/_count");
    return r ? (*r->at(0).docs)[0]["count"].get<std::uint64_t>() : 0;
  }

  EnginePtr engine_;
  std::string ix_;
};

TEST_F(OpsElastic, Connects) {
  ConnectTargets t;
  t.plain = spec();
  // The refused login goes to a separate port where the peer checks credentials, so this spec
  // doesn't start from the plain one.
  t.wrong_login = spec("RZ_ES_AUTH_PORT");
  t.wrong_login.user = peer("RZ_ES_USER");
  t.wrong_login.password = "not the password";
  t.tls = spec("RZ_ES_TLS_PORT");
  // TLS is chosen here through the https scheme in the options, unlike the PostgreSQL targets,
  // which set the TLS mode.
  t.tls.options = Json{{"scheme", "https"}};
  t.other_port = port("RZ_ES_TLS_OTHER_PORT");
  t.server_fp = testing::pem_file_fingerprint(peer("RZ_TLS_SERVER_CERT"));
  check_connects(t);
}

TEST_F(OpsElastic, RunsClassifiesAndExplains) {
  auto r = exec(engine_, "GET /" + ix_ + "/_search");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at(0).rows.size(), 3u);
  EXPECT_EQ(exec(engine_, "DELETE /" + ix_ + "/_doc/1").error().kind, EngineErrorKind::ReadOnly);

  auto c = go(classify(engine_, "GET /" + ix_ + "/_search\nDELETE /" + ix_));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->statements.size(), 2u);
  EXPECT_EQ(c->statements[0].kind, "GET _search");
  EXPECT_TRUE(c->write);

  struct Explained {
    std::string text;
    std::string sent;
  };
  // `sent` is the request explain really makes: a search or a count is turned into a call of the
  // validate API with the same index path and body. A request without an index keeps none.
  const Explained explained[] = {
      {"GET /" + ix_ + "/_search\n{\"query\": {\"term\": {\"a\": 2}}}",
       "POST /" + ix_ + "/_validate/query?explain=true"},
      {"GET /_count", "POST /_validate/query?explain=true"},
  };
  for (const auto& x : explained) {
    auto got = go(explain(engine_, "", x.text));
    ASSERT_TRUE(got) << x.text << ": " << got.error();
    EXPECT_EQ(got->statement, x.sent);
    ASSERT_TRUE(got->docs);
    EXPECT_EQ((*got->docs)[0]["valid"], true) << x.text;
    EXPECT_FALSE(got->write);
  }
  auto term = go(explain(engine_, "", explained[0].text));
  // The explanation mentions the term query, so the body was passed on and not just the path.
  EXPECT_NE((*term->docs)[0].dump().find("term"), std::string::npos);
  // Reading one document can't be validated as a query, and the search over _all gets the same
  // refusal.
  for (const std::string& text :
       std::vector<std::string>{"GET /" + ix_ + "/_doc/1", "GET /_all/_search"}) {
    EXPECT_EQ(go(explain(engine_, "", text)).error(),
              EngineError::unsupported("explain works on _search / _count requests"))
        << text;
  }
  EXPECT_EQ(go(explain(engine_, "", "")).error(), EngineError::parse("empty request"));
}

TEST_F(OpsElastic, ListsAndDescribes) {
  auto listed = go(list_objects(engine_, ""));
  ASSERT_TRUE(listed) << listed.error();
  // The reference is the engine's own listing function, called without the front, so the
  // comparison shows that the front neither drops nor alters entries.
  auto direct = go(es_list_objects(es_state(engine_)));
  ASSERT_TRUE(direct);
  // Other suites make and drop indices on the same peer between the two
  // listings: compare what this suite and the peer's fixture own.
  const auto stable = [&](const Json& entry) {
    const std::string name = entry.value("name", "");
    return name == ix_ || !name.starts_with("scratch-");
  };
  Json ours_listed = Json::array(), ours_direct = Json::array();
  for (const Json& e : serialize_objects(*listed))
    if (stable(e)) ours_listed.push_back(e);
  for (const Json& e : *direct)
    if (stable(e)) ours_direct.push_back(e);
  EXPECT_EQ(ours_listed, ours_direct);
  const auto ours = std::find_if(listed->begin(), listed->end(),
                                 [&](const ObjectEntry& e) { return e.name == ix_; });
  ASSERT_NE(ours, listed->end());
  EXPECT_EQ(ours->rows, 3u);
  // Aliases come after the indices, so the last entry has to be one; this leans on the peer having
  // at least one alias.
  EXPECT_EQ(listed->back().kind, "alias");

  auto d = go(describe_object(engine_, "ignored", ix_));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)["kind"], "index");
  EXPECT_EQ((*d)["docs"], 3);
}

TEST_F(OpsElastic, EstimatesWritesWithoutWriting) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> estimate;
  };
  const std::string p = "/" + ix_;
  // Two documents have a = 2, and an update without a query covers all 3. Deleting document 1
  // counts 1 and the absent 99 counts 0, query string or not. Storing a new document counts 1. The
  // bulk body has two index actions and one delete, 3 together. A mapping change touches no
  // documents and gets no number.
  const Case cases[] = {
      {"POST " + p + "/_delete_by_query\n{\"query\": {\"term\": {\"a\": 2}}}", 2},
      {"POST " + p + "/_update_by_query", 3},
      {"DELETE " + p + "/_doc/1", 1},
      {"DELETE " + p + "/_doc/99?refresh=true", 0},
      {"DELETE " + p, 3},
      {"PUT " + p + "/_doc/7\n{\"a\": 7}", 1},
      {"POST _bulk\n{\"index\": {\"_index\": \"" + ix_ + "\"}}\n{\"a\": 1}\n{\"index\": {}}\n" +
           "{\"a\": 1}\n{\"delete\": {\"_index\": \"" + ix_ + "\", \"_id\": \"1\"}}",
       3},
      {"PUT " + p + "/_mapping\n{\"properties\": {}}", std::nullopt},
      {"GET " + p + "/_search\nGET " + p + "/_count", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = go(estimate_write(engine_, "", c.text));
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.estimate) << c.text;
  }
  // The index itself is among the deletions that were estimated, so finding the 3 documents shows
  // that none was carried out.
  EXPECT_EQ(docs(), 3u);
  // The body is cut off after its opening brace: that is a parse error and not an estimate of
  // nothing.
  EXPECT_EQ(go(estimate_write(engine_, "", "PUT /x\n{")).error().kind, EngineErrorKind::Parse);
}

// ---------------------------------------------------------------- MongoDB

// The front's MongoDB arms on the scripted wire-protocol peer.
TEST(OpsMongo, EveryOperationThroughTheFront) {
  testing::MongoPeer peer;
  RZ_NEED_MONGO_PEER(peer);
  ConnectSpec spec;
  spec.kind = EngineKind::Mongo;
  spec.host = "127.0.0.1";
  spec.port = peer.port();
  spec.timeout_ms = 5000;
  auto engine = must_open(spec);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->info.version, "7.0.2");

  // One set of options for reads and, further down, one for writes; the automatic limit of 50
  // applies to the reads only.
  RunOptions reads;
  reads.read_only = true;
  reads.auto_limit = 50;
  auto results = go(run(engine, "",
                        "use shop; db.orders.find({qty: 3}).limit(5); "
                        "db.orders.find(); db.orders.countDocuments({qty: 3})",
                        reads));
  ASSERT_TRUE(results) << results.error();
  // `use shop` gives a result of its own and sets the database for the statements after it, so
  // three commands and the switch make four results.
  ASSERT_EQ(results->size(), 4u);
  EXPECT_EQ((*results)[0].text, "switched to db shop");
  EXPECT_EQ((*results)[1].docs->size(), 5u);
  EXPECT_EQ((*results)[1].docs->at(0).at("qty"), 3);
  // The query has its own limit of 5, so the automatic one isn't applied or reported. The bare
  // find() after it gets 50 and says so.
  EXPECT_FALSE((*results)[1].limited);
  EXPECT_EQ((*results)[2].docs->size(), 50u);  // the automatic limit
  EXPECT_EQ((*results)[2].limited, 50u);
  EXPECT_EQ((*results)[3].text, "36");

  // One write among the statements is enough for the run to be refused as read-only.
  auto refused = go(run(engine, "shop", "db.orders.find(); db.orders.insertOne({a: 1})", reads));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::ReadOnly);
  RunOptions writes;
  writes.read_only = false;
  auto inserted = go(run(engine, "shop", "db.orders.insertOne({_id: 7, a: 1})", writes));
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_EQ((*inserted)[0].affected, 1u);
  EXPECT_TRUE((*inserted)[0].write);
  EXPECT_EQ((*inserted)[0].docs->at(0), Json::parse(R"({"acknowledged": true, "insertedId": 7})"));
  auto dup =
      go(run(engine, "shop", "db.orders.find({}).limit(1); db.dup.insertOne({_id: 1})", writes));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, EngineErrorKind::Query);
  // The server's message is prefixed with the position of the failing statement, here the second,
  // because the text holds more than one.
  EXPECT_TRUE(dup.error().message.starts_with("statement 2: E11000 duplicate key error"))
      << dup.error();
  auto bad = go(run(engine, "shop", "db.boom.find()", reads));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown operator: $foo (BadValue)");  // one statement: no number
  auto empty = go(run(engine, "shop", "// nothing", reads));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), EngineError::parse("empty statement"));

  auto verdict = go(classify(engine, "db.orders.find(); db.orders.deleteMany({})"));
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_TRUE(verdict->write);
  ASSERT_EQ(verdict->statements.size(), 2u);
  EXPECT_EQ(verdict->statements[0].kind, "find");
  EXPECT_FALSE(verdict->statements[0].write);
  EXPECT_TRUE(verdict->reason.has_value());

  // The database named inside the statement wins over "shop" from the call: the plan's namespace
  // is audit.events.
  auto plan = go(explain(engine, "shop", "db.getSiblingDB('audit').events.find({a: 1})"));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->docs->at(0)["queryPlanner"]["namespace"], "audit.events");
  EXPECT_EQ(plan->docs->at(0)["command"]["filter"], Json::parse(R"({"a": 1})"));
  // An insert has no query to plan, so explain answers Unsupported and not with a parse error.
  auto no_plan = go(explain(engine, "shop", "db.orders.insertOne({})"));
  ASSERT_FALSE(no_plan);
  EXPECT_EQ(no_plan.error().kind, EngineErrorKind::Unsupported);

  auto objects = go(list_objects(engine, "shop"));
  ASSERT_TRUE(objects) << objects.error();
  ASSERT_EQ(objects->size(), 4u);
  EXPECT_EQ((*objects)[2],
            (ObjectEntry{"orders", "collection", 250, Json{{"type", "collection"}}}));
  auto described = go(describe_object(engine, "shop", "orders"));
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ((*described)["sampled"], 250);

  // 36 documents have qty 3, so deleteMany gives 36 and deleteOne stops at 1. The inserts add up
  // to 3 + 1 = 4, dropping the collection counts its 250 documents, and a find has no estimate.
  const std::pair<std::string, std::optional<std::uint64_t>> estimates[] = {
      {"db.orders.deleteMany({qty: 3})", 36},
      {"db.orders.deleteOne({qty: 3})", 1},
      {"db.orders.insertMany([{}, {}, {}]); db.orders.insertOne({})", 4},
      {"use shop; db.orders.drop()", 250},
      {"db.orders.find({qty: 3})", std::nullopt},
  };
  for (const auto& [text, want] : estimates) {
    auto got = go(estimate_write(engine, "shop", text));
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
  }
  // What each statement sends: the members named here, as the server got them.
  const std::pair<std::string, const char*> sent[] = {
      {"db.orders.updateMany({qty: 1}, {$set: {a: 1}}, {upsert: true})",
       R"({"update": "orders", "updates": [{"q": {"qty": 1}, "u": {"$set": {"a": 1}},
           "multi": true, "upsert": true}], "$db": "shop"})"},
      {"db.orders.updateOne({}, {$inc: {n: 1}})",
       R"({"updates": [{"q": {}, "u": {"$inc": {"n": 1}}, "multi": false}]})"},
      {"db.orders.replaceOne({_id: 1}, {x: 1})",
       R"({"updates": [{"q": {"_id": 1}, "u": {"x": 1}, "multi": false}]})"},
      {"db.orders.update({a: 1}, {$set: {b: 1}}, {multi: true})",
       R"({"updates": [{"q": {"a": 1}, "u": {"$set": {"b": 1}}, "multi": true}]})"},
      {"db.orders.deleteOne({qty: 2})",
       R"({"delete": "orders", "deletes": [{"q": {"qty": 2}, "limit": 1}]})"},
      {"db.orders.remove({qty: 2}, true)", R"({"deletes": [{"q": {"qty": 2}, "limit": 1}]})"},
      {"db.orders.remove({qty: 2})", R"({"deletes": [{"q": {"qty": 2}, "limit": 0}]})"},
      {"db.orders.findOneAndUpdate({_id: 1}, {$set: {a: 1}}, {returnDocument: 'after', projection: "
       "{a: 1}})",
       R"({"findAndModify": "orders", "query": {"_id": 1}, "update": {"$set": {"a": 1}}, "new": true,
           "fields": {"a": 1}})"},
      {"db.orders.findOneAndDelete({_id: 1}, {sort: {a: -1}})",
       R"({"findAndModify": "orders", "remove": true, "sort": {"a": -1}})"},
      {"db.orders.createIndex({a: 1, b: -1}, {unique: true})",
       R"({"createIndexes": "orders", "indexes": [{"key": {"a": 1, "b": -1}, "name": "a_1_b_-1",
           "unique": true}]})"},
      {"db.orders.createIndex({loc: '2dsphere'}, {name: 'where'})",
       R"({"indexes": [{"key": {"loc": "2dsphere"}, "name": "where"}]})"},
      {"db.orders.dropIndex('a_1')", R"({"dropIndexes": "orders", "index": "a_1"})"},
      {"db.orders.distinct('qty', {a: 1})",
       R"({"distinct": "orders", "key": "qty", "query": {"a": 1}})"},
      {"db.orders.find({a: 1}, {b: 1}).sort({c: -1}).skip(5).limit(2).hint({a: 1})",
       R"({"find": "orders", "filter": {"a": 1}, "projection": {"b": 1}, "sort": {"c": -1},
           "hint": {"a": 1}, "skip": 5, "limit": 2})"},
      {"db.orders.findOne({a: 1})", R"({"find": "orders", "limit": 1, "singleBatch": true})"},
      {"db.orders.find().count()", R"({"count": "orders", "query": {}})"},
      {"db.orders.find({a: 2}).limit(3).explain()",
       R"({"explain": {"find": "orders", "filter": {"a": 2}, "limit": 3}, "verbosity": "queryPlanner"})"},
      {"db.orders.aggregate([{$match: {a: 1}}], {allowDiskUse: true})",
       R"({"aggregate": "orders", "pipeline": [{"$match": {"a": 1}}], "allowDiskUse": true,
           "cursor": {}})"},
      {"db.createCollection('logs', {capped: true, size: 1024})",
       R"({"create": "logs", "capped": true, "size": 1024})"},
      {"db.getSiblingDB('audit').events.insertOne({_id: 3})",
       R"({"insert": "events", "documents": [{"_id": 3}], "$db": "audit"})"},
      {"db.orders.insertOne({a: 1})", R"({"insert": "orders"})"},
  };
  for (const auto& [statement, want] : sent) {
    (void)go(run(engine, "shop", statement, writes));
    // The peer answers this command with the last one it received before, so it has to follow its
    // statement directly, with no other command in between.
    auto last = go(run(engine, "shop", "db.runCommand({peerLastCommand: 1})", writes));
    ASSERT_TRUE(last) << last.error();
    const Json got = last->at(0).docs->at(0)["command"];
    const Json expected = Json::parse(want);
    // Only the members listed are compared, so generated parts such as a new _id don't matter. A
    // member that was never sent reads as null and fails the comparison.
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(got.value(key, Json()), value) << statement << ": " << key << " in " << got.dump();
    }
  }
  // bulkWrite: one batch per kind of operation, counted together.
  auto bulk = go(run(engine, "shop",
                     "db.orders.bulkWrite([{insertOne: {document: {_id: 9}}}, "
                     "{insertOne: {document: {_id: 10}}}, {deleteOne: {filter: {qty: 2}}}])",
                     writes));
  ASSERT_TRUE(bulk) << bulk.error();
  EXPECT_EQ(bulk->at(0).docs->at(0)["insertedCount"], 2);
  EXPECT_EQ(bulk->at(0).docs->at(0)["deletedCount"], 1);
  // Two inserts and one delete go out as separate batches, and their counts add up to 3 affected
  // documents.
  EXPECT_EQ(bulk->at(0).affected, 3u);
  auto bad_bulk = go(run(engine, "shop", "db.orders.bulkWrite([{frob: {}}])", writes));
  ASSERT_FALSE(bad_bulk);
  // An unknown operation inside bulkWrite is named in a parse error and isn't skipped.
  EXPECT_EQ(bad_bulk.error(), EngineError::parse("bulkWrite does not know frob"));

  // An insert without _id sends one of ours, and the result names it.
  auto fresh = go(run(engine, "shop", "db.orders.insertOne({a: 1})", writes));
  ASSERT_TRUE(fresh) << fresh.error();
  // The statement gave no _id, so the one in the result was generated before sending; it takes the
  // $oid form of an ObjectId.
  const Json id = fresh->at(0).docs->at(0)["insertedId"];
  EXPECT_TRUE(id.contains("$oid")) << id.dump();
  auto shown = go(run(engine, "shop", "show collections; show dbs", reads));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->at(0).text, "books\nlocked\norders\nrecent\nsystem.views");
  EXPECT_EQ(shown->at(1).rows.size(), 3u);

  // An unusable filter is an error even for an estimate; an empty estimate is kept for statements
  // that merely have nothing to count.
  auto not_doc = go(estimate_write(engine, "shop", "db.orders.updateOne('x', {$set: {a: 1}})"));
  ASSERT_FALSE(not_doc);
  EXPECT_EQ(not_doc.error(), EngineError::parse("filter must be a document, got string"));
}

}  // namespace
}  // namespace rz
