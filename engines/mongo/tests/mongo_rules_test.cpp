// The MongoDB rules that need no server: the driver settings made from a
// connection's settings (nothing typed into a connection can add options
// to them), the sorting of driver errors, and the result pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "engines/mongo/mongo_conn.h"
#include "engines/mongo/mongo_errors.h"
#include "engines/mongo/mongo_results.h"

namespace rz {
namespace {

struct BsonOwned {
  bson_t* doc;
  explicit BsonOwned(const char* json) {
    bson_error_t e;
    doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &e);
    EXPECT_NE(doc, nullptr) << e.message << " in " << json;
  }
  ~BsonOwned() { bson_destroy(doc); }
};

ConnectSpec srv_spec() {
  ConnectSpec s;
  s.kind = EngineKind::Mongo;
  s.host = "cluster0.example.com";
  s.options = Json{{"srv", true}};
  return s;
}

TEST(MongoSettings, SrvStringEncodesWhatTheRecordHolds) {
  struct Case {
    std::optional<std::string> user, password, auth_source;
    std::string want;
  };
  const Case cases[] = {
      {"a b@c:d", "p@ss:w/rd~", std::nullopt,
       "mongodb+srv://a%20b%40c%3Ad:p%40ss%3Aw%2Frd~@cluster0.example.com/?authSource=admin"},
      {"u", std::nullopt, std::nullopt, "mongodb+srv://u@cluster0.example.com/?authSource=admin"},
      {"u", "", std::nullopt, "mongodb+srv://u:@cluster0.example.com/?authSource=admin"},
      {"", "secret", std::nullopt, "mongodb+srv://cluster0.example.com/?authSource=admin"},
      {std::nullopt, std::nullopt, "a&tls=false&authMechanism=PLAIN",
       "mongodb+srv://cluster0.example.com/?authSource=a%26tls%3Dfalse%26authMechanism%3DPLAIN"},
  };
  for (const auto& c : cases) {
    auto s = srv_spec();
    s.user = c.user;
    s.password = c.password;
    if (c.auth_source) s.options["authSource"] = *c.auth_source;
    auto text = mongo_srv_string(s);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.want);
    // What the driver makes of it: the texts come back whole, as values.
    auto uri = mongo_uri(s);
    ASSERT_TRUE(uri) << uri.error();
    EXPECT_EQ(mongoc_uri_get_auth_mechanism(uri->get()), nullptr);
    EXPECT_STREQ(mongoc_uri_get_auth_source(uri->get()), c.auth_source.value_or("admin").c_str());
    if (c.user && !c.user->empty()) {
      EXPECT_STREQ(mongoc_uri_get_username(uri->get()), c.user->c_str());
    }
  }
}

TEST(MongoSettings, HostsThatWouldAddOptionsAreRefused) {
  for (const char* host :
       {"db.example.com/?tls=false", "db.example.com?authMechanism=PLAIN", "user:pw@db.example.com",
        "db.example.com/admin", "db example.com", "db%2Eexample.com", ""}) {
    for (bool srv : {true, false}) {
      ConnectSpec s = srv_spec();
      s.host = host;
      s.port = 27017;
      s.options = Json{{"srv", srv}};
      auto uri = mongo_uri(s);
      ASSERT_FALSE(uri) << host;
      EXPECT_EQ(uri.error().kind, EngineErrorKind::Connect) << host;
    }
  }
  // Several hosts or a port are the driver's to refuse for SRV, with its text.
  auto s = srv_spec();
  s.host = "a.example.com:27017";
  auto uri = mongo_uri(s);
  ASSERT_FALSE(uri);
  EXPECT_EQ(uri.error().kind, EngineErrorKind::Connect);
  EXPECT_NE(uri.error().message.find("Port"), std::string::npos) << uri.error();
}

