// The windowless host driven as a real process: JSON lines in on standard
// input, answers and events out on standard output, the store checked on
// disk after a kill.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "core/runtime/version.h"
#include "core/tests/mcp_http_client.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/mcp_sdk.h"
#include "desktop/tests/mcp_sdk_client.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "tests/support/eventually.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using rz::testing::headless_args;
using rz::testing::host_binary;
using rz::testing::HostProcess;
using rz::testing::kWait;
using rz::testing::mcp_client_installed;
using rz::testing::read_file;
using rz::testing::run_mcp_client;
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
  // The MCP server announces its status once at start-up, from a background
  // task; the change is made after that, so the announcement cannot be taken
  // for the change's own. The Claude sign-in probe's "claude" events come
  // whenever the probe ends and are not the change's either.
  for (;;) {
    auto line = host.next_line();
    ASSERT_TRUE(line) << "no start-up status of the MCP server";
    if (line->contains("event") && (*line)["event"] == "mcp") break;
  }
  EXPECT_EQ(host.call("app.locale", Json{{"lang", "en"}})["result"], Json::object());
  std::vector<Json> change;
  for (auto& e : host.events)
    if (e["event"] != "claude") change.push_back(e);
  while (change.size() < 3) {
    auto line = host.next_line();
    ASSERT_TRUE(line) << "only " << change.size() << " events";
    if (line->contains("event") && (*line)["event"] != "claude") change.push_back(*line);
  }
  std::vector<std::string> names;
  for (const auto& e : change) {
    names.push_back(e["event"]);
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"event", "payload"}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"locale", "mcp", "workspace"}));
  EXPECT_EQ(change[0]["payload"], Json({{"lang", "en"}}));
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
    auto a = host.next_answer();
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
  auto big = host.next_answer();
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

// SIGTERM, SIGINT and SIGHUP end the host as the end of its input does: the
// servers close, the runtime file goes, the data folder is free for the next
// program, and the exit status is 0.
TEST(HeadlessHost, StopSignalsEndItAsTheEndOfInputDoes) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    TempDir dir, home;
    const fs::path runtime_file = dir.path() / "runtime.json";
    {
      HostProcess host(headless_args(dir.path()),
                       {"HOME=" + home.path().string(), "ROZUZOVER_LOG=info"});
      const std::uint16_t port = rz::testing::free_server_port();
      Json configured = host.call("mcp.configure", Json{{"port", port}});
      ASSERT_EQ(configured["result"]["running"], true) << to_text(configured);
      ASSERT_TRUE(fs::exists(runtime_file));
      ASSERT_TRUE(host.call("prefs.set", Json{{"patch", {{"theme", "dark"}}}}).contains("result"));

      host.signal(signal);
      for (const auto& line : host.drain()) EXPECT_TRUE(line.contains("event")) << to_text(line);
      EXPECT_EQ(host.wait_exit(), 0) << host.error_text();
      EXPECT_FALSE(fs::exists(runtime_file)) << host.error_text();
      EXPECT_NE(host.error_text().find(std::string("SIG") + ::sigabbrev_np(signal) +
                                       ": no further calls"),
                std::string::npos)
          << host.error_text();
    }
    HostProcess next(headless_args(dir.path()), {"HOME=" + home.path().string()});
    EXPECT_EQ(next.call("app.state")["result"]["prefs"]["theme"], "dark");
  }
}

