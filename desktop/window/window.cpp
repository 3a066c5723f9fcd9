// The desktop window, its page server, the bridge's transport and the
// start-up of the window mode.
#include "desktop/window/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <future>

#include "base/lang.h"
#include "base/text.h"
#include "core/entry/boot.h"
#include "desktop/config/command_access.h"
#include "desktop/config/plugin_settings.h"
#include "desktop/data_dir.h"
#include "desktop/stop_signals.h"
#include "desktop/update/updater.h"
#include "desktop/window/deep_link.h"
#include "desktop/window/desktop_host.h"
#include "desktop/window/single_instance.h"

namespace rz {

namespace {

// Starts the window mode and ties its parts together. run_desktop claims the single instance,
// opens the display, builds a DesktopApp, runs the GTK loop and then winds the core down. Messages
// from the page pass through the script message handler to the Bridge, and answers return through
// send_to_page. Other threads reach GTK through post_to_main, and the callbacks they post hold the
// app weakly, so a late one finds nothing instead of a dead object. The page counts as the front
// end only while both the view's address and the committed address are local.
constexpr int kFatalStatus = 101;
// The longest a caller of set_tray_text waits for the main thread.
constexpr auto kTrayTextWait = std::chrono::seconds(2);
// When the window is gone, the core's background tasks get this long to
// unwind before the executors stop.
constexpr std::chrono::milliseconds kCoreWorkGoodbye{2000};
// What the MCP clients' calls still open at the quit get to finish.
constexpr std::chrono::milliseconds kMcpEndGrace{1500};

// Posts `fn` to the GTK main thread without waiting.
void post_to_main(std::function<void()> fn) {
  // `fn` goes to the heap because it usually runs after this call has returned; the notify
  // function at the end deletes it. A caller that already owns the main context has `fn` run
  // before this returns.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the scheme handler serves from: the embedded files and the policy.
struct PageServer {
  // Not owned: it points into the AppContext, whose files must outlive the web view's requests.
  const EmbeddedFilesSource* files;
  CspDirectives csp;
};

// Ends the request as a load error rather than as a response with a status. WebKit keeps its own
// copy of the error, so ours is freed here.
void finish_with_error(WebKitURISchemeRequest* request, const char* why) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* server = static_cast<const PageServer*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The address is judged before the path is looked up, so a request under this scheme with
  // another origin never reaches the embedded files.
  if (!uri || page_origin_kind(uri) != PageOrigin::local) {
    finish_with_error(request, "not a page of the front end");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = resolve_page(*server->files, path ? path : "");
  if (!page) {
    finish_with_error(request, "the front end has no such file");
    return;
  }
  // The policy is built for each page, with the script hashes of the key that was resolved and not
  // of the path that was asked for.
  std::string policy =
      content_security_policy(server->csp, server->files->script_hashes_for_page(page->key));
  std::string mime(mime_type_for_path(page->key));

  // g_bytes_new copies the body. The stream may be read after this function returns, when `page`
  // is gone.
  GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the headers, so they are not freed below, unlike the response, stream
  // and bytes.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

update::UpdaterSettings updater_settings_of(const AppConfig& config) {
  update::UpdaterSettings s;
  Json u = updater_settings();
  // A configured entry replaces the defaults as a whole and is not merged with them: one that
  // holds only "endpoints" leaves the key at its initial value. Entries of the wrong type are
  // passed over.
  if (auto it = config.plugins.find("updater"); it != config.plugins.end()) u = it->second;
  if (u.contains("endpoints") && u["endpoints"].is_array()) {
    for (const auto& e : u["endpoints"]) {
      if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
    }
  }
  if (u.contains("pubkey") && u["pubkey"].is_string()) s.pubkey = u["pubkey"].get<std::string>();
  // An absent setting means true, so the requirement has to be switched off explicitly.
  s.require_signed_version = u.value("requireSignedVersion", true);
  s.version = config.version;
  return s;
}

}  // namespace

// The application handle the core's hosts keep. It holds the app weakly,
// so the core never keeps the window alive; every call is safe from any
// thread.
class AppShell : public DesktopShell {
 public:
  void attach(const std::shared_ptr<DesktopApp>& app) { app_ = app; }

  // Once the app is gone the event is dropped without an error.
  void emit_to_front_end(const Json& event) override {
    if (auto app = app_.lock()) app->bridge_->deliver_core_event(event);
  }

  void show_main_window() override {
    std::weak_ptr<DesktopApp> weak = app_;
    // The app is locked on the main thread when the call runs, not here, so a waiting call does
    // not prolong its life.
    post_to_main([weak] {
      if (auto app = weak.lock()) app->show_main_window();
    });
  }

  void set_tray_text(std::string_view item_id, const std::string& text) override {
    std::weak_ptr<DesktopApp> weak = app_;
    // Shared with the posted function, because that function may still run after the wait below
    // has given up.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::string id(item_id);
    post_to_main([weak, id, text, done] {
      if (auto app = weak.lock(); app && app->tray_) app->tray_->set_text(id, text);
      // Set even without an app or a tray; otherwise the caller would wait the full two seconds
      // for nothing.
      done->set_value();
    });
    // Bounded: once the event loop has ended nobody would run the change.
    future.wait_for(kTrayTextWait);
  }

  Task<Json> run_update(std::string action) override {
    // The coroutine keeps the update state and not the app, so an action in progress does not hold
    // the window open.
    std::shared_ptr<update::UpdateState> state;
    if (auto app = app_.lock()) state = app->update_;
    if (!state) co_return Json{{"error", "the updater is not available"}};
    co_return co_await state->run_action(std::move(action));
  }

  void* dialog_parent() override {
    auto app = app_.lock();
    return app ? app->window_ : nullptr;
  }

 private:
  std::weak_ptr<DesktopApp> app_;
};

DesktopApp::DesktopApp(Runtime& runtime, const AppContext& context, WindowOptions options)
    : runtime_(runtime),
      context_(context),
      options_(std::move(options)),
      memory_(std::make_shared<MemoryReturn>(runtime.blocking_executor())) {}

// The boot state is closed first, then the tray and the window go. Destroying the window takes the
// web view with it, and with that the signals that carry a raw `this`.
DesktopApp::~DesktopApp() {
  if (boot_) boot_->state().close();
  tray_.reset();
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

std::expected<std::shared_ptr<DesktopApp>, std::string> DesktopApp::create(
    Runtime& runtime, const AppContext& context, WindowOptions options) {
  // build() calls shared_from_this(), which works only once a shared_ptr owns the object, so it
  // cannot be part of the constructor.
  auto app = std::make_shared<DesktopApp>(runtime, context, std::move(options));
  if (auto built = app->build(); !built) return std::unexpected(built.error());
  return app;
}

bool DesktopApp::page_is_front_end() const {
  if (!web_view_) return false;
  const char* uri = webkit_web_view_get_uri(web_view_);
  // During a navigation the view's address can already name the page being loaded while the old
  // document still runs. Asking for both addresses keeps either half of that change from passing
  // as the front end.
  return uri && page_origin_kind(uri) == PageOrigin::local &&
         page_origin_kind(committed_uri_) == PageOrigin::local;
}

void DesktopApp::send_to_page(std::uint64_t generation, const Json& message) {
  // The document checks its own origin before it takes the message: the
  // generation and origin checks below run on this side, and a document
  // that replaced the front end may already be running when they do.
  // `location` cannot be redefined by a page, and only === is used on it,
  // so no script of the page can change the outcome of the check.
  std::string script = "if (location.protocol === \"" + std::string(kFrontEndScheme) +
                       ":\" && location.host === \"" + std::string(kFrontEndHost) +
                       "\" && window.__rzReceive) window.__rzReceive(" + to_text(message) + ")";
  std::weak_ptr<DesktopApp> weak = weak_from_this();
  // memory_ is captured as a shared pointer of its own, so the bytes are still reported when the
  // app is already gone.
  post_to_main([weak, generation, script = std::move(script), memory = memory_]() mutable {
    const std::size_t bytes = script.size();
    {
      auto app = weak.lock();
      // The check runs on the main thread just before the script does. An answer made for
      // generation 3 is dropped when the bridge has reached 4.
      if (app && app->web_view_ && generation == app->bridge_->generation() &&
          app->page_is_front_end()) {
        webkit_web_view_evaluate_javascript(app->web_view_, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    }
    // Swapping with an empty string gives the buffer back, where clear() would keep its capacity.
    // It comes before answered(), which gets the size saved above, also for a message that was
    // dropped.
    std::string().swap(script);
    memory->answered(bytes);
  });
}

namespace {

// The parameters are taken by value because the coroutine runs on after its caller has returned.
Task<void> open_through_core(std::shared_ptr<CoreBoot> boot, std::string url) {
  Json params = Json::object();
  params["url"] = url;
  std::string method = "app.openUrl";
  Result<Json> r = co_await rpc_call(std::move(boot), std::move(method), std::move(params));
  if (!r) spdlog::info("link {} not opened: {}", url, r.error().message);
}

}  // namespace

void DesktopApp::open_elsewhere(const std::string& url) {
  // A function given in the options replaces the core's way entirely. Otherwise the call runs
  // detached, and a failure only reaches the log.
  if (options_.open_elsewhere) {
    options_.open_elsewhere(url);
    return;
  }
  spawn_detached(runtime_.executor(), open_through_core(boot_, url), "open link");
}

void DesktopApp::emit_shell_event(std::string_view name, Json payload) {
  bridge_->deliver_core_event(front_end_event(name, std::move(payload)));
}

void DesktopApp::show_main_window() {
  // Null until build_window() has run. The three calls below cover a window that is hidden,
  // minimised or behind others.
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void DesktopApp::handle_link(std::string_view text) {
  auto link = accepted_link(text);
  // A refused link is only logged: it neither raises the window nor reaches the page.
  if (!link) {
    spdlog::info("link ignored: {}", std::string(trim_space(text)));
    return;
  }
  show_main_window();
  emit_shell_event("link", Json{{"url", *link}});
}

void DesktopApp::handle_second_start(const std::vector<std::string>& args) {
  if (auto link = link_from_arguments(args)) handle_link(*link);
  // Also covers a start without a link or with a refused one; after an accepted link the window is
  // already shown and this changes nothing.
  show_main_window();
}

void DesktopApp::on_check_for_updates() {
  show_main_window();
  // The choice is passed to the page as an event; update_ is not called from here.
  emit_shell_event("app.menu", Json{{"item", "check-for-updates"}});
}

void DesktopApp::quit() {
  quitting_ = true;
  // Level 0 means no loop is running, and gtk_main_quit needs one.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// The order follows the dependencies. The hosts made in build_boot() need the shell, the updater
// and the web view need the bridge, and the view is added to the window. The core starts after
// these, because its after_publish step writes to the tray labels.
std::expected<void, std::string> DesktopApp::build() {
  shell_ = std::make_shared<AppShell>();
  shell_->attach(shared_from_this());
  build_boot();
  build_updater();
  build_tray();
  build_window();
  build_web_view();
  start_core(boot_);
  start_links();
  return {};
}

// The boot state and the core's two hosts (one serves as the event sink),
// and the bridge in front of them.
void DesktopApp::build_boot() {
  std::weak_ptr<DesktopApp> weak = weak_from_this();
  auto sink = std::make_shared<DesktopHost>(shell_);
  auto host = std::make_shared<DesktopHost>(shell_);
  std::optional<std::string> dir = options_.data_dir;
  // Holds its own copy of the folder option, so it can be called later without the app.
  DataDirResolver resolver = [dir] { return resolve_data_dir(dir); };
  BootConfig config;
  config.executor = runtime_.executor();
  config.blocking = runtime_.blocking_executor();
  config.body = open_core_body(resolver, sink, host, runtime_.executor(),
                               runtime_.blocking_executor(), runtime_.connections_executor());
  config.start_services = [](const CorePtr& core) { start_core_services(core); };
  std::shared_ptr<AppShell> shell = shell_;
  // Holding the shell strongly makes no ownership circle, because the shell knows the app only
  // weakly.
  config.after_publish = [shell] { refresh_tray_labels(*shell); };
  boot_ = std::make_shared<CoreBoot>(std::move(config));
  // The app owns the bridge, so the callback holds the app weakly; a strong pointer would keep
  // both alive for good.
  bridge_ = std::make_shared<Bridge>(boot_, runtime_.executor(),
                                     [weak](std::uint64_t generation, Json message) {
                                       if (auto app = weak.lock()) {
                                         app->send_to_page(generation, message);
                                       }
                                     });
}

// The updater publishes "app.update" to this computer's page only.
void DesktopApp::build_updater() {
  // Weak for the same reason: an update event that arrives after the bridge is gone is dropped.
  std::weak_ptr<Bridge> weak_bridge = bridge_;
  update::UpdatePublisher publisher = [weak_bridge](const Json& event) {
    if (auto b = weak_bridge.lock()) b->deliver_core_event(event);
  };
  update_ = update::UpdateState::create(updater_settings_of(context_.config),
                                        runtime_.blocking_executor(), publisher);
  spawn_detached(runtime_.executor(), update::update_check_task(update_), "update check");
}

// The tray; a desktop without one still runs.
void DesktopApp::build_tray() {
  // tray_ then stays null, which set_tray_text() checks for.
  if (!options_.tray) return;
  std::weak_ptr<DesktopApp> weak = weak_from_this();
  auto icon = context_.files->load_file(kDefaultIconPath);
  // A missing icon file gives empty bytes, not an error; the menu works without an image.
  std::vector<std::uint8_t> png = icon ? std::move(*icon) : std::vector<std::uint8_t>{};
  TrayHandlers handlers;
  handlers.open = [weak] {
    if (auto app = weak.lock()) app->show_main_window();
  };
  handlers.check_for_updates = [weak] {
    if (auto app = weak.lock()) app->on_check_for_updates();
  };
  handlers.quit = [weak] {
    if (auto app = weak.lock()) app->quit();
  };
  tray_ = Tray::create(png, ui_is_english(), std::move(handlers));
}

void DesktopApp::build_window() {
  const WindowSettings* settings = context_.config.window(kMainWindowLabel);
  WindowSettings fallback;
  // Without an entry for the main window the built-in defaults apply, and the rest of the function
  // needs no null checks.
  if (!settings) settings = &fallback;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, settings->title.empty() ? context_.config.product_name.c_str()
                                                        : settings->title.c_str());
  // Starts as the wanted size, so without a monitor the fitting below has nothing to cut.
  GdkRectangle area{0, 0, static_cast<int>(settings->width), static_cast<int>(settings->height)};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // A display may have no primary monitor; the first one is used then.
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  WindowSize size = fit_window_size(*settings, area.width, area.height);
  gtk_window_set_default_size(window_, size.width, size.height);
  // -1 means no minimum, here and for GTK: 800 and -1 fix the smallest width and leave the height
  // free.
  if (size.min_width >= 0 || size.min_height >= 0) {
    gtk_widget_set_size_request(GTK_WIDGET(window_), size.min_width, size.min_height);
  }
  if (settings->center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (context_.default_window_icon) {
    const auto& icon = *context_.default_window_icon;
    GBytes* pixels = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    // Eight bits for each of four channels, alpha included, so a row takes width * 4 bytes: 128
    // for an icon 32 pixels wide. The pixbuf holds its own reference to the bytes.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  // Closing hides the window; the program stays in the tray.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     // TRUE stops GTK's default handler, which would destroy the window and leave
                     // window_ pointing at nothing.
                     return TRUE;
                   }),
                   nullptr);
}

// The web view on the embedded front end: the page server, the bridge's
// message handler, the navigation and permission rules, and the start page.
void DesktopApp::build_web_view() {
  WebKitWebContext* web_context =
      options_.ephemeral_web_data ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  std::string scheme(kFrontEndScheme);
  // Owned by the web context from the registration on: the notify function deletes it when the
  // context lets the handler go.
  auto* server = new PageServer{context_.files.get(), context_.config.csp};
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_request, server,
                                         [](gpointer p) { delete static_cast<PageServer*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler name is registered, so no early message is lost. The signals here
  // carry a raw `this`, which holds because the destructor destroys the window and the view in it.
  g_signal_connect(
      content, "script-message-received::rz",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<DesktopApp*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        char* text = jsc_value_to_json(value, 0);
        // The origin comes from the view, never from the message.
        std::string uri = self->page_is_front_end() ? webkit_web_view_get_uri(self->web_view_)
                                                    : std::string("about:blank");
        // jsc_value_to_json answers null for a value that JSON cannot express, such as undefined;
        // the bridge then gets the text "null".
        self->bridge_->handle_message(kMainWindowLabel, uri, text ? text : "null");
        g_free(text);
      }),
      this);
  webkit_user_content_manager_register_script_message_handler(content, "rz");

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "user-content-manager", content, nullptr));
  // The view holds its own references to both objects, so the local ones are dropped.
  g_object_unref(content);
  g_object_unref(web_context);
  WebKitSettings* web_settings = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  // Needed for the microphone, which the permission handler below grants to the front end.
  webkit_settings_set_enable_media_stream(web_settings, TRUE);
  // A link or file dropped on the view would navigate it; it takes no drops.
  gtk_drag_dest_unset(GTK_WIDGET(web_view_));

  g_signal_connect(
      web_view_, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        // FALSE leaves the decision to WebKit. The two remaining types both carry a navigation
        // decision, which the cast below relies on.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* self = static_cast<DesktopApp*>(data);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string target = uri ? uri : "";
        // Only a navigation in place may proceed. A link that asks for a new window is refused
        // even when its target is local, and goes to the opener.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            page_origin_kind(target) == PageOrigin::local) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        // Only what the person followed goes on to the opener;
        // a page that moves itself elsewhere just stays put.
        const bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                              webkit_navigation_action_get_navigation_type(action) ==
                                  WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                              webkit_navigation_action_is_user_gesture(action);
        spdlog::info("navigation to {} refused{}", target,
                     followed ? "; handed to the opener" : "");
        // `followed` is true for each request for a new window, for a clicked link and for a
        // navigation during a user gesture. A redirect by script without one is refused and goes
        // nowhere.
        if (followed && !target.empty()) self->open_elsewhere(target);
        return TRUE;
      }),
      this);
  g_signal_connect(web_view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<DesktopApp*>(data);
                     // Committed is the moment the new document replaces the old one. The address
                     // is stored first, so that page_is_front_end() already judges the new page
                     // when the bridge hears of the change.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     self->committed_uri_ = uri ? uri : "";
                     self->bridge_->page_changed();
                   }),
                   this);
  g_signal_connect(
      web_view_, "permission-request",
      G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
        auto* self = static_cast<DesktopApp*>(data);
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
          auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
          // Only a request for sound alone, from the front end, is granted. One for camera and
          // microphone together is not split; it falls through as a whole.
          if (webkit_user_media_permission_is_for_audio_device(media) &&
              !webkit_user_media_permission_is_for_video_device(media) &&
              self->page_is_front_end()) {
            webkit_permission_request_allow(request);
            return TRUE;
          }
        }
        return FALSE;  // WebKit's own handling
      }),
      this);
  // New windows are never opened from the page; it asks the back end to
  // open addresses.
  g_signal_connect(web_view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  // The view starts with a floating reference, which the window takes over here.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  const WindowSettings* settings = context_.config.window(kMainWindowLabel);
  std::string start =
      std::string(kFrontEndOrigin) + "/" + (settings ? settings->url : WindowSettings{}.url);
  webkit_web_view_load_uri(web_view_, start.c_str());
  // With the window kept hidden, the view itself is still marked visible; otherwise a later
  // show_main_window() would bring up an empty window.
  if (options_.show_window)
    gtk_widget_show_all(GTK_WIDGET(window_));
  else
    gtk_widget_show(GTK_WIDGET(web_view_));
}

