// The desktop host services on GTK and GIO, and the event sink's side
// effects.
#include "desktop/window/desktop_host.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "base/lang.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

// Carries out the core's requests on the desktop through GTK, GIO, D-Bus and libnotify, and
// mirrors some core events on the tray and the window. Dialogs and clipboard work go through
// run_on_main_thread, which blocks the caller until the work is done; opening, revealing and
// notifying stay on the calling thread. Both opening requests meet in open_target, which tells
// addresses from file paths. The small deleters give results of the C libraries an owner, so that
// they are freed on each way out.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// For strings that GLib hands over to the caller, which must be released with g_free and not with
// delete.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

template <typename T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};

// Accepts a null error or one without a message, so callers can log the result unchecked.
std::string error_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

// True when the text starts with a URL scheme ("https:", "mailto:").
bool has_scheme(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // mailto:x passes, while /tmp/a:b fails at its first slash and is therefore treated as a file
    // path.
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return false;
    }
  }
  return true;
}

std::expected<void, std::string> launch_default(const std::string& uri) {
  // GLib needs the error pointer to start as null and fills it when the call fails. ErrorPtr frees
  // the error after its text has been copied.
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    ErrorPtr e(raw);
    return std::unexpected(error_text(e.get()));
  }
  return {};
}

std::string file_uri(const fs::path& path) {
  std::unique_ptr<GFile, Unref<GFile>> file(g_file_new_for_path(path.c_str()));
  GString_ uri(g_file_get_uri(file.get()));
  return uri ? std::string(uri.get()) : std::string();
}

// An address is handed over as it is; anything else is a file path.
std::expected<void, std::string> open_target(std::string_view target) {
  if (target.empty()) return std::unexpected("nothing to open");
  // The C calls below read only up to the first NUL, so such a target would be opened under a
  // shortened name.
  if (target.find('\0') != std::string_view::npos) return std::unexpected("the target holds a NUL");
  if (has_scheme(target)) return launch_default(std::string(target));
  std::error_code ec;
  // A relative path is resolved against the current directory, because a file URI needs an
  // absolute one.
  fs::path abs = fs::absolute(fs::path(std::string(target)), ec);
  if (ec) return std::unexpected(ec.message());
  return launch_default(file_uri(abs));
}

std::optional<std::string> run_file_dialog(DesktopShell& shell, bool save,
                                           std::string_view default_name,
                                           std::span<const DialogFilter> filters) {
  std::optional<std::string> chosen;
  std::string name(default_name);
  // Capturing by reference works because this call returns only after the lambda has run, so the
  // locals and the filters outlive it.
  run_on_main_thread([&] {
    GtkWindow* parent = static_cast<GtkWindow*>(shell.dialog_parent());
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // The extension png becomes the pattern *.png, while a lone * matches any name.
        std::string pattern = ext == "*" ? "*" : "*." + ext;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    // Runs a nested main loop until the dialog closes, so other main-thread work can happen
    // meanwhile. Cancelling leaves chosen empty.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // A chosen location that is not a local file counts as none.
      GString_ path(gtk_file_chooser_get_filename(chooser));
      if (path) chosen = std::string(path.get());
    }
    // The reference from the dialog's creation belongs to this code, so it is dropped whatever the
    // user answered.
    g_object_unref(dialog);
  });
  return chosen;
}

// Guards the start of libnotify. notify_ready is written only inside the once call and read after
// it, so it needs no lock of its own; a failed start is remembered and not tried again.
std::once_flag notify_once;
bool notify_ready = false;

}  // namespace

void run_on_main_thread(const std::function<void()>& fn) {
  GMainContext* main = g_main_context_default();
  // Waiting on the main thread for work queued to that same thread would never end, so fn is
  // called directly there.
  if (g_main_context_is_owner(main)) {
    fn();
    return;
  }
  // Lives in this stack frame while the callback holds only its address; the wait at the end keeps
  // it valid.
  struct Job {
    const std::function<void()>* fn;
    std::promise<void> done;
  } job{&fn, {}};
  auto future = job.done.get_future();
  // From another thread the callback is normally queued for the main loop, so that loop must be
  // running, and the caller must not hold a lock that main-thread work needs. fn must not throw:
  // the exception would pass through GLib's C code and done would stay unset.
  g_main_context_invoke(
      main,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->fn)();
        // The last use of the job, because the waiting thread may return and destroy it as soon as
        // it wakes.
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  future.wait();
}

std::string mcp_item_text(const Json& payload, bool english) {
  if (payload.is_object()) {
    auto running = payload.find("running");
    if (running != payload.end() && running->is_boolean() && running->get<bool>()) {
      auto port = payload.find("port");
      std::string port_text = port == payload.end() ? "null" : to_text(*port);
      return std::string(english ? "MCP running" : "MCP 运行中") + " · 127.0.0.1:" + port_text;
    }
    auto error = payload.find("error");
    if (error != payload.end() && error->is_string()) {
      return std::string(english ? "MCP not running: " : "MCP 未运行：") +
             error->get<std::string>();
    }
  }
  return english ? "MCP off" : "MCP 已关闭";
}

