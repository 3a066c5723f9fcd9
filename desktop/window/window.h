// The desktop window on Linux: GTK 3 and a WebKitGTK web view showing the
// embedded front end, with the bridge, the tray, the program's links and
// the single running copy.
//
// The page is served from the embedded files under the custom scheme
// "rzapp://localhost", never from disk, with the content-security policy
// on every response. The view never leaves that origin: every navigation
// elsewhere is refused (a link the person follows goes to the system
// opener through app.openUrl instead), and nothing can be dropped onto the
// view, since a dropped link would navigate it. The page's address for the
// bridge's origin check is the web view's own (webkit_web_view_get_uri), and
// it counts as the front end only while the committed page is on that
// origin too. What the shell sends to the page checks the document's origin
// inside the page as well, so a document that is not the front end never
// receives it, whatever the shell believes. The microphone is granted
// without a prompt to the embedded origin only; every other permission is
// left to WebKit.
//
// Closing the window hides it; the program ends through the tray's "quit".
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "desktop/boot.h"
#include "desktop/config/app_context.h"
#include "desktop/memory.h"
#include "desktop/window/bridge.h"
#include "desktop/window/run_desktop.h"
#include "desktop/window/tray.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace rz {

namespace update {
class UpdateState;
}

class AppShell;

// The window's opening size and minimum (-1: none): the configured ones,
// lowered where they exceed the monitor's work area, so that no edge of
// the window opens off the screen.
struct WindowSize {
  int width;
  int height;
  int min_width;
  int min_height;
};
WindowSize fit_window_size(const WindowSettings& settings, int area_width, int area_height);

class DesktopApp : public std::enable_shared_from_this<DesktopApp> {
 public:
  // Builds the boot state, the updater, the tray, the window and the page,
  // starts the core boot and the deep links. Call on the GTK main thread
  // after GTK is initialised; `context` must outlive the app.
  static std::expected<std::shared_ptr<DesktopApp>, std::string> create(Runtime& runtime,
                                                                        const AppContext& context,
                                                                        WindowOptions options);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  WebKitWebView* web_view() const { return web_view_; }
  GtkWindow* window() const { return window_; }
  const std::shared_ptr<CoreBoot>& boot() const { return boot_; }
  Bridge& bridge() const { return *bridge_; }
  Tray* tray() const { return tray_.get(); }
  const std::shared_ptr<update::UpdateState>& update_state() const { return update_; }

  // Main thread. An accepted link shows the window and sends "link".
  void handle_link(std::string_view text);
  // Main thread: a later start's arguments arrived.
  void handle_second_start(const std::vector<std::string>& args);
  // Main thread: show, restore and focus the window.
  void show_main_window();
  // Main thread: the tray's "check-for-updates".
  void on_check_for_updates();
  // Main thread: leaves the event loop; the process then ends with 0.
  void quit();
  bool quitting() const { return quitting_; }

  // Whether the page now in the view is the embedded front end.
  bool page_is_front_end() const;

  // Private to create(); public for make_shared.
  DesktopApp(Runtime& runtime, const AppContext& context, WindowOptions options);

 private:
  friend class AppShell;
  std::expected<void, std::string> build();
  void build_boot();
  void build_updater();
  void build_tray();
  void build_window();
  void build_web_view();
  void start_links();
  // A navigation off the front end was refused; `url` goes to the opener.
  void open_elsewhere(const std::string& url);
  void send_to_page(std::uint64_t generation, const Json& message);
  void emit_shell_event(std::string_view name, Json payload);

  Runtime& runtime_;
  const AppContext& context_;
  WindowOptions options_;
  std::shared_ptr<AppShell> shell_;
  std::shared_ptr<CoreBoot> boot_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<update::UpdateState> update_;
  std::unique_ptr<Tray> tray_;
  // A large message's memory goes back to the system once it is handed over.
  std::shared_ptr<MemoryReturn> memory_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::string committed_uri_;
  bool quitting_ = false;
};

}  // namespace rz
