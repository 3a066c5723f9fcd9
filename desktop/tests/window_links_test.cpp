// The window's pure rules and the single-instance socket: accepted links,
// start arguments, the desktop entry, dialog filters, tray texts, the event
// sink's side effects, and the hand-over from a second start.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "base/lang.h"
#include "desktop/window/deep_link.h"
#include "desktop/window/desktop_host.h"
#include "desktop/window/single_instance.h"
#include "desktop/window/window.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using rz::testing::TempDir;

// Value-initialising the address zeroes everything after the path, so callers can pass the whole
// `sizeof addr` to bind and connect. The path and its terminating zero have to fit in `sun_path`,
// which is why callers keep sockets directly under a short temporary folder.
sockaddr_un unix_address(const fs::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  return addr;
}

// A socket file at `sock` that nobody accepts on; listening when `backlog`
// is given, else bound only, as a copy that died leaves it.
int bound_socket(const fs::path& sock, int backlog = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(sock);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The two states fail differently for a client. On a socket that is only bound, connect is
  // refused at once; on a listening one the kernel completes the connect into the backlog although
  // nobody accepts, and the client then waits for an answer.
  if (backlog > 0) {
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  // The caller owns the descriptor. Closing it does not remove the socket file, because only an
  // unlink does that; the stale-socket test depends on this.
  return fd;
}

TEST(AcceptedLink, AcceptsOnlyTheApprovalForms) {
  // The two ids sit on either side of the length limit: 64 characters are accepted, 65 are not.
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> url;  // the event's url; none: only logged
  };
  // Only surrounding white space is removed, and that includes Unicode spaces such as U+3000 and
  // U+00A0. The rest comes back unchanged, with its trailing slashes, query or fragment. The
  // scheme must be lower case here, unlike in the start arguments tested below.
  const Case cases[] = {
      {"rozuzover://approvals", "rozuzover://approvals"},
      {"rozuzover://approvals/", "rozuzover://approvals/"},
      {"rozuzover://approvals//", "rozuzover://approvals//"},
      {"rozuzover://approvals?from=tablet", "rozuzover://approvals?from=tablet"},
      {"rozuzover://approvals#top", "rozuzover://approvals#top"},
      {"  rozuzover://approvals \t\n", "rozuzover://approvals"},
      {"\u3000rozuzover://approvals\u00a0", "rozuzover://approvals"},
      {"rozuzover://approval/ab_C-9", "rozuzover://approval/ab_C-9"},
      {"rozuzover://approval/ab_C-9/?x=1", "rozuzover://approval/ab_C-9/?x=1"},
      {"rozuzover://approval/" + id64, "rozuzover://approval/" + id64},
      {"rozuzover://approval/" + id65, std::nullopt},
      {"rozuzover://approval/", std::nullopt},
      {"rozuzover://approval", std::nullopt},
      {"rozuzover://approval/a.b", std::nullopt},
      {"rozuzover://approval/a/b", std::nullopt},
      {"rozuzover://approval/é", std::nullopt},
      {"rozuzover://settings", std::nullopt},
      {"rozuzover://approvalsx", std::nullopt},
      {"Rozuzover://approvals", std::nullopt},
      {"rozuzover:approvals", std::nullopt},
      {"https://approvals", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepted_link(c.text), c.url) << c.text;
  }
}

TEST(AcceptedLink, StartArgumentsNameALinkOnlyAsTheOneArgument) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(link_from_arguments(Args{"/bin/rz", "rozuzover://approvals"}), "rozuzover://approvals");
  // The scheme of a URL is compared without case; the link rules then decide.
  EXPECT_EQ(link_from_arguments(Args{"/bin/rz", "ROZUZOVER://approvals"}), "ROZUZOVER://approvals");
  // No link, an extra argument after a valid link, and another scheme all give no link.
  EXPECT_EQ(link_from_arguments(Args{"/bin/rz"}), std::nullopt);
  EXPECT_EQ(link_from_arguments(Args{"/bin/rz", "rozuzover://approvals", "x"}), std::nullopt);
  EXPECT_EQ(link_from_arguments(Args{"/bin/rz", "https://example.com"}), std::nullopt);
  EXPECT_EQ(link_from_arguments(Args{"/bin/rz", "rozuzover"}), std::nullopt);
  // The scheme text has to open the argument; inside a file path it does not count.
  EXPECT_EQ(link_from_arguments(Args{"/bin/rz", "/tmp/rozuzover:x"}), std::nullopt);
}

