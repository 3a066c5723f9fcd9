// A real WebKitGTK window under a private Xvfb display and session bus: the
// embedded entry page calls rpc through the real core, receives core
// events, no page of another origin ever replaces it, and a second start's
// link reaches the page through the single-instance socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/lang.h"
#include "desktop/window/single_instance.h"
#include "desktop/window/window.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child started with one extra pipe on which it writes one line (the
// display number of Xvfb, the address of dbus-daemon). Killed at the end.
class Child {
 public:
  bool start(std::vector<std::string> argv, int fd_slot) {
    int p[2];
    if (::pipe(p) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], fd_slot);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      return false;
    }
    // The first line, within 10 seconds.
    auto deadline = Clock::now() + 10s;
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    while (Clock::now() < deadline && line_.find('\n') == std::string::npos) {
      char buf[256];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n > 0)
        line_.append(buf, static_cast<std::size_t>(n));
      else if (n == 0)
        break;
      else
        ::usleep(10000);
    }
    ::close(p[0]);
    if (auto nl = line_.find('\n'); nl != std::string::npos) line_.resize(nl);
    return !line_.empty();
  }
  const std::string& line() const { return line_; }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// One display and one session bus for the whole test program.
struct Display {
  Child xvfb, bus;
  bool ready = false;
  std::string why;

  Display() {
    if (!xvfb.start({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                    3)) {
      why = "Xvfb did not start (install xvfb)";
      return;
    }
    if (!bus.start({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, 3)) {
      why = "dbus-daemon did not start (install dbus)";
      return;
    }
    ::setenv("DISPLAY", (":" + xvfb.line()).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.line().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // The web process needs no GPU in a virtual display.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
      why = "GTK cannot open the Xvfb display";
      return;
    }
    ready = true;
  }
};

Display& display() {
  static Display d;
  return d;
}

using rz::testing::TempDir;

// Turns the main loop until `done` or the time limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class WindowPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display().ready) GTEST_FAIL() << display().why;
    ::setenv("ROZUZOVER_VAULT", "file", 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    context = std::make_unique<AppContext>(create_app_context(builtin_embedded_files()));
    WindowOptions options;
    options.data_dir = (dir.path() / "data").string();
    options.arguments = {"/bin/rozuzover"};
    options.single_instance = false;
    options.register_scheme = false;
    options.ephemeral_web_data = true;
    options.open_elsewhere = [this](const std::string& url) { opened.push_back(url); };
    auto created = DesktopApp::create(runtime, *context, std::move(options));
    ASSERT_TRUE(created) << created.error();
    app = *created;
    // The entry page has loaded its bridge module.
    ASSERT_TRUE(pump_until([&] { return js("return typeof window.__rz;") == "\"object\""; }))
        << "the embedded page did not load its bridge";
  }
  void TearDown() override {
    app.reset();
    runtime.shutdown();
    pump_until([] { return !g_main_context_pending(nullptr); }, 2s);
  }

  // Runs an async function body in the page; its value as JSON text, or
  // "error: ..." when it threw.
  std::string js(const std::string& body, std::chrono::milliseconds limit = 30s) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_call_async_javascript_function(
        app->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, &error);
          if (!value) {
            o->text = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
          } else {
            char* json = jsc_value_to_json(value, 0);
            o->text = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          }
          o->done = true;
        },
        &out);
    if (!pump_until([&] { return out.done; }, limit)) return "error: timed out";
    return out.text;
  }

  Json js_json(const std::string& body) {
    std::string text = js(body);
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
  }

  TempDir dir;
  Runtime runtime;
  std::unique_ptr<AppContext> context;
  std::shared_ptr<DesktopApp> app;
  std::vector<std::string> opened;  // links handed to the opener
};

TEST_F(WindowPageTest, EntryPageCallsRpcAndReceivesCoreEvents) {
  EXPECT_EQ(js("return location.href;"), "\"rzapp://localhost/index.html\"");
  // The configured size is taller than the 1024x768 screen of Xvfb.
  int width = 0, height = 0;
  gtk_window_get_size(app->window(), &width, &height);
  EXPECT_LE(width, 1024);
  EXPECT_LE(height, 768);
  Json state =
      js_json(R"(return await window.__rz.invoke("rpc", {method: "app.state", params: {}});)");
  ASSERT_TRUE(state.is_object()) << to_text(state);
  EXPECT_EQ(state.value("platform", ""), "linux");

  // A failing method comes back as its error record.
  Json failure = js_json(R"(
    try { await window.__rz.invoke("rpc", {method: "no.such.method", params: null}); return "resolved"; }
    catch (e) { return e; })");
  ASSERT_TRUE(failure.is_object()) << to_text(failure);
  EXPECT_TRUE(failure["code"].is_string());
  EXPECT_TRUE(failure["message"].is_string());

  // The language change reaches the page as a "core" event.
  Json delivery = js_json(R"(
    await window.__rz.invoke("rpc", {method: "app.locale", params: {lang: "zh"}});
    return await new Promise((resolve) => {
      const cb = window.__rz.transformCallback((d) => {
        if (d.payload && d.payload.name === "locale" && d.payload.payload.lang === "en") resolve(d);
      });
      window.__rz.invoke("event:listen", {event: "core", handler: cb}).then(() =>
        window.__rz.invoke("rpc", {method: "app.locale", params: {lang: "en"}}));
    });)");
  EXPECT_EQ(delivery["event"], "core") << to_text(delivery);
  EXPECT_EQ(delivery["payload"]["name"], "locale");
  EXPECT_EQ(delivery["payload"]["payload"], Json({{"lang", "en"}}));
  EXPECT_EQ(ui_lang(), Lang::en);
  // The tray labels followed the language (the tray is there even without
  // a tray host).
  if (app->tray()) {
    EXPECT_TRUE(pump_until([&] { return app->tray()->text("quit") == "Quit Rozuzover"; }, 5s));
  }
}