TEST(MongoSettings, PlainConnectionSettings) {
  struct Case {
    Json options;
    std::optional<std::string> user, password;
    bool direct;
    const char* replica_set;
    const char* username;
    const char* auth_source;
  };
  const Case cases[] = {
      {Json::object(), std::nullopt, std::nullopt, true, nullptr, nullptr, nullptr},
      {{{"replicaSet", "rs0"}}, std::nullopt, std::nullopt, false, "rs0", nullptr, nullptr},
      {{{"replicaSet", "rs0"}, {"directConnection", "true"}},
       std::nullopt,
       std::nullopt,
       true,
       "rs0",
       nullptr,
       nullptr},
      {{{"directConnection", false}}, std::nullopt, std::nullopt, false, nullptr, nullptr, nullptr},
      // A set name holding option syntax stays one name.
      {{{"replicaSet", "rs0&tls=false&authMechanism=PLAIN"}},
       std::nullopt,
       std::nullopt,
       false,
       "rs0&tls=false&authMechanism=PLAIN",
       nullptr,
       nullptr},
      {Json::object(), "", "secret", true, nullptr, nullptr, nullptr},
      {{{"authSource", "users"}}, "u@x:y", "p:w@/", true, nullptr, "u@x:y", "users"},
      {Json::object(), "rz", std::nullopt, true, nullptr, "rz", "admin"},
  };
  for (const auto& c : cases) {
    ConnectSpec s;
    s.kind = EngineKind::Mongo;
    s.host = "db.example.com";
    s.port = 27018;
    s.options = c.options;
    s.user = c.user;
    s.password = c.password;
    auto uri = mongo_uri(s);
    ASSERT_TRUE(uri) << uri.error() << " " << c.options.dump();
    const mongoc_uri_t* u = uri->get();
    const mongoc_host_list_t* hosts = mongoc_uri_get_hosts(u);
    ASSERT_NE(hosts, nullptr);
    EXPECT_STREQ(hosts->host, "db.example.com");
    EXPECT_EQ(hosts->port, 27018);
    EXPECT_EQ(hosts->next, nullptr);
    EXPECT_EQ(mongoc_uri_get_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION, !c.direct), c.direct)
        << c.options.dump();
    if (c.replica_set) {
      EXPECT_STREQ(mongoc_uri_get_replica_set(u), c.replica_set);
    } else {
      EXPECT_EQ(mongoc_uri_get_replica_set(u), nullptr);
    }
    if (c.username) {
      EXPECT_STREQ(mongoc_uri_get_username(u), c.username);
      EXPECT_STREQ(mongoc_uri_get_password(u), c.password->c_str());
      EXPECT_STREQ(mongoc_uri_get_auth_source(u), c.auth_source);
    } else {
      EXPECT_EQ(mongoc_uri_get_username(u), nullptr);
    }
    EXPECT_EQ(mongoc_uri_get_auth_mechanism(u), nullptr);
    EXPECT_FALSE(mongoc_uri_get_tls(u));  // our transport speaks TLS
    EXPECT_STREQ(mongoc_uri_get_appname(u), "Rozuzover");
    EXPECT_EQ(mongoc_uri_get_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, 0), 15000);
    EXPECT_EQ(mongoc_uri_get_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0), 15000);
  }
  ConnectSpec v6;
  v6.host = "::1";
  v6.port = 27017;
  auto uri = mongo_uri(v6);
  ASSERT_TRUE(uri) << uri.error();
  EXPECT_STREQ(mongoc_uri_get_hosts(uri->get())->host, "::1");
}

TEST(MongoSettings, SrvOnlyForTrueTexts) {
  const std::pair<Json, bool> cases[] = {
      {"yes", true}, {"true", true}, {"1", true}, {true, true},   {"no", false},
      {"0", false},  {"Yes", false}, {1, false},  {false, false}, {nullptr, false},
  };
  for (const auto& [value, srv] : cases) {
    auto s = srv_spec();
    s.port = 27017;
    s.options = Json{{"srv", value}};
    auto uri = mongo_uri(s);
    ASSERT_TRUE(uri) << uri.error();
    EXPECT_EQ(mongoc_uri_get_srv_hostname(uri->get()) != nullptr, srv) << value.dump();
  }
  EXPECT_TRUE(hosted_service_name("shard-00.abcde.mongodb.net"));
  EXPECT_FALSE(hosted_service_name("shard-00.abcde.MONGODB.NET"));
  EXPECT_FALSE(hosted_service_name("mongodb.net.example.com"));
}