TEST(DesktopEntry, QuotesTheProgramAndRegistersTheScheme) {
  auto text = desktop_entry_text("/opt/my apps/$rz\"100%\"/rozuzover");
  ASSERT_TRUE(text);
  // Two layers of escaping meet here. A reader of the file first turns each double backslash into
  // one, then undoes the quoting of Exec, so `$` is stored as `\\$` and `"` as `\\"`. A literal
  // percent sign is doubled because a single one starts a field code, such as the final `%u` that
  // receives the link.
  EXPECT_NE(text->find("Exec=\"/opt/my apps/\\\\$rz\\\\\"100%%\\\\\"/rozuzover\" %u\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("MimeType=x-scheme-handler/rozuzover;\n"), std::string::npos);
  // A line break in the program's path would end the Exec line and let the rest be read as another
  // key, so no text is produced.
  EXPECT_FALSE(desktop_entry_text("/opt/a\nExec=evil"));

  TempDir dir;
  // The `applications` folder does not exist yet, so the write has to create it as well.
  auto written = write_desktop_entry(dir.path() / "applications", "/usr/bin/rozuzover");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, dir.path() / "applications" / "rozuzover.desktop");
  struct stat st {};
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Only HOME is answered, so the lookup has to fall back to the default data folder below it.
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return dir.path().string();
    return std::nullopt;
  };
  EXPECT_EQ(applications_dir(env), dir.path() / ".local" / "share" / "applications");
}

TEST(TrayText, McpItemFollowsThePayload) {
  struct Case {
    const char* payload;
    bool english;
    const char* text;
  };
  // `running` counts only as the JSON boolean true: the string "true" reads as off, and so does a
  // payload that is no object. A missing port does not fail but prints as null.
  const Case cases[] = {
      {R"({"running": true, "port": 4000})", true, "MCP running · 127.0.0.1:4000"},
      {R"({"running": true})", true, "MCP running · 127.0.0.1:null"},
      {R"({"running": true, "port": 4000})", false, "MCP 运行中 · 127.0.0.1:4000"},
      {R"({"running": false, "error": "port in use"})", false, "MCP 未运行：port in use"},
      {R"({"running": false, "error": "port in use"})", true, "MCP not running: port in use"},
      {R"({"running": "true", "port": 1})", true, "MCP off"},
      {R"({"running": false})", true, "MCP off"},
      {R"({"running": false})", false, "MCP 已关闭"},
      {R"("running")", true, "MCP off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_item_text(Json::parse(c.payload), c.english), c.text) << c.payload;
  }
}

// Records what the host asks of the window side.
class RecordingShell : public DesktopShell {
 public:
  void emit_to_front_end(const Json& event) override { events.push_back(event); }
  void show_main_window() override { ++shown; }
  void set_tray_text(std::string_view id, const std::string& text) override {
    texts[std::string(id)] = text;
  }
  Task<Json> run_update(std::string) override { co_return Json::object(); }
  void* dialog_parent() override { return nullptr; }

  std::vector<Json> events;
  int shown = 0;
  std::map<std::string, std::string> texts;
};

TEST(DesktopHostEmit, SideEffectsByExactNameAndEveryEventReachesThePage) {
  // The interface language is shared by the whole process, so the earlier value is kept and put
  // back at the end for later tests.
  Lang before = ui_lang();
  set_ui_lang(Lang::en);
  struct Case {
    const char* name;
    int shown;
    std::vector<std::string> texts;  // tray items whose text was set
  };
  const Case cases[] = {
      {"approval", 1, {}},        {"mcp.consent", 1, {}},
      {"tablets.pairing", 1, {}}, {"Approval", 0, {}},
      {"approvals", 0, {}},       {"tree", 0, {}},
      {"mcp", 0, {"mcp"}},        {"locale", 0, {"check-for-updates", "open", "quit"}},
  };
  for (const auto& c : cases) {
    // A fresh shell for each case keeps one event's counts and texts out of the next.
    auto shell = std::make_shared<RecordingShell>();
    DesktopHost host(shell);
    host.emit(c.name, nullptr);
    EXPECT_EQ(shell->shown, c.shown) << c.name;
    std::vector<std::string> set;
    // The map is sorted by id, so the expected lists in the table must be in alphabetical order,
    // whatever order the host sets the texts in.
    for (const auto& [id, text] : shell->texts) set.push_back(id);
    EXPECT_EQ(set, c.texts) << c.name;
    ASSERT_EQ(shell->events.size(), 1u) << c.name;
    EXPECT_EQ(to_text(shell->events[0]), to_text(Json{{"name", c.name}, {"payload", nullptr}}));
  }
  auto shell = std::make_shared<RecordingShell>();
  DesktopHost host(shell);
  host.emit("locale", Json{{"lang", "en"}});
  EXPECT_EQ(shell->texts["check-for-updates"], "Check for Updates…");
  EXPECT_EQ(host.platform(), "linux");
  set_ui_lang(before);
}

TEST(DesktopHostReveal, MissingAndEmptyPathsFail) {
  DesktopHost host(std::make_shared<RecordingShell>());
  // The two failures carry different messages, so an empty path is told apart from one that names
  // nothing.
  EXPECT_EQ(host.reveal_path("/no/such/rozuzover/file").error().message, "path doesn't exist");
  EXPECT_EQ(host.reveal_path("").error().message, "cannot make an empty path absolute");
}

// Collects the arguments that reach the first copy.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> starts;

  // The callback captures `this`, so a Received must outlive the claim it is given to. The tests
  // declare it first, which destroys it last.
  SingleInstance::OnArguments callback() {
    return [this](std::vector<std::string> args) {
      std::lock_guard l(m);
      starts.push_back(std::move(args));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(m);
    // The predicate is checked before sleeping, so arguments that came before the call are not
    // missed. The result is false if fewer than `n` starts arrive within five seconds.
    return cv.wait_for(l, 5s, [&] { return starts.size() >= n; });
  }
};

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  TempDir dir;
  fs::path sock = dir.path() / "rozuzover.sock";
  Received first;
  auto primary = claim_single_instance(sock, {"/bin/rz"}, first.callback());
  ASSERT_TRUE(primary) << primary.error().text;
  ASSERT_FALSE(primary->handed_over());
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Received unused;
  for (const char* link : {"rozuzover://approvals", "rozuzover://approval/x1"}) {
    auto second = claim_single_instance(sock, {"/bin/rz", link}, unused.callback());
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_TRUE(second->handed_over());
  }
  ASSERT_TRUE(first.wait_for(2));
  // The whole argument list travels, program name included, and the two starts arrive in the order
  // they were made.
  EXPECT_EQ(first.starts[0], (std::vector<std::string>{"/bin/rz", "rozuzover://approvals"}));
  EXPECT_EQ(first.starts[1], (std::vector<std::string>{"/bin/rz", "rozuzover://approval/x1"}));
  EXPECT_TRUE(unused.starts.empty());

  // When the first copy ends, its socket goes, and the next start is first.
  primary->primary.reset();
  // There is no wait here: the file has to be gone by the time the reset returns.
  EXPECT_FALSE(fs::exists(sock));
  auto next = claim_single_instance(sock, {"/bin/rz"}, unused.callback());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->handed_over());
}

