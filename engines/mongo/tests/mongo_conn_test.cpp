// The MongoDB connection against the scripted wire-protocol peer: connect
// (hello, sign-in accepted and refused, topology and hosted-service facts),
// the database and object lists, a description read through cursors with
// further batches, server errors with their texts, time-outs, TLS held to
// a pin on every connection, and the SOCKS5 transport.
#include "engines/mongo/mongo_conn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engines/mongo/mongo_engine.h"
#include "engines/mongo/mongo_errors.h"
#include "engines/mongo/mongo_results.h"
#include "engines/mongo/tests/mongo_peer.h"
#include "engines/tests/forwarder.h"
#include "tests/support/block_on.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

using testing::MongoPeer;

class MongoConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  template <typename T>
  T run(Task<T> task) {
    return testing::block_on(testing::test_runtime().executor(), std::move(task));
  }
  Executor blocking() { return testing::test_runtime().blocking_executor(); }

  ConnectSpec spec(std::uint16_t port) const {
    ConnectSpec s;
    s.kind = EngineKind::Mongo;
    s.host = "127.0.0.1";
    s.port = port;
    s.timeout_ms = 5000;
    return s;
  }
  EngineResult<EnginePtr> connect(ConnectSpec s, TrustAnchors anchors = default_trust_anchors()) {
    return run(mongo_engine_connect(std::move(s), blocking(), std::move(anchors)));
  }
  std::shared_ptr<MongoEngine> connected(ConnectSpec s) {
    auto e = connect(std::move(s));
    EXPECT_TRUE(e) << e.error();
    return e ? mongo_state(*e) : nullptr;
  }
  // Reads a cursor command to its end on the engine's clients.
  EngineResult<std::vector<Json>> cursor(
      const std::shared_ptr<MongoEngine>& m, const char* json,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string text = json;
    auto clients = m->clients;
    MongoWork<std::vector<Json>> work =
        [clients, text](mongoc_client_t* c) -> EngineResult<std::vector<Json>> {
      bson_error_t e;
      bson_t* cmd = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.c_str()), -1, &e);
      std::vector<Json> docs;
      auto read = mongo_cursor_docs(c, *clients, "shop", *cmd, [&docs](const bson_t* d) {
        docs.push_back(document_relaxed_json(*d));
        return true;
      });
      bson_destroy(cmd);
      if (!read) return std::unexpected(read.error());
      return docs;
    };
    return run(mongo_blocking<std::vector<Json>>(clients, blocking(),
                                                 MongoLink::Clock::now() + limit, std::move(work)));
  }
};

