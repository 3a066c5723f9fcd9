/*
 * Table-driven checks of the codecs that turn tunnelled JSON messages into requests and answers
 * back into messages, plus the reading of a log limit from a query string. The tables pass literal
 * messages, header objects or queries straight to the functions, so no peer or socket is needed.
 * Refusals are checked by status and by the "error" member of their JSON body. Each loop names its
 * row in the failure output, because several rows share one set of expectations.
 */
#include "remote/tunnel.h"

#include <gtest/gtest.h>

#include "remote/host.h"

namespace rz::testing {
namespace {

using remote::HeaderList;

TEST(RemoteTunnel, RequestFields) {
  struct Case {
    const char* msg;
    std::string method, path;
    Json id;
    bool b64;
  };
  // Members of the wrong type fall back to the defaults instead of failing: a numeric "m" still
  // gives "GET". The id may be an object and must come back unchanged, and the text "true" does
  // not set the base64 flag.
  const Case cases[] = {
      {R"({"t":"req","id":7})", "GET", "", 7, false},
      {R"({"t":"req","m":"delete","p":"/x?y=1"})", "DELETE", "/x?y=1", nullptr, false},
      {R"({"t":"req","m":1,"p":2,"id":{"a":[1]}})", "GET", "", Json{{"a", {1}}}, false},
      {R"({"t":"req","b64":"true"})", "GET", "", nullptr, false},
      {R"({"t":"req","b64":true})", "GET", "", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto r = remote::request_of(*parse_json(c.msg));
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.body_base64, c.b64);
  }
}

TEST(RemoteTunnel, Bodies) {
  struct Case {
    const char* msg;
    // The inner none means the request has no body, which differs from an empty one.
    std::optional<std::optional<std::string>> body;  // outer none: 400 bad_body
  };
  // "aGl=" differs from "aGk=" just in the two bits that the second byte leaves over, so both
  // decode to "hi". A lone "a" carries 6 bits, too few for a byte. "aGk==" has 3 characters and 2
  // pads, which is no multiple of 4. Spaces are trimmed at the ends but refused inside.
  const Case cases[] = {
      {R"({})", std::optional<std::string>()},
      {R"({"b":null})", std::optional<std::string>()},
      {R"({"b":"text"})", std::optional<std::string>("text")},
      {R"({"b":{"a":1}})", std::optional<std::string>(R"({"a":1})")},
      {R"({"b":12})", std::optional<std::string>("12")},
      {R"({"b":"aGk=","b64":true})", std::optional<std::string>("hi")},
      {R"({"b":"aGk","b64":true})", std::optional<std::string>("hi")},
      {R"({"b":" aGk ","b64":true})", std::optional<std::string>("hi")},
      {R"({"b":"aGl=","b64":true})", std::optional<std::string>("hi")},  // unused bits set
      {R"({"b":"//4=","b64":true})", std::optional<std::string>("\xff\xfe")},
      {R"({"b64":true})", std::optional<std::string>()},
      {R"({"b":"a","b64":true})", std::nullopt},
      {R"({"b":"__4=","b64":true})", std::nullopt},  // the url alphabet
      {R"({"b":"aGk==","b64":true})", std::nullopt},
      {R"({"b":"a Gk=","b64":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto got = remote::read_request_body(*parse_json(c.msg));
    // Must stop the test on a mismatch, since the branch below dereferences the expected body
    // whenever a result came back.
    ASSERT_EQ(got.has_value(), c.body.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.body);
    } else {
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(parse_json(got.error().body)->value("error", ""), "bad_body");
    }
  }
}

TEST(RemoteTunnel, HeaderFilter) {
  // Builds n members with distinct names, prefix0 up to prefix(n-1), so none of them merge.
  auto many = [](int n, const char* prefix) {
    Json h = Json::object();
    for (int i = 0; i < n; ++i) h[prefix + std::to_string(i)] = "v";
    return h;
  };
  struct Case {
    const char* name;
    Json h;
    int status;  // 0: passes
    HeaderList out;
  };
  // A value over its own limit is a 400, while too many members, names or bytes give 431. The 65
  // members fail on their count before a name is looked at. In the 8193-byte row "a" takes 1 +
  // 4096 bytes and "b" 1 + 4095, so the sum passes 8192 at "b".
  const Case cases[] = {
      {"none", nullptr, 0, {}},
      {"hop-by-hop dropped",
       Json{{"Content-Length", "3"}, {"TE", "x"}, {"Accept", "a"}},
       0,
       {{"accept", "a"}}},
      {"trimmed", Json{{" X-Trace ", "  a b\t"}}, 0, {{"x-trace", "a b"}}},
      {"one name twice", Json{{"A", "1"}, {"b", "2"}, {"a", "3"}}, 0, {{"a", "3"}, {"b", "2"}}},
      {"not an object", Json::array(), 400, {}},
      {"number value", Json{{"x", 1}}, 400, {}},
      {"line feed", Json{{"x", "a\nb"}}, 400, {}},
      {"C1 control", Json{{"x", "a\u0085b"}}, 400, {}},
      {"bad name", Json{{"x y", "1"}}, 400, {}},
      {"empty name", Json{{" ", "1"}}, 400, {}},
      {"long value", Json{{"x", std::string(4097, 'v')}}, 400, {}},
      {"65 members, all dropped", many(65, "connection"), 431, {}},
      {"33 names", many(33, "x-"), 431, {}},
      {"32 names", many(32, "x-"), 0, {}},
      {"8193 bytes",
       Json{{"a", std::string(4096, 'v')},
            {"b", std::string(4095, 'v')},
            {"c", std::string(1, 'v')}},
       431,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json msg = Json::object();
    // A null table entry leaves "h" out of the message, which tests the missing member.
    if (!c.h.is_null()) msg["h"] = c.h;
    auto got = remote::filter_request_headers(msg);
    if (c.status == 0) {
      ASSERT_TRUE(got);
      // An empty expected list means that the row checks acceptance alone, as with the 32 names.
      if (!c.out.empty()) {
        EXPECT_EQ(*got, c.out);
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, c.status);
      EXPECT_EQ(parse_json(got.error().body)->value("error", ""),
                c.status == 400 ? "bad_headers" : "headers_too_large");
    }
  }
}

TEST(RemoteTunnel, ResponseMessages) {
  struct Case {
    const char* name;
    remote::TunnelResponse response;
    HeaderList headers;
    bool rb64;
    const char* want;
  };
  // The expected texts fix the member order as well as the values. The rows show that the
  // response's own content type wins over the header, that the header leaves "h" either way, and
  // that a repeated header keeps its last value. Without base64, each of the two bad bytes becomes
  // its own replacement character.
  const Case cases[] = {
      {"json",
       {200, "application/json", R"({"a":1})"},
       {},
       false,
       R"({"t":"res","id":7,"s":200,"b":"{\"a\":1}","ct":"application/json"})"},
      {"bytes as base64",
       {200, std::nullopt, "\xff\xfe"},
       {},
       true,
       R"({"t":"res","id":7,"s":200,"b":"//4=","b64":true})"},
      {"bytes replaced",
       {200, std::nullopt, "\xff\xfe"},
       {},
       false,
       "{\"t\":\"res\",\"id\":7,\"s\":200,\"b\":\"\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {"content type from a header",
       {204, std::nullopt, ""},
       {{"content-type", "text/plain"}},
       false,
       R"({"t":"res","id":7,"s":204,"b":"","ct":"text/plain"})"},
      {"headers kept",
       {200, "text/plain", "x"},
       {{"content-type", "a/b"}, {"x-a", "1"}, {"x-a", "2"}},
       false,
       R"({"t":"res","id":7,"s":200,"b":"x","ct":"text/plain","h":{"x-a":"2"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_text(remote::response_message(7, c.response, c.headers, c.rb64)), c.want);
  }
}

TEST(RemoteTunnel, LogLimits) {
  // Numbers are clamped to 1 through 1000, so 0 gives 1 and 5000 gives 1000. Negative, unreadable
  // or overflowing values give the default of 100 instead. The first "limit" decides even when it
  // cannot be read: "limit=abc&limit=3" stays at 100.
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 100},
      {"limit=0", 1},
      {"limit=5000", 1000},
      {"limit=-3", 100},
      {"limit=abc", 100},
      {"limit=", 100},
      {"limit=+", 100},
      {"limit=+7", 7},
      {"x=1&limit=3", 3},
      {"limit=abc&limit=3", 100},
      {"limit=99999999999999999999999", 100},
  };
  for (const auto& [q, n] : cases) EXPECT_EQ(remote::log_limit_of(q), n) << q;
}

}  // namespace
}  // namespace rz::testing