// A member given twice in the parameters' text is seen by the approval
// answer, which refuses a repeated one of its own; the answer is read
// before the approval is looked up.
// Programs on different data folders of one user each announce their own
// MCP server: the usual folder at the shared address in the home folder,
// any other in its own folder. None overwrites another's file, and the end
// of one leaves the others' files in place.
TEST(HeadlessHost, ProgramsOnTwoDataFoldersKeepTheirOwnRuntimeFiles) {
  TempDir home, other, third;
  const fs::path usual = home.path() / ".local" / "share" / "rozuzover";
  const std::vector<std::string> env{"HOME=" + home.path().string()};
  struct Program {
    std::unique_ptr<HostProcess> host;
    fs::path file;
    std::uint16_t port = 0;
  };
  Program programs[] = {
      {std::make_unique<HostProcess>(headless_args(usual), env),
       home.path() / ".rivazeru" / "rozuzover" / "runtime.json"},
      {std::make_unique<HostProcess>(headless_args(other.path()), env),
       other.path() / "runtime.json"},
      {std::make_unique<HostProcess>(headless_args(third.path()), env),
       third.path() / "runtime.json"},
  };
  for (auto& p : programs) {
    p.port = rz::testing::free_server_port();
    Json configured = p.host->call("mcp.configure", Json{{"port", p.port}});
    ASSERT_EQ(configured["result"]["running"], true) << to_text(configured);
  }
  auto names = [](const Program& p) {
    auto doc = parse_json(read_file(p.file));
    return doc && (*doc)["pid"] == p.host->pid() && (*doc)["port"] == p.port &&
           (*doc)["personalUrl"] == "http://127.0.0.1:" + std::to_string(p.port) + "/mcp/personal";
  };
  for (const auto& p : programs) EXPECT_TRUE(names(p)) << p.file << ": " << read_file(p.file);

  // The last started ends first, then the one before: each takes only its
  // own file with it.
  for (int ending : {2, 1}) {
    programs[ending].host->close_input();
    EXPECT_EQ(programs[ending].host->wait_exit(), 0) << programs[ending].host->error_text();
    EXPECT_FALSE(fs::exists(programs[ending].file));
    for (int still = 0; still < ending; ++still) EXPECT_TRUE(names(programs[still])) << still;
  }
  programs[0].host->close_input();
  EXPECT_EQ(programs[0].host->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(programs[0].file));
}

