// The windowless host driven as a real process: JSON lines in on standard
// input, answers and events out on standard output, the store checked on
// disk after a kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/runtime/version.h"
#include "desktop/tests/host_process.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using rz::testing::headless_args;
using rz::testing::host_binary;
using rz::testing::HostProcess;
using rz::testing::kWait;
using rz::testing::read_file;
using rz::testing::SqliteFile;
using rz::testing::TempDir;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ---------------------------------------------------------------------------

TEST(HeadlessHost, AnswersTheCoreMethods) {
  TempDir dir;
  HostProcess host(headless_args(dir.path()));

  Json state = host.call("app.state");
  ASSERT_TRUE(state.contains("result")) << to_text(state);
  const Json& s = state["result"];
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"version", "platform", "account", "workspace",
                                                  "mcp", "prefs", "claude", "vault"}));
  EXPECT_EQ(s["version"], kAppVersion);
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["vault"], "file");

  EXPECT_EQ(host.call("history.list")["result"], Json::array());

  Json tabs =
      Json::parse(R"({"tabs":[{"id":"t1","title":"users","sql":"select 1"}],"activeId":"t1"})");
  EXPECT_EQ(host.call("tabs.save", tabs)["result"], Json::object());
  EXPECT_EQ(host.call("tabs.load")["result"], tabs);

  // Dialogs have no window to show: they answer cancelled.
  EXPECT_EQ(host.call("app.saveDialog", Json{{"defaultName", "x.csv"}})["result"]["path"], nullptr);

  Json status = host.call("app.update", Json{{"do", "status"}})["result"];
  EXPECT_EQ(status["supported"], true);
  EXPECT_EQ(status["installable"], false);
  EXPECT_EQ(status["current"], kAppVersion);
  EXPECT_TRUE(status["why"].is_string());

  struct Refused {
    std::string method;
    std::optional<Json> params;
    std::string code;
    std::string message;  // empty: any
  };
  const std::vector<Refused> refused = {
      {"no.such.method", {}, "not_found", "unknown method no.such.method"},
      {"conn.test", Json::object(), "bad_request", ""},
      {"app.update", Json{{"do", "install"}}, "update", ""},
      {"app.openUrl", Json{{"url", "file:///etc/passwd"}}, "bad_request", ""},
  };
  for (const auto& c : refused) {
    Json a = host.call(c.method, c.params);
    ASSERT_TRUE(a.contains("error")) << c.method << ": " << to_text(a);
    EXPECT_EQ(a["error"]["code"], c.code) << c.method;
    if (!c.message.empty()) {
      EXPECT_EQ(a["error"]["message"], c.message) << c.method;
    }
    EXPECT_FALSE(a.contains("result")) << c.method;
  }

  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(HeadlessHost, PrefsOutliveTheProcess) {
  TempDir dir;
  {
    HostProcess host(headless_args(dir.path()));
    Json a = host.call("prefs.set", Json{{"patch", {{"theme", "dark"}}}});
    EXPECT_EQ(a["result"]["theme"], "dark") << to_text(a);
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
  }
  HostProcess again(headless_args(dir.path()));
  EXPECT_EQ(again.call("app.state")["result"]["prefs"]["theme"], "dark");
}

TEST(HeadlessHost, LocaleChangeEmitsItsEventsInOrder) {
  TempDir dir;
  HostProcess host(headless_args(dir.path()));
  EXPECT_EQ(host.call("app.locale", Json{{"lang", "en"}})["result"], Json::object());
  // The events may come before or after the answer line.
  while (host.events.size() < 3) {
    auto line = host.next_line();
    ASSERT_TRUE(line) << "only " << host.events.size() << " events";
    if (line->contains("event")) host.events.push_back(*line);
  }
  std::vector<std::string> names;
  for (const auto& e : host.events) {
    names.push_back(e["event"]);
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"event", "payload"}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"locale", "mcp", "workspace"}));
  EXPECT_EQ(host.events[0]["payload"], Json({{"lang", "en"}}));
}