TEST(SingleInstance, EachDataFolderHasItsOwnSocket) {
  TempDir run;
  EnvLookup env = [&run](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_RUNTIME_DIR") return run.path().string();
    return std::nullopt;
  };
  const fs::path a = "/home/me/.local/share/rozuzover";
  // At 305 characters this folder is far longer than a Unix socket address can hold, so the socket
  // name cannot simply contain it.
  const fs::path b = "/srv/" + std::string(300, 'b');
  auto first = single_instance_socket_path(a, env);
  auto again = single_instance_socket_path(a, env);
  auto other = single_instance_socket_path(b, env);
  ASSERT_TRUE(first && again && other);
  // The same folder must give the same path on each call, or a second start would not find the
  // first copy.
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *other);
  EXPECT_EQ(first->parent_path(), run.path());
  // A long folder path still gives an address that fits a Unix socket.
  EXPECT_LT(other->native().size(), sizeof(sockaddr_un::sun_path));
  EXPECT_TRUE(other->filename().string().starts_with("rozuzover-")) << *other;

  // A start on another folder becomes a first copy of its own.
  Received on_a, on_b;
  auto primary_a = claim_single_instance(*first, {"/bin/rz"}, on_a.callback());
  auto primary_b = claim_single_instance(*other, {"/bin/rz"}, on_b.callback());
  ASSERT_TRUE(primary_a && primary_b);
  EXPECT_FALSE(primary_a->handed_over());
  EXPECT_FALSE(primary_b->handed_over());
}

TEST(WindowSize, NeverLargerThanTheWorkArea) {
  WindowSettings s;
  s.width = 1340;
  s.height = 880;
  s.min_width = 1024;
  s.min_height = 700;
  struct Case {
    int area_width, area_height;
    int width, height, min_width, min_height;
  };
  // Each dimension is the smaller of the configured value and the area. For 1024x740 the width
  // goes from 1340 to 1024 and the height from 880 to 740, while the minimum of 1024x700 still
  // fits. An area of 0x0 means unknown and must not shrink the window to nothing.
  const Case cases[] = {
      {1920, 1040, 1340, 880, 1024, 700},  // room enough: as configured
      {1024, 740, 1024, 740, 1024, 700},   // the size shrinks to the area
      {800, 560, 800, 560, 800, 560},      // so does a minimum that cannot fit
      {0, 0, 1340, 880, 1024, 700},        // no work area known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.area_width) + "x" + std::to_string(c.area_height));
    WindowSize got = fit_window_size(s, c.area_width, c.area_height);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    EXPECT_EQ(got.min_width, c.min_width);
    EXPECT_EQ(got.min_height, c.min_height);
  }
  WindowSettings no_minimum;
  // Settings whose minimum was left alone give -1, not a size taken from the area.
  EXPECT_EQ(fit_window_size(no_minimum, 640, 480).min_width, -1);
}

