// The tray icon and its menu, through libayatana-appindicator.
//
// Menu, top to bottom: "open", "check-for-updates", a separator, "mcp"
// (disabled, its text follows the MCP server), a separator, "quit". The
// icon is the embedded application icon, written once to the user's runtime
// folder because the indicator takes icons by file. A desktop without a
// tray host still gets the indicator object; it simply shows nowhere, and
// the program runs on. Every method runs on the GTK main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace rz {

struct TrayHandlers {
  std::function<void()> open;
  std::function<void()> check_for_updates;
  std::function<void()> quit;
};

class Tray {
 public:
  // Nothing (with a warning logged) when no indicator could be made.
  static std::unique_ptr<Tray> create(std::span<const std::uint8_t> icon_png, bool english,
                                      TrayHandlers handlers);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_text(std::string_view item_id, const std::string& text);
  std::string text(std::string_view item_id) const;

  Tray() = default;  // for create()

 private:
  void* indicator_ = nullptr;                        // AppIndicator*
  void* menu_ = nullptr;                             // GtkWidget*
  std::map<std::string, void*, std::less<>> items_;  // id -> GtkWidget*
  std::unique_ptr<TrayHandlers> handlers_;
};

}  // namespace rz
