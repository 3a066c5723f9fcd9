// The Elasticsearch client: status rules and encodings as tables, then the
// exchange itself against the peer: paths sent as written, the body cap,
// JSON detection, credentials, time limits and the TLS decision held on
// the real session.
#include "engines/elastic/es_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engines/elastic/tests/es_peer.h"
#include "engines/tests/forwarder.h"

namespace rz {
namespace {

using testing::EsPeerTest;

// Tests the client first on hand-made values and then against a running peer. This helper builds a
// response without any traffic, attempting JSON only if the first non-blank character opens an
// object or array; the status table relies on it. The peer tests go through the EsPeerTest fixture
// for connection specs, clients and requests, and EsClientTls adds a root set and two certificate
// fingerprints to it. Certificate changes between set-up and request are staged with a Forwarder.
EsResponse answer(std::uint16_t status, std::string text) {
  EsResponse r;
  r.status = status;
  r.text = text;
  const auto lead = text.find_first_not_of(" \t\r\n");
  if (lead != std::string::npos && (text[lead] == '{' || text[lead] == '['))
    r.json = parse_json(text);
  return r;
}

TEST(EsStatus, ErrorsAndTheirTexts) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<EngineError> want;
  };
  std::string long_text;
  // "é" takes two bytes in UTF-8, so this text has 1200 bytes and the expected one 1000. The cut
  // at 500 therefore has to count characters; counting bytes would keep only 250 of them.
  for (int i = 0; i < 600; ++i) long_text += "é";
  std::string first500;
  for (int i = 0; i < 500; ++i) first500 += "é";
  // For JSON errors the type comes from the root cause, with "error" standing in if there is none,
  // and the reason falls back to the outer one: type "T" and outer reason "R" give "T: R (400)".
  // Other bodies are trimmed and quoted after the status. A 404 passes as no error when its body
  // is JSON without an "error" member.
  const Case cases[] = {
      {200, "{}", std::nullopt},
      {401, "", EngineError::auth("HTTP 401 Unauthorized")},
      {403, R"({"error":{"root_cause":[{"type":"security_exception","reason":"no"}]}})",
       EngineError::auth("security_exception: no (403)")},
      {503, "  busy  ", EngineError::query("HTTP 503: busy")},
      {400, R"({"error": "E"})", EngineError::query("E (400)")},
      {400, R"({"error": {"root_cause": [], "reason": "R"}})",
       EngineError::query("error: R (400)")},
      {400, R"({"error": {"root_cause": [{"type": "T"}], "reason": "R"}})",
       EngineError::query("T: R (400)")},
      {404, R"({"found": false})", std::nullopt},
      {404, "[1, 2]", std::nullopt},
      {500, "oops", EngineError::query("HTTP 500: oops")},
      {599, "", EngineError::query("HTTP 599 <unknown status code>")},
      {500, long_text, EngineError::query("HTTP 500: " + first500)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elastic_status_error(answer(c.status, c.body)), c.want) << c.status << " " << c.body;
  }
}

TEST(EsStatus, PathSegmentsAndHitTotals) {
  // Commas and asterisks stay as they are because they separate and match index names in a path.
  EXPECT_EQ(encode_path_segment("logs-*,web"), "logs-*,web");
  // The slash must be escaped, or one name would become two path segments; "é" is escaped byte by
  // byte.
  EXPECT_EQ(encode_path_segment("a b/é"), "a%20b%2F%C3%A9");
  EXPECT_EQ(encode_path_segment("x?y#z%"), "x%3Fy%23z%25");
  EXPECT_EQ(encode_path_segment(""), "");

  EXPECT_EQ(hits_total(Json::parse(R"({"hits": {"total": 5}})")), 5u);
  EXPECT_EQ(hits_total(Json::parse(R"({"hits": {"total": {"value": 5, "relation": "eq"}}})")), 5u);
  // A negative, fractional or textual total gives no value instead of 0, which leaves the default
  // to the caller.
  EXPECT_EQ(hits_total(Json::parse(R"({"hits": {"total": -1}})")), std::nullopt);
  EXPECT_EQ(hits_total(Json::parse(R"({"hits": {"total": 5.0}})")), std::nullopt);
  EXPECT_EQ(hits_total(Json::parse(R"({"hits": {"total": "5"}})")), std::nullopt);
  EXPECT_EQ(hits_total(Json::parse(R"({"took": 1})")), std::nullopt);
}

