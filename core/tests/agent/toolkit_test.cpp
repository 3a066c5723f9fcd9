// The agent tool kit: the Python probe against the real Debian interpreter
// and small stand-in interpreters, the program runner's time limit and
// pipes, the shims, the bounded log, the download's digest check, and the
// installer's flag, time limit and final event.
#include "core/agent/toolkit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "core/agent/runtime.h"
#include "core/agent/toolkit_process.h"
#include "core/tests/core_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/missing_peer.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Both probe tests check that this path exists before they use it.
const fs::path kDebianPython = "/usr/bin/python3";

// Parent folders are made here, so a deep path such as tools/venv/bin/python needs no setup. The
// stream is a temporary that closes at the end of its statement: on Linux a file still open for
// writing cannot be executed ("Text file busy").
fs::path write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A shell line that prints a probe's answer. `missing` goes in verbatim, so it must be JSON text
// without a single quote: `[]` gives {"missing":[],"prefix":"/p",...}, a complete kit.
std::string answer_with(const std::string& missing) {
  return "echo '{\"missing\":" + missing +
         ",\"prefix\":\"/p\",\"base\":\"/p\",\"version\":\"3.12.1\"}'";
}

// Starting from an explicit array makes an empty list compare equal to [] and not to null.
Json texts(std::initializer_list<const char*> names) {
  Json out = Json::array();
  for (auto n : names) out.push_back(n);
  return out;
}

TEST(ToolKitProbe, DebianPythonHasTheKitButDuckdb) {
  if (!fs::exists(kDebianPython)) RZ_MISSING_PEER("no " << kDebianPython);
  Json p = probe_python_candidates({{kDebianPython, "system"}});
  EXPECT_EQ(p["path"], kDebianPython.string()) << to_text(p);
  EXPECT_EQ(p["source"], "system");
  EXPECT_EQ(p["base"], "/usr");
  EXPECT_TRUE(p["version"].get<std::string>().starts_with("3.")) << to_text(p);
  // Debian 12 packages five of the six; duckdb is reported, not hidden.
  EXPECT_EQ(p["missing"], texts({"duckdb"})) << to_text(p);
  // An interpreter that answers but lacks a module keeps its path and source in the report; only
  // `ok` tells that it is not enough.
  EXPECT_EQ(p["ok"], false);
}

TEST(ToolKitProbe, ChoosesAmongCandidates) {
  if (!fs::exists(kDebianPython)) RZ_MISSING_PEER("no " << kDebianPython);
  TempDir dir;
  auto d = dir.path();
  // The real interpreter without its site packages: every module missing.
  auto bare = write_script(d / "bare", "exec " + kDebianPython.string() + " -S \"$@\"");
  // The answer itself is complete, so only the exit status 3 can rule this one out.
  auto fails = write_script(d / "fails", answer_with("[]") + "\nexit 3");
  // The second line alone would be a valid answer; the line before it makes the output as a whole
  // no JSON.
  auto chatty = write_script(d / "chatty", "echo 'Python 3.12'\n" + answer_with("[]"));
  auto complete = write_script(d / "complete", answer_with("[]"));
  auto lacks = write_script(d / "lacks", answer_with("[\"duckdb\"]"));
  // Two MiB on the error output before the answer: both pipes are read.
  auto loud = write_script(d / "loud", "head -c 2097152 /dev/zero >&2\n" + answer_with("[]"));
  // Never created, so starting it fails.
  const fs::path absent = d / "absent";

  struct Case {
    const char* what;
    std::vector<PythonCandidate> candidates;
    // Json rather than a string, so that a case can expect null when no candidate answers.
    Json path;
    bool ok;
  };
  const Case cases[] = {
      {"a complete later one beats an incomplete first",
       {{lacks, "rozuzover"}, {complete, "system"}},
       complete.string(),
       true},
      {"of two incomplete, the first is reported",
       {{lacks, "rozuzover"}, {bare, "system"}},
       lacks.string(),
       false},
      {"a failing exit and non-JSON output count as absent",
       {{fails, "rozuzover"}, {chatty, "system"}, {absent, "system"}, {bare, "system"}},
       bare.string(),
       false},
      {"a talkative interpreter is still heard", {{loud, "system"}}, loud.string(), true},
      {"nothing answers", {{absent, "rozuzover"}, {fails, "system"}}, nullptr, false},
  };
  // In the third case the first three candidates drop out for three different reasons, and the
  // fourth, `bare`, is reported with `ok` false because it answers but has no module.
  for (const auto& c : cases) {
    Json p = probe_python_candidates(c.candidates, 10s);
    EXPECT_EQ(p["path"], c.path) << c.what << ": " << to_text(p);
    EXPECT_EQ(p["ok"], c.ok) << c.what;
  }
  // The whole object is compared: with no candidate there is no version or base key, and the
  // entire kit counts as missing.
  Json none = probe_python_candidates({});
  EXPECT_EQ(none, (Json{{"ok", false},
                        {"path", nullptr},
                        {"source", nullptr},
                        {"missing", tool_kit_packages()}}));
  Json stripped = probe_python_candidates({{bare, "system"}});
  EXPECT_EQ(stripped["missing"], tool_kit_packages()) << to_text(stripped);
  EXPECT_EQ(probe_python_candidates({{lacks, "rozuzover"}})["source"], "rozuzover");
}