TEST(MongoSettings, SrvTlsAndProxy) {
  const std::string pin(64, 'a');
  struct Case {
    TlsMode mode;
    std::optional<std::string> pinned;
    bool tls;
    std::string verified;
    std::optional<std::string> fingerprint;
  };
  const Case cases[] = {
      {TlsMode::Disable, std::nullopt, false, "none", std::nullopt},
      {TlsMode::Prefer, std::nullopt, true, "ca", std::nullopt},
      {TlsMode::Require, std::nullopt, true, "ca", std::nullopt},
      // A pin holds whatever the mode, and on every member.
      {TlsMode::Disable, "SHA256:" + pin, true, "pinned", pin},
      {TlsMode::Require, pin, true, "pinned", pin},
  };
  for (const auto& c : cases) {
    auto s = srv_spec();
    s.tls_mode = c.mode;
    s.pinned_cert = c.pinned;
    s.proxy = SocksProxy{"127.0.0.1", "u", "p", 1080};
    MongoTransport t;
    const TlsSummary summary = srv_transport(s, default_trust_anchors(), t);
    EXPECT_EQ(t.tls, c.tls);
    EXPECT_EQ(summary.encrypted, c.tls);
    EXPECT_EQ(summary.verified, c.verified);
    EXPECT_EQ(summary.fingerprint, c.fingerprint);
    EXPECT_EQ(t.pinned, c.fingerprint);
    ASSERT_TRUE(t.proxy);
    EXPECT_EQ(t.proxy->port, 1080);
  }
}

TEST(MongoErrors, DriverErrorsSortedByKind) {
  struct Case {
    MongoFailure failure;
    EngineErrorKind kind;
    std::string message;
  };
  const std::string report =
      "No suitable servers found (`serverSelectionTryOnce` set): [connection refused calling "
      "hello on '127.0.0.1:1'] [Failed to resolve 'x.invalid' [code 2] calling hello on "
      "'x.invalid:27017'] [calling hello on 'b:2']";
  const Case cases[] = {
      {{MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "Authentication failed.", {}, {}},
       EngineErrorKind::Auth,
       "Authentication failed."},
      {{MONGOC_ERROR_SERVER, 18, "Authentication failed.", "AuthenticationFailed", {}},
       EngineErrorKind::Auth,
       "Authentication failed."},
      {{MONGOC_ERROR_SERVER, 13, "not authorized on shop", "Unauthorized", {}},
       EngineErrorKind::Auth,
       "not authorized on shop"},
      {{MONGOC_ERROR_SERVER, 50, "operation exceeded time limit", "MaxTimeMSExpired", {}},
       EngineErrorKind::Timeout,
       ""},
      {{MONGOC_ERROR_SERVER, 11000, "E11000 duplicate key error", "DuplicateKey", {}},
       EngineErrorKind::Query,
       "E11000 duplicate key error (DuplicateKey)"},
      {{MONGOC_ERROR_SERVER, 2, "bad", {}, {}}, EngineErrorKind::Query, "bad (code 2)"},
      {{MONGOC_ERROR_STREAM,
        MONGOC_ERROR_STREAM_SOCKET,
        "Failed to send \"find\" command with database \"shop\": Failed to read 4 bytes: socket "
        "error or timeout",
        {},
        {}},
       EngineErrorKind::Connect,
       "Failed to read 4 bytes: socket error or timeout"},
      {{MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, report, {}, "rs0"},
       EngineErrorKind::Connect,
       "Server selection timeout \u2014 127.0.0.1:1: connection refused; x.invalid:27017: Failed "
       "to resolve 'x.invalid' [code 2]; b:2 (replica set rs0)"},
      {{MONGOC_ERROR_SERVER_SELECTION,
        MONGOC_ERROR_SERVER_SELECTION_FAILURE,
        "No suitable servers found: `serverselectiontimeoutms` timed out",
        {},
        "None"},
       EngineErrorKind::Connect,
       "No suitable servers found: `serverselectiontimeoutms` timed out"},
      {{MONGOC_ERROR_BSON, 1, "invalid document", {}, {}},
       EngineErrorKind::Query,
       "invalid document"},
  };
  for (const auto& c : cases) {
    const auto e = mongo_error(c.failure);
    EXPECT_EQ(e.kind, c.kind) << c.failure.message;
    EXPECT_EQ(e.message, c.message);
  }
  EXPECT_EQ(
      condense_selection_report("[x calling hello on 'a:1'] [b:2: Connection refused]", "None"),
      "Server selection timeout \u2014 a:1: x; b:2: Connection refused");
}