TEST(HeadlessHost, AnApprovalAnswerWithARepeatedDecisionIsRefused) {
  TempDir dir;
  HostProcess host(headless_args(dir.path()));
  host.call("app.locale", Json{{"lang", "en"}});
  host.send_raw(
      R"({"id":"twice","method":"approval.answer","params":{"id":"a1","decision":"deny","decision":"allow"}})"
      "\n");
  Json twice = host.answer(Json("twice"));
  EXPECT_EQ(twice["error"]["code"], "bad_request") << to_text(twice);
  EXPECT_EQ(twice["error"]["message"], "invalid data: duplicate field `decision`");
  host.send_raw(
      R"({"id":"once","method":"approval.answer","params":{"id":"a1","id":"a2","decision":"allow"}})"
      "\n");
  Json once = host.answer(Json("once"));
  EXPECT_EQ(once["error"]["code"], "not_found") << to_text(once);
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
  rz::testing::eventually([&] { return fs::exists(p); }, kWait, 10ms);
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

  // Without an opener on the path the address goes to the person in an
  // event; only a target the opener refuses (exit status 1 or 2) is the
  // call's error.
  TempDir other;  // one program per data folder
  HostProcess bare(headless_args(other.path()), {"PATH=" + (work.path() / "empty").string()});
  Json handed = bare.call("app.openUrl", Json{{"url", "https://example.com/x?a=1"}});
  EXPECT_EQ(handed["result"], Json::object()) << to_text(handed);
  ASSERT_FALSE(bare.events.empty());
  EXPECT_EQ(bare.events.back()["event"], "open");
  EXPECT_EQ(bare.events.back()["payload"]["target"], "https://example.com/x?a=1");

  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 2\n";
  Json refused = host.call("app.openUrl", Json{{"url", "https://example.com"}});
  EXPECT_EQ(refused["error"]["code"], "internal") << to_text(refused);
  EXPECT_EQ(refused["error"]["message"], "xdg-open could not open it (exit status 2)");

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
      // Without a display the window cannot open: the window module is
      // loaded and says so, and to use --headless.
      {{},
       1,
       "",
       "cannot open a display for the window (is DISPLAY or WAYLAND_DISPLAY set?); "
       "run `rozuzover --headless`"},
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

// The window and its libraries are loaded only when a window opens: the
// windowless host, serving, has none of them in its memory. Nor, after its
// first answers, any library it loads on first use (base/lazy_lib.h): no
// database driver, no SQL parser, no HTTP or SSH client, no keyring.
TEST(HeadlessHost, LoadsNoWindowLibrariesAndNoneBeforeTheirFirstUse) {
  TempDir dir;
  HostProcess host(headless_args(dir.path()));
  Json state = host.call("app.state");
  ASSERT_TRUE(state.contains("result")) << to_text(state);
  ASSERT_TRUE(host.call("history.list").contains("result"));
  const std::string maps = read_file("/proc/" + std::to_string(host.pid()) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos);
  for (const char* lib :
       {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana-appindicator",
        "libnotify", "libsoup-3", "rozuzover-window", "/libpq.so", "/libmariadb.so",
        "/libmongoc-1.0.so", "/libbson-1.0.so", "/libpg_query.so", "/libcurl.so", "/libssh.so",
        "/libsecret-1.so", "/libgio-2.0.so", "/libzip.so", "/libfreexl.so"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded";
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
  std::string all = run.raw_output(120s);
  // Events (the MCP server's status at start-up) are protocol too.
  std::string out;
  for (auto line : split_lines(all)) {
    if (!line.starts_with("{\"event\":")) out += std::string(line) + "\n";
  }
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

// ---------------------------------------------------------------------------
// The MCP server of the running host, driven by the MCP TypeScript SDK
// client (tests/clients/mcp, installed by scripts/setup).

class McpSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mcp_client_installed())
      RZ_MISSING_PEER("the MCP SDK client is not installed (scripts/setup)");
  }
  // A host whose public server listens on a free port; `env` adds to its
  // environment.
  std::unique_ptr<HostProcess> start(std::vector<std::string> env = {}) {
    env.push_back("HOME=" + home.path().string());
    auto host = std::make_unique<HostProcess>(headless_args(dir.path()), env);
    port = rz::testing::free_server_port();
    Json configured = host->call("mcp.configure", Json{{"port", port}});
    EXPECT_EQ(configured["result"]["running"], true) << to_text(configured);
    url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    return host;
  }
  std::string new_token(HostProcess& host, Json params = Json{{"name", "sdk"}}) {
    Json made = host.call("mcp.tokens.create", params);
    return made["result"]["token"].get<std::string>();
  }
  fs::path runtime_file() const { return dir.path() / "runtime.json"; }
  // A connection to a server of scripts/peers in the environment "Dev"
  // (made on first use), with English texts; empty when the save failed.
  std::string save_conn(HostProcess& host, const rz::testing::Peers& peers, const std::string& kind,
                        const std::string& name) {
    host.call("app.locale", Json{{"lang", "en"}});
    if (env_id.empty())
      env_id = host.call("env.save", Json{{"env", {{"name", "Dev"}}}})["result"]["id"];
    Json saved = host.call("conn.save", rz::testing::peer_conn_save(peers, kind, env_id, name));
    EXPECT_TRUE(saved.contains("result")) << to_text(saved);
    return saved.contains("result") ? saved["result"]["id"].get<std::string>() : std::string();
  }

  TempDir dir, home;
  std::uint16_t port = 0;
  std::string url, env_id;
};

TEST_F(McpSdk, ProtocolRoundThroughTheSdkClient) {
  // Every answer that may stream does: the event-stream path (and the
  // session of an initialize answered on it) is what the client meets.
  for (const char* delay : {"20000", "0"}) {
    SCOPED_TRACE(delay);
    auto host =
        start({"ROZUZOVER_ALLOW_ENV=1", std::string("ROZUZOVER_MCP_SSE_DELAY_MS=") + delay});
    // A command-line token: each round's replaces the one before.
    std::string token = new_token(*host, Json{{"name", "sdk"}, {"kind", "cli"}});
    Json r = run_mcp_client("round", url, token);
    ASSERT_FALSE(r.contains("fatal")) << to_text(r);
    EXPECT_EQ(r["sessionId"].get<std::string>().size(), 32u);
    EXPECT_EQ(to_text(r["server"]), R"({"name":"tlm","title":"Rozuzover","version":"0.3.3"})");
    EXPECT_EQ(
        to_text(r["tools"]),
        R"(["list_environments","list_connections","describe","query","explain","audit_query","execute"])");
    EXPECT_EQ(r["listEnvironments"]["isError"], false);
    EXPECT_EQ(r["listEnvironments"]["structuredContent"]["environments"], Json::array());
    EXPECT_EQ(r["queryWithoutConnection"]["isError"], true);
    EXPECT_EQ(r["queryWithoutConnection"]["structuredContent"]["error"]["message"],
              "missing `connection` (see list_connections)");
    EXPECT_EQ(r["queryNeedsPool"]["structuredContent"]["error"]["code"], "not_found");
    EXPECT_EQ(r["misspelt"]["structuredContent"]["error"]["message"],
              "unknown argument `statment` for query");
    EXPECT_EQ(r["unknownTool"]["code"], -32602);
    EXPECT_EQ(r["afterDelete"]["status"], 404);
    EXPECT_EQ(r["afterDelete"]["body"]["error"]["message"], "Session ended or unknown");
    // The token was used: its record says when.
    Json listed = host->call("mcp.tokens");
    EXPECT_TRUE(listed["result"][0]["lastUsedAt"].is_string()) << to_text(listed);
  }
}

// Hundreds of connections held open with an unfinished header and no
// token, beyond the server's cap (64 here), neither stop the client from
// being served nor hold more descriptors than the cap and the one that
// waits for a place.
TEST_F(McpSdk, HalfOpenConnectionsBeyondTheCapDoNotStopTheClient) {
  auto host = start({"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_MCP_MAX_CONNECTIONS=64"});
  std::string token = new_token(*host, Json{{"name", "sdk"}, {"kind", "cli"}});
  std::vector<UniqueFd> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(rz::testing::connect_loopback(port));
    ASSERT_TRUE(held.back().valid()) << i;
    ASSERT_TRUE(rz::testing::send_text(held.back().get(), "POST /mcp HTTP/1.1\r\nhost: 127"));
  }
  Json r = run_mcp_client("round", url, token);
  ASSERT_FALSE(r.contains("fatal")) << to_text(r);
  EXPECT_EQ(r["listEnvironments"]["isError"], false);
  EXPECT_EQ(r["afterDelete"]["status"], 404);
  std::size_t open = 0;
  for (auto& fd : held) open += rz::testing::closed_by_server(fd.get()) ? 0 : 1;
  EXPECT_LE(open, 65u);
}