TEST_F(MongoConnTest, PlainConnectListsAndDescribes) {
  MongoPeer peer;
  RZ_NEED_MONGO_PEER(peer);
  auto engine = connect(spec(peer.port()));
  ASSERT_TRUE(engine) << engine.error();
  const ServerInfo& info = (*engine)->info;
  EXPECT_EQ((*engine)->kind(), EngineKind::Mongo);
  EXPECT_EQ(info.version, "7.0.2");
  EXPECT_EQ(info.major, 7u);
  EXPECT_EQ(info.minor, 0u);
  EXPECT_EQ(info.tls.verified, "none");  // a plain server under prefer
  EXPECT_FALSE(info.tls.encrypted);
  const Capabilities want = {{"atlas", false},    {"explain", true},   {"multi_db", true},
                             {"routines", false}, {"structure", true}, {"transactions", false},
                             {"triggers", false}, {"vector", true}};
  EXPECT_EQ(info.caps, want);
  auto m = mongo_state(*engine);
  EXPECT_EQ(m->database, "test");

  auto dbs = run(mongo_list_databases(m));
  ASSERT_TRUE(dbs) << dbs.error();
  EXPECT_EQ(*dbs, (std::vector<std::string>{"admin", "shop", "test"}));

  auto objects = run(mongo_list_objects(m, "shop"));
  ASSERT_TRUE(objects) << objects.error();
  const Json got = *objects;
  const Json expected = Json::parse(R"([
    {"name": "books", "kind": "collection", "rows": 0, "extra": {"type": "collection"}},
    {"name": "locked", "kind": "collection", "rows": null, "extra": {"type": "collection"}},
    {"name": "orders", "kind": "collection", "rows": 250, "extra": {"type": "collection"}},
    {"name": "recent", "kind": "view", "rows": null, "extra": {"type": "view"}}])");
  EXPECT_EQ(got, expected);
  auto empty = run(mongo_list_objects(m, ""));  // the connection's own database
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // 250 documents in batches of 200: the second comes by getMore.
  auto d = run(mongo_describe_collection(m, "shop", "orders"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*d)["kind"], "collection");
  EXPECT_EQ((*d)["count"], 250);
  EXPECT_EQ((*d)["sampled"], 250);
  const Json& fields = (*d)["fields"];
  ASSERT_GE(fields.size(), 6u);
  EXPECT_EQ(fields[0], Json::parse(R"({"path": "_id", "count": 250, "types": {"int": 250},
                                       "vector": null})"));
  EXPECT_EQ(fields[5]["path"], "meta");
  EXPECT_EQ(fields[6]["path"], "meta.ok");
  EXPECT_EQ((*d)["indexes"].size(), 2u);
  EXPECT_EQ((*d)["indexes"][1]["name"], "item_1_qty_-1");
  EXPECT_EQ((*d)["searchIndexes"], Json::array());

  auto books = run(mongo_describe_collection(m, "shop", "books"));
  ASSERT_TRUE(books) << books.error();
  EXPECT_EQ((*books)["validator"], Json::parse(R"({"$jsonSchema": {"required": ["title"]}})"));
  auto view = run(mongo_describe_collection(m, "shop", "recent"));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["kind"], "view");
  EXPECT_EQ((*view)["count"], nullptr);
  EXPECT_EQ((*view)["sampled"], 250);  // a $sample of 1000 of a view
}

TEST_F(MongoConnTest, CursorsAndServerErrors) {
  MongoPeer peer;
  RZ_NEED_MONGO_PEER(peer);
  auto m = connected(spec(peer.port()));
  ASSERT_TRUE(m);
  auto all = cursor(m, R"({"find": "orders", "batchSize": 40})");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 250u);
  EXPECT_EQ(all->back()["_id"], 249);
  auto agg = cursor(m, R"({"aggregate": "orders", "pipeline": [{"$limit": 120}],
                           "cursor": {"batchSize": 50}})");
  ASSERT_TRUE(agg) << agg.error();
  EXPECT_EQ(agg->size(), 120u);

  const std::tuple<const char*, EngineErrorKind, std::string> errors[] = {
      {R"({"find": "boom"})", EngineErrorKind::Query, "unknown operator: $foo (BadValue)"},
      {R"({"find": "late"})", EngineErrorKind::Timeout, ""},
      {R"({"find": "locked"})", EngineErrorKind::Auth, "not authorized on shop to execute command"},
      {R"({"frobnicate": 1})", EngineErrorKind::Query,
       "no such command: 'frobnicate' (CommandNotFound)"},
  };
  for (const auto& [cmd, kind, message] : errors) {
    auto r = cursor(m, cmd);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error().kind, kind) << cmd << ": " << r.error();
    EXPECT_EQ(r.error().message, message);
  }
}

TEST_F(MongoConnTest, ACallEndsByItsDeadline) {
  MongoPeer peer;
  RZ_NEED_MONGO_PEER(peer);
  auto m = connected(spec(peer.port()));
  ASSERT_TRUE(m);
  const auto start = std::chrono::steady_clock::now();
  auto r = cursor(m, R"({"find": "slow"})", std::chrono::milliseconds(800));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::Timeout) << r.error();
  EXPECT_LT(took, std::chrono::seconds(25));  // the peer answers after 30 s
  // The engine goes on serving.
  auto after = cursor(m, R"({"find": "orders", "limit": 3})");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->size(), 3u);
}