// True once the process has ended, reaped or not. A killed grandchild may stay a zombie until its
// new parent reaps it, so state Z counts as gone too. The program name stands in parentheses and
// may itself contain one, hence the search from the right: in "42 (sleep) Z 1" the last ')' is at
// 9 and the state at 11.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ToolKitRun, TimeLimitKillsTheWholeGroup) {
  TempDir dir;
  auto pidfile = dir.path() / "pid";
  // The interpreter leaves a grandchild that holds the pipes open.
  auto hangs =
      write_script(dir.path() / "hangs", "sleep 60 &\necho $! > '" + pidfile.string() + "'\nwait");
  // The script must have written its pid file within these 500 ms; `$!` is the pid of the
  // background sleep.
  ProgramRun run = run_program(hangs, {}, 500ms);
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.exit_code);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  // A missing or empty pid file leaves 0 here, which must not reach the check below as a pid.
  ASSERT_GT(grandchild, 0);
  // Polled, because a killed process does not vanish at once. Ten seconds is far less than the
  // sleep of 60, so a grandchild that merely ran to its end cannot pass.
  EXPECT_TRUE(rz::testing::eventually([&] { return gone(grandchild); }, 10s, 10ms));

  ProgramRun missing = run_program(dir.path() / "no-such-program", {}, 5s);
  EXPECT_TRUE(missing.start_error);
  // Each stream carries more than a Linux pipe holds by default (64 KiB). A runner that read one
  // pipe to its end before the other would leave the shell blocked on a full pipe until the time
  // limit.
  ProgramRun both = run_program(
      "/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 7"}, 10s);
  EXPECT_EQ(both.exit_code, 7);
  EXPECT_EQ(both.out.size(), 300000u);
  EXPECT_EQ(both.err.size(), 300000u);
}

TEST(ToolKitRun, TheProgramInheritsNoSocketOfOurs) {
  // A listener opened the way the socket layer opens them, without
  // close-on-exec: a probe that kept it would hold the port while it runs,
  // and the server could not listen there again.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Were the listener to get number 0, 1 or 2, the check below could not tell it from the standard
  // streams.
  ASSERT_GE(listener, 3);
  ProgramRun run = run_program("/bin/sh", {"-c", "ls /proc/$$/fd"}, 10s);
  ::close(listener);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Each line is one descriptor number; only standard input, output and error may be there.
  for (const auto& fd : split_lines(run.out)) EXPECT_LE(std::stoi(std::string(fd)), 2) << run.out;
}

TEST(ToolKitShim, RunsItsTargetWithEveryArgument) {
  TempDir dir;
  // A target whose path a shell would split or unquote.
  auto target = write_script(dir.path() / "it's a $dir" / "py", "printf '%s|' \"$@\"");
  auto shim = dir.path() / "python3";
  // Written directly, since write_script would put its own `#!/bin/sh` line above the shim's text.
  std::ofstream(shim) << shim_script(target);
  ::chmod(shim.c_str(), 0755);
  ProgramRun run = run_program(shim, {"-c", "a b", "it's"}, 10s);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The target ends each argument with a bar, so a shim that split its arguments would show "a|b|"
  // in place of "a b|".
  EXPECT_EQ(run.out, "-c|a b|it's|");
}

