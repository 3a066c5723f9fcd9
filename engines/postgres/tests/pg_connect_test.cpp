// The PostgreSQL connect: the driver settings a connect spec and a TLS plan
// give, the server facts read from the version probe, and, against the
// real TLS test servers, sessions held to the TLS decision: verified
// through an authority, accepted through a pin, and refused before the
// login when the certificate changed between the probe and the session.
#include "engines/postgres/pg_connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/postgres/pg_execute.h"
#include "engines/postgres/tests/pg_test_support.h"
#include "engines/tests/forwarder.h"

namespace rz {
namespace {

// With no plan the mode is "disable". Only the plan whose last member is true gets a verify mode;
// the other two stay at "require", with or without a TLS name.
TEST(PgSslMode, FollowsThePlan) {
  const TlsPlan pinned{"ab", "pinned", false};
  const TlsPlan system_ca{"ab", "ca", false};
  const TlsPlan builtin_ca{"ab", "ca", true};
  struct Case {
    std::optional<TlsPlan> plan;
    std::optional<std::string> tls_name;
    const char* mode;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "disable"},
      {pinned, std::nullopt, "require"},
      {system_ca, std::nullopt, "require"},
      {builtin_ca, std::nullopt, "verify-full"},
      {builtin_ca, "", "verify-full"},
      {builtin_ca, "10.0.0.5", "verify-full"},
      // Through a tunnel forward the host is the forward's address.
      {builtin_ca, "db.example.com", "verify-ca"},
      {pinned, "db.example.com", "require"},
  };
  for (const auto& c : cases) {
    ConnectSpec spec;
    spec.host = "10.0.0.5";
    spec.tls_name = c.tls_name;
    EXPECT_EQ(pg_ssl_mode(spec, c.plan), c.mode)
        << (c.plan ? c.plan->trust : "plain") << " " << c.tls_name.value_or("-");
  }
}

TEST(PgConnectOptions, DefaultsAndAccount) {
  const TrustAnchors none{};
  ConnectSpec spec;
  spec.host = "db.local";
  spec.port = 6543;
  // An empty password counts as none: the option is left out altogether, not passed as an empty
  // string.
  spec.password = "";
  auto o = pg_connect_options(spec, std::nullopt, none);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->get("host"), "db.local");
  EXPECT_EQ(o->get("port"), "6543");
  EXPECT_EQ(o->get("user"), "postgres");
  EXPECT_EQ(o->get("dbname"), "postgres");
  EXPECT_EQ(o->get("password"), std::nullopt);
  EXPECT_EQ(o->get("application_name"), "Rozuzover");
  EXPECT_EQ(o->get("connect_timeout"), "15");
  EXPECT_EQ(o->get("sslmode"), "disable");
  EXPECT_FALSE(o->trust);

  spec.user = "alice";
  spec.password = "s3cret";
  spec.database = "shop";
  // libpq takes connect_timeout in whole seconds, so the limit is rounded up: 2500 ms becomes "3".
  // Rounding down to 2 would end the attempt before the caller's limit.
  spec.timeout_ms = 2500;
  o = pg_connect_options(spec, TlsPlan{"ab", "pinned", false}, none);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->get("user"), "alice");
  EXPECT_EQ(o->get("password"), "s3cret");
  EXPECT_EQ(o->get("dbname"), "shop");
  EXPECT_EQ(o->get("connect_timeout"), "3");
  EXPECT_EQ(o->get("sslmode"), "require");
  // The mode "require" compares no fingerprint, so the pinned one has to travel beside the libpq
  // options for the session to be held to it.
  ASSERT_TRUE(o->trust);
  EXPECT_EQ(o->trust->pinned, "ab");
}

// libpq takes an empty host as its default, a leading slash as a socket directory, a leading @ as
// an abstract socket and a comma as a list of hosts. Each must end as a Connect error before any
// connection is tried.
TEST(PgConnectOptions, RefusesHostsThatLibpqWouldReadOtherwise) {
  for (const char* host : {"", "/var/run/postgresql", "@abstract", "a.example,b.example"}) {
    ConnectSpec spec;
    spec.host = host;
    auto o = pg_connect_options(spec, std::nullopt, TrustAnchors{});
    ASSERT_FALSE(o) << host;
    EXPECT_EQ(o.error().kind, EngineErrorKind::Connect);
  }
  ConnectSpec spec;
  spec.host = "db.local";
  // The explicit length 9 keeps the NUL inside the string (4 + 1 + 4). libpq reads C strings and
  // would see only "pass", so the options are refused instead of carrying a shortened password.
  spec.password = std::string("pass\0word", 9);
  EXPECT_FALSE(pg_connect_options(spec, std::nullopt, TrustAnchors{}));
}