// Clients beyond the connection cap while every open connection is in use
// (kept-alive ones between two requests of their clients) are answered at
// once: 503 with Retry-After after the short wait for a place, never
// silence until their own time-out. A place that frees serves the next.
TEST_F(McpSdk, ClientsBeyondTheCapAreRefusedPromptly) {
  auto host = start({"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_MCP_MAX_CONNECTIONS=4",
                     "ROZUZOVER_MCP_IDLE_GRACE_MS=60000", "ROZUZOVER_MCP_ROOM_WAIT_MS=1000"});
  const std::string token = new_token(*host);
  const std::string ask = "GET /.well-known/oauth-protected-resource HTTP/1.1\r\nhost: 127.0.0.1:" +
                          std::to_string(port);
  std::vector<UniqueFd> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(rz::testing::connect_loopback(port));
    ASSERT_TRUE(rz::testing::send_text(kept.back().get(), ask + "\r\n\r\n"));
    pollfd p{kept.back().get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << i;
    char buf[4096];
    ASSERT_GT(::recv(kept.back().get(), buf, sizeof buf, 0), 0) << i;
  }
  const auto start_at = std::chrono::steady_clock::now();
  std::vector<std::future<rz::testing::HttpReply>> beyond;
  for (int i = 0; i < 20; ++i) {
    beyond.push_back(std::async(std::launch::async,
                                [&] { return rz::testing::http_exchange(port, ask, {}, 20s); }));
  }
  for (auto& f : beyond) {
    auto reply = f.get();
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.header("retry-after"), "1");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start_at, 6s);

  kept.resize(2);
  Json r = run_mcp_client("auth", url, token);
  EXPECT_EQ(r["ok"], true) << to_text(r);
}

