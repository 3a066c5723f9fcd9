// Every method of the table, called through the call entry: its declared
// fields are read in order and stop the call with their own error; with
// missing and malformed parameters each answers a clear error record (or
// its value), never crashes, and nothing reports an internal failure.
#include "core/entry/methods.h"
#include "core/runtime/kv.h"
#include "core/runtime/method_table.h"
#include "core/tests/core_fixture.h"

namespace rz {
namespace {

// The command line's set-up writes into the home folder: a folder of the
// test's own stands in for it.
class Dispatcher : public testing::CoreFixture {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / ".config").c_str(), 1);
    CoreFixture::SetUp();
  }
  void TearDown() override {
    CoreFixture::TearDown();
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  testing::TempDir home_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A value the field takes without failing.
Json accepted(const Field& f) {
  if (!f.allowed().empty()) return std::string(f.allowed().substr(0, f.allowed().find('|')));
  switch (f.kind) {
    case Kind::texts:
      return Json::array();
    case Kind::approval:
      return "allow";
    case Kind::account:
      return "claude";
    default:
      return "";
  }
}

// The error a field that is absent ends the call with.
void expect_stopped_by(const Result<Json>& r, const Field& f) {
  ASSERT_FALSE(r.has_value()) << "not stopped by " << f.key();
  EXPECT_EQ(r.error().code, "bad_request") << r.error();
  if (f.kind == Kind::required_text || f.kind == Kind::account) {
    EXPECT_EQ(r.error().message, "missing " + std::string(f.key()));
  } else {
    EXPECT_TRUE(r.error().message.starts_with("invalid data: ")) << r.error();
  }
}

// With params null the first field that can fail stops the call; once each
// of them is given, in the declared order, the next one stops it; with all
// of them given the handler answers, and only an unbuilt one answers
// not_implemented.
TEST_F(Dispatcher, DeclaredFieldsStopTheCallInOrder) {
  for (const MethodEntry& e : method_table()) {
    SCOPED_TRACE(e.name);
    Json params = nullptr;
    for (const Field& f : e.params) {
      if (!f.can_fail()) continue;
      expect_stopped_by(call(std::string(e.name), params), f);
      params[std::string(f.key())] = accepted(f);
    }
    auto r = call(std::string(e.name), params);
    if (e.built == Built::no) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), not_implemented(e.name));
    } else if (!r) {
      EXPECT_NE(r.error().code, "not_implemented") << r.error();
    }
  }
}

// A built method that reads no field which can fail serves params null; one
// that reads the whole parameters itself may refuse them, but only as a
// bad request (mcp.tokens.create needs a name).
TEST_F(Dispatcher, BuiltMethodsServeNullParams) {
  for (const MethodEntry& e : method_table()) {
    bool can_fail = std::ranges::any_of(e.params, [](const Field& f) { return f.can_fail(); });
    if (e.built == Built::no || can_fail) continue;
    bool whole =
        std::ranges::any_of(e.params, [](const Field& f) { return f.kind == Kind::whole; });
    auto r = call(std::string(e.name));
    // A dictation needs a model set on this computer, a transcription needs
    // audio, the team's words an account and a recovery code a workspace
    // master key held here: those methods refuse params null by the state.
    if ((e.name == "speech.open" || e.name == "speech.transcribe" ||
         e.name == "speech.vocabulary.teamWords" || e.name == "speech.vocabulary.promote" ||
         e.name == "team.recovery.rotate") &&
        !r) {
      EXPECT_NE(r.error().code, "not_implemented") << e.name;
      continue;
    }
    // Team changes refuse the personal workspace the test program is in, and
    // a role without a name.
    if ((e.name == "team.roles.save" || e.name == "team.settings.save" || e.name == "team.leave" ||
         e.name == "team.link") &&
        !r) {
      EXPECT_TRUE(r.error().code == "bad_request" || r.error().code == "forbidden")
          << e.name << ": " << r.error();
      continue;
    }
    // cli.install links the tool shipped beside the program, which a test
    // program does not have.
    if ((whole || e.name == "cli.install") && !r) {
      EXPECT_EQ(r.error().code, "bad_request") << e.name << ": " << r.error();
    } else if (e.name == "account.signIn") {
      // It waits for a browser to come back, and none does here.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, "timeout");
    } else {
      EXPECT_TRUE(r.has_value()) << e.name << ": " << r.error();
    }
  }
}

TEST_F(Dispatcher, MalformedParamsNeverCrashOrFailInside) {
  Json deep = Json::object();
  for (int i = 0; i < 100; ++i) deep = Json{{"patch", deep}, {"id", deep.size()}};
  Json wrong_types = Json::object();
  for (const char* key :
       {"id",        "connId",      "tabId",  "stmt", "db",     "url",      "text",     "name",
        "patch",     "lang",        "do",     "ids",  "port",   "enabled",  "limit",    "tabs",
        "activeId",  "filters",     "format", "path", "inline", "memberId", "tunnelId", "confirm",
        "autoLimit", "defaultName", "filter", "all",  "on",     "screen",   "account"}) {
    wrong_types[key] = Json::array({Json::object(), -1, 1e300});
  }
  Json huge_counts = Json{{"limit", 1e30}, {"port", 18446744073709551615ull}, {"id", ""}};
  Json bad_utf8 = Json{{"tabs", std::string("\xff\xfe")},
                       {"activeId", std::string("a\x80")},
                       {"patch", {{"theme", std::string("\xc3")}}}};
  const Json cases[] = {Json::array({1, 2}), Json(5),     Json("text"), Json(true), deep,
                        wrong_types,         huge_counts, bad_utf8};
  for (const auto& entry : method_table()) {
    for (const auto& params : cases) {
      auto r = call(std::string(entry.name), params);
      if (!r) {
        EXPECT_NE(r.error().code, "internal") << entry.name << " " << r.error();
      }
    }
  }
  // The store still answers and holds consistent preferences afterwards.
  auto state = call("app.state");
  ASSERT_TRUE(state.has_value());
  expand_text_values(*state);
  EXPECT_EQ((*state)["prefs"].size(), 14u);
}

TEST_F(Dispatcher, NearMissNamesAreUnknown) {
  const std::string names[] = {
      "run ", "tabs.loa", "App.state", "app.state.", "", "speech.", std::string("app.state\0", 10)};
  for (const auto& name : names) {
    auto r = call(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().code, "not_found");
    EXPECT_EQ(r.error().message, "unknown method " + name);
  }
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// Overlapping mcp.configure calls restart the server one after another; a
// prefs.set that lands meanwhile must survive them, in memory and in the
// store.
TEST_F(Dispatcher, McpConfigureLosesNoConcurrentPrefsChange) {
  for (int round = 0; round < 200; ++round) {
    bool collapsed = round % 2 == 0;
    std::vector<JoinHandle<Result<Json>>> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(spawn(runtime.executor(),
                            core_call(core, Ctx{}, "mcp.configure", Json{{"enabled", false}})));
    }
    Json patch = Json{{"patch", {{"sidebarCollapsed", collapsed}}}};
    calls.push_back(spawn(runtime.executor(), core_call(core, Ctx{}, "prefs.set", patch)));
    for (auto& c : calls) ASSERT_TRUE(block(c.join()).has_value());
    ASSERT_EQ(core->prefs.copy().sidebar_collapsed, collapsed) << "round " << round;
    auto stored = kv_get<Json>(*core->store, "prefs");
    ASSERT_TRUE(stored);
    ASSERT_EQ((*stored)["sidebarCollapsed"], collapsed) << "round " << round;
  }
}

}  // namespace
}  // namespace rz