TEST(PgServerInfo, VersionAndCapabilities) {
  struct Case {
    std::vector<Json> cells;
    const char* version;
    std::uint32_t major;
    std::uint32_t minor;
    bool vector;
  };
  // The second cell is the numeric version. 160002 splits by 10000 into 16 and 2, but below
  // version 10 the minor takes two digits of its own: 90624 gives 9, then 06, and the 24 is
  // dropped. When the number does not parse, the major comes from the text, as 17 from "17devel".
  // Missing cells give zeros and no vector.
  const Case cases[] = {
      {{"16.2 (Debian 16.2-1.pgdg120+2)", "160002", "t"}, "16.2", 16, 2, true},
      {{"15.18", "150018", "f"}, "15.18", 15, 18, false},
      {{"9.6.24", "90624", "f"}, "9.6.24", 9, 6, false},
      {{"17devel", "not a number"}, "17devel", 17, 0, false},
      {{}, "", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const ServerInfo info = pg_server_info(c.cells, tls_summary(std::nullopt));
    EXPECT_EQ(info.kind, EngineKind::Postgres);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.major, c.major);
    EXPECT_EQ(info.minor, c.minor);
    // Comparing the whole dumped object also catches a capability that is added or renamed; only
    // "vector" follows the cells.
    EXPECT_EQ(info.to_json()["caps"].dump(),
              Json::parse(std::string(R"({"explain":true,"multi_db":true,"routines":true,)"
                                      R"("structure":true,"transactions":true,"triggers":true,)"
                                      R"("vector":)") +
                          (c.vector ? "true" : "false") + "}")
                  .dump());
  }
}

TEST(PgConnect, ServerThatNeverAnswersTimesOutWithinTheLimit) {
  // The kernel completes the handshake of a listening socket nobody
  // accepts from; the login request then waits for an answer forever.
  const auto listener = testing::listen_loopback(4);
  const int silent = listener.fd;

  ConnectSpec spec;
  spec.kind = EngineKind::Postgres;
  spec.host = "127.0.0.1";
  spec.port = listener.port;
  spec.tls_mode = TlsMode::Disable;
  spec.timeout_ms = 700;
  Runtime rt{2, 2};
  const auto start = std::chrono::steady_clock::now();
  auto engine = testing::block_on(rt.executor(), pg_connect(spec, rt.blocking_executor()));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  // The checks come after the close, since a failed ASSERT returns from the test at once and would
  // leave the socket open.
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind, EngineErrorKind::Timeout) << engine.error();
  // The lower bound, 50 ms under the limit, shows that the wait really ran and the connect was not
  // refused at once. The upper one leaves room for a slow machine yet stays far below the default
  // of 15 seconds.
  EXPECT_GE(took, std::chrono::milliseconds(650));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// ---- TLS against the real servers ----

class PgTls : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = testing::load_peers();
    if (!peers_) {
      RZ_MISSING_PEER(
          "no test servers: set RZ_PEERS_DIR to a folder holding peers.env "
          "(scripts/peers start)");
    }
    if (!peers_->contains("RZ_PG_TLS_PORT")) RZ_MISSING_PEER("the test servers have no TLS port");
    ca_ = RootSet::from_pem(testing::read_file_text(peers_->at("RZ_TLS_CA")));
    ASSERT_EQ(ca_->size(), 1u);
  }
  // The variable belongs to the whole process. Left set, it would reach later tests, where libpq
  // checks the certificate against that root file even under "require", and a pinned certificate
  // from elsewhere would be refused.
  void TearDown() override { ::unsetenv("PGSSLROOTCERT"); }

  ConnectSpec tls_spec(std::uint16_t port) const {
    ConnectSpec spec = testing::pg_spec(*peers_);
    spec.port = port;
    spec.tls_mode = TlsMode::Require;
    return spec;
  }
  std::uint16_t port(const char* key) const {
    return static_cast<std::uint16_t>(std::stoi(peers_->at(key)));
  }
  EngineResult<EnginePtr> connect(ConnectSpec spec, TrustAnchors anchors) {
    return testing::block_on(rt_.executor(),
                             pg_connect(std::move(spec), rt_.blocking_executor(), anchors));
  }
  // Whether the server sees the engine's own session over TLS.
  bool session_encrypted(const EnginePtr& engine) {
    // The query asks about its own backend, so the answer concerns this very session and not the
    // probe. A failed run or an unexpected shape counts as not encrypted.
    RunOptions o;
    o.read_only = true;
    auto got = testing::block_on(
        rt_.executor(), pg_execute(testing::pg_state(engine), "",
                                   "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()", o));
    return got && got->size() == 1 && (*got)[0].rows.size() == 1 &&
           (*got)[0].rows[0][0] == Json(true);
  }

  // Each test keeps its engine in a local variable, which is destroyed before the fixture and so
  // before this runtime.
  Runtime rt_{2, 2};
  std::optional<testing::Peers> peers_;
  std::shared_ptr<const RootSet> ca_;
};