// A database server that takes each connection and says nothing: after
// `hold` it closes it (a server that ends the session), or keeps it until
// the test ends when `hold` is zero (a server that hangs).
struct HoldingServer {
  explicit HoldingServer(std::chrono::milliseconds hold) : hold(hold) {
    thread = std::thread([this] {
      std::vector<std::pair<UniqueFd, std::chrono::steady_clock::time_point>> held;
      while (!done) {
        pollfd p{listener.fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) {
          UniqueFd fd(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
          if (fd.valid()) {
            held.emplace_back(std::move(fd), std::chrono::steady_clock::now());
            ++taken;
          }
        }
        if (this->hold.count() == 0) continue;
        std::erase_if(held, [this](const auto& h) {
          return std::chrono::steady_clock::now() - h.second > this->hold;
        });
      }
    });
  }
  ~HoldingServer() {
    done = true;
    thread.join();
    ::close(listener.fd);
  }
  rz::testing::LoopbackListener listener = rz::testing::listen_loopback(16);
  std::chrono::milliseconds hold;
  std::atomic<int> taken = 0;
  std::atomic<bool> done = false;
  std::thread thread;
};

// Every MCP call in flight at the program's end is answered, whatever ends
// it (each stop signal, the end of the input): one that finishes within
// the stop's grace with its own result, one on a server that never answers
// with an error saying that the program is ending. The program still ends
// within a few seconds.
TEST_F(McpSdk, CallsInFlightAtTheEndAreAnswered) {
  HoldingServer hanging(0ms), closing(300ms);
  for (int how : {SIGTERM, SIGINT, SIGHUP, 0}) {
    SCOPED_TRACE(how == 0 ? "end of input" : ::strsignal(how));
    TempDir data;
    auto host = std::make_unique<HostProcess>(
        headless_args(data.path()), std::vector<std::string>{"HOME=" + home.path().string()});
    port = rz::testing::free_server_port();
    ASSERT_EQ(host->call("mcp.configure", Json{{"port", port}})["result"]["running"], true);
    url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    const std::string token = new_token(*host);
    host->call("app.locale", Json{{"lang", "en"}});
    env_id = host->call("env.save", Json{{"env", {{"name", "Dev"}}}})["result"]["id"];
    for (auto [name, server] : {std::pair{"hanging", &hanging}, std::pair{"closing", &closing}}) {
      Json saved = host->call("conn.save", Json{{"conn",
                                                 {{"envId", env_id},
                                                  {"name", name},
                                                  {"kind", "postgres"},
                                                  {"host", "127.0.0.1"},
                                                  {"port", server->listener.port},
                                                  {"database", "postgres"},
                                                  {"readUser", "rz"}}},
                                                {"secrets", {{"readPassword", "x"}}}});
      ASSERT_TRUE(saved.contains("result")) << to_text(saved);
    }
    const int hanging_before = hanging.taken, closing_before = closing.taken;
    auto call_on = [&](const std::string& conn) {
      return std::async(std::launch::async, [=, this] {
        return rz::testing::mcp_tool_call(url, token, "query",
                                          Json{{"connection", conn}, {"statement", "select 1"}});
      });
    };
    auto on_hanging = call_on("hanging");
    auto on_closing = call_on("closing");
    // Both calls are at their servers before the end comes.
    rz::testing::eventually(
        [&] { return hanging.taken != hanging_before && closing.taken != closing_before; }, kWait,
        10ms);
    ASSERT_GT(hanging.taken, hanging_before);
    ASSERT_GT(closing.taken, closing_before);

    const auto start = std::chrono::steady_clock::now();
    if (how == 0) {
      host->close_input();
    } else {
      host->signal(how);
    }
    Json hung = on_hanging.get(), closed = on_closing.get();
    EXPECT_NE(to_text(hung["failure"]).find("The program is ending; the call was cancelled"),
              std::string::npos)
        << to_text(hung);
    ASSERT_TRUE(closed.contains("answer")) << to_text(closed);
    EXPECT_EQ(closed["answer"]["isError"], true) << to_text(closed);
    EXPECT_EQ(host->wait_exit(10s), 0) << host->error_text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
}

// The database tools of an outside client on the real PostgreSQL: the
// listing, the structure, reads with their row caps, a write that query
// refuses, with nothing written and the refusal in the history. (A write
// through execute waits for a person: mcp_approval_test.cpp.)
TEST_F(McpSdk, DatabaseToolsOnPostgres) {
  auto peers = rz::testing::load_peers();
  if (!peers) RZ_MISSING_PEER(RZ_NO_PEERS_TEXT);
  auto host = start();
  const std::string name = "pg-" + std::to_string(::getpid());
  const std::string table = "mcp_tools_" + std::to_string(::getpid());
  const std::string conn = save_conn(*host, *peers, "postgres", name);
  ASSERT_FALSE(conn.empty());
  std::string token = new_token(*host);

  auto call = [](const char* tool, Json args) { return Json{{"name", tool}, {"arguments", args}}; };
  const std::string rows2 = "SELECT 1 AS a UNION ALL SELECT 2";
  const std::string create = "CREATE TABLE " + table + " (id integer)";
  Json calls = Json::array({
      call("list_connections", Json::object()),
      call("list_connections", Json{{"environment", "Nowhere"}}),
      call("describe", Json{{"connection", "Dev/" + name}, {"object", "pg_catalog.pg_am"}}),
      call("describe", Json{{"connection", name}}),
      call("query", Json{{"connection", conn}, {"statement", rows2}}),
      call("query", Json{{"connection", conn}, {"statement", rows2}, {"limit", 0}}),
      call("query", Json{{"connection", conn}, {"statement", create}}),
      call("execute", Json{{"connection", conn}, {"statement", "SELECT 7"}}),
      call("explain", Json{{"connection", conn}, {"statement", "SELECT 1"}}),
      call("explain", Json{{"connection", conn}}),
      call("query", Json{{"connection", conn},
                         {"statement", "SELECT to_regclass('" + table + "') IS NULL AS gone"}}),
      call("query", Json{{"connection", "nope"}, {"statement", "SELECT 1"}}),
  });
  fs::path file = dir.path() / "calls.json";
  std::ofstream(file) << to_text(calls);
  Json r = run_mcp_client("tools", url, token, file.string());
  ASSERT_FALSE(r.contains("fatal")) << to_text(r);
  const Json& a = r["answers"];
  ASSERT_EQ(a.size(), calls.size()) << to_text(r);
  auto content = [&](std::size_t i) { return a[i]["structuredContent"]; };
  auto error = [&](std::size_t i) {
    EXPECT_EQ(a[i]["isError"], true) << i << ": " << to_text(a[i]);
    return content(i)["error"];
  };

  EXPECT_EQ(to_text(content(0)["connections"]),
            to_text(Json::array({Json{{"id", conn},
                                      {"name", name},
                                      {"environment", "Dev"},
                                      {"engine", "postgres"},
                                      {"database", peers->at("RZ_PG_DATABASE")},
                                      {"ref", "Dev/" + name}}})));
  EXPECT_EQ(content(0)["summary"], "1 connections");
  EXPECT_EQ(error(1)["message"], "No environment named Nowhere");

  EXPECT_EQ(content(2)["engine"], "postgres") << to_text(a[2]);
  EXPECT_TRUE(content(2)["summary"].get<std::string>().find(" columns · ") != std::string::npos)
      << to_text(a[2]);
  EXPECT_EQ(content(3)["engine"], "postgres") << to_text(a[3]);
  EXPECT_TRUE(content(3)["objects"].is_array());
  EXPECT_TRUE(content(3)["server"].get<std::string>().starts_with("15")) << to_text(a[3]);

  const Json q = content(4);
  EXPECT_EQ(q["account"], "read");
  EXPECT_EQ(to_text(q["results"][0]["columns"]), R"(["a"])");
  EXPECT_EQ(q["results"][0]["rowCount"], 2);
  EXPECT_TRUE(q["summary"].get<std::string>().starts_with("2 rows · ")) << to_text(q);
  // A limit of 0 still shows one row.
  EXPECT_EQ(content(5)["results"][0]["rows"].size(), 1u) << to_text(a[5]);

  EXPECT_EQ(error(6)["code"], "read_only");
  EXPECT_EQ(error(6)["message"],
            "query only runs reads; use execute for writes (the user approves them)");
  // A read through execute runs at once.
  EXPECT_EQ(a[7]["isError"], false) << to_text(a[7]);
  EXPECT_TRUE(content(7)["summary"].get<std::string>().starts_with("1 row affected · "))
      << to_text(a[7]);
  EXPECT_EQ(content(8)["summary"], "Plan") << to_text(a[8]);
  EXPECT_EQ(error(9)["message"], "missing statement");
  EXPECT_EQ(to_text(content(10)["results"][0]["rows"]), "[[true]]") << to_text(a[10]);
  EXPECT_EQ(error(11)["code"], "not_found");

  // The refused write is in the history with its reason.
  Json history = host->call("history.list", Json{{"connId", conn}});
  std::vector<std::string> refused;
  for (const auto& row : history["result"]) {
    if (row.value("statement", "") == create && row["ok"] == false) refused.push_back(row["error"]);
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"The query tool doesn't run writes"}))
      << to_text(history);

