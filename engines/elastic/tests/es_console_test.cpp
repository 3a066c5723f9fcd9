// The console: reading request text, classification by method and path,
// and the path functions; then the classified path against the peer, which
// must receive it exactly as classified.
#include "engines/elastic/es_console.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  r = parse_ok(text);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body,
            EsBody::of_json(Json{{"note", "first\n# not a comment\nDELETE /idx\n  last"}}));
  r = parse_ok("POST /idx/_doc\n{\"a\": \"x # y\",\n# dropped\n\"b\": \"// z\"}\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, EsBody::of_json(Json{{"a", "x # y"}, {"b", "// z"}}));
}

// Bodies that are not strict JSON are read loosely and sent as strict JSON;
// the text keeps the body as typed.
TEST(EsConsole, RelaxedBodies) {
  struct Case {
    std::string body;  // typed under "POST /idx/_doc"
    std::string json;  // the strict body sent
  };
  const Case cases[] = {
      {"{a: 1,\nb: 'x'}", R"({"a":1,"b":"x"})"},
      {"{\"size\": 1, // trailing comment\n}", R"({"size":1})"},
      {"/* lead */ {`k`: [1, 2,], $x: null,}", R"({"k":[1,2],"$x":null})"},
      {"{q: /ab+c/i, n: 0x1F, big: 1e3, neg: -0.5}",
       R"({"q":"ab+c","n":31,"big":1000.0,"neg":-0.5})"},
      {"{a: 1, b: 2, a: 3}", R"({"a":3,"b":2})"},
      {"{u: undefined, s: \"\"\"say \"hi\" now\"\"\"}", R"({"u":null,"s":"say \"hi\" now"})"},
      {"['x', {y: true}]", R"(["x",{"y":true}])"},
  };
  for (const auto& c : cases) {
    auto r = parse_ok("POST /idx/_doc\n" + c.body + "\n");
    ASSERT_EQ(r.size(), 1u) << c.body;
    ASSERT_TRUE(r[0].body) << c.body;
    EXPECT_EQ(to_text(r[0].body->json), c.json) << c.body;
    EXPECT_EQ(r[0].text, "POST /idx/_doc\n" + c.body);
  }

  // A bulk body is read line by line, each line strict or relaxed.
  auto bulk =
      parse_ok("POST _bulk\n{\"index\": {\"_index\": \"a\"}}\n\n{x: 1}\n{delete: {_id: '7'}}\n");
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk[0].body->ndjson,
            "{\"index\":{\"_index\":\"a\"}}\n{\"x\":1}\n{\"delete\":{\"_id\":\"7\"}}\n");
  EXPECT_EQ(count_bulk_actions(bulk[0].body->ndjson), 2u);
}

// When neither reader takes a body, the relaxed reader's or the
// converter's error is shown, its position counted within the trimmed body
// or the bulk line.
TEST(EsConsole, BodiesThatDoNotRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"POST /idx/_search\n{\"a\": 1}\n{\"b\": 2}",
       "POST /idx/_search: parse error: unexpected trailing input at line 2, column 1"},
      {"POST /idx/_doc\n\n   {a 1}",
       "POST /idx/_doc: parse error: expected ':' but found '1' at line 1, column 4"},
      {"PUT /idx\n{a: [1,,2]}",
       "PUT /idx: parse error: unexpected character ',' at line 1, column 8"},
      {"POST /idx/_doc\n{a: 'open",
       "POST /idx/_doc: parse error: unterminated string at line 1, column 10"},
      {"POST /idx/_doc\n{a: NaN}", "POST /idx/_doc: parse error: NaN / Infinity are not JSON"},
      {"POST /idx/_doc\n{at: new Date()}",
       "POST /idx/_doc: parse error: Date() is not valid in a JSON body"},
      {"POST /idx/_doc\n{a: Foo}",
       "POST /idx/_doc: parse error: unknown identifier 'Foo' (quote strings) at line 1, column 8"},
      {"POST _bulk\n{\"index\": {}}\n  {x: }",
       "POST /_bulk: parse error: unexpected character '}' at line 1, column 5"},
      {"POST _bulk\n{\"index\": {}}\n{x: 1,\ny: 2}",
       "POST /_bulk: parse error: expected a key at line 1, column 7"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_es_console(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), EngineError::parse(message)) << text;
  }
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
      // An escape that makes no separator or dot segment leaves the path as it reads.
      {"POST", "/%5Fdoc/_count", "POST _count", std::nullopt},
      {"POST", "/idx/_search/../_doc", "POST _search",
       "POST /idx/_search/../_doc: a path with dot segments, encoded separators or empty "
       "segments may reach another endpoint"},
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