TEST(HeadlessHost, BadLinesAreRefusedAndServingGoesOn) {
  TempDir dir;
  HostProcess host(headless_args(dir.path()));
  struct Case {
    std::string name;
    std::string line;  // without its newline
    Json id;           // the id the refusal must carry
  };
  const std::vector<Case> cases = {
      {"not json", "garbage", nullptr},
      {"truncated", R"({"id":1,"method":"app.st)", nullptr},
      {"array", R"([1,2,3])", nullptr},
      {"bare text", R"("app.state")", nullptr},
      {"no method", R"({"id":5})", 5},
      {"method not text", R"({"id":[1,{"a":2}],"method":7})", Json::parse(R"([1,{"a":2}])")},
      {"invalid utf-8", "{\"id\":8,\"method\":\"app.state\",\"params\":\"\xff\xfe\"}", nullptr},
      {"trailing data", R"({"id":9,"method":"app.state"} {"id":10})", nullptr},
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']'), nullptr},
      {"deep params",
       "{\"id\":11,\"method\":\"app.state\",\"params\":" + std::string(5000, '[') +
           std::string(5000, ']') + "}",
       nullptr},
  };
  for (const auto& c : cases) {
    host.send_raw(c.line + "\n");
    auto a = host.next_line();
    ASSERT_TRUE(a) << c.name << ": no answer; standard error:\n" << host.error_text();
    EXPECT_EQ((*a)["id"], c.id) << c.name;
    EXPECT_EQ((*a)["error"]["code"], "bad_request") << c.name << ": " << to_text(*a);
    EXPECT_TRUE((*a)["error"]["message"].is_string()) << c.name;
  }

  // A line longer than the limit is dropped whole, without its tail being
  // read as a call of its own.
  std::string huge = R"({"id":"big","method":"app.state","params":")";
  huge += std::string((std::size_t{64} << 20) + 16, 'x');
  huge += "\"}\n";
  host.send_raw(huge);
  auto big = host.next_line();
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["id"], nullptr);
  EXPECT_EQ((*big)["error"]["code"], "bad_request");

  // Blank lines are skipped; an id of any JSON kind is echoed as given.
  host.send_raw("\n   \n");
  Json id = Json::parse(R"({"n":[1,2],"s":"é"})");
  host.send(id, "app.state");
  Json a = host.answer(id);
  EXPECT_TRUE(a.contains("result")) << to_text(a);

  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(HeadlessHost, EndOfInputAnswersEveryCallInFlightThenExits) {
  TempDir dir;
  HostProcess host(headless_args(dir.path()));
  const int calls = 60;
  std::string batch;
  for (int i = 0; i < calls; ++i) {
    Json call = Json::object();
    call["id"] = i;
    if (i % 3 == 0) {
      call["method"] = "app.state";
    } else {
      call["method"] = "tabs.save";
      call["params"] = Json{{"tabs", Json::array()}, {"activeId", "a" + std::to_string(i)}};
    }
    batch += to_text(call) + "\n";
  }
  // Everything at once, then the end of the input: most calls are still
  // waiting for the boot or running when the input ends.
  host.send_raw(batch);
  host.close_input();

  std::set<int> answered;
  for (const auto& line : host.drain()) {
    if (line.contains("event")) continue;
    ASSERT_TRUE(line.contains("result")) << to_text(line);
    EXPECT_TRUE(answered.insert(line["id"].get<int>()).second) << "answered twice";
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(calls));
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(HeadlessHost, FailedBootAnswersBootAndTheNextCallBootsAgain) {
  TempDir dir;
  fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "a file where the data folder's parent should be";
  fs::path data = blocker / "data";

  HostProcess host(headless_args(data));
  Json first = host.call("app.state");
  ASSERT_TRUE(first.contains("error")) << to_text(first);
  EXPECT_EQ(first["error"]["code"], "boot");
  EXPECT_FALSE(first["error"]["message"].get<std::string>().empty());
  EXPECT_NE(host.error_text().find("core failed to start: "), std::string::npos)
      << host.error_text();

  // Still failing: the call restarts the boot and gets that boot's outcome.
  EXPECT_EQ(host.call("history.list")["error"]["code"], "boot");

  // Once the folder can be made, the next call's boot succeeds.
  fs::remove(blocker);
  Json later = host.call("app.state");
  EXPECT_EQ(later["result"]["version"], kAppVersion) << to_text(later);
  EXPECT_TRUE(fs::exists(data / "rozuzover.sqlite"));
}

TEST(HeadlessHost, BootFailureNamesItsFileAndEndsWithAFailureStatus) {
  TempDir dir;
  struct Case {
    const char* what;
    fs::path data;
    std::string named;  // the path the message must name
  };
  fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "a file where the data folder should be";
  fs::path store_as_folder = dir.path() / "store-as-folder";
  fs::create_directories(store_as_folder / "rozuzover.sqlite");
  const Case cases[] = {
      {"a file in the way of the folder", blocker / "data", (blocker / "data").string()},
      {"a folder in the way of the store", store_as_folder,
       (store_as_folder / "rozuzover.sqlite").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostProcess host(headless_args(c.data));
    Json a = host.call("app.state");
    ASSERT_EQ(a["error"]["code"], "boot") << to_text(a);
    EXPECT_NE(a["error"]["message"].get<std::string>().find(c.named), std::string::npos)
        << to_text(a);
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 1);
  }
  // With no call at all the outcome of the boot still decides.
  HostProcess quiet(headless_args(blocker / "data"));
  quiet.close_input();
  EXPECT_EQ(quiet.wait_exit(), 1);
}

TEST(HeadlessHost, OneProgramPerDataFolderAndTheFolderIsPrivate) {
  TempDir dir;
  fs::path data = dir.path() / "made" / "data";
  HostProcess first(headless_args(data));
  ASSERT_TRUE(first.call("prefs.set", Json{{"patch", {{"theme", "dark"}}}}).contains("result"));
  for (const fs::path& made : {dir.path() / "made", data}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  }
  for (const char* file : {"rozuzover.sqlite", "rozuzover.sqlite-wal", "rozuzover.lock"}) {
    EXPECT_EQ(fs::status(data / file).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }

  HostProcess second(headless_args(data));
  Json refused = second.call("app.state");
  ASSERT_EQ(refused["error"]["code"], "boot") << to_text(refused);
  EXPECT_EQ(refused["error"]["message"],
            "the data folder " + data.string() + " is in use by another running Rozuzover");
  second.close_input();
  EXPECT_EQ(second.wait_exit(), 1);

  // The first is undisturbed; once it ends the folder is free again.
  EXPECT_EQ(first.call("app.state")["result"]["prefs"]["theme"], "dark");
  first.close_input();
  EXPECT_EQ(first.wait_exit(), 0);
  HostProcess third(headless_args(data));
  EXPECT_EQ(third.call("app.state")["result"]["prefs"]["theme"], "dark");
}

TEST(HeadlessHost, AnOlderStoreReadableByOthersIsMadePrivate) {
  TempDir dir;
  {
    HostProcess host(headless_args(dir.path()));
    ASSERT_TRUE(host.call("app.state").contains("result"));
  }
  fs::permissions(dir.path() / "rozuzover.sqlite", fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read |
                                                       fs::perms::others_read);
  HostProcess host(headless_args(dir.path()));
  ASSERT_TRUE(host.call("app.state").contains("result"));
  EXPECT_EQ(fs::status(dir.path() / "rozuzover.sqlite").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(HeadlessHost, CopiedTextNeverReachesTheLog) {
  TempDir dir;
  const std::string secret = "postgres://admin:hunter2@db/prod";
  {
    HostProcess host(headless_args(dir.path()), {"ROZUZOVER_LOG=info"});
    EXPECT_EQ(host.call("app.copy", Json{{"text", secret}})["result"], Json::object());
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    std::string log = host.error_text();
    EXPECT_NE(log.find(std::to_string(secret.size()) + " bytes"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  }
  {
    // The default level is warn: informational records are not written.
    HostProcess host(headless_args(dir.path()));
    EXPECT_EQ(host.call("app.copy", Json{{"text", secret}})["result"], Json::object());
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(host.error_text().find("copy"), std::string::npos) << host.error_text();
  }
}

// A stand-in xdg-open that records its arguments and prints to its standard
// output, which must not reach the protocol stream.
void write_fake_opener(const fs::path& bin) {
  fs::create_directories(bin);
  fs::path script = bin / "xdg-open";
  std::ofstream(script)
      << "#!/bin/sh\n"
         "echo 'opener output that is not JSON'\n"
         "grep SigIgn /proc/$$/status > \"$RZ_OPENER_LOG.signals\"\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$RZ_OPENER_LOG.part\"; done\n"
         "mv \"$RZ_OPENER_LOG.part\" \"$RZ_OPENER_LOG\"\n";
  fs::permissions(script, fs::perms::owner_all);
}

std::string wait_for_file(const fs::path& p) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return read_file(p);
}

TEST(HeadlessHost, OpenUrlHandsTheAddressOverAsOneArgument) {
  TempDir dir;
  TempDir work;
  fs::path bin = work.path() / "bin";
  write_fake_opener(bin);
  fs::path record = work.path() / "opened.txt";
  const char* path_env = std::getenv("PATH");
  HostProcess host(headless_args(dir.path()),
                   {"PATH=" + bin.string() + ":" + (path_env ? path_env : "/usr/bin:/bin"),
                    "RZ_OPENER_LOG=" + record.string()},
                   work.path());

  const std::string url = "https://example.com/a b?q=$(touch pwned)&x=`touch pwned2`;touch pwned3";
  Json opened = host.call("app.openUrl", Json{{"url", url}});
  EXPECT_EQ(opened["result"], Json::object()) << to_text(opened);
  EXPECT_EQ(wait_for_file(record), url + "\n");
  for (const char* f : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(work.path() / f));
  // The host ignores SIGPIPE for itself; the opener must not inherit that.
  std::string signals = read_file(record.string() + ".signals");
  ASSERT_TRUE(signals.starts_with("SigIgn:")) << signals;
  const unsigned long long ignored = std::stoull(signals.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << signals;

  // Without an opener on the path the failure is the call's error.
  TempDir other;  // one program per data folder
  HostProcess bare(headless_args(other.path()), {"PATH=" + (work.path() / "empty").string()});
  Json refused = bare.call("app.openUrl", Json{{"url", "https://example.com"}});
  EXPECT_EQ(refused["error"]["code"], "internal") << to_text(refused);
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("xdg-open"), std::string::npos);

  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(HeadlessHost, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, exactly
    std::string err;  // a piece of standard error
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, std::string(kAppVersion) + "\n", ""},
      {{"--help"},
       0,
       "usage: rozuzover [--data-dir DIR] [rozuzover://LINK]\n"
       "       rozuzover --headless [--data-dir DIR]\n"
       "       rozuzover --version\n"
       "       rozuzover --help\n",
       ""},
      // Without a display the window cannot open: the program says to use
      // --headless and ends.
      {{}, 1, "", "--headless"},
      {{"--bogus"}, 2, "", "unknown argument --bogus"},
      {{"--headless", "--data-dir"}, 2, "", "--data-dir"},
  };
  for (const auto& c : cases) {
    HostProcess p(c.args, {"DISPLAY=", "WAYLAND_DISPLAY="});
    p.close_input();
    std::string label = c.args.empty() ? "(no arguments)" : c.args[0];
    EXPECT_EQ(p.raw_output(), c.out) << label;
    EXPECT_EQ(p.wait_exit(), c.status) << label;
    if (!c.err.empty()) {
      EXPECT_NE(p.error_text().find(c.err), std::string::npos) << label;
    }
  }
}

// scripts/run without a display: the windowless host whatever the
// arguments, and nothing but the protocol on standard output.
TEST(HeadlessHost, RunScriptServesTheProtocolWithoutADisplay) {
  TempDir dir;
  const fs::path binary_dir = host_binary().parent_path();
  HostProcess run({"--data-dir", dir.path().string()},
                  {"DISPLAY=", "WAYLAND_DISPLAY=", "ROZUZOVER_BUILD_DIR=" + binary_dir.string()},
                  std::nullopt, fs::path(RZ_SOURCE_DIR) / "scripts" / "run");
  run.send(Json(1), "app.state");
  run.close_input();
  std::string out = run.raw_output(120s);
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out << run.error_text();
  EXPECT_EQ(nl + 1, out.size()) << "more than the one answer on standard output:\n" << out;
  auto answer = parse_json(out.substr(0, nl));
  ASSERT_TRUE(answer) << out;
  EXPECT_EQ((*answer)["result"]["version"], "0.3.3") << out;
  EXPECT_EQ(run.wait_exit(120s), 0) << run.error_text();
}

// ---------------------------------------------------------------------------
// Durability: every write answered before a kill -9 is in the store.

// One stream of calls that all write the same stored value, each with its
// own mark. `sent`/`answered` hold the moment (a counter shared by both
// streams) of each send and answer.
struct WriteStream {
  std::string prefix;
  std::map<int, long> sent;
  std::map<int, long> answered;
  int next = 0;

  // A stored mark is sound only when no answered call was sent after the
  // stored call's own answer arrived: such a call was written later, so it
  // must have overwritten the stored one.
  ::testing::AssertionResult holds(int stored) const {
    if (!sent.contains(stored)) {
      return ::testing::AssertionFailure() << prefix << stored << " was never sent";
    }
    auto own = answered.find(stored);
    if (own == answered.end()) return ::testing::AssertionSuccess();  // in flight at the kill
    for (const auto& [mark, answer_at] : answered) {
      if (sent.at(mark) > own->second) {
        return ::testing::AssertionFailure()
               << "the store holds " << prefix << stored << " (answered at " << own->second
               << "), but " << prefix << mark << " was sent at " << sent.at(mark)
               << " and answered at " << answer_at << ": an answered write was lost";
      }
    }
    return ::testing::AssertionSuccess();
  }
};

int mark_of(const std::string& text, const std::string& prefix) {
  if (!text.starts_with(prefix)) return -1;
  return std::stoi(text.substr(prefix.size()));
}

TEST(HeadlessHost, AnsweredWritesSurviveKill9) {
  // Calls in flight: several prefs writes run at once, while the tab writes
  // go one at a time, which makes their check exact: the store must hold
  // the last answered one or the one in flight.
  constexpr int kPrefsWindow = 4;
  const std::string padding(256 * 1024, 'x');
  for (int answers_before_kill : {20, 61, 150}) {
    SCOPED_TRACE("kill after " + std::to_string(answers_before_kill) + " answers");
    TempDir dir;
    WriteStream prefs, tabs;
    prefs.prefix = "c";
    tabs.prefix = "a";
    long clock = 0;
    {
      HostProcess host(headless_args(dir.path()));
      ASSERT_TRUE(host.call("app.state").contains("result"));

      auto send_next = [&](WriteStream& s) {
        int mark = s.next++;
        std::string value = s.prefix + std::to_string(mark);
        // Tab documents are large, so that each write takes long enough
        // for the kill to land inside one.
        Json params = &s == &prefs
                          ? Json{{"patch", {{"accent", value}}}}
                          : Json{{"tabs", Json::array({Json{{"id", value}, {"sql", padding}}})},
                                 {"activeId", value}};
        host.send(Json(s.prefix + ":" + std::to_string(mark)),
                  &s == &prefs ? "prefs.set" : "tabs.save", params);
        s.sent[mark] = ++clock;
      };
      for (int i = 0; i < kPrefsWindow; ++i) send_next(prefs);
      send_next(tabs);
      // The kill follows a tab answer at once: the write most likely to be
      // still unfinished if answers ran ahead of the store.
      int seen = 0;
      bool last_was_tabs = false;
      while (seen < answers_before_kill || !last_was_tabs) {
        auto line = host.next_line();
        ASSERT_TRUE(line) << host.error_text();
        if (line->contains("event")) continue;
        ASSERT_TRUE(line->contains("result")) << to_text(*line);
        std::string id = (*line)["id"];
        WriteStream& s = id.starts_with("c:") ? prefs : tabs;
        int mark = std::stoi(id.substr(2));
        s.answered[mark] = ++clock;
        if (&s == &prefs) {
          EXPECT_EQ((*line)["result"]["accent"], "c" + std::to_string(mark));
        }
        ++seen;
        last_was_tabs = &s == &tabs;
        if (seen >= answers_before_kill && last_was_tabs) break;
        send_next(s);
      }
      host.kill9();
    }

    SqliteFile db(dir.path() / "rozuzover.sqlite");
    EXPECT_EQ(db.texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});

    auto stored_prefs = db.texts("SELECT v FROM kv WHERE k = 'prefs'");
    ASSERT_EQ(stored_prefs.size(), 1u);
    auto p = parse_json(stored_prefs[0]);
    ASSERT_TRUE(p && p->contains("accent")) << stored_prefs[0];
    int prefs_mark = mark_of((*p)["accent"].get<std::string>(), "c");
    EXPECT_TRUE(prefs.holds(prefs_mark));

    auto stored_tabs = db.texts("SELECT data FROM tabs");
    ASSERT_EQ(stored_tabs.size(), 1u);
    auto t = parse_json(stored_tabs[0]);
    ASSERT_TRUE(t && (*t)["activeId"].is_string()) << stored_tabs[0];
    int tabs_mark = mark_of((*t)["activeId"].get<std::string>(), "a");
    EXPECT_TRUE(tabs.holds(tabs_mark));
    EXPECT_EQ((*t)["tabs"][0]["id"], (*t)["activeId"]) << "a document mixed from two writes";

    // The folder boots again after the kill and serves what was stored.
    HostProcess after(headless_args(dir.path()));
    EXPECT_EQ(after.call("app.state")["result"]["prefs"]["accent"], (*p)["accent"]);
    EXPECT_EQ(after.call("tabs.load")["result"], *t);
  }
}

// ---------------------------------------------------------------------------
// Order: two changes of one record sent back to back take effect in the
// order they were sent, whatever order they are answered in.

TEST(HeadlessHost, ChangesOfOneRecordTakeEffectInArrivalOrder) {
  TempDir dir;
  HostProcess host(headless_args(dir.path()));
  ASSERT_TRUE(host.call("app.state").contains("result"));
  SqliteFile db(dir.path() / "rozuzover.sqlite");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Json> ids;
    for (const char* step : {"old", "new"}) {
      bool now = std::string_view(step) == "new";
      std::string tag = std::to_string(round) + step;
      host.send(Json("t" + tag), "tabs.save",
                Json{{"tabs", Json::array({tag})}, {"activeId", tag}});
      host.send(Json("p" + tag), "prefs.set", Json{{"patch", {{"theme", now ? "dark" : "light"}}}});
      host.send(Json("l" + tag), "app.locale", Json{{"lang", now ? "en" : "zh"}});
      for (char kind : {'t', 'p', 'l'}) ids.push_back(std::string(1, kind) + tag);
    }
    for (const auto& id : ids) {
      Json a = host.answer(id);
      EXPECT_TRUE(a.contains("result")) << to_text(a);
    }
    std::string last = std::to_string(round) + "new";
    EXPECT_EQ(host.call("tabs.load")["result"]["activeId"], last);
    EXPECT_EQ(host.call("app.state")["result"]["prefs"]["theme"], "dark");
    EXPECT_EQ(db.texts("SELECT v FROM kv WHERE k = 'locale'"), std::vector<std::string>{"\"en\""});
  }
}

}  // namespace
}  // namespace rz