TEST(MongoErrors, WriteErrorsOfASuccessfulReply) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"ok": 1, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 dup"},
          {"code": 2, "errmsg": "second"}], "writeConcernError": {"errmsg": "wc"}})",
       "E11000 dup (code 11000)"},
      {R"({"writeErrors": [{"code": {"$numberLong": "11000"}}]})", "write error (code 0)"},
      {R"({"writeErrors": [], "writeConcernError": {"code": 64, "errmsg": "waiting"}})", "waiting"},
      {R"({"writeErrors": [1], "writeConcernError": {"code": 64}})", "write concern error"},
      {R"({"writeConcernError": {"errmsg": ""}})", ""},
      {R"({"ok": 1, "n": 3})", std::nullopt},
  };
  for (const auto& [json, want] : cases) {
    BsonOwned reply(json);
    const auto e = mongo_write_error(*reply.doc);
    ASSERT_EQ(e.has_value(), want.has_value()) << json;
    if (e) {
      EXPECT_EQ(e->kind, EngineErrorKind::Query);
      EXPECT_EQ(e->message, *want) << json;
    }
  }
}

TEST(MongoResults, CountsAndIndexNames) {
  const std::uint64_t big = (1ull << 53) + 1;
  const auto r = count_result("db.c.countDocuments()", big, 12);
  ASSERT_EQ(r.columns.size(), 1u);
  EXPECT_EQ(r.columns[0], Column::make("count", "long"));
  EXPECT_EQ(r.rows[0].at(0), Json("9007199254740993"));
  EXPECT_EQ(r.docs->at(0).at("count").get<std::uint64_t>(), big);
  EXPECT_EQ(r.text, "9007199254740993");
  EXPECT_EQ(r.total, big);
  EXPECT_FALSE(r.affected || r.limited || r.write || r.truncated);
  EXPECT_EQ(r.elapsed_ms, 12u);

  const std::pair<const char*, std::uint64_t> fields[] = {
      {R"({"n": -1})", 0}, {R"({"n": 2.5})", 0}, {R"({"n": "7"})", 0},
      {R"({})", 0},        {R"({"n": 3.0})", 3}, {R"({"n": {"$numberLong": "42"}})", 42},
      {R"({"n": 0})", 0},
  };
  for (const auto& [json, want] : fields) {
    BsonOwned d(json);
    EXPECT_EQ(doc_u64_field(*d.doc, "n"), want) << json;
  }
  const std::pair<const char*, const char*> names[] = {
      {R"({"a": 1, "b": -1})", "a_1_b_-1"},
      {R"({"loc": "2dsphere"})", "loc_2dsphere"},
      {R"({"name": 1.0})", "name_1"},
      {R"({"x": {"$numberLong": "-1"}, "t": "text"})", "x_-1_t_text"},
      {R"({"w": 1.5})", "w_1.5"},
  };
  for (const auto& [json, want] : names) {
    BsonOwned d(json);
    EXPECT_EQ(default_index_name(*d.doc), want) << json;
  }
}

struct Surveyed {
  FieldSurvey survey;
  void add(const char* json) {
    BsonOwned d(json);
    std::set<std::string, std::less<>> seen;
    collect_field_types(survey, "", *d.doc, 0, seen);
  }
  const FieldStats& at(const std::string& path) const { return survey.stats.at(path); }
};

std::string numbers(std::size_t n, const char* value = "1.5") {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(value);
  return s + "]";
}

