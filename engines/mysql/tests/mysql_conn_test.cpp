// The MySQL connection against the test MariaDB servers: what the driver is
// told to allow and refuse, deadlines on the non-blocking calls, statement
// description, and the TLS modes with the certificate pin.
#include "engines/mysql/mysql_conn.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>

#include "engines/mysql/tests/mysql_peer.h"
#include "engines/tls.h"

namespace rz {
namespace {

using testing::run_task;
using Clock = std::chrono::steady_clock;

// Needs no server: each row feeds a plan and a name to mysql_tls_mode and compares the mode it
// picks. In the rows, a plan whose last member is false gives Required whatever its second member
// says, and one whose last member is true gives a verifying mode.
TEST(MySqlTlsMode, PlanDecidesTheDriverMode) {
  const TlsPlan pinned{"ab", "pinned", false};
  const TlsPlan system_ca{"ab", "ca", false};
  const TlsPlan builtin_ca{"ab", "ca", true};
  struct Case {
    const char* what;
    std::optional<TlsPlan> plan;
    std::optional<std::string> tls_name;
    MySqlTlsMode mode;
  };
  // The last three rows share one plan and the host db.example.com, so only tls_name differs. An
  // empty name counts as none and an equal one changes nothing, both giving VerifyIdentity. The
  // differing db.other.com gives VerifyCa, which checks the certificate chain but not the host
  // name.
  const Case cases[] = {
      {"plain", std::nullopt, std::nullopt, MySqlTlsMode::Disabled},
      {"pinned", pinned, std::nullopt, MySqlTlsMode::Required},
      {"system roots only", system_ca, std::nullopt, MySqlTlsMode::Required},
      {"built-in roots", builtin_ca, std::nullopt, MySqlTlsMode::VerifyIdentity},
      {"empty tls name", builtin_ca, "", MySqlTlsMode::VerifyIdentity},
      {"tls name is the host", builtin_ca, "db.example.com", MySqlTlsMode::VerifyIdentity},
      {"through a tunnel forward", builtin_ca, "db.other.com", MySqlTlsMode::VerifyCa},
  };
  for (const auto& c : cases) {
    // The check below is non-fatal, so one wrong row does not hide the rows after it; the trace
    // puts the row's label into its failure message.
    SCOPED_TRACE(c.what);
    ConnectSpec spec;
    spec.host = "db.example.com";
    spec.tls_name = c.tls_name;
    EXPECT_EQ(mysql_tls_mode(spec, c.plan), c.mode);
  }
}

TEST(MySqlConnectOptions, AbsentAndEmptyFieldsAreNotSent) {
  ConnectSpec spec;
  spec.host = "h";
  spec.port = 3307;
  // These three are set but empty, which is different from unset. The user then falls back to
  // "root", while the password and the database come out as absent.
  spec.user = "";
  spec.password = "";
  spec.database = "";
  // A pin is passed here without a plan. With TLS disabled there is no certificate to compare it
  // with, so it must be dropped from the options.
  auto o = mysql_connect_options(spec, std::nullopt, "00ff");
  EXPECT_EQ(o.user, "root");
  EXPECT_FALSE(o.password);
  EXPECT_FALSE(o.database);
  EXPECT_FALSE(o.peer_sha1) << "no pin without a TLS plan";
  EXPECT_EQ(o.tls, MySqlTlsMode::Disabled);

  spec.user = "u";
  spec.password = "p";
  spec.database = "d";
  // The same pin with a plan beside it goes through unchanged, and non-empty fields are copied as
  // they are.
  o = mysql_connect_options(spec, TlsPlan{"ab", "pinned", false}, "00ff");
  EXPECT_EQ(o.user, "u");
  EXPECT_EQ(o.password, "p");
  EXPECT_EQ(o.database, "d");
  EXPECT_EQ(o.peer_sha1, "00ff");
  EXPECT_EQ(o.tls, MySqlTlsMode::Required);
}

// The cells of a statement's one row, as text ("NULL" for a null).
std::vector<std::string> one_row(MySqlConn& conn, const std::string& sql) {
  // Returns an empty list when the statement or its first fetch fails, besides recording the
  // failure, so a comparison in the caller fails too instead of crashing.
  std::vector<std::string> out;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto sent = run_task(conn.query(sql, deadline));
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(sent) << sent.error().fmt();
  if (!sent) return out;
  // Fetches until the end of the rows is reported, not just once: an unread rest of the result
  // would be in the way of the caller's next statement on this connection.
  for (;;) {
    auto row = run_task(conn.fetch_row(deadline));
    EXPECT_TRUE(row) << row.error().fmt();
    if (!row || !*row) break;
    // Clearing for each row means that a statement with several rows gives the cells of the last
    // one, not all of them joined together.
    out.clear();
    for (const RawValue& v : conn.row())
      out.push_back(v.is_null() ? "NULL" : std::string(v.bytes()));
  }
  return out;
}

// A reset with settings after it in one round trip puts the session back
// as a fresh login with the settings taken, and leaves the connection
// waiting on the server as the non-blocking calls do: a slow statement
// still ends at its deadline instead of holding the thread.
void check_reset_then(MySqlConn& conn) {
  // Leaves two traces for the reset to remove: a user variable, which a fresh login does not have,
  // and a database other than the one set afterwards.
  ASSERT_TRUE(run_task(conn.exec("SET @rz_left = 7")));
  ASSERT_TRUE(run_task(conn.exec("USE mysql")));
  auto done =
      run_task(conn.reset_then({"SET SESSION TRANSACTION READ ONLY", "USE information_schema"},
                               Clock::now() + std::chrono::seconds(10)));
  ASSERT_TRUE(done) << done.error().fmt();
  EXPECT_TRUE(conn.usable());
  // The expected cells read: 1, the variable is gone; 1, the read-only setting was taken after the
  // reset; and the database named by the last setting.
  EXPECT_EQ(one_row(conn, "SELECT @rz_left IS NULL, @@tx_read_only, DATABASE()"),
            (std::vector<std::string>{"1", "1", "information_schema"}));
  // Asks the connection object instead of the server: its own idea of the database has to follow a
  // USE that was sent as part of the reset.
  EXPECT_EQ(conn.current_database(), "information_schema");

  // The sleep lasts 5 s and the deadline is 300 ms, so ending within 2 s shows that the deadline
  // ended the wait. This has to stay the last step, because a timeout makes the connection
  // unusable; callers need a new one for further work.
  const auto started = Clock::now();
  auto slow = run_task(conn.query("SELECT SLEEP(5)", started + std::chrono::milliseconds(300)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, EngineErrorKind::Timeout);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

class MySqlConnServer : public ::testing::Test {
  // A member of the fixture, so it is taken before SetUp and released after TearDown. The creation
  // and the drop of the database both happen under the lock.
  testing::PeerLock lock_{"mysql-conn"};  // shares its database with sibling tests

 protected:
  void SetUp() override {
    RZ_LOAD_PEERS(peers_);
    auto engine = testing::connect_mysql(testing::mysql_spec(*peers_));
    ASSERT_TRUE(engine) << engine.error().fmt();
    engine_ = *engine;
    testing::must_run(engine_, "CREATE DATABASE IF NOT EXISTS rz_my_conn");
    // Replacing the table gives each test an empty one even if an earlier run ended without its
    // clean-up; the row counts in the tests rely on starting from 0.
    testing::must_run(engine_, "CREATE OR REPLACE TABLE rz_my_conn.t (id INT)");
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no engine to drop the
    // database with.
    if (engine_) testing::must_run(engine_, "DROP DATABASE IF EXISTS rz_my_conn");
  }

  // Opens a connection of the test's own, outside the engine's pool, so a test may spend it
  // freely. Its default database is rz_my_conn, which is why statements can name the table as
  // plain t. Gives null on failure, so callers assert the pointer before they use it.
  std::unique_ptr<MySqlConn> open() {
    auto options = mysql_connect_options(
        testing::mysql_spec(*peers_, "RZ_MYSQL_PORT", "rz_my_conn"), std::nullopt, std::nullopt);
    auto conn = run_task(MySqlConn::open(options, Clock::now() + std::chrono::seconds(10)));
    EXPECT_TRUE(conn) << conn.error().fmt();
    return conn ? std::move(*conn) : nullptr;
  }

  std::optional<testing::Peers> peers_;
  std::shared_ptr<MySqlEngine> engine_;
};

TEST_F(MySqlConnServer, RefusesSeveralStatementsInOneText) {
  auto conn = open();
  ASSERT_TRUE(conn);
  auto r = run_task(conn->exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::Query);
  // 1064 is the server's syntax error: the text is parsed as one statement and refused at the
  // second one. The count of 0 below shows that the first INSERT did not run either.
  EXPECT_NE(r.error().message.find("(1064)"), std::string::npos) << r.error().message;
  EXPECT_EQ(testing::scalar(engine_, "SELECT COUNT(*) FROM rz_my_conn.t"), "0");
}

TEST_F(MySqlConnServer, NeverSendsALocalFile) {
  auto conn = open();
  ASSERT_TRUE(conn);
  auto r = run_task(conn->exec("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::scalar(engine_, "SELECT COUNT(*) FROM rz_my_conn.t"), "0");
  // The refusal leaves the connection in order.
  EXPECT_TRUE(run_task(conn->ping()));
}

TEST_F(MySqlConnServer, DescribeGivesColumnsWithoutRunning) {
  auto conn = open();
  ASSERT_TRUE(conn);
  // The second column is a literal with an alias, so the name has to come from the statement's
  // description and not from the table.
  auto cols = run_task(conn->describe("SELECT id, 'x' AS b FROM t", MySqlConn::kNoDeadline));
  ASSERT_TRUE(cols) << cols.error().fmt();
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ((*cols)[0], Column::make("id", "INT"));
  EXPECT_EQ((*cols)[1].name, "b");

  // A statement without a result set is a success with no columns, not an error. The count below
  // shows that the INSERT was prepared but not executed.
  auto none = run_task(conn->describe("INSERT INTO t VALUES (7)", MySqlConn::kNoDeadline));
  ASSERT_TRUE(none) << none.error().fmt();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(testing::scalar(engine_, "SELECT COUNT(*) FROM rz_my_conn.t"), "0");

  // 1054 is the server's unknown-column error. The server answered in full, so unlike after a
  // timeout the connection stays in step and can be used again.
  auto bad = run_task(conn->describe("SELECT nope FROM t", MySqlConn::kNoDeadline));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("(1054)"), std::string::npos);
  EXPECT_TRUE(conn->usable());
  EXPECT_TRUE(run_task(conn->ping()));
}

TEST_F(MySqlConnServer, DeadlineEndsAWaitAndSpendsTheConnection) {
  auto conn = open();
  ASSERT_TRUE(conn);
  const auto started = Clock::now();
  auto r = run_task(conn->query("SELECT SLEEP(5)", started + std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::Timeout);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  // The reply to the sleep is still outstanding, so anything sent now could be paired with the
  // wrong answer. Both the ping and the next statement must therefore fail.
  EXPECT_FALSE(conn->usable());
  EXPECT_FALSE(run_task(conn->ping()));
  auto again = run_task(conn->exec("SELECT 1"));
  EXPECT_FALSE(again);
  // Closing a connection left in the middle of a call does not wait for
  // the server.
  conn.reset();
  // Measured from the same start as the query, so the timeout, the refused calls and the close
  // together have to fit in 2 s, well before the 5 s sleep would end.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

TEST_F(MySqlConnServer, ReportsTransactionStateAndDatabase) {
  auto conn = open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run_task(conn->exec("BEGIN")));
  // Read from the connection object without a query of its own, so it has to be up to date as soon
  // as BEGIN or ROLLBACK has been answered.
  EXPECT_TRUE(conn->in_transaction());
  ASSERT_TRUE(run_task(conn->exec("ROLLBACK")));
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(conn->current_database(), "rz_my_conn");
  ASSERT_TRUE(run_task(conn->exec("USE mysql")));
  EXPECT_EQ(conn->current_database(), "mysql");
  ASSERT_TRUE(run_task(conn->reset(MySqlConn::kNoDeadline)));
}

TEST_F(MySqlConnServer, ResetWithSettingsInOneExchange) {
  auto conn = open();
  ASSERT_TRUE(conn);
  check_reset_then(*conn);
  // A failing setting after the reset leaves the connection unusable.
  auto again = open();
  // A second connection is needed because check_reset_then ends with a timeout that spends the
  // first one.
  ASSERT_TRUE(again);
  auto bad = run_task(again->reset_then({"USE rz_no_such_database"}, MySqlConn::kNoDeadline));
  ASSERT_FALSE(bad);
  // The reset itself worked but the session lacks a setting that was asked for, so it must not be
  // handed on half set up.
  EXPECT_FALSE(again->usable());
}

// The reset and its settings written without waiting: the next statement
// on the connection reads their replies first and finds the session as
// they left it; a setting that fails leaves the connection unusable before
// anything more is sent on it.
TEST_F(MySqlConnServer, ResetSentAheadIsReadBeforeTheNextStatement) {
  auto conn = open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run_task(conn->exec("SET @rz_left = 7")));
  ASSERT_TRUE(run_task(conn->exec("START TRANSACTION")));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Success here says only that the commands were written. Whether the server accepted them is
  // learned when the replies are read.
  auto sent = run_task(conn->send_reset_then({"SET SESSION TRANSACTION READ ONLY"}, deadline));
  ASSERT_TRUE(sent) << sent.error().fmt();
  EXPECT_TRUE(conn->settings_in_force().empty()) << "not known until the replies are read";
  // The cells read: the variable is gone, read-only mode is on, and the open transaction was ended
  // by the reset.
  EXPECT_EQ(one_row(*conn, "SELECT @rz_left IS NULL, @@tx_read_only, @@in_transaction"),
            (std::vector<std::string>{"1", "1", "0"}));
  // Settled the same way through the pool's own step, then a statement
  // clears what the session is known to be set to.
  ASSERT_TRUE(run_task(conn->send_reset_then({"USE mysql"}, deadline)));
  EXPECT_TRUE(run_task(conn->end_clean_up()));
  // The list holds the exact statement texts. mysql_session compares its own settings with them
  // and skips those found, so a stale entry would leave a session without a setting it needs.
  EXPECT_EQ(conn->settings_in_force(), std::vector<std::string>{"USE mysql"});
  EXPECT_EQ(one_row(*conn, "SELECT DATABASE()"), std::vector<std::string>{"mysql"});
  EXPECT_TRUE(conn->settings_in_force().empty());

  // The replies can be read in two ways, by the next statement or by end_clean_up; a failed
  // setting has to spend the connection in both.
  for (const bool through_settle : {false, true}) {
    SCOPED_TRACE(through_settle);
    auto bad = open();
    ASSERT_TRUE(bad);
    // This succeeds although the database does not exist, since the server's refusal has not been
    // read yet.
    ASSERT_TRUE(run_task(bad->send_reset_then({"USE rz_no_such_database"}, deadline)));
    if (through_settle) {
      EXPECT_FALSE(run_task(bad->end_clean_up()));
    } else {
      EXPECT_FALSE(run_task(bad->exec("INSERT INTO rz_my_conn.t VALUES (1)", deadline)));
    }
    EXPECT_FALSE(bad->usable());
  }
  // The INSERT names its table with the database, so it would have worked despite the failed USE.
  // A count of 0 therefore shows that it was never run.
  EXPECT_EQ(testing::must_run(engine_, "SELECT COUNT(*) FROM rz_my_conn.t")[0].rows[0][0], 0);
}

// ---- TLS ----

class MySqlTlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = testing::load_peers();
    if (!peers_ || !peers_->contains("RZ_MYSQL_TLS_PORT"))
      RZ_MISSING_PEER("no TLS test servers: set RZ_PEERS_DIR (scripts/peers start)");
    ca_ = RootSet::from_pem(testing::read_file_text(peers_->at("RZ_TLS_CA")));
    // Exactly one root, so a chain accepted through this set can only lead to the test authority.
    ASSERT_EQ(ca_->size(), 1u);
  }

  std::string server_fingerprint(const char* key) const {
    return testing::pem_file_fingerprint(peers_->at(key));
  }

  // Asks the server for the session's cipher, which is empty on a plain connection. The row comes
  // through mysql_fetch, whose keys are lower-cased, so the server's column Value is looked up as
  // "value".
  std::string tls_cipher(const std::shared_ptr<MySqlEngine>& engine) {
    auto rows =
        run_task(mysql_fetch(engine, "SHOW SESSION STATUS LIKE 'Ssl_cipher'", std::nullopt));
    EXPECT_TRUE(rows) << rows.error().fmt();
    if (!rows || rows->empty()) return "";
    return cell_text((*rows)[0]["value"]).value_or("");
  }

  std::optional<testing::Peers> peers_;
  std::shared_ptr<const RootSet> ca_;
};

TEST_F(MySqlTlsServer, PinnedCertificateGivesAnEncryptedSession) {
  auto spec = testing::mysql_spec(*peers_, "RZ_MYSQL_TLS_PORT");
  spec.pinned_cert = server_fingerprint("RZ_TLS_SERVER_CERT");
  // Both root sets are null, so the certificate can be accepted only through the pin.
  auto engine = run_task(mysql_connect(spec, testing::test_runtime().blocking_executor(),
                                       TrustAnchors{nullptr, nullptr}));
  ASSERT_TRUE(engine) << engine.error().fmt();
  EXPECT_EQ((*engine)->info.tls.to_json(),
            Json::parse(R"({"encrypted": true, "fingerprint": ")" + *spec.pinned_cert +
                        R"(", "verified": "pinned"})"));
  // The JSON above is the engine's own account of the connection; the cipher is the server's, so
  // the two confirm each other.
  EXPECT_FALSE(tls_cipher(std::get<std::shared_ptr<MySqlEngine>>((*engine)->client)).empty());
}

TEST_F(MySqlTlsServer, TrustedAuthorityInEitherRootSet) {
  // Trusted through the system roots: the driver encrypts and holds the
  // session to the pinned leaf. Trusted through the built-in roots: the
  // driver verifies chain and name itself as well (it reads the system's
  // default locations, pointed at the test authority here).
  struct Case {
    const char* what;
    bool builtin;
  };
  for (const Case c : {Case{"system roots", false}, Case{"built-in roots", true}}) {
    SCOPED_TRACE(c.what);
    // Sets the variable OpenSSL reads for its default certificate file, for one turn of the loop.
    // The destructor unsets it even when an assertion leaves the test early; a null path leaves
    // the environment alone.
    struct CertFile {
      explicit CertFile(const std::string* path) : set(path != nullptr) {
        if (set) ::setenv("SSL_CERT_FILE", path->c_str(), 1);
      }
      ~CertFile() {
        if (set) ::unsetenv("SSL_CERT_FILE");
      }
      bool set;
    } cert_file(c.builtin ? &peers_->at("RZ_TLS_CA") : nullptr);
    auto spec = testing::mysql_spec(*peers_, "RZ_MYSQL_TLS_PORT");
    // The test authority goes into one slot and the other stays null, so a turn cannot pass
    // through the wrong root set.
    const TrustAnchors anchors =
        c.builtin ? TrustAnchors{ca_, nullptr} : TrustAnchors{nullptr, ca_};
    auto engine = testing::connect_mysql(spec, anchors);
    ASSERT_TRUE(engine) << engine.error().fmt();
    EXPECT_FALSE(tls_cipher(*engine).empty());
  }
}

TEST_F(MySqlTlsServer, RequireAgainstAPlainServerFails) {
  auto spec = testing::mysql_spec(*peers_);
  // The default port leads to the server without TLS. Require must give an error there instead of
  // carrying on unencrypted.
  spec.tls_mode = TlsMode::Require;
  auto engine = testing::connect_mysql(spec, TrustAnchors{nullptr, ca_});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind, EngineErrorKind::TlsRequired);
}

TEST_F(MySqlTlsServer, SessionRefusesACertificateOtherThanTheProbed) {
  // The probe sees the authority's certificate; the session then meets a
  // server with another one (as if it were swapped in between).
  auto probe_spec = testing::mysql_spec(*peers_, "RZ_MYSQL_TLS_PORT");
  auto step = run_task(mysql_tls_step(testing::test_runtime().blocking_executor(), probe_spec,
                                      TrustAnchors{nullptr, ca_}));
  ASSERT_TRUE(step) << step.error().fmt();
  ASSERT_TRUE(step->plan);
  ASSERT_TRUE(step->leaf_sha1);
  // A SHA-1 digest has 20 bytes, written as 40 hex digits.
  EXPECT_EQ(step->leaf_sha1->size(), 40u);

  auto other_spec = testing::mysql_spec(*peers_, "RZ_MYSQL_TLS_OTHER_PORT");
  // Joins the other server's address with the plan and leaf digest of the probed one, so the
  // certificate met does not match the digest expected.
  auto options = mysql_connect_options(other_spec, step->plan, step->leaf_sha1);
  auto conn = run_task(MySqlConn::open(options, Clock::now() + std::chrono::seconds(10)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, EngineErrorKind::Connect);
  EXPECT_NE(conn.error().message.find("TLS"), std::string::npos) << conn.error().message;

  // The same plan on the probed server is fine.
  options = mysql_connect_options(probe_spec, step->plan, step->leaf_sha1);
  auto good = run_task(MySqlConn::open(options, Clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(good) << good.error().fmt();
}

TEST_F(MySqlTlsServer, ResetWithSettingsInOneExchangeOnAnEncryptedSession) {
  auto spec = testing::mysql_spec(*peers_, "RZ_MYSQL_TLS_PORT");
  auto step = run_task(mysql_tls_step(testing::test_runtime().blocking_executor(), spec,
                                      TrustAnchors{nullptr, ca_}));
  ASSERT_TRUE(step) << step.error().fmt();
  ASSERT_TRUE(step->plan);
  auto conn = run_task(MySqlConn::open(mysql_connect_options(spec, step->plan, step->leaf_sha1),
                                       Clock::now() + std::chrono::seconds(10)));
  ASSERT_TRUE(conn) << conn.error().fmt();
  // The row holds the variable's name and then its value, so index 1 is the cipher. Checked first,
  // because the timeout at the end of check_reset_then leaves the connection unusable.
  EXPECT_FALSE(one_row(**conn, "SHOW SESSION STATUS LIKE 'Ssl_cipher'").at(1).empty());
  check_reset_then(**conn);
}

}  // namespace
}  // namespace rz