TEST_F(MongoConnTest, SignIn) {
  MongoPeer peer({"--user", "rz", "--password", "s3cr:et@"});
  RZ_NEED_MONGO_PEER(peer);
  auto s = spec(peer.port());
  s.user = "rz";
  s.password = "s3cr:et@";
  s.database = "shop";
  auto ok = connect(s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(mongo_state(*ok)->database, "shop");
  auto objects = run(mongo_list_objects(mongo_state(*ok), ""));
  ASSERT_TRUE(objects) << objects.error();
  EXPECT_EQ(objects->size(), 4u);

  s.password = "wrong";
  auto refused = connect(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Auth) << refused.error();
  EXPECT_NE(refused.error().message.find("Authentication failed"), std::string::npos)
      << refused.error();

  auto anonymous = connect(spec(peer.port()));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().kind, EngineErrorKind::Auth) << anonymous.error();
  EXPECT_EQ(anonymous.error().message, "command buildInfo requires authentication");
}

TEST_F(MongoConnTest, TopologyVersionAndHostedService) {
  struct Case {
    std::vector<std::string> args;
    Json options;
    std::string version;
    bool transactions;
    bool atlas;
  };
  const Case cases[] = {
      {{"--set-name", "rs0"}, {{"replicaSet", "rs0"}}, "7.0.2", true, false},
      {{"--set-name", "rs0", "--no-hello"}, Json::object(), "7.0.2", true, false},
      {{"--version", "missing"}, Json::object(), "0.0", false, false},
      {{"--version", "number"}, Json::object(), "0.0", false, false},
      {{"--atlas", "--version", "6.0.11"}, Json::object(), "6.0.11", false, true},
  };
  for (const auto& c : cases) {
    MongoPeer peer(c.args);
    RZ_NEED_MONGO_PEER(peer);
    auto s = spec(peer.port());
    s.options = c.options;
    auto e = connect(s);
    ASSERT_TRUE(e) << e.error() << " with " << c.args[0];
    EXPECT_EQ((*e)->info.version, c.version) << c.args[0];
    EXPECT_EQ((*e)->info.caps.at("transactions"), c.transactions) << c.args[0];
    EXPECT_EQ((*e)->info.caps.at("atlas"), c.atlas) << c.args[0];
  }
}

// The driver says goodbye to the server when a client ends; a server that
// never answers it must not hold whoever drops the engine.
TEST_F(MongoConnTest, DroppingTheEngineDoesNotWaitForAHungServer) {
  MongoPeer peer({"--hang-goodbye"});
  RZ_NEED_MONGO_PEER(peer);
  auto engine = connect(spec(peer.port()));
  ASSERT_TRUE(engine) << engine.error();
  auto objects = run(mongo_list_objects(mongo_state(*engine), "shop"));  // sessions in use
  ASSERT_TRUE(objects) << objects.error();
  const auto start = std::chrono::steady_clock::now();
  engine->reset();
  // Far below the driver's own socket time-out (five minutes), which is
  // what an unbounded goodbye would wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(MongoConnTest, UnreachableServer) {
  auto s = spec(testing::free_loopback_port());
  s.tls_mode = TlsMode::Disable;
  auto e = connect(s);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, EngineErrorKind::Connect) << e.error();
  EXPECT_TRUE(e.error().message.starts_with(
      "Server selection timeout \u2014 127.0.0.1:" + std::to_string(s.port) + ": "))
      << e.error();

  // A server that takes the connection and never answers: the TLS step
  // runs out of time under prefer; with TLS off the driver's connect
  // time-out ends server selection first.
  const auto silent = testing::listen_loopback();
  for (const auto& [mode, kind] : {std::pair{TlsMode::Prefer, EngineErrorKind::Timeout},
                                   std::pair{TlsMode::Disable, EngineErrorKind::Connect}}) {
    auto quiet = spec(silent.port);
    quiet.timeout_ms = 700;
    quiet.tls_mode = mode;
    auto r = connect(quiet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind) << r.error();
  }
  ::close(silent.fd);
}