TEST(MongoFieldSurvey, PathsCountsTypesAndVectors) {
  Surveyed s;
  s.add(R"({"a": 1.5, "b": {"c": "x"}})");
  s.add(R"({"a": "y", "items": [{"k": 1}, {"k": 2}, 3]})");
  EXPECT_EQ(s.survey.paths, (std::vector<std::string>{"a", "b", "b.c", "items", "items.k"}));
  EXPECT_EQ(s.at("a").count, 2u);
  EXPECT_EQ(s.at("a").types,
            (std::map<std::string, std::uint64_t, std::less<>>{{"double", 1}, {"string", 1}}));
  EXPECT_EQ(s.at("b").types.at("object"), 1u);
  // Once per document however often it occurs in an array; every value typed.
  EXPECT_EQ(s.at("items.k").count, 1u);
  EXPECT_EQ(s.at("items.k").types.at("int"), 2u);

  Surveyed v;
  const std::string vec = "{\"v\": " + numbers(1536) + "}";
  v.add(vec.c_str());
  v.add(R"({"v": null})");
  v.add(vec.c_str());
  EXPECT_EQ(v.at("v").vector, FieldStats::Vector::Yes);
  EXPECT_EQ(v.at("v").dimensions, 1536u);
  EXPECT_EQ(v.survey.to_json()[0]["vector"], 1536);
  const std::string other = "{\"v\": " + numbers(768) + "}";
  v.add(other.c_str());
  EXPECT_EQ(v.at("v").vector, FieldStats::Vector::No);
  v.add(vec.c_str());
  EXPECT_EQ(v.at("v").vector, FieldStats::Vector::No);
  Surveyed short_one;
  const std::string eight = "{\"v\": " + numbers(8, "1") + "}";
  short_one.add(eight.c_str());
  EXPECT_EQ(short_one.at("v").vector, FieldStats::Vector::No);
}

TEST(MongoFieldSurvey, Bounds) {
  Surveyed deep;
  deep.add(R"({"l1": {"l2": {"l3": {"l4": {"l5": {"l6": {"l7": {"l8": 1}}}}}}}})");
  EXPECT_EQ(deep.survey.paths.back(), "l1.l2.l3.l4.l5.l6.l7");

  Surveyed wide;
  std::string arr = "{\"a\": [";
  for (int i = 0; i < 100; ++i) arr += (i ? "," : "") + ("{\"f" + std::to_string(i) + "\": 1}");
  arr += "]}";
  wide.add(arr.c_str());
  EXPECT_EQ(wide.survey.paths.size(), 1u + 50u);

  Surveyed many;
  std::string doc = "{";
  for (int i = 0; i < 520; ++i) doc += (i ? "," : "") + ("\"k" + std::to_string(i) + "\": 1");
  doc += "}";
  many.add(doc.c_str());
  many.add(R"({"k0": 2, "new": 1})");
  EXPECT_EQ(many.survey.paths.size(), FieldSurvey::kMaxPaths);
  EXPECT_EQ(many.at("k0").count, 2u);
  EXPECT_FALSE(many.survey.stats.contains("new"));
  EXPECT_FALSE(many.survey.stats.contains("k510"));
}

TEST(MongoResults, TypeAliases) {
  BsonOwned d(
      R"({"d": 1.5, "s": "x", "o": {}, "a": [], "b": {"$binary": {"base64": "", "subType": "00"}},
      "id": {"$oid": "64b0c0ffee0000000000cafe"}, "t": true, "dt": {"$date": 0}, "n": null,
      "re": {"$regularExpression": {"pattern": "a", "options": ""}}, "i": 1,
      "ts": {"$timestamp": {"t": 1, "i": 1}}, "l": {"$numberLong": "1"},
      "dec": {"$numberDecimal": "1.5"}, "mx": {"$maxKey": 1}, "mn": {"$minKey": 1},
      "js": {"$code": "x"}, "jss": {"$code": "x", "$scope": {}}, "sym": {"$symbol": "s"},
      "u": {"$undefined": true}})");
  const std::vector<std::string> want = {
      "double", "string", "object",     "array",      "binData",   "objectId", "bool",
      "date",   "null",   "regex",      "int",        "timestamp", "long",     "decimal",
      "maxKey", "minKey", "javascript", "javascript", "symbol",    "undefined"};
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, d.doc));
  std::vector<std::string> got;
  while (bson_iter_next(&it)) got.emplace_back(bson_type_alias(bson_iter_type(&it)));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace rz