std::string tray_label(std::string_view item_id, bool english) {
  if (item_id == "open") return english ? "Open Rozuzover" : "打开 Rozuzover";
  if (item_id == "check-for-updates") return english ? "Check for Updates…" : "检查更新…";
  // Only a starting text; an mcp event replaces it through mcp_item_text.
  if (item_id == "mcp") return english ? "MCP starting…" : "MCP 启动中…";
  if (item_id == "quit") return english ? "Quit Rozuzover" : "退出 Rozuzover";
  return {};
}

void refresh_tray_labels(DesktopShell& shell) {
  bool english = ui_is_english();
  // The mcp item is left out because its text depends on the last event's payload, which is not
  // kept here.
  for (std::string_view id : {"open", "check-for-updates", "quit"}) {
    shell.set_tray_text(id, tray_label(id, english));
  }
}

// Shares open_target with open_path, so a file path given here opens as a file, and an address
// given there opens as an address.
Result<void> DesktopHost::open_url(std::string_view url) { return host_outcome(open_target(url)); }

std::optional<std::string> DesktopHost::save_dialog(std::string_view default_name,
                                                    std::span<const DialogFilter> filters) {
  return run_file_dialog(*shell_, true, default_name, filters);
}

std::optional<std::string> DesktopHost::open_dialog(std::span<const DialogFilter> filters) {
  return run_file_dialog(*shell_, false, {}, filters);
}

Result<void> DesktopHost::copy_text(std::string_view text) {
  std::string copy(text);
  bool ok = false;
  run_on_main_thread([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Leaves only the lambda; ok stays false and becomes the error below.
    if (!clipboard) return;
    gtk_clipboard_set_text(clipboard, copy.data(), static_cast<gint>(copy.size()));
    // Hands the text to a clipboard manager, if there is one, so that it
    // outlives the program.
    gtk_clipboard_store(clipboard);
    ok = true;
  });
  if (!ok)
    return fail(ErrorCode::internal,
                "The native clipboard is not accessible due to being held by another party.");
  return {};
}

Result<void> DesktopHost::open_path(std::string_view path) {
  return host_outcome(open_target(path));
}

Result<void> DesktopHost::reveal_path(std::string_view path) {
  if (path.empty()) return fail(ErrorCode::internal, "cannot make an empty path absolute");
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return fail(ErrorCode::internal, ec.message());
  if (!fs::exists(abs, ec)) return fail(ErrorCode::internal, "path doesn't exist");

  // Serves two calls in turn. The second is made only when the first gave a bus, and then the
  // pointer is still null as GLib requires.
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (bus) {
    std::string uri = file_uri(abs);
    // The ^as format below reads the array up to its closing null.
    const gchar* uris[] = {uri.c_str(), nullptr};
    // Blocks this thread for at most 5000 milliseconds. A missing service, an error reply and a
    // timeout all give a null reply and lead on to opening the folder.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // Reached without a bus or without a reply, and in both cases raw holds the reason.
  ErrorPtr e(raw);
  spdlog::info("no file manager answered ({}); opening the folder", error_text(e.get()));
  // A directory is opened itself; for a file such as /home/a/x.txt the folder /home/a is opened.
  fs::path folder = fs::is_directory(abs, ec) ? abs : abs.parent_path();
  auto launched = launch_default(file_uri(folder));
  if (!launched) return fail(io_error_to_rpc(launched.error()));
  return {};
}

void DesktopHost::notify(std::string_view title, std::string_view body) {
  std::call_once(notify_once, [] { notify_ready = notify_init("Rozuzover"); });
  if (!notify_ready) {
    spdlog::warn("notification: the notification service could not be initialised");
    return;
  }
  std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), "rozuzover");
  GError* raw = nullptr;
  // The caller gets no result, so a notification that cannot be shown leaves only a log line.
  if (!notify_notification_show(n, &raw)) {
    ErrorPtr e(raw);
    spdlog::warn("notification: {}", error_text(e.get()));
  }
  g_object_unref(n);
}

Task<Json> DesktopHost::update(std::string action) { return shell_->run_update(std::move(action)); }

std::string DesktopHost::platform() { return "linux"; }

void DesktopHost::emit(std::string_view name, Json payload) {
  if (name == "mcp") {
    // Reads the payload here, before the last line of the method moves it into the page's event.
    shell_->set_tray_text("mcp", mcp_item_text(payload, ui_is_english()));
  } else if (name == "locale") {
    // The payload is not consulted: the labels follow ui_is_english, so the language must already
    // have changed when this event is emitted.
    refresh_tray_labels(*shell_);
  } else if (name == "approval" || name == "mcp.consent" || name == "tablets.pairing") {
    shell_->show_main_window();
  }
  shell_->emit_to_front_end(front_end_event(name, std::move(payload)));
}

}  // namespace rz