TEST(EsSetup, RefusalsBeforeAnyTraffic) {
  Runtime rt{1, 1};
  ConnectSpec s;
  s.kind = EngineKind::Elastic;
  s.host = "127.0.0.1";
  s.port = 1;  // nothing listens: any traffic would fail differently
  // The upper-case spelling must still be read as plain http, which contradicts the required TLS.
  s.options = Json{{"scheme", "HTTP"}};
  s.tls_mode = TlsMode::Require;
  auto c = testing::block_on(rt.executor(), es_client_setup(s, rt.blocking_executor()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, EngineErrorKind::TlsRequired);

  s.tls_mode = TlsMode::Prefer;
  // The key contains a line break, which would begin a header line of its own, so the set-up has
  // to refuse it.
  s.options = Json{{"scheme", "http"}, {"apiKey", "abc\r\nX-Evil: 1"}};
  c = testing::block_on(rt.executor(), es_client_setup(s, rt.blocking_executor()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), EngineError::connect("invalid API key"));

  s.options = Json{{"scheme", "http"}};
  // An IPv6 address needs brackets in a URL, or its colons would run into the port. The TLS mode
  // is still Prefer from the step above.
  s.host = "::1";
  s.port = 9200;
  c = testing::block_on(rt.executor(), es_client_setup(s, rt.blocking_executor()));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->base(), "http://[::1]:9200");
}

using EsClientPeer = EsPeerTest;

TEST_F(EsClientPeer, PathsAreSentAsWritten) {
  const EsClient c = plain();
  // An empty path has to reach the root document, just as "/" does.
  auto root = send(c, "GET", "");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->status, 200);
  ASSERT_TRUE(root->json);
  EXPECT_EQ((*root->json)["tagline"], "You Know, for Search");

  // The peer quotes the path it received in its "no handler" error.
  struct Case {
    std::string method, path, seen;
  };
  // The first row gains its missing leading slash; the others must arrive byte for byte. A client
  // that tidied its URLs would send "/books/_doc" for the second row, and one that decoded them
  // would turn "%2F" into a separator.
  const Case cases[] = {
      {"GET", "_cat/health", "/_cat/health"},
      {"POST", "/books/_search/../_doc", "/books/_search/../_doc"},
      {"POST", "/books/_search/%2E%2E/_doc", "/books/_search/%2E%2E/_doc"},
      {"GET", "/books%2F_doc/1", "/books%2F_doc/1"},
      {"DELETE", "/books/./_doc/1", "/books/./_doc/1"},
  };
  for (const auto& k : cases) {
    auto r = send(c, k.method, k.path, EsBody::of_json(Json::object()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400) << k.path;
    EXPECT_EQ(es_error_reason(*r),
              "no handler found for uri [" + k.seen + "] and method [" + k.method + "] (400)");
  }
  // Nothing was written through a dot segment.
  auto doc = send(c, "GET", "/books/_doc/1");
  ASSERT_TRUE(doc);
  // Had "/books/./_doc/1" been collapsed, the DELETE above would have removed this document and
  // the read would not give 200.
  EXPECT_EQ(doc->status, 200);
}