// A one-request HTTP server: "/file" answers `body`, anything else 404.
struct FileServer {
  testing::LoopbackListener l = testing::listen_loopback();
  std::string body;
  std::thread t;
  explicit FileServer(std::string b) : body(std::move(b)) {
    // Started in the constructor's body, when the listener and the body are already in place. The
    // thread accepts a single connection, so each server serves one download.
    t = std::thread([this] {
      int c = ::accept(l.fd, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A GET has no body, so the blank line after the headers ends the request. If the client
      // closes early, what has arrived is judged as it is.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The space after the path keeps a longer path such as /file2 from matching.
      bool hit = req.starts_with("GET /file ");
      std::string out = hit ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body
                            : std::string(
                                  "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n");
      ssize_t w = ::write(c, out.data(), out.size());
      (void)w;
      ::close(c);
    });
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(l.port); }
  ~FileServer() {
    // Joined before the listener closes, as the thread may still be in accept. The join returns
    // only after a client has connected or accept has failed, so a test must make its request.
    t.join();
    ::close(l.fd);
  }
};

TEST(ToolKitDownload, CountsOnlyBytesOfThePinnedDigest) {
  // printf hello | sha256sum
  const std::string hello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  {
    FileServer s("hello");
    auto got = download_verified(s.base(), "/file", hello);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "hello");
  }
  {
    // Same length as the expected text and one letter off, so only the digest can tell them apart.
    FileServer s("hellO");
    auto got = download_verified(s.base(), "/file", hello);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "checksum mismatch for " + s.base() + "/file");
  }
  {
    FileServer s("hello");
    auto got = download_verified(s.base(), "/other", hello);
    ASSERT_FALSE(got);
    // The status is reported, not a checksum mismatch, although the empty body would not match the
    // digest either.
    EXPECT_EQ(got.error(), "HTTP 404 Not Found");
  }
  // This system's installer has no release service: refused, nothing fetched.
  EXPECT_FALSE(download_verified(std::nullopt, "/file", hello));
}

class ToolKitCore : public testing::CoreFixture {
 protected:
  // The tests count on take_events handing out each event once: until_done adds up successive
  // batches. Events with other names are dropped here.
  std::vector<Json> tools_events() {
    std::vector<Json> out;
    for (auto& e : host->take_events())
      if (e["name"] == "tools") out.push_back(e["payload"]);
    return out;
  }
  // Waits for the installation's final event; the events up to it.
  std::vector<Json> until_done(std::chrono::seconds limit = 60s) {
    std::vector<Json> seen;
    const bool done = rz::testing::eventually(
        [&] {
          for (auto& e : tools_events()) {
            seen.push_back(e);
            // Stops at the first final event; whatever follows it in the same batch is lost to
            // later calls.
            if (e.contains("done")) return true;
          }
          return false;
        },
        limit, 20ms);
    // The function returns a value, so it cannot use a fatal assertion. The list may then be empty
    // or partial, and callers check its size before they index it.
    if (!done) ADD_FAILURE() << "no final tools event";
    return seen;
  }
  // Returns the status given at the start, while the installation goes on in the background;
  // until_done waits for its end.
  Json install(InstallLimits limits) {
    auto answer = block(tools_install_with(core, Ctx{}, limits));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : Json();
  }
  // A script written here takes the place of the installation's private interpreter.
  fs::path venv_python() { return dir.path() / "tools" / "venv" / "bin" / "python"; }
};

TEST_F(ToolKitCore, LogKeepsFourHundredAndShowsForty) {
  for (int i = 1; i <= 401; ++i) push_tool_line(*core, "line " + std::to_string(i));
  auto events = tools_events();
  ASSERT_EQ(events.size(), 401u);  // one per line, also for the one that pushed line 1 out
  EXPECT_EQ(events.back(), (Json{{"line", "line 401"}}));
  // Asking for more than the log can hold shows that 400 is its own bound and not the caller's.
  const auto lines = agent_runtime(*core).tool_lines(1000);
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "line 2");
  auto status = call("tools.status");
  ASSERT_TRUE(status) << status.error().message;
  const Json& log = (*status)["log"];
  ASSERT_EQ(log.size(), 40u);
  // The last 40 of 401 lines: 401 - 40 + 1 = 362.
  EXPECT_EQ(log.front(), "line 362");
  EXPECT_EQ(log.back(), "line 401");
  EXPECT_EQ((*status)["shell"], (Json{{"supported", false}, {"enabled", true}}));
  EXPECT_EQ((*status)["bin"], (dir.path() / "tools" / "bin").string());
  EXPECT_EQ((*status)["installing"], false);
}

