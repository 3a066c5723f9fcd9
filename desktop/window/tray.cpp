// The tray indicator, its menu and the icon file it needs.
#include "desktop/window/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/window/desktop_host.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

// The icon goes to $XDG_RUNTIME_DIR/rozuzover (or the user's cache folder),
// named tray-icon.png; answers the folder.
std::optional<fs::path> write_icon(std::span<const std::uint8_t> png) {
  // Builds the tray menu and its indicator and routes clicks to the callbacks in TrayHandlers.
  // Tray::create tags each item with its id under "rz-id" and stores it in items_; on_activate
  // reads the tag to choose a callback, and set_text and text find the item by the same id. The
  // signals carry a raw pointer to the TrayHandlers, which the Tray owns for as long as the menu
  // exists.
  const char* runtime = g_get_user_runtime_dir();
  fs::path dir = fs::path(runtime ? runtime : g_get_user_cache_dir()) / "rozuzover";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  ::chmod(dir.c_str(), 0700);
  fs::path file = dir / "rozuzover-tray.png";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  if (!out) return std::nullopt;
  return dir;
}

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* handlers = static_cast<TrayHandlers*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "rz-id"));
  if (!id) return;
  std::string_view name(id);
  // An id without a branch here, or with an empty callback, does nothing.
  if (name == "open" && handlers->open) handlers->open();
  if (name == "check-for-updates" && handlers->check_for_updates) handlers->check_for_updates();
  if (name == "quit" && handlers->quit) handlers->quit();
}

}  // namespace

std::unique_ptr<Tray> Tray::create(std::span<const std::uint8_t> icon_png, bool english,
                                   TrayHandlers handlers) {
  auto tray = std::make_unique<Tray>();
  tray->handlers_ = std::make_unique<TrayHandlers>(std::move(handlers));

  GtkWidget* menu = gtk_menu_new();
  // Turns the floating reference into one the Tray owns; the destructor gives it back.
  g_object_ref_sink(menu);
  tray->menu_ = menu;
  auto add_item = [&](const char* id, bool enabled) {
    GtkWidget* item = gtk_menu_item_new_with_label(tray_label(id, english).c_str());
    // The item keeps its own copy of the id and frees it with g_free when it goes.
    g_object_set_data_full(G_OBJECT(item), "rz-id", g_strdup(id), g_free);
    gtk_widget_set_sensitive(item, enabled);
    // A disabled item only shows text, so "mcp" gets no signal.
    if (enabled) {
      g_signal_connect(item, "activate", G_CALLBACK(on_activate), tray->handlers_.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    tray->items_.emplace(id, item);
  };
  add_item("open", true);
  add_item("check-for-updates", true);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item("mcp", false);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item("quit", true);
  gtk_widget_show_all(menu);

  auto icon_dir = write_icon(icon_png);
  if (!icon_dir) spdlog::warn("tray: the icon could not be written; the indicator has no image");
  AppIndicator* indicator = app_indicator_new_with_path("rozuzover-main", "rozuzover-tray",
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon_dir ? icon_dir->c_str() : nullptr);
  if (!indicator) {
    spdlog::warn("tray: no indicator could be created; running without a tray");
    // Dropping `tray` here runs the destructor, which skips the null indicator_ and still destroys
    // the menu.
    return nullptr;
  }
  tray->indicator_ = indicator;
  app_indicator_set_title(indicator, "Rozuzover");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A middle click (the indicator's secondary activation) opens the window.
  app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(tray->items_.at("open")));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

// The indicator lets go of the menu before the menu is destroyed. handlers_ is freed after this
// body, when no item is left to call into it.
Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
}

void Tray::set_text(std::string_view item_id, const std::string& text) {
  // An unknown id is ignored here, and text() answers it with an empty string.
  auto it = items_.find(item_id);
  if (it == items_.end()) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
}

std::string Tray::text(std::string_view item_id) const {
  auto it = items_.find(item_id);
  if (it == items_.end()) return {};
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->second));
  return label ? label : "";
}

}  // namespace rz