TEST_F(EsClientPeer, BodyCapAndJsonDetection) {
  const EsClient c = plain();
  // Both sides of the limit are tried: exactly the cap is delivered whole, and one byte more fails
  // the request instead of cutting the text short.
  const std::size_t cap = kEsBodyLimit;
  auto full = send(c, "GET", "/_peer/answer?bytes=" + std::to_string(cap));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->text.size(), cap);
  auto over = send(c, "GET", "/_peer/answer?bytes=" + std::to_string(cap + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), EngineError::query("response larger than 64 MiB; narrow the request "
                                             "(size, _source, filter_path)"));

  struct Case {
    std::string query;
    bool json;
  };
  // The content type alone doesn't decide. A text/plain body that begins with "[" after blanks is
  // parsed, whereas a body declared as JSON but empty or followed by stray text gives no JSON, and
  // the request still succeeds.
  const Case cases[] = {
      {"type=text/plain&body=%20%20%5B1%5D", true},            // "  [1]"
      {"type=text/plain&body=x%5B1%5D", false},                // "x[1]"
      {"type=application/json&body=", false},                  // empty
      {"type=application/json&body=%7B%22a%22%3A1%7D", true},  // {"a":1}
      {"type=application/json&body=%7B%22a%22%3A1%7D%20x", false},
      {"body=%7B%7D", true},  // no Content-Type, but it begins with "{"
  };
  for (const auto& k : cases) {
    auto r = send(c, "GET", "/_peer/answer?" + k.query);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->json.has_value(), k.json) << k.query;
  }
  auto empty = send(c, "GET", "/_peer/answer?type=application/json&body=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");

  // get_json reports a successful answer that isn't JSON as null, not as an error.
  auto plain_text = run(c.get_json("/_peer/answer?type=text/plain&body=hello"));
  ASSERT_TRUE(plain_text) << plain_text.error();
  EXPECT_TRUE(plain_text->is_null());
  // Two kinds of 404 follow. A missing document answers with "found": false and comes back as a
  // value; a missing index answers with an "error" member and fails.
  auto missing = run(c.get_json("/books/_doc/nope"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["found"], false);
  auto index = run(c.get_json("/nope/_mapping"));
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error(),
            EngineError::query("index_not_found_exception: no such index [nope] (404)"));
}

TEST_F(EsClientPeer, CredentialsAndLimits) {
  // Folds set-up errors, request errors and the identity seen by the peer into one string. The
  // "setup: " prefix keeps a failure in the set-up from passing for a rejected login.
  auto who = [&](ConnectSpec s) -> std::string {
    auto c = client(std::move(s));
    if (!c) return "setup: " + c.error().fmt();
    auto r = run(c->get_json("/_security/_authenticate"));
    if (!r) return r.error().fmt();
    return (*r)["authentication_type"].get<std::string>() + " " +
           (*r)["username"].get<std::string>();
  };
  ConnectSpec s = spec("RZ_ES_AUTH_PORT");
  // 22 is the length of "authentication failed:"; the rest of the message is left open.
  EXPECT_EQ(who(s).substr(0, 22), "authentication failed:");
  s.user = peer("RZ_ES_USER");
  s.password = peer("RZ_ES_PASSWORD");
  EXPECT_EQ(who(s), "realm rz");
  // The API key wins over the user.
  s.options["apiKey"] = peer("RZ_ES_API_KEY");
  EXPECT_EQ(who(s), "api_key api_key_user");
  s.options.erase("apiKey");
  // With the key erased and the password gone, only the user name is left, which must not be
  // enough to log in.
  s.password.reset();
  EXPECT_EQ(who(s).substr(0, 22), "authentication failed:");

  const EsClient c = plain();
  // The peer is asked to wait 2000 ms and the limit is 300 ms, so the failure has to come from the
  // client's own timer.
  auto slow =
      run(c.send("GET", "/_peer/sleep?ms=2000", std::nullopt, std::chrono::milliseconds(300)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, EngineErrorKind::Timeout);

  ConnectSpec closed = spec();
  closed.port = 1;
  auto nobody = client(closed);
  ASSERT_TRUE(nobody) << nobody.error();  // the set-up itself sends nothing
  auto refused = send(*nobody, "GET", "/");
  ASSERT_FALSE(refused);
  // A refused connection must be told apart from the timeout above.
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Connect) << refused.error();
}

class EsClientTls : public EsPeerTest {
 protected:
  void SetUp() override {
    EsPeerTest::SetUp();
    // A skip or fatal failure in the base SetUp merely returns from that function, so it has to be
    // checked here before the certificate files are read.
    if (IsSkipped() || HasFailure()) return;
    ca_ = RootSet::from_pem(testing::read_file_text(peer("RZ_TLS_CA")));
    server_fp_ = testing::pem_file_fingerprint(peer("RZ_TLS_SERVER_CERT"));
    other_fp_ = testing::pem_file_fingerprint(peer("RZ_TLS_OTHER_CERT"));
  }
  ConnectSpec tls(std::uint16_t port, const char* scheme = "https") const {
    ConnectSpec s = spec();
    s.port = port;
    // Replaces the options as a whole, so none set by spec() carry over into the TLS tests.
    s.options = Json{{"scheme", scheme}};
    return s;
  }
  std::shared_ptr<const RootSet> ca_;
  std::string server_fp_, other_fp_;
};