  // A read-only token may read but its writes are refused by name; a token
  // without environments sees no connection at all.
  Json limited =
      Json::array({call("execute", Json{{"connection", conn}, {"statement", create}}),
                   call("query", Json{{"connection", conn}, {"statement", "SELECT 1"}})});
  std::ofstream(file) << to_text(limited);
  Json ro = run_mcp_client(
      "tools", url, new_token(*host, Json{{"name", "ro"}, {"kind", "cli"}, {"readOnly", true}}),
      file.string());
  ASSERT_EQ(ro["answers"].size(), 2u) << to_text(ro);
  EXPECT_EQ(ro["answers"][0]["structuredContent"]["error"]["message"],
            "You have read-only access in Dev: writes aren't allowed (" + name +
                "'s share, your role or this app's authorization)")
      << to_text(ro);
  EXPECT_EQ(ro["answers"][1]["isError"], false) << to_text(ro);
  Json none = run_mcp_client(
      "tools", url,
      new_token(*host, Json{{"name", "none"}, {"kind", "cli"}, {"envIds", Json::array()}}),
      file.string());
  ASSERT_EQ(none["answers"].size(), 2u) << to_text(none);
  for (const auto& answer : none["answers"]) {
    EXPECT_EQ(answer["structuredContent"]["error"]["code"], "not_found") << to_text(none);
  }
}