TEST(SingleInstance, AStaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
  TempDir dir;
  fs::path sock = dir.path() / "rozuzover.sock";
  // A socket file nobody listens on, as a copy that died leaves it.
  ::close(bound_socket(sock));
  Received first;
  // Binding to a path that already exists fails, so this claim can succeed only if the dead copy's
  // file is removed first.
  auto claim = claim_single_instance(sock, {"/bin/rz"}, first.callback());
  ASSERT_TRUE(claim) << claim.error().text;
  EXPECT_FALSE(claim->handed_over());
  claim->primary.reset();

  fs::path plain = dir.path() / "plain";
  { std::ofstream(plain) << "keep"; }
  // A regular file at the path makes the claim fail instead of being deleted to make room.
  EXPECT_FALSE(claim_single_instance(plain, {"/bin/rz"}, first.callback()));
  EXPECT_TRUE(fs::exists(plain));
}

int connect_to(const fs::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(sock);
  // Success means only that the kernel queued the connection, not that the first copy has accepted
  // it. The caller closes the descriptor; -1 means the connect failed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A same-user process that trickles bytes, or sends nothing, holds up no
// other start, and its connection is closed once its time is up.
TEST(SingleInstance, SlowConnectionsDelayNoOtherStartAndAreClosed) {
  TempDir dir;
  fs::path sock = dir.path() / "rozuzover.sock";
  Received first;
  auto primary = claim_single_instance(sock, {"/bin/rz"}, first.callback());
  ASSERT_TRUE(primary) << primary.error().text;

  // Both connections are opened before the real second start, so a first copy that served one
  // connection at a time would be stuck on them when it arrives.
  const int silent = connect_to(sock);
  const int trickle = connect_to(sock);
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickle, 0);
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would end
  // the test program.
  ASSERT_EQ(::send(trickle, "[", 1, MSG_NOSIGNAL), 1);

  const auto started = std::chrono::steady_clock::now();
  auto second = claim_single_instance(sock, {"/bin/rz", "rozuzover://approvals"}, nullptr);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(second->handed_over());
  // Finishing within the limit shows that the hand-over did not wait for the idle connections to
  // run out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kServeLimit);
  ASSERT_TRUE(first.wait_for(1));
  EXPECT_EQ(first.starts[0], (std::vector<std::string>{"/bin/rz", "rozuzover://approvals"}));

  // Past the limit both are closed by the first copy, trickling or not.
  for (int fd : {silent, trickle}) {
    ::send(fd, "\"", 1, MSG_NOSIGNAL);
    // The byte just sent must not extend the connection's time. Its result is ignored because the
    // first copy may already have closed this end.
    pollfd p{fd, POLLIN, 0};
    // poll counts in milliseconds, so the limit's count is used as such, with two seconds of
    // slack. It returns 0 on a timeout, so 1 means the connection changed state.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kServeLimit.count()) + 2000), 1);
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);  // end of stream or reset: closed
    ::close(fd);
  }
  // The unfinished messages were dropped: neither reached the callback as a start.
  EXPECT_EQ(first.starts.size(), 1u);
}

// A socket that is listened on but never answered: the start gives up
// within its limit and says a copy is running, so it must not start one.
TEST(SingleInstance, AHandOverThatFailsSaysACopyIsRunning) {
  TempDir dir;
  fs::path sock = dir.path() / "rozuzover.sock";
  int fd = bound_socket(sock, 4);  // never accepted

  // The connect succeeds through the backlog, so the claim is left waiting for a reply. The 300 ms
  // limit keeps that wait short.
  auto claim = claim_single_instance(sock, {"/bin/rz"}, nullptr, 300ms);
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().copy_running) << claim.error().text;
  // Unlike a stale socket, this one still has a listener, so its file must stay in place.
  EXPECT_TRUE(fs::exists(sock));
  ::close(fd);

  // A file that is no socket is a problem of the set-up, not a running copy.
  fs::path plain = dir.path() / "plain";
  { std::ofstream(plain) << "keep"; }
  auto other = claim_single_instance(plain, {"/bin/rz"}, nullptr);
  ASSERT_FALSE(other);
  // Callers use this flag to tell the two failures apart: here nothing is running, although the
  // claim failed just the same.
  EXPECT_FALSE(other.error().copy_running);
}

}  // namespace
}  // namespace rz