TEST_F(ToolKitCore, OneInstallationAtATimeAndItsFlagAlwaysClears) {
  // A private interpreter that hangs keeps the installation busy until the
  // probe's limit.
  write_script(venv_python(), "sleep 60");
  InstallLimits limits;
  limits.probe = 1500ms;
  Json first = install(limits);
  EXPECT_EQ(first["installing"], true);
  EXPECT_EQ(first["log"], Json::array());
  // Wait for the installation's first line, then ask again while it runs.
  std::vector<Json> seen;
  rz::testing::eventually(
      [&] {
        seen = tools_events();
        return !seen.empty();
      },
      5s, 10ms);
  ASSERT_FALSE(seen.empty());
  Json second = install(limits);
  EXPECT_EQ(second["installing"], true);
  // The log still holds the first line, so the second call joined the running installation and did
  // not start over.
  EXPECT_FALSE(second["log"].empty()) << "a second call must not empty the running log";

  auto events = until_done();
  ASSERT_FALSE(events.empty());
  const Json& done = events.back();
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["status"]["installing"], false);
  // The flag must already be clear when the final event can be seen, or a client that reacts to it
  // by installing again would be turned away.
  EXPECT_FALSE(agent_runtime(*core).installing.load());
  // A second installation begun alongside the first would reach the same probe limit shortly after
  // it; the pause lets its final event show up.
  std::this_thread::sleep_for(200ms);
  for (auto& e : tools_events()) EXPECT_FALSE(e.contains("done")) << "a second installation ran";

  // The next installation starts afresh and empties the log first.
  Json third = install(limits);
  EXPECT_EQ(third["log"], Json::array());
  // Waits so that the background run does not outlive the test.
  until_done();
  EXPECT_FALSE(agent_runtime(*core).installing.load());
}

TEST_F(ToolKitCore, RunOutOfTimeEndsAsAFailureWithTheFlagCleared) {
  write_script(venv_python(), "sleep 60");
  InstallLimits limits;
  limits.total = 1s;
  limits.probe = 1200ms;  // longer than what is left of the run
  install(limits);
  auto events = until_done();
  // Guards the index below: with fewer than two events, size() - 2 would wrap around.
  ASSERT_GE(events.size(), 2u);
  const Json& last_line = events[events.size() - 2];
  EXPECT_EQ(last_line["line"], "失败： 安装超时（1 秒）") << to_text(last_line);
  EXPECT_EQ(events.back()["ok"], false);
  EXPECT_EQ(events.back()["status"]["installing"], false);
  EXPECT_FALSE(agent_runtime(*core).installing.load());
}

TEST_F(ToolKitCore, AFolderThatCannotBeMadeEndsTheRun) {
  // A plain file at this path makes it impossible to create any folder below it.
  std::ofstream(dir.path() / "tools") << "a file where the tools folder goes";
  install(InstallLimits{});
  auto events = until_done();
  ASSERT_GE(events.size(), 2u);
  // Only the prefix is compared; the reason after it is left open.
  EXPECT_TRUE(events[events.size() - 2]["line"].get<std::string>().starts_with("失败： "));
  EXPECT_EQ(events.back()["ok"], false);
  EXPECT_FALSE(agent_runtime(*core).installing.load());
}

TEST_F(ToolKitCore, RefreshedBinRunsTheProbedTools) {
  // The private interpreter, complete as far as the probe can tell.
  write_script(venv_python(), answer_with("[]") + "\nexit 0");
  refresh_tools_bin(core, Ctx{});
  fs::path bin = dir.path() / "tools" / "bin";
  for (const char* name : {"python3", "python"}) {
    struct stat st {};
    ASSERT_EQ(::stat((bin / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
    // A real interpreter would fail on the undefined name `x`, so exit status 0 also shows that
    // the planted script was reached.
    ProgramRun run = run_program(bin / name, {"-c", "x"}, 10s);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("\"missing\":[]"), std::string::npos) << run.out;
  }
  Json jq = probe_jq(*core);
  // Holds on machines with and without jq: the shim exists exactly when the probe finds the tool.
  EXPECT_EQ(fs::exists(bin / "jq"), jq["ok"] == true);
  // A private jq is reported when none is on the search path.
  if (jq["ok"] != true) {
    write_script(dir.path() / "tools" / "dl" / "jq", "exit 0");
    EXPECT_EQ(probe_jq(*core)["source"], "rozuzover");
  }
}

}  // namespace
}  // namespace rz