// describe without an object samples one page of the Redis key space and
// groups the keys by what comes before their last ':'.
TEST_F(McpSdk, DescribeGroupsRedisKeys) {
  auto peers = rz::testing::load_peers();
  if (!peers) RZ_MISSING_PEER(RZ_NO_PEERS_TEXT);
  auto host = start();
  const std::string conn = save_conn(*host, *peers, "redis", "rd-" + std::to_string(::getpid()));
  ASSERT_FALSE(conn.empty());
  const std::string k = "rzm" + std::to_string(::getpid());
  const std::string db = "13";
  Json run{{"connId", conn},
           {"db", db},
           {"stmt", "SET " + k + ":user:1 a\nSET " + k + ":user:2 b\nRPUSH " + k +
                        ":order:7:lines x\nSET " + k + ":item:9 c\nSET " + k + "counter 1"}};
  Json first = host->call("run", run);
  if (first.contains("error")) {
    ASSERT_EQ(first["error"]["code"], "needs_confirm") << to_text(first);
    run["confirm"] = Json{{"token", first["error"]["data"]["token"]}};
    Json second = host->call("run", run);
    ASSERT_TRUE(second.contains("result")) << to_text(second);
  } else {
    ASSERT_TRUE(first.contains("result")) << to_text(first);
  }
  std::string token = new_token(*host);
  Json calls = Json::array(
      {Json{{"name", "describe"}, {"arguments", {{"connection", conn}, {"database", db}}}}});
  fs::path file = dir.path() / "calls.json";
  std::ofstream(file) << to_text(calls);
  Json r = run_mcp_client("tools", url, token, file.string());
  ASSERT_FALSE(r.contains("fatal")) << to_text(r);
  const Json out = r["answers"][0].value("structuredContent", Json::object());
  ASSERT_EQ(out.value("engine", ""), "redis") << to_text(r) << host->error_text();
  Json mine = Json::array();
  for (const auto& e : out["keyPatterns"]) {
    if (e["pattern"].get<std::string>().starts_with(k)) mine.push_back(e);
  }
  EXPECT_EQ(to_text(mine),
            to_text(Json::array(
                {Json{{"pattern", k + ":user:*"}, {"sampled", 2}, {"types", {"string"}}},
                 Json{{"pattern", k + ":item:*"}, {"sampled", 1}, {"types", {"string"}}},
                 Json{{"pattern", k + ":order:7:*"}, {"sampled", 1}, {"types", {"list"}}},
                 Json{{"pattern", k + "counter"}, {"sampled", 1}, {"types", {"string"}}}})));
  EXPECT_TRUE(out["summary"].get<std::string>().ends_with(" keys sampled")) << to_text(out);
}

