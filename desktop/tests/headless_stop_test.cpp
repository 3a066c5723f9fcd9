// The way out of the windowless host while calls still wait (a sign-in for
// its browser, a connection for a server that never answers), and how the
// host hands an address to the browser: through the real program.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/tests/host_process.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::headless_args;
using testing::HostProcess;
using testing::TempDir;

// PATH with an xdg-open in `dir` that writes its argument to `record` and
// then runs `rest` (its exit status is the opener's).
std::string opener_on_path(const TempDir& dir, const fs::path& record, const std::string& rest) {
  auto script = dir.path() / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf '%s' \"$1\" > '"
                        << record.string() << ".part'\nmv '" << record.string() << ".part' '"
                        << record.string() << "'\n"
                        << rest << "\n";
  ::chmod(script.c_str(), 0755);
  return "PATH=" + dir.path().string() + ":/usr/bin:/bin";
}

std::string wait_for_file(const fs::path& p) {
  rz::testing::eventually([&] { return fs::exists(p); }, testing::kWait, 10ms);
  return testing::read_file(p);
}

// A TCP listener on 127.0.0.1 that never accepts: a connection to it is
// taken by the kernel and then never answered.
struct SilentServer {
  testing::LoopbackListener listener = testing::listen_loopback(16);
  std::uint16_t port = listener.port;
  ~SilentServer() { ::close(listener.fd); }
};

// A sign-in waiting for its browser (an opener that opens nothing) ends at
// the end of the input and at each stop signal within a few seconds: the
// call is answered cancelled, the runtime file is gone and the exit status
// is 0.
TEST(HeadlessStop, APendingSignInEndsWithTheInputAndWithStopSignals) {
  for (int how : {0, SIGTERM, SIGINT}) {
    SCOPED_TRACE(how == 0 ? "end of input" : ::strsignal(how));
    TempDir dir, home, bin;
    const fs::path runtime_file = dir.path() / "runtime.json";
    const fs::path opened = bin.path() / "opened.txt";
    HostProcess host(headless_args(dir.path()),
                     {"HOME=" + home.path().string(), opener_on_path(bin, opened, "exit 0")});
    Json configured = host.call("mcp.configure", Json{{"port", testing::free_server_port()}});
    ASSERT_EQ(configured["result"]["running"], true) << to_text(configured);
    ASSERT_TRUE(fs::exists(runtime_file));
    host.call("app.locale", Json{{"lang", "en"}});

    host.send(Json("sign-in"), "account.signIn");
    EXPECT_NE(wait_for_file(opened).find("/api/auth/google/start?"), std::string::npos);
    // A call answered before the end is not lost on the way out.
    EXPECT_TRUE(host.call("app.state").contains("result"));

    const auto start = std::chrono::steady_clock::now();
    if (how == 0) {
      host.close_input();
    } else {
      host.signal(how);
    }
    Json answer = host.answer(Json("sign-in"), 10s);
    EXPECT_EQ(answer["error"]["code"], "cancelled") << to_text(answer);
    EXPECT_EQ(answer["error"]["message"], "The program is ending; sign-in was cancelled");
    EXPECT_EQ(host.wait_exit(10s), 0) << host.error_text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(fs::exists(runtime_file)) << host.error_text();
  }
}

