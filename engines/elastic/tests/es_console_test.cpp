// The console: reading request text, classification by method and path,
// and the path functions; then the classified path against the peer, which
// must receive it exactly as classified.
#include "engines/elastic/es_console.h"

#include <gtest/gtest.h>

#include "engines/elastic/tests/es_peer.h"

namespace rz {
namespace {

std::vector<EsRequest> parse_ok(std::string_view text) {
  auto r = parse_es_console(text);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::vector<EsRequest>{};
}

TEST(EsConsole, RequestLinesAndBodies) {
  auto r = parse_ok("get _search\n\n# note\nGET _cat/indices\nput /idx {\"a\": 1}\n");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (EsRequest{"GET", "/_search", "GET /_search", std::nullopt}));
  EXPECT_EQ(r[1].path, "/_cat/indices");
  EXPECT_EQ(r[2].method, "PUT");
  EXPECT_EQ(r[2].text, "PUT /idx\n{\"a\": 1}");
  EXPECT_EQ(r[2].body, EsBody::of_json(Json{{"a", 1}}));

  EXPECT_TRUE(parse_ok("").empty());
  EXPECT_TRUE(parse_ok("  \n# only\n// comments\n").empty());

  // Not request lines: a method alone, a path followed by a word.
  for (std::string_view bad : {"GET", "GET /x y", "FETCH /x", "{\"a\": 1}"}) {
    auto e = parse_es_console(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error(),
              EngineError::parse("expected `METHOD /path`, found \"" +
                                 std::string(bad == "{\"a\": 1}" ? "{\\\"a\\\": 1}" : bad) + "\""));
  }
  // ...but inside an open request they are body text.
  auto body = parse_es_console("POST /idx/_doc\nGET /x y\n");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message.substr(0, 28), "POST /idx/_doc: parse error:");

  auto two = parse_es_console("POST /idx/_search\n{\"a\": 1}\n{\"b\": 2}");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message.substr(0, 31), "POST /idx/_search: parse error:");

  // A body line that reads as a request line starts a new request.
  r = parse_ok("POST /idx/_doc\n{\"a\": 1}\ndelete /x\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].text, "DELETE /x");
}

TEST(EsConsole, CommentsAndStrings) {
  // "#" lines are dropped in a body; "//" lines stay once the body began.
  auto r = parse_ok("POST /idx/_search\n// before\n{\n# note\n\"size\": 1\n}\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "POST /idx/_search\n{\n\"size\": 1\n}");
  EXPECT_EQ(r[0].body, EsBody::of_json(Json{{"size", 1}}));

  // A line that begins inside a string is the string's text: neither a
  // comment nor a request line, and kept as written.
  const std::string text =
      "POST /idx/_doc\n{\"note\": \"\"\"first\n# not a comment\nDELETE /idx\n  last\"\"\"}\n";
  auto parsed = parse_es_console(text);
  // Strict JSON has no triple-quoted strings: the body does not read, but
  // it is one request whose body holds every line.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message.substr(0, 28), "POST /idx/_doc: parse error:");
  r = parse_ok("POST /idx/_doc\n{\"a\": \"x # y\",\n# dropped\n\"b\": \"// z\"}\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, EsBody::of_json(Json{{"a", "x # y"}, {"b", "// z"}}));
}

TEST(EsConsole, BulkBodies) {
  auto r = parse_ok("POST _bulk\n{\"index\": {\"_index\": \"a\"}}\n\n  {\"x\": 1}  \n");
  ASSERT_EQ(r.size(), 1u);
  ASSERT_TRUE(r[0].body);
  EXPECT_EQ(r[0].body->kind, EsBody::Kind::Ndjson);
  EXPECT_EQ(r[0].body->ndjson, "{\"index\":{\"_index\":\"a\"}}\n{\"x\":1}\n");
  EXPECT_EQ(count_bulk_actions(r[0].body->ndjson), 1u);
  EXPECT_EQ(count_bulk_actions("{\"delete\":{}}\n{\"update\":{}}\n{\"index\":{},\"x\":1}\nnope\n"),
            2u);
  r = parse_ok("GET /idx/_msearch?x=1\n{}\n{\"query\": {\"match_all\": {}}}\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body->kind, EsBody::Kind::Ndjson);
}

TEST(EsConsole, Classification) {
  struct Case {
    std::string method, path, label;
    std::optional<std::string> reason;  // a write when present
  };
  const Case cases[] = {
      {"GET", "/idx/_delete_by_query", "GET _delete_by_query", std::nullopt},
      {"HEAD", "/idx", "HEAD index", std::nullopt},
      {"POST", "/idx/_search?q=x", "POST _search", std::nullopt},
      {"POST", "/idx/_search/template", "POST _search", std::nullopt},
      {"POST", "/_cat/indices", "POST _cat", std::nullopt},
      {"POST", "/idx/_doc/_search", "POST _doc", "POST _doc writes"},
      {"POST", "/idx/_update_by_query", "POST _update_by_query", "POST _update_by_query writes"},
      {"POST", "/idx", "POST index", "POST index writes"},
      {"POST", "/idx/_mapping", "POST _mapping", "POST _mapping updates the mapping"},
      {"PUT", "/idx/_mapping", "PUT _mapping", "PUT _mapping writes"},
      {"DELETE", "/", "DELETE /", "DELETE / writes"},
      {"PATCH", "/idx/_doc/1", "PATCH _doc", "PATCH _doc writes"},
      {"POST", "/_bulk", "POST _bulk", "POST _bulk writes"},
      // Paths are judged as written: no dot segment or escape is resolved.
      {"POST", "/idx/_search/../_doc", "POST _search", std::nullopt},
      {"POST", "/idx/..%2F_doc/_search", "POST _search", std::nullopt},
      {"POST", "/%5Fdoc/_count", "POST _count", std::nullopt},
  };
  for (const auto& c : cases) {
    const EsRequest req{c.method, c.path, c.method + " " + c.path, std::nullopt};
    const EsVerdict want{c.label, c.reason.has_value(), c.reason};
    EXPECT_EQ(classify_es_request(req), want) << c.method << " " << c.path;
  }
  EXPECT_EQ(es_index_segment("/_all/_search"), std::nullopt);
  EXPECT_EQ(es_index_segment("/logs-*/_search"), "logs-*");
  EXPECT_EQ(es_endpoint("/a//b/_count?x=_y"), "_count");
  EXPECT_EQ(path_before_query("/a?b?c"), 2u);
  EXPECT_EQ(es_path_segments("//a///b?c/d"), (std::vector<std::string_view>{"a", "b"}));
}

using EsConsolePeer = testing::EsPeerTest;

TEST_F(EsConsolePeer, TheServerReceivesThePathThatWasClassified) {
  const EsClient c = plain();
  auto reqs = parse_ok("POST /books/_search/../_doc\n{\"title\": \"planted\"}\n");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(classify_es_request(reqs[0]).write);
  auto r = send(c, reqs[0].method, reqs[0].path, reqs[0].body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(es_error_reason(*r),
            "no handler found for uri [/books/_search/../_doc] and method [POST] (400)");
  auto count = send(c, "GET", "/books/_count");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ((*count->json)["count"], 12);
}

}  // namespace
}  // namespace rz