// Deep links: register the scheme at every start; a start link is handled
// once the page had time to load.
void DesktopApp::start_links() {
  if (options_.register_scheme) {
    // A failed registration does not stop the start; it is only logged.
    if (auto r = register_url_scheme(); !r) spdlog::info("scheme registration: {}", r.error());
  }
  auto link = link_from_arguments(options_.arguments);
  if (!link) return;
  // The pair lives on the heap until the timer is done and holds the app weakly, because the app
  // may be gone when the delay (2000 ms by default) is over.
  auto* heap = new std::pair<std::weak_ptr<DesktopApp>, std::string>(weak_from_this(), *link);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(options_.start_link_delay.count()),
      [](gpointer data) -> gboolean {
        auto* p = static_cast<std::pair<std::weak_ptr<DesktopApp>, std::string>*>(data);
        if (auto app = p->first.lock()) app->handle_link(p->second);
        return G_SOURCE_REMOVE;
      },
      heap,
      [](gpointer data) {
        delete static_cast<std::pair<std::weak_ptr<DesktopApp>, std::string>*>(data);
      });
}

WindowSize fit_window_size(const WindowSettings& settings, int area_width, int area_height) {
  auto fit = [](double wanted, int limit) {
    int w = static_cast<int>(wanted);
    return limit > 0 ? std::min(w, limit) : w;
  };
  auto fit_min = [&fit](const std::optional<double>& wanted, int limit) {
    return wanted ? fit(*wanted, limit) : -1;
  };
  return WindowSize{fit(settings.width, area_width), fit(settings.height, area_height),
                    fit_min(settings.min_width, area_width),
                    fit_min(settings.min_height, area_height)};
}