// After a stop signal a call at work that does not end (a server that
// never answers) is answered cancelled after a short grace, and the program
// ends; after the end of the input alone it would still be answered by its
// own end.
TEST(HeadlessStop, AStopSignalCancelsACallThatDoesNotEnd) {
  SilentServer silent;
  TempDir dir;
  HostProcess host(headless_args(dir.path()));
  host.call("app.locale", Json{{"lang", "en"}});
  Json env = host.call("env.save", Json{{"env", {{"name", "Dev"}}}});
  ASSERT_TRUE(env.contains("result")) << to_text(env);
  Json conn = {{"envId", env["result"]["id"]},
               {"name", "silent"},
               {"kind", "postgres"},
               {"host", "127.0.0.1"},
               {"port", silent.port},
               {"database", "postgres"},
               {"readUser", "rz"}};
  host.send(Json("test"), "conn.test", Json{{"conn", conn}, {"secrets", {{"readPassword", "x"}}}});
  // The connection is taken by the kernel and waits for its answer.
  std::this_thread::sleep_for(500ms);
  host.close_input();
  EXPECT_EQ(host.wait_exit(1s), -1) << "a call at work ended with the input";

  const auto start = std::chrono::steady_clock::now();
  host.signal(SIGTERM);
  Json answer = host.answer(Json("test"), 10s);
  EXPECT_EQ(answer["error"]["code"], "cancelled") << to_text(answer);
  EXPECT_EQ(answer["error"]["message"], "The program is ending; the call was cancelled");
  EXPECT_EQ(host.wait_exit(10s), 0) << host.error_text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// With no opener, or one that cannot open the page here (xdg-open exits 3
// on a machine with no display and no browser, after printing to its own
// output), the address goes to the person in an "open" event and the
// sign-in completes once they follow it in a browser of their own.
TEST(HeadlessStop, SignInWithoutAnOpenerThatCanOpenThePage) {
  if (testing::maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
  struct Case {
    const char* name;
    const char* opener;  // the stand-in xdg-open's script; null: none on PATH
    const char* why;     // what the event's message ends with
  };
  const Case cases[] = {
      {"no display", "echo 'xdg-open: no method available for opening' >&2\nexit 3",
       "xdg-open could not open it (exit status 3)"},
      {"the browser failed", "exit 4", "xdg-open could not open it (exit status 4)"},
      {"no opener", nullptr, "xdg-open was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::maker_site_call("/_peer/reset", Json::object());
    testing::maker_site_call("/_peer/signin",
                             Json{{"mode", "normal"},
                                  {"token", "acct-o"},
                                  {"sub", "u-o"},
                                  {"user", {{"name", "Ola"}, {"email", "o@x.io"}}}});
    TempDir dir, bin;
    const fs::path opened = bin.path() / "opened.txt";
    std::string path = "PATH=" + bin.path().string();
    if (c.opener) path = opener_on_path(bin, opened, c.opener);
    HostProcess host(
        headless_args(dir.path()),
        {path, "ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_SITE=" + testing::maker_site().base(),
         "ROZUZOVER_CLOUD=" + testing::maker_site().base()});
    host.call("app.locale", Json{{"lang", "en"}});
    host.send(Json("sign-in"), "account.signIn");
    std::optional<Json> open;
    while (auto line = host.next_line(10s)) {
      if (line->value("event", "") == "open") {
        open = std::move(line);
        break;
      }
      ASSERT_NE(line->value("id", Json()), Json("sign-in"))
          << "the sign-in did not wait: " << to_text(*line);
    }
    ASSERT_TRUE(open) << host.error_text();
    const std::string target = (*open)["payload"]["target"].get<std::string>();
    EXPECT_TRUE(target.starts_with(testing::maker_site().base() +
                                   "/api/auth/google/start?app=rozuzover&platform=windows&return="
                                   "http%3A%2F%2F127.0.0.1%3A"))
        << target;
    if (c.opener) {
      EXPECT_EQ(testing::read_file(opened), target);
    }
    EXPECT_EQ((*open)["payload"]["message"],
              std::string("Nothing here could open it; open it yourself: ") + c.why);
    ::setenv("RZ_OPEN_TARGET", target.c_str(), 1);
    EXPECT_EQ(
        std::system("python3 -c 'import os, urllib.request; "
                    "urllib.request.urlopen(os.environ[\"RZ_OPEN_TARGET\"], timeout=20).read()'"),
        0);
    Json answer = host.answer(Json("sign-in"));
    EXPECT_EQ(answer["result"]["signedIn"], true) << to_text(answer);
    EXPECT_EQ(answer["result"]["name"], "Ola");
  }
}

}  // namespace
}  // namespace rz