TEST_F(PgTls, VerifiedThroughTheAuthority) {
  // The authority plays the built-in roots, and libpq's own verification
  // reads it from the environment.
  ::setenv("PGSSLROOTCERT", peers_->at("RZ_TLS_CA").c_str(), 1);
  auto engine = connect(tls_spec(port("RZ_PG_TLS_PORT")), TrustAnchors{ca_, ca_});
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ((*engine)->info.tls.verified, "ca");
  EXPECT_EQ((*engine)->info.tls.fingerprint,
            testing::pem_file_fingerprint(peers_->at("RZ_TLS_SERVER_CERT")));
  // The session opened under this mode, so libpq's own check of chain and host name passed as
  // well.
  EXPECT_EQ(testing::pg_state(*engine)->options.get("sslmode"), "verify-full");
  EXPECT_TRUE(session_encrypted(*engine));
}

TEST_F(PgTls, AcceptedThroughThePin) {
  // Two empty root sets leave no authority that could vouch for the certificate, so only the pin
  // can let this connect succeed.
  const TrustAnchors nothing{RootSet::from_pem(""), RootSet::from_pem("")};
  ConnectSpec spec = tls_spec(port("RZ_PG_TLS_OTHER_PORT"));
  spec.pinned_cert = testing::pem_file_fingerprint(peers_->at("RZ_TLS_OTHER_CERT"));
  auto engine = connect(spec, nothing);
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ((*engine)->info.tls.verified, "pinned");
  EXPECT_EQ(testing::pg_state(*engine)->options.get("sslmode"), "require");
  EXPECT_TRUE(session_encrypted(*engine));
}

TEST_F(PgTls, CertificateChangedAfterTheProbeFailsBeforeTheLogin) {
  const std::string server_fp = testing::pem_file_fingerprint(peers_->at("RZ_TLS_SERVER_CERT"));
  const std::string other_fp = testing::pem_file_fingerprint(peers_->at("RZ_TLS_OTHER_CERT"));
  // The probe reaches the pinned server, the session the other one.
  testing::Forwarder changing({port("RZ_PG_TLS_PORT"), port("RZ_PG_TLS_OTHER_PORT")});
  // Both connections must go through the forwarder's port, or the session would reach the same
  // server as the probe.
  ConnectSpec spec = tls_spec(changing.port());
  // The pin matches what the probe sees, so the probe passes and the refusal can only come from
  // the session.
  spec.pinned_cert = server_fp;
  // A wrong password: had the login gone ahead, the error would be Auth.
  spec.password = "not the password";
  auto engine = connect(spec, TrustAnchors{RootSet::from_pem(""), RootSet::from_pem("")});
  ASSERT_FALSE(engine);
  // The whole error is compared, so the order counts: first the fingerprint that was expected,
  // then the one the session met.
  EXPECT_EQ(engine.error(), EngineError::cert_changed(server_fp, other_fp)) << engine.error();

  // The same change under the authority's trust fails too, never as a login.
  ::setenv("PGSSLROOTCERT", peers_->at("RZ_TLS_CA").c_str(), 1);
  testing::Forwarder changing_ca({port("RZ_PG_TLS_PORT"), port("RZ_PG_TLS_OTHER_PORT")});
  // Replacing the whole spec drops the pin of the first half, leaving the decision to the
  // authority, and also resets the password, which is why it is set again.
  spec = tls_spec(changing_ca.port());
  spec.password = "not the password";
  engine = connect(spec, TrustAnchors{ca_, ca_});
  ASSERT_FALSE(engine);
  // Only a login error is ruled out here; the kind of failure is left open.
  EXPECT_NE(engine.error().kind, EngineErrorKind::Auth) << engine.error();
}

// This is the counterpart to the changed certificate: the same wrong password does end as Auth
// when the login goes ahead, which gives the checks for other errors there their meaning.
TEST(PgConnectServer, RefusedLoginIsAuth) {
  RZ_REQUIRE_PEERS(peers);
  Runtime rt{2, 2};
  ConnectSpec spec = testing::pg_spec(*peers);
  spec.password = "not the password";
  auto engine = testing::block_on(rt.executor(), pg_connect(spec, rt.blocking_executor()));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind, EngineErrorKind::Auth) << engine.error();
  // The server's own words must survive in the message, not just the error kind.
  EXPECT_NE(engine.error().message.find("password authentication failed"), std::string::npos)
      << engine.error();
}

}  // namespace
}  // namespace rz