// A self-signed certificate for localhost and 127.0.0.1, made with the
// openssl tool; its SHA-256 fingerprint in our pin form.
struct TestCert {
  std::string cert, key, fingerprint;
};
std::optional<TestCert> make_cert(const std::filesystem::path& dir, const std::string& name) {
  TestCert c{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string(), {}};
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      c.key + " -out " + c.cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  const std::string fp = "openssl x509 -in " + c.cert + " -noout -fingerprint -sha256 > " +
                         (dir / (name + ".fp")).string();
  if (std::system(fp.c_str()) != 0) return std::nullopt;
  std::ifstream in(dir / (name + ".fp"));
  std::stringstream text;
  text << in.rdbuf();
  c.fingerprint = normalize_pin(text.str().substr(text.str().find('=') + 1));
  return c;
}

TEST_F(MongoConnTest, TlsHeldToThePinOnEveryConnection) {
  testing::TempDir dir("rz-mongo-tls");
  auto a = make_cert(dir.path(), "a");
  auto b = make_cert(dir.path(), "b");
  ASSERT_TRUE(a && b) << "openssl could not make test certificates";
  MongoPeer first({"--cert", a->cert, "--key", a->key});
  MongoPeer second({"--cert", b->cert, "--key", b->key});
  RZ_NEED_MONGO_PEER(first);
  RZ_NEED_MONGO_PEER(second);

  // Under prefer too: a server that does not answer the plain hello is
  // probed for TLS, never talked to in plain text.
  auto s = spec(first.port());
  for (TlsMode mode : {TlsMode::Require, TlsMode::Prefer}) {
    s.tls_mode = mode;
    auto unknown = connect(s);
    ASSERT_FALSE(unknown);
    ASSERT_EQ(unknown.error().kind, EngineErrorKind::CertUnknown) << unknown.error();
    EXPECT_EQ(unknown.error().fingerprint, a->fingerprint);
  }
  s.tls_mode = TlsMode::Disable;
  auto plain = connect(s);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, EngineErrorKind::Connect) << plain.error();

  s.pinned_cert = a->fingerprint;
  auto pinned = connect(s);
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ((*pinned)->info.tls.verified, "pinned");
  EXPECT_EQ((*pinned)->info.tls.fingerprint, a->fingerprint);
  EXPECT_TRUE((*pinned)->info.tls.encrypted);
  auto objects = run(mongo_list_objects(mongo_state(*pinned), "shop"));
  ASSERT_TRUE(objects) << objects.error();

  // The probe meets the pinned certificate, the driver's own connection
  // another one: the session is refused, not carried on.
  testing::Forwarder swap({first.port(), second.port()});
  auto changed_spec = spec(swap.port());
  changed_spec.pinned_cert = a->fingerprint;
  auto changed = connect(changed_spec);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, EngineErrorKind::CertChanged) << changed.error();
  EXPECT_EQ(changed.error().got, b->fingerprint);
}