// Whatever a server or a proxy might resolve to another path is a write,
// for every method; names that merely hold dots or escapes are not.
TEST(EsConsole, PathsThatMayResolveElsewhereWrite) {
  const char* ambiguous[] = {
      "/idx/_search/../_doc",
      "/idx/_search/./../_doc",
      "/idx/./_search",
      "/idx/_search/..",
      "/idx/_search/..?q=1",
      "/idx/_search/%2e%2e/_doc",
      "/idx/_search/%2E%2E/_doc",
      "/idx/_search/.%2e/_doc",
      "/idx/_search/%2E./_doc",
      "/idx/_search/%2e/_doc",
      "/idx/_search/%252e%252e/_doc",
      "/idx/_search/%25252E%25252E/_doc",
      "/idx/_search/..;x=1/_doc",
      "/idx/_search%2f..%2f_doc",
      "/idx/_search%2F..%2F_doc",
      "/idx/_search%252F..%252F_doc",
      "/idx/_search%5c..%5c_doc",
      "/idx/_search%5C_doc",
      "/idx/_search\\..\\_doc",
      "/idx//_doc/_search",
      "//idx/_search",
      "/idx/_search//",
      "/idx/_search#/../_doc",
      "/idx/_search/%c0%ae%c0%ae/_doc",
  };
  for (const char* path : ambiguous) {
    EXPECT_TRUE(es_path_is_ambiguous(path)) << path;
    for (const char* method : {"GET", "HEAD", "POST"}) {
      const EsRequest req{method, path, std::string(method) + " " + path, std::nullopt};
      const auto v = classify_es_request(req);
      EXPECT_TRUE(v.write) << method << " " << path;
      ASSERT_TRUE(v.reason) << method << " " << path;
      EXPECT_TRUE(v.reason->ends_with("may reach another endpoint")) << *v.reason;
    }
  }
  const char* plain[] = {"/",
                         "/idx/_search/",
                         "/idx/_search?q=../x//y%2f",
                         "/.kibana/_search",
                         "/idx.v2/_search/...",
                         "/caf%C3%A9/_search",
                         "/%5Fall/_count",
                         "/idx/_search/template"};
  for (const char* path : plain) {
    EXPECT_FALSE(es_path_is_ambiguous(path)) << path;
    const EsRequest req{"GET", path, std::string("GET ") + path, std::nullopt};
    EXPECT_FALSE(classify_es_request(req).write) << path;
  }
}

using EsConsolePeer = testing::EsPeerTest;

TEST_F(EsConsolePeer, TheServerReceivesThePathThatWasClassified) {
  const EsClient c = plain();
  auto reqs = parse_ok("POST /books/_search/../_doc\n{\"title\": \"planted\"}\n");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(classify_es_request(reqs[0]).write);
  auto r = send(c, reqs[0].method, reqs[0].path, reqs[0].body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(es_error_reason(*r),
            "no handler found for uri [/books/_search/../_doc] and method [POST] (400)");
  auto count = send(c, "GET", "/books/_count");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ((*count->json)["count"], 12);
}

// Loosely written bodies reach the server as the strict JSON they stand
// for: a document, a bulk body and a search, each then read back.
TEST_F(EsConsolePeer, RelaxedBodiesReachTheServerAsStrictJson) {
  const EsClient c = plain();
  const std::string ix = "scratch-" + std::to_string(::getpid()) + "-relaxed";
  auto reqs = parse_ok("PUT /" + ix +
                       "/_doc/1\n"
                       "{\n"
                       "  // the strict reader refuses comments\n"
                       "  title: 'Relaxed', tags: [\"a\", 'b',],\n"
                       "  n: 0x10, /* block */ note: `it's`,\n"
                       "}\n"
                       "POST _bulk\n"
                       "{index: {_index: '" +
                       ix +
                       "', _id: '2'}}\n"
                       "{title: 'Bulk', n: 2,}\n"
                       "POST /" +
                       ix +
                       "/_search\n"
                       "{query: {term: {n: 16}}, size: 5,}\n");
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) {
    auto r = send(c, req.method, req.path, req.body);
    ASSERT_TRUE(r) << req.text << ": " << r.error();
    ASSERT_LT(r->status, 300) << req.text << ": " << es_error_reason(*r);
    if (req.method == "POST" && req.path.ends_with("_search")) {
      const Json& hits = (*r->json)["hits"]["hits"];
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(to_text(hits[0]["_source"]),
                R"({"title":"Relaxed","tags":["a","b"],"n":16,"note":"it's"})");
    }
  }
  auto bulk_doc = send(c, "GET", "/" + ix + "/_doc/2");
  ASSERT_TRUE(bulk_doc) << bulk_doc.error();
  EXPECT_EQ((*bulk_doc->json)["_source"], (Json{{"title", "Bulk"}, {"n", 2}}));
  auto count = send(c, "GET", "/" + ix + "/_count");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ((*count->json)["count"], 2);
  auto cleaned = send(c, "DELETE", "/" + ix);
  EXPECT_TRUE(cleaned) << cleaned.error();
}

}  // namespace
}  // namespace rz