TEST_F(WindowPageTest, BackToBackChangesOfOneRecordTakeEffectInTheOrderSent) {
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each pair is posted without waiting for the first answer.
    Json after = js_json(R"(
      const rpc = (method, params) => window.__rz.invoke("rpc", {method, params});
      await Promise.all([
        rpc("tabs.save", {tabs: ["old"], activeId: "old"}),
        rpc("tabs.save", {tabs: ["new"], activeId: "new"}),
        rpc("prefs.set", {patch: {theme: "light"}}),
        rpc("prefs.set", {patch: {theme: "dark"}}),
        rpc("app.locale", {lang: "zh"}),
        rpc("app.locale", {lang: "en"}),
      ]);
      const state = await rpc("app.state", {});
      return {tabs: await rpc("tabs.load", {}), theme: state.prefs.theme};)");
    EXPECT_EQ(after["tabs"]["activeId"], "new") << to_text(after);
    EXPECT_EQ(after["theme"], "dark") << to_text(after);
    EXPECT_EQ(ui_lang(), Lang::en);
  }
}

// Nothing replaces the front end in the view: not the shell's own loads,
// not the page moving itself, not a link the person follows (which goes to
// the opener instead), and nothing can be dropped on the view. The page
// keeps working through all of it.
TEST_F(WindowPageTest, ForeignPagesNeverReplaceTheFrontEnd) {
  EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(app->web_view())), nullptr);

  const std::function<void()> attempts[] = {
      [&] { webkit_web_view_load_uri(app->web_view(), "http://127.0.0.1:9/"); },
      [&] { webkit_web_view_load_uri(app->web_view(), "data:text/html,<b>other</b>"); },
      [&] { webkit_web_view_load_html(app->web_view(), "<b>other</b>", "https://example.com/"); },
      [&] { webkit_web_view_load_uri(app->web_view(), "rzapp://localhost.example/index.html"); },
      [&] { js(R"(location.href = "https://example.com/moved"; return 1;)"); },
      [&] {
        js(R"(const a = document.createElement("a");
              a.href = "https://example.com/doc"; document.body.appendChild(a); a.click();
              return 1;)");
      },
  };
  for (std::size_t i = 0; i < std::size(attempts); ++i) {
    SCOPED_TRACE(i);
    attempts[i]();
    pump_until([] { return false; }, 300ms);
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(app->web_view()); }));
    EXPECT_EQ(js("return location.href;"), "\"rzapp://localhost/index.html\"");
    EXPECT_TRUE(app->page_is_front_end());
  }
  // The followed link went to the opener; the shell's own loads did not.
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), "https://example.com/doc");
  for (const auto& url : opened) {
    EXPECT_TRUE(url.starts_with("https://example.com/")) << url;
  }
  Json state =
      js_json(R"(return await window.__rz.invoke("rpc", {method: "app.state", params: {}});)");
  EXPECT_EQ(state.value("platform", ""), "linux") << to_text(state);
}

TEST_F(WindowPageTest, SecondStartLinkReachesThePage) {
  fs::path sock = dir.path() / "rozuzover.sock";
  std::weak_ptr<DesktopApp> weak = app;
  auto primary =
      claim_single_instance(sock, {"/bin/rozuzover"}, [weak](std::vector<std::string> args) {
        auto* heap = new std::pair<std::weak_ptr<DesktopApp>, std::vector<std::string>>(weak, args);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              auto* p =
                  static_cast<std::pair<std::weak_ptr<DesktopApp>, std::vector<std::string>>*>(
                      data);
              if (auto a = p->first.lock()) a->handle_second_start(p->second);
              delete p;
              return G_SOURCE_REMOVE;
            },
            heap, nullptr);
      });
  ASSERT_TRUE(primary && !primary->handed_over());

  gtk_widget_hide(GTK_WIDGET(app->window()));
  std::string listen = js(R"(
    window.__links = [];
    const cb = window.__rz.transformCallback((d) => {
      if (d.payload && d.payload.name === "link") window.__links.push(d.payload.payload.url);
    });
    return await window.__rz.invoke("event:listen", {event: "core", handler: cb});)");
  ASSERT_FALSE(listen.starts_with("error")) << listen;

  // A link that is not accepted only brings the window forward; an accepted
  // one also reaches the page.
  for (const char* link : {"rozuzover://settings", "rozuzover://approvals?from=tablet"}) {
    auto second = claim_single_instance(sock, {"/bin/rozuzover", link}, nullptr);
    ASSERT_TRUE(second && second->handed_over());
  }
  ASSERT_TRUE(pump_until([&] { return js("return window.__links.length;") == "1"; }, 10s));
  EXPECT_EQ(js("return window.__links;"), R"(["rozuzover://approvals?from=tablet"])");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(app->window())));
}

}  // namespace
}  // namespace rz
