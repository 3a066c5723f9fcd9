// The host services and event sink of the desktop window.
//
// `DesktopHost` is what the core holds as its `Host` and `EventSink`. It
// keeps one reference to the window side (`DesktopShell`, the application
// handle) and no state of its own. Dialogs and the clipboard run on the GTK
// main thread: a call from any other thread is carried there and waits for
// the answer. Opening goes through GIO's default handler for the target,
// revealing through the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems) with the folder opened instead
// when no file manager answers, notifications through libnotify.
//
// `emit` first applies the event's side effect on the tray or the window
// ("mcp" sets the MCP item's text, "locale" rewrites the tray labels,
// "approval", "mcp.consent" and "tablets.pairing" bring the window forward;
// names compared exactly), then hands {"name", "payload"} to the page.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/host.h"

namespace rz {

// The window side as the host sees it. Every operation may be called from
// any thread.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Sends one event object to the page's "core" listeners; failures ignored.
  virtual void emit_to_front_end(const Json& event) = 0;
  // Shows the main window, restores it and gives it the focus.
  virtual void show_main_window() = 0;
  // Sets a tray item's text and returns once it is set (no tray: nothing).
  virtual void set_tray_text(std::string_view item_id, const std::string& text) = 0;
  // The self-updater's action; runs only when awaited.
  virtual Task<Json> run_update(std::string action) = 0;
  // The GtkWindow the dialogs belong to, or null.
  virtual void* dialog_parent() = 0;
};

// The tray's MCP item text for an "mcp" event's payload.
std::string mcp_item_text(const Json& payload, bool english);

// The label of a tray item ("open", "check-for-updates", "mcp", "quit").
std::string tray_label(std::string_view item_id, bool english);

// Rewrites the labels of "open", "check-for-updates" and "quit" in the
// current interface language.
void refresh_tray_labels(DesktopShell& shell);

class DesktopHost : public Host, public EventSink {
 public:
  explicit DesktopHost(std::shared_ptr<DesktopShell> shell) : shell_(std::move(shell)) {}

  Result<void> open_url(std::string_view url) override;
  std::optional<std::string> save_dialog(std::string_view default_name,
                                         std::span<const DialogFilter> filters) override;
  std::optional<std::string> open_dialog(std::span<const DialogFilter> filters) override;
  Result<void> copy_text(std::string_view text) override;
  Result<void> open_path(std::string_view path) override;
  Result<void> reveal_path(std::string_view path) override;
  void notify(std::string_view title, std::string_view body) override;
  Task<Json> update(std::string action) override;
  std::string platform() override;

  void emit(std::string_view name, Json payload) override;

 private:
  std::shared_ptr<DesktopShell> shell_;
};

// Runs `fn` on the GTK main thread and waits for it; runs it at once when
// called on that thread.
void run_on_main_thread(const std::function<void()>& fn);

}  // namespace rz