TEST_F(EsClientTls, TheDecisionHoldsOnTheSession) {
  const TrustAnchors by_ca{ca_, ca_};
  // Built from empty PEM text and so without any root: a connection made with it can succeed only
  // through the pinned certificate.
  const TrustAnchors none{RootSet::from_pem(""), RootSet::from_pem("")};

  auto c = client(tls(port("RZ_ES_TLS_PORT")), by_ca);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->base().substr(0, 8), "https://");
  auto r = send(*c, "GET", "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);

  // Found by the automatic scheme too, and the plain peer stays plain.
  c = client(tls(port("RZ_ES_TLS_PORT"), "auto"), by_ca);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->base().substr(0, 8), "https://");
  c = client(tls(port("RZ_ES_PORT"), "auto"), by_ca);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->base().substr(0, 7), "http://");
  // A scheme given as https must not fall back to plain http, unlike "auto" against the same port
  // just before.
  auto plain_https = client(tls(port("RZ_ES_PORT")), by_ca);
  ASSERT_FALSE(plain_https);
  EXPECT_EQ(plain_https.error(),
            EngineError::connect("https was requested but the server does not speak TLS"));

  // An unknown certificate, then the same one pinned.
  auto unknown = client(tls(port("RZ_ES_TLS_OTHER_PORT")), by_ca);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, EngineErrorKind::CertUnknown);
  ConnectSpec pinned = tls(port("RZ_ES_TLS_OTHER_PORT"));
  // The pin stands in for a trusted root, so the certificate rejected above is now accepted
  // although no root is given.
  pinned.pinned_cert = other_fp_;
  pinned.tls_mode = TlsMode::Require;
  c = client(pinned, none);
  ASSERT_TRUE(c) << c.error();
  r = send(*c, "GET", "/");
  ASSERT_TRUE(r) << r.error();

  // The probe sees the pinned certificate, the session another one: the
  // request fails in the handshake, before a byte of it is sent.
  testing::Forwarder changing({port("RZ_ES_TLS_PORT"), port("RZ_ES_TLS_OTHER_PORT")});
  ConnectSpec moved = tls(changing.port());
  moved.pinned_cert = server_fp_;
  moved.tls_mode = TlsMode::Require;
  c = client(moved, none);
  // The set-up succeeds because the probe finds the pinned certificate; only the request can
  // notice the change.
  ASSERT_TRUE(c) << c.error();
  r = send(*c, "GET", "/");
  ASSERT_FALSE(r);
  // The pinned fingerprint comes first, the one actually presented second.
  EXPECT_EQ(r.error(), EngineError::cert_changed(server_fp_, other_fp_)) << r.error();

  // The same switch without a pin: trust rests on the root set, so the second certificate is
  // reported as unknown and not as changed. A new forwarder makes the set-up start at the first
  // port again.
  testing::Forwarder changing_ca({port("RZ_ES_TLS_PORT"), port("RZ_ES_TLS_OTHER_PORT")});
  c = client(tls(changing_ca.port()), by_ca);
  ASSERT_TRUE(c) << c.error();
  r = send(*c, "GET", "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::CertUnknown) << r.error();
}

TEST_F(EsClientTls, TunnelledNameResolvesToTheLocalEnd) {
  // As through an SSH forward: the connection goes to 127.0.0.1 while the
  // URL, the Host header and the certificate check use the server's name.
  ConnectSpec s = tls(port("RZ_ES_TLS_PORT"));
  // Only the name is changed; the host and port to connect to remain those of the spec.
  s.tls_name = "localhost";
  auto c = client(s, TrustAnchors{ca_, ca_});
  ASSERT_TRUE(c) << c.error();
  // The base URL combines the server's name with the port of the local end.
  EXPECT_EQ(c->base(), "https://localhost:" + std::to_string(port("RZ_ES_TLS_PORT")));
  auto r = send(*c, "GET", "/");
  // Success needs both halves: the connection has to reach the peer locally, and its certificate
  // has to be valid for "localhost".
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace rz