// Every connection the driver opens (the seed and each member it finds
// later) is checked by the transport: the pin on every member, else the
// roots and the name that member must carry.
TEST_F(MongoConnTest, TransportChecksEveryMember) {
  testing::TempDir dir("rz-mongo-members");
  auto a = make_cert(dir.path(), "a");
  auto b = make_cert(dir.path(), "b");
  ASSERT_TRUE(a && b);
  MongoPeer first({"--cert", a->cert, "--key", a->key});
  MongoPeer second({"--cert", b->cert, "--key", b->key});
  RZ_NEED_MONGO_PEER(first);
  RZ_NEED_MONGO_PEER(second);
  std::ifstream pem_in(a->cert);
  std::stringstream pem;
  pem << pem_in.rdbuf();
  const auto roots_a = RootSet::from_pem(pem.str());

  struct Case {
    const char* what;
    std::optional<std::string> pinned;
    std::string seed_name;
    const char* host;
    std::uint16_t port;
    std::optional<EngineErrorKind> refusal;
  };
  const Case cases[] = {
      {"pinned seed", a->fingerprint, "127.0.0.1", "127.0.0.1", first.port(), std::nullopt},
      {"pinned, a member with another certificate", a->fingerprint, "127.0.0.1", "localhost",
       second.port(), EngineErrorKind::CertChanged},
      {"roots, the member's own name", std::nullopt, "127.0.0.1", "localhost", first.port(),
       std::nullopt},
      {"roots, a member they do not vouch for", std::nullopt, "127.0.0.1", "localhost",
       second.port(), EngineErrorKind::CertUnknown},
      {"roots, the seed must carry the tunnel's server name", std::nullopt, "db.example.com",
       "127.0.0.1", first.port(), EngineErrorKind::CertUnknown},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<MongoTransport>();
    t->tls = true;
    t->pinned = c.pinned;
    t->roots = roots_a;
    t->seed_host = "127.0.0.1";
    t->seed_name = c.seed_name;
    t->connect_timeout = std::chrono::seconds(5);
    ASSERT_TRUE(prepare_transport(*t));
    MongoLink link(t);
    mongoc_host_list_t host{};
    std::snprintf(host.host, sizeof host.host, "%s", c.host);
    host.port = c.port;
    host.family = AF_INET;
    bson_error_t error{};
    mongoc_stream_t* stream = mongo_stream_initiator(nullptr, &host, &link, &error);
    auto refusal = link.take_refusal();
    if (stream) mongoc_stream_destroy(stream);
    EXPECT_EQ(stream != nullptr, !c.refusal) << c.what << ": " << error.message;
    EXPECT_EQ(refusal ? std::optional(refusal->kind) : std::nullopt, c.refusal) << c.what;
  }
}

TEST_F(MongoConnTest, Socks5Transport) {
  MongoPeer peer;
  RZ_NEED_MONGO_PEER(peer);
  testing::Socks socks("rz", "proxy-pw");
  if (socks.port() == 0) RZ_MISSING_PEER("microsocks is not installed (scripts/setup)");
  for (const auto& [password, works] :
       std::vector<std::pair<std::string, bool>>{{"proxy-pw", true}, {"wrong", false}}) {
    auto uri = mongo_uri(spec(peer.port()));
    ASSERT_TRUE(uri) << uri.error();
    auto transport = std::make_shared<MongoTransport>();
    // The proxy resolves the name: only it needs to know "localhost".
    transport->proxy = SocksProxy{"127.0.0.1", "rz", password, socks.port()};
    transport->connect_timeout = std::chrono::seconds(5);
    auto clients = std::make_shared<MongoClients>(std::move(*uri), transport);
    MongoWork<Json> work = [clients](mongoc_client_t* c) {
      bson_t cmd = BSON_INITIALIZER;
      BSON_APPEND_INT32(&cmd, "buildInfo", 1);
      auto out = mongo_command_json(c, *clients, "admin", cmd);
      bson_destroy(&cmd);
      return out;
    };
    auto r = run(mongo_blocking<Json>(
        clients, blocking(), MongoLink::Clock::now() + std::chrono::seconds(10), std::move(work)));
    EXPECT_EQ(r.has_value(), works) << password;
    if (works && r) {
      EXPECT_EQ((*r)["version"], "7.0.2");
    }
    if (!works && !r) {
      EXPECT_EQ(r.error().kind, EngineErrorKind::Connect);
      EXPECT_NE(r.error().message.find("SOCKS5 proxy refused"), std::string::npos) << r.error();
    }
  }
}

}  // namespace
}  // namespace rz
