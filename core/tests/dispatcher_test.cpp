// Every method of the table, called through the call entry with missing and
// malformed parameters: each answers a clear error record (or its value),
// never crashes, and nothing reports an internal failure.
#include "core_fixture.h"

#include "core/runtime/method_table.h"
#include "method_expectations.h"

#include <map>

namespace rz {
namespace {

// Every test here drives the core through call(), which gives either a value or an error record
// with a code and a message. GoogleTest builds the fixture anew for each test, but within one test
// all calls hit the same core, so what an earlier call changed is still there for the later ones.
class Dispatcher : public testing::CoreFixture {};

// What the arms the dispatcher carries out itself answer for params null.
// An empty code means the call succeeds.
const std::map<std::string_view, std::pair<std::string_view, std::string_view>>& inline_null() {
  // Built once, on first use. The views point at string literals, so they stay valid for the whole
  // run. A code with an empty message, as for env.reorder, means that only the code is compared.
  static const std::map<std::string_view, std::pair<std::string_view, std::string_view>> m = {
      {"app.state", {"", ""}},
      {"prefs.set", {"", ""}},
      {"app.openUrl", {"bad_request", "missing url"}},
      {"app.saveDialog", {"", ""}},
      {"app.openDialog", {"", ""}},
      {"app.locale", {"", ""}},
      {"app.copy", {"bad_request", "missing text"}},
      {"app.update", {"", ""}},
      {"ws.switch", {"bad_request", "missing id"}},
      {"accounts.dismissNote", {"", ""}},
      {"env.reorder", {"bad_request", ""}},
      {"conn.delete", {"bad_request", "missing id"}},
      {"tunnel.connect", {"bad_request", "missing tunnelId"}},
      {"run", {"bad_request", "missing connId"}},
      {"cancel", {"bad_request", "missing tabId"}},
      {"explain", {"bad_request", "missing connId"}},
      {"export", {"bad_request", "missing connId"}},
      {"history.list", {"", ""}},
      {"mongo.pipelines.delete", {"bad_request", "missing id"}},
      {"tabs.load", {"", ""}},
      {"tabs.save", {"", ""}},
      {"tools.status", {"not_implemented", "tools.status is not available yet"}},
      {"mcp.status", {"", ""}},
      {"mcp.configure", {"not_implemented", "mcp.configure is not available yet"}},
      {"mcp.tokens.revoke", {"bad_request", "missing id"}},
      {"approval.answer", {"bad_request", ""}},
      {"team.cancelInvite", {"bad_request", "missing memberId"}},
      {"team.settings", {"", ""}},
      {"team.audit.export", {"bad_request", "missing path"}},
  };
  return m;
}

TEST_F(Dispatcher, EveryMethodWithNullParams) {
  for (const auto& e : kMethodExpectations) {
    std::string_view code = e.null_params_code, message = e.null_params_message;
    // The expectation table wins: inline_null() is consulted only when the table gives no code,
    // and the speech. rule only when that map has no entry either. If the code is still empty
    // after both, the call must succeed.
    if (code.empty()) {
      if (auto it = inline_null().find(e.method); it != inline_null().end()) {
        code = it->second.first;
        message = it->second.second;
      } else if (e.method.starts_with("speech.")) {
        code = "not_implemented";
      }
    }
    auto r = call(std::string(e.method));
    if (code.empty()) {
      EXPECT_TRUE(r.has_value()) << e.method << ": " << r.error();
      continue;
    }
    // Reading error() of a result that holds a value is undefined, so a method that wrongly
    // succeeds ends the test here.
    ASSERT_FALSE(r.has_value()) << e.method;
    EXPECT_EQ(r.error().code, code) << e.method;
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message) << e.method;
    }
    if (code == "not_implemented") {
      EXPECT_EQ(r.error().message, std::string(e.method) + " is not available yet");
    }
  }
}

TEST_F(Dispatcher, MalformedParamsNeverCrashOrFailInside) {
  Json deep = Json::object();
  // The first round wraps an empty object and sets id to 0; the other 99 wrap a two-member object
  // and set id to 2. The result nests 100 levels, with a number as id on each.
  for (int i = 0; i < 100; ++i) deep = Json{{"patch", deep}, {"id", deep.size()}};
  Json wrong_types = Json::object();
  for (const char* key : {"id", "connId", "tabId", "stmt", "db", "url", "text", "name", "patch",
                          "lang", "do", "ids", "port", "enabled", "limit", "tabs", "activeId",
                          "filters", "format", "path", "inline", "memberId", "tunnelId", "confirm",
                          "autoLimit", "defaultName", "filter", "all", "on", "screen", "account"}) {
    // Even a key that may hold a list gets unusable elements: an object, a negative number and a
    // double far beyond any integer type.
    wrong_types[key] = Json::array({Json::object(), -1, 1e300});
  }
  // 1e30 does not fit a 64-bit integer, the port is the largest unsigned 64-bit value, and the id
  // is present but empty.
  Json huge_counts = Json{{"limit", 1e30}, {"port", 18446744073709551615ull}, {"id", ""}};
  Json bad_utf8 = Json{{"tabs", std::string("\xff\xfe")}, {"activeId", std::string("a\x80")},
                       {"patch", {{"theme", std::string("\xc3")}}}};
  const Json cases[] = {Json::array({1, 2}), Json(5), Json("text"), Json(true),
                        deep, wrong_types, huge_counts, bad_utf8};
  for (const auto& entry : method_table()) {
    for (const auto& params : cases) {
      auto r = call(std::string(entry.name), params);
      if (!r) {
        EXPECT_FALSE(r.error().code.empty()) << entry.name;
        EXPECT_NE(r.error().code, "internal") << entry.name << " " << r.error();
      }
    }
  }
  // The store still answers and holds consistent preferences afterwards.
  auto state = call("app.state");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["prefs"].size(), 14u);
}

TEST_F(Dispatcher, NearMissNamesAreUnknown) {
  // The explicit length 10 keeps the trailing NUL in the last name. Without it the string would
  // stop at the NUL and become the valid name app.state.
  const std::string names[] = {"run ",    "tabs.loa", "App.state", "app.state.",
                               "",        "speech.",  std::string("app.state\0", 10)};
  for (const auto& name : names) {
    auto r = call(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().code, "not_found");
    EXPECT_EQ(r.error().message, "unknown method " + name);
  }
}

}  // namespace
}  // namespace rz