int run_desktop(Runtime& runtime, WindowOptions options) {
  // The running copy, if any, takes this start's arguments; this copy then
  // ends before any window, tray or core of its own exists.
  auto app_slot = std::make_shared<std::weak_ptr<DesktopApp>>();
  std::unique_ptr<SingleInstance> instance;
  if (options.single_instance) {
    std::expected<std::filesystem::path, std::string> path = std::unexpected(std::string());
    if (options.socket_path) {
      path = *options.socket_path;
    } else if (auto dir = resolve_data_dir(options.data_dir); dir) {
      path = single_instance_socket_path(*dir);
    } else {
      path = std::unexpected(dir.error());
    }
    // Without a usable socket path the program still starts; it just cannot find or be found by
    // another copy.
    if (!path) {
      spdlog::warn("single instance: {}; running without it", path.error());
    } else {
      auto claim = claim_single_instance(*path, options.arguments,
                                         [app_slot](std::vector<std::string> args) {
                                           // The callback runs on the listening thread, so it
                                           // posts the work. It holds the slot, because the app
                                           // does not exist yet when the callback is made.
                                           post_to_main([app_slot, args = std::move(args)] {
                                             if (auto app = app_slot->lock()) {
                                               app->handle_second_start(args);
                                             }
                                           });
                                         });
      if (!claim && claim.error().copy_running) {
        // A second full copy beside the running one would share its data
        // folder; this start ends instead.
        std::fprintf(stderr, "%s\n",
                     tr("rozuzover：已有一个 Rozuzover 在运行，但它没有接收这次启动的参数（" +
                            claim.error().text + "）；不会再启动第二个。",
                        "rozuzover: a copy of Rozuzover is running but did not take this start's "
                        "arguments (" +
                            claim.error().text + "); no second copy is started.")
                         .c_str());
        return 1;
      }
      // In the remaining errors no running copy was found to hold the socket, so this start goes
      // on alone.
      if (!claim) {
        spdlog::warn("single instance: {}; running without it", claim.error().text);
      } else if (claim->handed_over()) {
        return 0;
      } else {
        instance = std::move(claim->primary);
      }
    }
  }

  g_set_prgname("rozuzover");
  // Comes after the hand-over, so a start that cannot open a display can still pass its arguments
  // to the running copy.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs(
        "rozuzover: cannot open a display for the window (is DISPLAY or WAYLAND_DISPLAY set?); "
        "run `rozuzover --headless` to serve calls as JSON lines on standard input and output\n",
        stderr);
    return 1;
  }

  // Read before `options` is moved into the app below.
  StopSignals* stop = options.stop;
  // Declared before `app` and so destroyed after it; the page server's pointer to the embedded
  // files depends on that.
  AppContext context = create_app_context(builtin_embedded_files());
  auto app = DesktopApp::create(runtime, context, std::move(options));
  if (!app) {
    std::fprintf(stderr, "Failed to setup app: %s\n", app.error().c_str());
    return kFatalStatus;
  }
  *app_slot = *app;
  // Watched while the loop runs; it lives on this frame, past the loop.
  struct StopWatch {
    StopSignals* stop;
    // Points at the slot's weak pointer, which app_slot keeps alive on this frame; the app itself
    // is not kept.
    std::weak_ptr<DesktopApp>* app;
    guint id = 0;
  } watch{stop, app_slot.get()};
  if (stop != nullptr && stop->fd() >= 0) {
    watch.id = g_unix_fd_add(
        stop->fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* w = static_cast<StopWatch*>(data);
          auto signal = w->stop->taken();
          // Nothing taken means there is no signal to act on, so the watch stays.
          if (!signal) return G_SOURCE_CONTINUE;
          spdlog::info("{}: quitting as the tray's quit does", stop_signal_name(*signal));
          if (auto app = w->app->lock()) app->quit();
          // Returning G_SOURCE_REMOVE removes the source. Clearing the id keeps the code after the
          // loop from removing it a second time.
          w->id = 0;
          return G_SOURCE_REMOVE;
        },
        &watch);
  }
  gtk_main();
  if (watch.id != 0) g_source_remove(watch.id);
  (*app)->boot()->state().close();
  // None when the core never became ready; there is then no work to end. Otherwise the wait for
  // open calls is bounded at 1500 + 2000 = 3500 ms, and the background tasks are ended only after
  // it.
  if (auto core = (*app)->boot()->state().ready_core()) {
    // The MCP clients' calls still open are answered before the core ends.
    (void)end_mcp_calls(core, kMcpEndGrace).wait_for(kMcpEndGrace + kCoreWorkGoodbye);
    end_core_work(*core, kCoreWorkGoodbye);
  }
  // The socket is held until the core's work is over, so that a new start does not open the same
  // data folder while this copy is still finishing.
  instance.reset();
  return 0;
}

}  // namespace rz