TEST_F(McpSdk, TokensThatAreRefused) {
  auto host = start();
  std::string live = new_token(*host, Json{{"name", "live"}, {"kind", "cli"}});
  std::string revoked = new_token(*host, Json{{"name", "gone"}});
  std::string revoked_id = host->call("mcp.tokens")["result"][0]["id"];
  ASSERT_TRUE(host->call("mcp.tokens.revoke", Json{{"id", revoked_id}}).contains("result"));
  std::string expired = new_token(*host, Json{{"name", "old"}, {"expiresDays", 1}});
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "rozuzover.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE mcp_tokens SET data = json_set(data, '$.expiresAt', "
                           "'2000-01-01T00:00:00.000Z') WHERE json_extract(data, '$.name') = 'old'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  EXPECT_EQ(run_mcp_client("auth", url, live)["ok"], true);
  for (const std::string& bad :
       {std::string("-"), std::string("tlm_pat_wrong"), revoked, expired}) {
    Json r = run_mcp_client("auth", url, bad);
    EXPECT_EQ(r["ok"], false) << bad;
    EXPECT_NE(to_text(r).find("401"), std::string::npos) << bad << ": " << to_text(r);
  }
}

TEST_F(McpSdk, LifecycleAndRuntimeFile) {
  auto host = start();
  auto file = parse_json(read_file(runtime_file()));
  ASSERT_TRUE(file) << runtime_file();
  EXPECT_EQ((*file)["port"], port);
  EXPECT_EQ((*file)["mcpUrl"], url);
  EXPECT_EQ((*file)["personalUrl"], url + "/personal");

  // Another program holds the new port: the server stays on the old one.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 1);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);
  Json refused = host->call("mcp.configure", Json{{"port", taken}});
  EXPECT_EQ(refused["error"]["code"], "port_in_use") << to_text(refused);
  EXPECT_EQ(host->call("app.state")["result"]["prefs"]["mcpPort"], port);
  EXPECT_EQ(host->call("mcp.status")["result"]["running"], true);
  EXPECT_EQ((*parse_json(read_file(runtime_file())))["port"], port);
  ::close(holder);
  std::string token = new_token(*host);
  EXPECT_EQ(run_mcp_client("auth", url, token)["ok"], true);

  Json off = host->call("mcp.configure", Json{{"enabled", false}});
  EXPECT_EQ(off["result"]["running"], false);
  EXPECT_FALSE(fs::exists(runtime_file()));
  EXPECT_EQ(run_mcp_client("auth", url, token)["ok"], false);

  ASSERT_EQ(host->call("mcp.configure", Json{{"enabled", true}})["result"]["running"], true);
  EXPECT_TRUE(fs::exists(runtime_file()));
  host->close_input();
  EXPECT_EQ(host->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(runtime_file())) << "removed at exit";
}

}  // namespace
}  // namespace rz
