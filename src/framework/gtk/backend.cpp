// The GTK backend: one GtkWindow with one WebKitWebView per framework window, a web context
// per profile with the framework's schemes, and the platform's answers reported back to the
// framework as they arrive.
#include <gio/gdesktopappinfo.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/base64.h"
#include "framework/gtk/internal.h"
#include "framework/gtk/lane/lane_wire.h"

namespace fw::gtk {

namespace {

// Whether a GPU renders GL here: a render node of the kernel's graphics drivers that we may
// open, and Mesa not told to use its software rasterizer. Asked once.
bool gpu_renders() {
  static const bool renders = [] {
    if (const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE"); soft && *soft && std::strcmp(soft, "0") != 0)
      return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
  }();
  return renders;
}

constexpr const char* LABEL_KEY = "tamblor-label";
// The WebWindow of a toplevel, on the GtkWindow.
constexpr const char* WINDOW_KEY = "tamblor-web-window";
// Key events a window let on to its view, remembered to know them when they come back.
constexpr std::size_t KEYS_REMEMBERED = 64;
// A window shown unseen to paint its page's first frames (paint_unseen) is hidden again after
// the animation frame that follows the page's first contentful paint (its first frames after
// the load may be of a document its scripts have not built yet), or after this long.
constexpr guint UNSEEN_LIMIT_MS = 3000;
constexpr const char* UNSEEN_WORLD = "tamblor-unseen";
constexpr const char* FIRST_FRAMES_SCRIPT = R"(return new Promise((drawn) => {
  const painted = () => performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint');
  const then = () => requestAnimationFrame(() => drawn(true));
  if (painted()) return then();
  const watch = new PerformanceObserver(() => {
    if (!painted()) return;
    watch.disconnect();
    then();
  });
  watch.observe({ type: 'paint' });
});)";
constexpr const char* MESSAGE_HANDLER = "tamblor";
// Messages for a page that has not committed its first document yet, at most; later ones are
// dropped (they are events nobody listens to yet: a page cannot have called before it exists).
constexpr std::size_t MAX_HELD_SCRIPTS = 1024;
// Under the test setting only: the diagnostics script's own way out of the page.
constexpr const char* TEST_HANDLER = "tamblorTest";
// Reports every console message, uncaught exception, unhandled rejection, failed resource and
// content-security violation of a frame to the test handler, as JSON text. It keeps the
// functions it wraps and never throws into the page.
constexpr const char* TEST_DIAGNOSTICS_SCRIPT = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tamblorTest;
  if (!handler) return;
  var stringify = JSON.stringify;
  var post = function (report) {
    try {
      // One line each on the driver's standard error: a huge logged value is cut short.
      if (report.text.length > 65536) report.text = report.text.slice(0, 65536) + '…';
      report.url = String(location.href);
      handler.postMessage(stringify(report));
    } catch (e) {}
  };
  var text = function (value) {
    try {
      if (typeof value === 'string') return value;
      if (value && typeof value === 'object' && typeof value.message === 'string' && 'stack' in value)
        return String(value.name || 'Error') + ': ' + value.message + (value.stack ? '\n' + value.stack : '');
      var s = stringify(value);
      return s === undefined ? String(value) : s;
    } catch (e) {
      try { return String(value); } catch (e2) { return '(a value that cannot be shown)'; }
    }
  };
  ['log', 'info', 'warn', 'error', 'debug', 'trace', 'assert'].forEach(function (level) {
    var original = console[level];
    if (typeof original !== 'function') return;
    console[level] = function () {
      var args = Array.prototype.slice.call(arguments);
      if (level === 'assert') {
        if (args[0]) return original.apply(console, arguments);
        args.shift();
      }
      post({ kind: 'console', level: level === 'assert' ? 'error' : level, text: args.map(text).join(' ') });
      return original.apply(console, arguments);
    };
  });
  window.addEventListener('error', function (e) {
    var t = e.target;
    if (t && t !== window && t.tagName) {
      post({ kind: 'resource-error', text: 'failed to load ' + String(t.currentSrc || t.src || t.href || t.tagName) });
      return;
    }
    var where = e.filename ? ' (' + e.filename + ':' + e.lineno + ':' + e.colno + ')' : '';
    post({ kind: 'exception', text: (e.error !== undefined && e.error !== null ? text(e.error) : String(e.message)) + where });
  }, true);
  window.addEventListener('unhandledrejection', function (e) {
    post({ kind: 'rejection', text: text(e.reason) });
  });
  document.addEventListener('securitypolicyviolation', function (e) {
    post({ kind: 'csp-violation', text: String(e.violatedDirective) + ' blocked ' + String(e.blockedURI) });
  });
})();)JS";
// A request body longer than this is refused (the page bridge does not travel this way).
constexpr gsize MAX_SCHEME_BODY = 64u * 1024 * 1024;

// The scheme names the web engine keeps for itself.
bool reserved_scheme(const std::string& s) {
  static const char* const reserved[] = {"http", "https", "file", "about",      "data",
                                         "blob", "ws",    "wss",  "javascript", "ftp"};
  for (const char* r : reserved)
    if (s == r) return true;
  return false;
}

bool valid_scheme(const std::string& s) {
  if (s.empty() || !g_ascii_isalpha(s[0])) return false;
  for (char c : s)
    if (!(g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  return !reserved_scheme(s);
}

// What a scheme's callback needs; owned by the web context, which may outlive the backend.
struct SchemeSlot {
  Backend* backend;
  std::shared_ptr<std::atomic<bool>> alive;
};

void finish_with_error(WebKitURISchemeRequest* request, const char* why) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, why);
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// The request's body, read from the engine's stream (already in memory) up to the limit.
std::optional<std::vector<uint8_t>> read_body(WebKitURISchemeRequest* request) {
  std::vector<uint8_t> body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  uint8_t buf[64 * 1024];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) break;
    if (n == 0) break;
    if (body.size() + static_cast<gsize>(n) > MAX_SCHEME_BODY) {
      g_object_unref(in);
      return std::nullopt;
    }
    body.insert(body.end(), buf, buf + n);
  }
  g_object_unref(in);
  return body;
}

void finish_with_response(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, r.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [name, value] : r.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  auto core = slot->alive->load() ? slot->backend->core() : nullptr;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), LABEL_KEY)) : nullptr;
  if (!core || !label) return finish_with_error(request, "no web view of the application asked for this");
  SchemeRequest req;
  req.url = webkit_uri_scheme_request_get_uri(request);
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          static_cast<Headers*>(out)->emplace_back(name, value);
        },
        &req.headers);
  }
  auto body = read_body(request);
  if (!body) return finish_with_error(request, "the request's body is too large");
  req.body = std::move(*body);
  // Held until the answer, which the framework delivers on the main thread exactly once.
  g_object_ref(request);
  core->scheme_request(label, std::move(req), [request](SchemeResponse r) {
    finish_with_response(request, r);
    g_object_unref(request);
  });
}

// The test setting's network for one web context (testing.h).
void apply_test_network(WebKitWebContext* ctx, const testing::Hooks& hooks) {
  if (hooks.web_proxy.empty()) return;
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(ctx);
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(hooks.web_proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
}

// The command of a page call as the page script writes it ({"kind":"invoke","id":N,"cmd":"…",
// then the key and the arguments), read from the head alone: a call may carry megabytes, and
// only its name leaves the page under the test setting (the arguments may carry what a test
// must not print).
std::optional<std::string> invoked_command(std::string_view text) {
  constexpr std::string_view head = "{\"kind\":\"invoke\",\"id\":";
  if (text.substr(0, head.size()) != head) return std::nullopt;
  const auto at = text.find(",\"cmd\":\"", head.size());
  if (at == std::string_view::npos || at > head.size() + 24) return std::nullopt;
  const std::size_t start = at + 7;
  std::size_t end = start + 1;
  while (end < text.size() && end < start + 4096 && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  if (end >= text.size() || text[end] != '"') return std::nullopt;
  auto name = nlohmann::ordered_json::parse(text.substr(start, end - start + 1), nullptr, false);
  if (!name.is_string()) return std::nullopt;
  return name.get<std::string>();
}

// A message for the page over the byte lane: a sealed memory file of the text and the parts,
// back to back, which the page's process can read but neither change nor resize.
struct LaneFile final : PreparedMessage {
  int fd = -1;
  std::uint64_t text_size = 0;
  std::vector<std::uint64_t> part_sizes;
  ~LaneFile() override {
    if (fd >= 0) close(fd);
  }
};

// The folder of the byte lane's module: beside the executable, where the build puts it.
// Empty when it is not there (the pages then use the message channel alone).
std::string lane_directory() {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return {};
  gchar* dir = g_path_get_dirname(exe);
  g_free(exe);
  std::string folder = std::string(dir) + "/web-extensions";
  g_free(dir);
  const std::string module = folder + "/" + tamblor_lane::MODULE;
  return g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR) ? folder : std::string();
}

Rect rect_of(const GdkRectangle& r) { return Rect{double(r.x), double(r.y), double(r.width), double(r.height)}; }

}  // namespace

// ---- windows -----------------------------------------------------------------------------

class WebWindow final : public NativeWindow {
 public:
  WebWindow(Backend& b, const WindowConfig& config, const Rect& geometry, const std::vector<std::string>& init_scripts,
            WebProfile& profile, WebKitWebView* related, const std::string& url, const WindowIcon& icon)
      : b_(b),
        label_(config.label),
        initial_url_(url),
        lane_(profile.lane),
        paint_hidden_(config.paint_hidden) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, int(config.width), int(config.height));
    gtk_window_move(w, int(geometry.x), int(geometry.y));
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_keep_above(w, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, config.skip_taskbar);
    gtk_window_set_accept_focus(w, config.focusable);
    gtk_window_set_focus_on_map(w, config.focus && config.focusable);
    // Panels: no frame, not in the task bar; the window manager leaves their place alone.
    if (!config.decorations && config.skip_taskbar) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    if (icon.rgba && icon.width > 0 && icon.height > 0) {
      GdkPixbuf* pix = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                icon.width * 4, nullptr, nullptr);
      GdkPixbuf* copy = gdk_pixbuf_copy(pix);  // the context's pixels are only referenced
      gtk_window_set_icon(w, copy);
      g_object_unref(copy);
      g_object_unref(pix);
    }
    if (config.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(window_);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
      gtk_widget_set_app_paintable(window_, TRUE);
    }

    ucm_ = webkit_user_content_manager_new();
    test_ = b_.test_hooks();
    if (test_) {
      // First, in every frame, so that it hears the application's own scripts too.
      WebKitUserScript* us = webkit_user_script_new(TEST_DIAGNOSTICS_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm_, us);
      webkit_user_script_unref(us);
      webkit_user_content_manager_register_script_message_handler(ucm_, TEST_HANDLER);
      g_signal_connect(ucm_, "script-message-received::tamblorTest", G_CALLBACK(&WebWindow::on_test_message), this);
    }
    for (auto& s : init_scripts) {
      WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm_, us);
      webkit_user_script_unref(us);
    }
    // With the byte lane the page script sends every call over it, and the engine's message
    // channel is not opened at all: the engine reads what any frame posts there on the main
    // thread before a handler of ours could refuse it (some 6 ms a megabyte).
    if (!lane_) {
      webkit_user_content_manager_register_script_message_handler(ucm_, MESSAGE_HANDLER);
      g_signal_connect(ucm_, "script-message-received::tamblor", G_CALLBACK(&WebWindow::on_message), this);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
    // Without a GPU, pages are painted by the web process on the processor, not through GL. The
    // engine's GL path sets a page's painting up at its first paint (a compositor and painting
    // threads, each with a GL context of its own, which compiles its shader programs as it first
    // draws): a panel built hidden got it at its first showing, and on a software rasterizer
    // (llvmpipe compiles each program with LLVM) that is seconds of processor time, in which the
    // panel showed nothing of what was typed, and a main window losing the focus to it compiled
    // more. Painted on the processor, a first frame costs what any other does.
    if (!gpu_renders())
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A related view shares the other's web process (and takes its context).
    view_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                   ucm_, "settings", settings, nullptr)
                                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", profile.context.get(),
                                                   "user-content-manager", ucm_, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_set_data_full(G_OBJECT(view_), LABEL_KEY, g_strdup(label_.c_str()), g_free);
    if (config.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
      // A window painted unseen is one to show quickly: its card shows at once.
      shape_when_not_composited(window_, view_, config.paint_hidden, test_ ? test_->snapshot_delay_ms : 0);
    }
    // Before the view is in the window, so that this runs ahead of the engine's own handler.
    g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(&WebWindow::on_visibility), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_object_set_data(G_OBJECT(window_), WINDOW_KEY, this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&WebWindow::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebWindow::on_state), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&WebWindow::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&WebWindow::on_focus_out), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&WebWindow::on_map), this);
    g_signal_connect_after(view_, "draw", G_CALLBACK(&WebWindow::on_view_drawn), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&WebWindow::on_key), this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(&WebWindow::on_key), this);
    g_signal_connect(window_, "realize", G_CALLBACK(&WebWindow::on_realize), this);
    g_signal_connect(window_, "unrealize", G_CALLBACK(&WebWindow::on_unrealize), this);
    g_signal_connect(window_, "hide", G_CALLBACK(&WebWindow::on_hide), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WebWindow::on_create), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::on_terminated), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(&WebWindow::on_user_message), this);
    if (test_) g_signal_connect(view_, "load-failed", G_CALLBACK(&WebWindow::on_load_failed), this);

    // A window built hidden is realized at once (not mapped): its view has the window's size,
    // so its page is laid out at that size while hidden, and its first showing only maps it, as
    // every later one does, instead of making the window and sizing the page while the keys
    // typed after its shortcut wait.
    if (!config.visible) gtk_widget_realize(window_);
    if (!url.empty()) webkit_web_view_load_uri(view_, url.c_str());
  }

  ~WebWindow() override { teardown(); }

  void set_visible(bool on) override {
    if (!window_) return;
    end_unseen();
    if (on) {
      gtk_widget_show(window_);
    } else {
      x11_release_focus(window_);
      gtk_widget_hide(window_);
    }
  }
  void focus() override {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }
  void set_minimized(bool on) override {
    if (!window_) return;
    if (on)
      gtk_window_iconify(GTK_WINDOW(window_));
    else
      gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void set_maximized(bool on) override {
    if (!window_) return;
    if (on)
      gtk_window_maximize(GTK_WINDOW(window_));
    else
      gtk_window_unmaximize(GTK_WINDOW(window_));
  }
  void set_fullscreen(bool on) override {
    if (!window_) return;
    if (on)
      gtk_window_fullscreen(GTK_WINDOW(window_));
    else
      gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
  void set_size(double width, double height) override {
    if (window_) gtk_window_resize(GTK_WINDOW(window_), std::max(1, int(width)), std::max(1, int(height)));
  }
  void set_position(double x, double y) override {
    if (window_) gtk_window_move(GTK_WINDOW(window_), int(x), int(y));
  }
  void set_decorations(bool on) override {
    if (window_) gtk_window_set_decorated(GTK_WINDOW(window_), on);
  }
  void set_title(const std::string& title) override {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  void destroy() override { teardown(); }
  void navigate(const std::string& url) override {
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
  }
  void reload() override {
    if (!view_) return;
    // The engine's reload starts a new web process for a page whose own ended, and loads the
    // address the page was at, its own history changes included.
    if (webkit_web_view_get_uri(view_))
      webkit_web_view_reload(view_);
    else if (!initial_url_.empty())
      webkit_web_view_load_uri(view_, initial_url_.c_str());
  }
  void show_notice(const std::string& heading, const std::string& text, const std::string& action) override;
  void hide_notice() override;
  void eval(const std::string& script) override {
    if (!view_) return;
    // Until the first page commits, the view shows the engine's empty document, which has no
    // page script to receive anything: what comes for the page waits for it.
    if (!committed_) {
      if (held_.size() < MAX_HELD_SCRIPTS) held_.push_back(script);
      return;
    }
    run_script(script);
  }
  bool post_prepared(const PreparedMessage& prepared) override {
    const auto* file = dynamic_cast<const LaneFile*>(&prepared);
    if (!view_ || !committed_ || !lane_ || !file) return false;
    int fd = dup(file->fd);
    if (fd < 0) return false;
    GVariantBuilder lengths;
    g_variant_builder_init(&lengths, G_VARIANT_TYPE("at"));
    for (std::uint64_t size : file->part_sizes) g_variant_builder_add(&lengths, "t", static_cast<guint64>(size));
    GVariant* params = g_variant_new("(tat)", static_cast<guint64>(file->text_size), &lengths);
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    webkit_web_view_send_message_to_page(view_, webkit_user_message_new_with_fd_list(tamblor_lane::ANSWER, params, fds),
                                         nullptr, nullptr, nullptr);
    g_object_unref(fds);
    return true;
  }

  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* web_view() const { return view_; }
  GtkWidget* notice() const { return notice_; }

 private:
  void teardown() {
    if (!window_) return;
    end_unseen();
    on_unrealize(window_, this);
    g_signal_handlers_disconnect_by_data(ucm_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_object_set_data(G_OBJECT(window_), WINDOW_KEY, nullptr);
    if (!lane_) webkit_user_content_manager_unregister_script_message_handler(ucm_, MESSAGE_HANDLER);
    if (test_) webkit_user_content_manager_unregister_script_message_handler(ucm_, TEST_HANDLER);
    GtkWidget* w = window_;
    // Out of the window while a notice stands in for it, and held by us alone.
    WebKitWebView* held_view = notice_ ? view_ : nullptr;
    window_ = nullptr;
    view_ = nullptr;
    notice_ = nullptr;
    gtk_widget_destroy(w);
    if (held_view) {
      gtk_widget_destroy(GTK_WIDGET(held_view));
      g_object_unref(held_view);
    }
    g_object_unref(ucm_);
    ucm_ = nullptr;
  }

  std::shared_ptr<detail::WindowRec> rec() const { return b_.rec_of(this); }
  void report(const WindowReport& r) {
    if (auto core = b_.core(); core && rec()) core->window_report(*this, r);
  }

  // This API generation hands over the value wrapped in a result object. The page script posts
  // a string, or an array of the string and the base64 of the call's byte views (the message
  // channel carries no binary). Only the engine's strings are taken out here; the base64 is
  // decoded where the message is read (on the task pool for a large one).
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value) return;
    auto core = w->b_.core();
    // A string's UTF-8 form has at least a byte for each UTF-16 unit, and base64 of n units
    // holds at least n / 4 * 3 - 2 bytes: a message whose text and parts are longer than a
    // page message may be is dropped before any of it is copied out of the engine.
    const auto units_of = [](JSCValue* string) {
      double units = 0;
      if (JSCValue* length = jsc_value_object_get_property(string, "length")) {
        units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
        g_object_unref(length);
      }
      return units;
    };
    std::vector<JSCValue*> items;
    JSCValue* head = nullptr;
    if (jsc_value_is_array(value)) {
      head = jsc_value_object_get_property_at_index(value, 0);
      // One more than a call may carry is enough to refuse it.
      for (guint i = 1; items.size() <= detail::MAX_PAGE_BYTE_PARTS; ++i) {
        JSCValue* item = jsc_value_object_get_property_at_index(value, i);
        if (!item || !jsc_value_is_string(item)) {
          if (item) g_object_unref(item);
          break;
        }
        items.push_back(item);
      }
    }
    const auto release = [&] {
      for (JSCValue* item : items) g_object_unref(item);
      if (head) g_object_unref(head);
    };
    JSCValue* message = head ? head : value;
    if (!jsc_value_is_string(message)) return release();
    double size = units_of(message);
    for (JSCValue* item : items) size += std::max(0.0, std::floor(units_of(item) / 4) * 3 - 2);
    if (size > static_cast<double>(detail::MAX_PAGE_MESSAGE)) {
      if (auto r = w->rec(); core && r) core->page_message_too_long(r);
      return release();
    }
    // The engine's strings, held as they came until the message is read.
    using Owned = std::unique_ptr<char, decltype(&g_free)>;
    auto strings = std::make_shared<std::vector<Owned>>();
    strings->reserve(items.size() + 1);
    for (JSCValue* item : items) strings->emplace_back(jsc_value_to_string(item), &g_free);
    strings->emplace_back(jsc_value_to_string(message), &g_free);
    release();
    const char* text = strings->back().get();
    if (w->test_ && w->test_->page_call && text) {
      if (auto cmd = invoked_command(text)) w->test_->page_call(w->label_, *cmd, false);
    }
    auto r = w->rec();
    if (!core || !r) return;
    core->page_message(
        r, static_cast<std::size_t>(size),
        [strings]() -> detail::LoadedMessage {
          std::vector<std::vector<uint8_t>> parts;
          parts.reserve(strings->size() - 1);
          for (std::size_t i = 0; i + 1 < strings->size(); ++i) {
            auto bytes = base::base64_decode_bytes((*strings)[i] ? std::string_view((*strings)[i].get()) : "");
            // A part that is not base64 leaves the parts short of the message's count, which
            // the reader then refuses under the call's id.
            if (!bytes) {
              parts.clear();
              break;
            }
            (*strings)[i].reset();
            parts.push_back(std::move(*bytes));
          }
          const char* text = strings->back().get();
          return {HeldText{strings, text ? std::string_view(text) : std::string_view()}, ByteParts(std::move(parts)), {}};
        },
        false);
  }
  // A page call over the byte lane (lane/page_lane.cpp): its text and parts come in one sealed
  // memory file. The page's process is not trusted with the sizes: they are checked against
  // the message limit here, and against the file when it is read. It is mapped, not copied,
  // and that on the task pool for a large call, so the main thread never waits for one.
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (g_strcmp0(webkit_user_message_get_name(message), tamblor_lane::CALL) != 0) return FALSE;
    auto core = w->b_.core();
    auto r = w->rec();
    if (!core || !r) return TRUE;
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tat)")) || !fds ||
        g_unix_fd_list_get_length(fds) != 1) {
      std::fprintf(stderr, "dropped a page message of the web view \"%s\": not a call of the byte lane\n",
                   w->label_.c_str());
      return TRUE;
    }
    guint64 text_size = 0;
    GVariant* lengths = nullptr;
    g_variant_get(params, "(t@at)", &text_size, &lengths);
    gsize count = 0;
    const auto* sizes = static_cast<const guint64*>(g_variant_get_fixed_array(lengths, &count, sizeof(guint64)));
    // One more than a call may carry is enough to refuse it.
    std::vector<std::uint64_t> part_sizes(sizes, sizes + std::min<gsize>(count, detail::MAX_PAGE_BYTE_PARTS + 1));
    g_variant_unref(lengths);
    const auto size = tamblor_lane::call_size(text_size, part_sizes, detail::MAX_PAGE_MESSAGE);
    if (!size) {
      core->page_message_too_long(r);
      return TRUE;
    }
    // A duplicate of our own, closed by the last holder of the loader.
    auto fd = std::shared_ptr<int>(new int(g_unix_fd_list_get(fds, 0, nullptr)), [](int* fd) {
      if (*fd >= 0) close(*fd);
      delete fd;
    });
    if (w->test_ && w->test_->page_call && *fd >= 0) {
      // Only the start of the text, where the page script writes the command's name.
      std::string head(std::min<guint64>(text_size, 4096), '\0');
      if (tamblor_lane::read_at(*fd, head.data(), head.size(), 0)) {
        if (auto cmd = invoked_command(head)) w->test_->page_call(w->label_, *cmd, true);
      }
    }
    const std::string label = w->label_;
    core->page_message(
        r, static_cast<std::size_t>(*size),
        [fd, text_size, part_sizes = std::move(part_sizes), label]() -> detail::LoadedMessage {
          auto call = *fd >= 0 ? tamblor_lane::read_call(*fd, text_size, part_sizes, detail::MAX_PAGE_MESSAGE,
                                                         detail::MAX_PAGE_BYTE_PARTS)
                               : tamblor_lane::CallRead{};
          if (call.status != tamblor_lane::CallRead::Status::read)
            return {{}, {}, "its file of the byte lane could not be read"};
          return {HeldText{call.map, call.text}, ByteParts(call.map, std::move(call.parts)), {}};
        },
        true);
    return TRUE;
  }
  static void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value) || !w->test_ || !w->test_->diagnostic) return;
    char* text = jsc_value_to_string(value);
    auto report = nlohmann::ordered_json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!report.is_object()) report = {{"kind", "console"}, {"level", "error"}, {"text", "an unreadable report"}};
    w->test_->diagnostic(w->label_, report);
  }
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // A load the application itself stopped (its navigation filter, a newer load) is no fault.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      return FALSE;
    if (w->test_ && w->test_->diagnostic)
      w->test_->diagnostic(w->label_, {{"kind", "load-failed"},
                                       {"text", std::string(error ? error->message : "the page did not load")},
                                       {"url", uri ? uri : ""}});
    return FALSE;
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    auto core = w->b_.core();
    // The framework decides: handlers may keep the window; closing destroys it through us.
    if (auto r = w->rec(); core && r) core->close_window(r);
    return TRUE;
  }
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // Position and size as gtk_window_move and gtk_window_resize take them, so a rectangle
    // read back and set again does not move or grow the window.
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    WindowReport r;
    r.geometry = Rect{double(x), double(y), double(width), double(height)};
    w->report(r);
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    WindowReport r;
    if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
      r.minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      if (*r.minimized) r.focused = false;
    }
    if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
      r.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
      r.fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    static_cast<WebWindow*>(self)->report(r);
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->unseen_) return FALSE;
    w->kept_through_grab_ = false;
    WindowReport r;
    r.focused = true;
    w->report(r);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget* widget, GdkEventFocus*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->unseen_) return FALSE;
    // A keyboard grab (a global shortcut's own press among them) takes the keys without
    // moving the focus: the window keeps it, unless the server says it left during the grab.
    if (x11_has_input_focus(widget)) {
      w->kept_through_grab_ = true;
      return FALSE;
    }
    w->lost_focus();
    return FALSE;
  }
  void lost_focus() {
    kept_through_grab_ = false;
    WindowReport r;
    r.focused = false;
    report(r);
  }
  static void on_realize(GtkWidget* widget, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->filtered_) return;
    w->filtered_ = gtk_widget_get_window(widget);
    gdk_window_add_filter(w->filtered_, &WebWindow::on_x_event, w);
  }
  static void on_unrealize(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (!w->filtered_) return;
    gdk_window_remove_filter(w->filtered_, &WebWindow::on_x_event, w);
    w->filtered_ = nullptr;
  }
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->kept_through_grab_ && x11_focus_left_while_grabbed(xevent, w->filtered_)) w->lost_focus();
    return GDK_FILTER_CONTINUE;
  }
  // A key typed right after a panel was shown on request (a global shortcut) may reach the
  // window that had the focus before the X server moved it: it goes on to the panel. Not so a
  // key event that this window's page left unhandled: WebKit gives it back to the toolkit and
  // lets the next key event that reaches the view pass by the page, taking it for that one.
  // Such an event goes to this window's view again; handed to the panel (the shortcut's own
  // modifiers, answered while the panel waited for the focus), it reached the panel's page as
  // keys never typed there, and this window's page lost the next key typed into it.
  static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->came_back(*event)) return FALSE;
    GtkWindow* awaiting = window_awaiting_focus();
    GtkWidget* target = awaiting && GTK_WIDGET(awaiting) != widget ? gtk_window_get_focus(awaiting) : nullptr;
    if (!target) {
      w->remember_key(*event);
      return FALSE;
    }
    GdkEvent* copy = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    GdkWindow* panel = gtk_widget_get_window(GTK_WIDGET(awaiting));
    g_object_unref(copy->key.window);
    copy->key.window = GDK_WINDOW(g_object_ref(panel));
    gtk_widget_event(target, copy);
    gdk_event_free(copy);
    return TRUE;
  }
  struct SeenKey {
    GdkEventType type;
    guint32 time;
    guint16 code;
    bool operator==(const SeenKey&) const = default;
  };
  void remember_key(const GdkEventKey& e) {
    seen_keys_[next_seen_key_++ % KEYS_REMEMBERED] = SeenKey{e.type, e.time, e.hardware_keycode};
  }
  bool came_back(const GdkEventKey& e) const {
    const SeenKey k{e.type, e.time, e.hardware_keycode};
    const std::size_t n = std::min(next_seen_key_, KEYS_REMEMBERED);
    return std::find(seen_keys_.begin(), seen_keys_.begin() + n, k) != seen_keys_.begin() + n;
  }
  // The toolkit drops a key press for a window that is no longer viewable, and so a press
  // that WebKit gave back to it for a panel hidden meanwhile (the page still had the
  // shortcut's modifiers in hand when the shortcut hid the panel): the view, still waiting for
  // it, let the first key of the panel's next showing pass by its page instead. Such a press
  // (or one typed into the window just before it was hidden) goes to the view all the same.
  static gint key_snoop(GtkWidget* grab_widget, GdkEventKey* event, gpointer) {
    if (event->type != GDK_KEY_PRESS || !event->window || gdk_window_is_viewable(event->window)) return FALSE;
    GtkWidget* top = gtk_widget_get_toplevel(grab_widget);
    auto* w = top ? static_cast<WebWindow*>(g_object_get_data(G_OBJECT(top), WINDOW_KEY)) : nullptr;
    if (!w || !w->view_) return FALSE;
    GTK_WIDGET_GET_CLASS(w->view_)->key_press_event(GTK_WIDGET(w->view_), event);
    return TRUE;
  }
  // A page's first frames after a window is shown cost more than any later ones: its painting is
  // set up then, in its web process and here, and that took some tens of milliseconds more at a
  // panel's first showing, up to a few hundred on a loaded machine, in which the keys typed
  // right after its shortcut were not seen. A window built hidden for such showings is shown
  // once as soon as its page has loaded, where nobody sees it: shaped to nothing, taking no
  // focus and telling the framework nothing, until its page has painted its content and the
  // snapshot its first showing takes its card's shape from has come (or UNSEEN_LIMIT_MS), then
  // hidden again. A showing asked for meanwhile ends it first: taken
  // over as it was, the window mapped without taking the focus lost the focus it was given.
  void paint_unseen() {
    if (unseen_ || notice_ || !gtk_widget_get_realized(window_)) return;
    // On a compositing screen too, where its owner keeps the page clear from its first frame
    // wherever it is to be clear: painting on the processor, the engine keeps a view's pixels
    // where its page turns clear, and the first real showing showed what these frames held
    // there (the page as it was at its load, an opaque rectangle around a panel's card).
    unseen_ = true;
    unseen_mapped_ = unseen_drawn_ = unseen_painted_ = unseen_shaping_ = false;
    set_unseen(window_, true);
    // Not mapped with the focus is not enough: openbox gave it the focus all the same when it
    // came while another window of ours had it, so the input hint goes too. Both are cleared on
    // the toolkit's own window only: the GtkWindow keeps the values its owner sets meanwhile,
    // which come back.
    GdkWindow* gdk = gtk_widget_get_window(window_);
    gdk_window_set_focus_on_map(gdk, FALSE);
    gdk_window_set_accept_focus(gdk, FALSE);
    gtk_widget_show(window_);
    unseen_timer_ = g_timeout_add(UNSEEN_LIMIT_MS, &WebWindow::on_unseen_limit, this);
    unseen_cancel_ = g_cancellable_new();
    // In a world of its own: the page's scripts neither see nor change it.
    webkit_web_view_call_async_javascript_function(view_, FIRST_FRAMES_SCRIPT, -1, nullptr, UNSEEN_WORLD,
                                                   nullptr, unseen_cancel_, &WebWindow::on_first_frames,
                                                   new Unseen{this, G_CANCELLABLE(g_object_ref(unseen_cancel_))});
  }
  // Its first frames painted: hidden again, once a window that keeps its card's shape over a
  // hide has the snapshot its next showing starts from (taken while its page is in view: a
  // hidden page's snapshot shows nothing).
  void unseen_painted() {
    if (!unseen_ || unseen_shaping_) return;
    std::shared_ptr<GCancellable> over(G_CANCELLABLE(g_object_ref(unseen_cancel_)), g_object_unref);
    unseen_shaping_ = snapshot_for_next_showing(window_, [this, over] {
      if (!g_cancellable_is_cancelled(over.get())) end_unseen();
    });
    if (!unseen_shaping_) end_unseen();
  }
  void end_unseen() {
    if (!unseen_) return;
    if (unseen_timer_) g_source_remove(unseen_timer_);
    unseen_timer_ = 0;
    if (unseen_next_) g_source_remove(unseen_next_);
    unseen_next_ = 0;
    g_cancellable_cancel(unseen_cancel_);
    g_clear_object(&unseen_cancel_);
    x11_release_focus(window_);  // should a window manager have given it the focus all the same
    gtk_widget_hide(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    gdk_window_set_focus_on_map(gdk, gtk_window_get_focus_on_map(GTK_WINDOW(window_)));
    gdk_window_set_accept_focus(gdk, gtk_window_get_accept_focus(GTK_WINDOW(window_)));
    set_unseen(window_, false);
    unseen_ = false;
  }
  static gboolean on_unseen_limit(gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    w->unseen_timer_ = 0;
    w->end_unseen();
    return G_SOURCE_REMOVE;
  }
  // The page drew its frames, failed, or its process ended: the showing is over, unless it was
  // ended already (cancelled, the window perhaps gone).
  struct Unseen {
    WebWindow* window;     // alive while `cancel` is not cancelled: its teardown cancels it
    GCancellable* cancel;  // a reference of our own
  };
  static void on_first_frames(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Unseen> unseen(static_cast<Unseen*>(data));
    GError* e = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &e))
      g_object_unref(value);
    const bool failed = e != nullptr;
    if (e) g_error_free(e);
    const bool over = g_cancellable_is_cancelled(unseen->cancel);
    g_object_unref(unseen->cancel);
    if (over) return;
    WebWindow* w = unseen->window;
    w->unseen_painted_ = true;
    // A page that failed, or whose process ended, paints nothing more to wait for.
    if (failed) w->end_unseen();
    else if (w->unseen_drawn_) w->unseen_painted();
  }
  // The page's frames are in the web process once its script has seen them painted, but here
  // only once the view has drawn in the mapped window: that first draw waits for the engine's
  // first picture of the page and sets up what later draws reuse. Under a window manager the
  // map comes later than the request to show, often after the page has painted: the showing
  // ends after both, once the draw is over.
  static gboolean on_view_drawn(GtkWidget*, cairo_t*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (!w->unseen_ || !w->unseen_mapped_ || w->unseen_drawn_) return FALSE;
    w->unseen_drawn_ = true;
    if (w->unseen_painted_ && !w->unseen_next_) {
      // Not hidden in the middle of its own draw: at the next turn of the loop instead.
      w->unseen_next_ = g_timeout_add(0, [](gpointer self) -> gboolean {
        auto* win = static_cast<WebWindow*>(self);
        win->unseen_next_ = 0;
        win->unseen_painted();
        return G_SOURCE_REMOVE;
      }, w);
    }
    return FALSE;
  }
  // Shaped to nothing, the window is fully obscured to the X server, and the engine paints no
  // frame for a view it takes to be out of sight: while nobody sees it, it is in view.
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer self) {
    if (static_cast<WebWindow*>(self)->unseen_) event->state = GDK_VISIBILITY_UNOBSCURED;
    return FALSE;
  }
  static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // The map of a showing that is over already (hidden before the window manager mapped it)
    // is no showing, nor is one that nobody sees.
    if (w->unseen_) w->unseen_mapped_ = true;
    if (!gtk_widget_get_visible(widget) || w->unseen_) return FALSE;
    WindowReport r;
    r.visible = true;
    w->report(r);
    return FALSE;
  }
  static void on_hide(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->unseen_) return;
    w->kept_through_grab_ = false;
    WindowReport r;
    r.visible = false;
    r.focused = false;
    w->report(r);
  }
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string url = uri ? uri : "";
    auto r = w->rec();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The framework never opens the new window itself.
      webkit_policy_decision_ignore(decision);
      if (r && r->config.on_new_window) r->config.on_new_window(url);
      return TRUE;
    }
    // The window's first page is the one it was built with; every later one is asked about.
    if (w->first_load_ && url == w->initial_url_) {
      w->first_load_ = false;
      return FALSE;
    }
    w->first_load_ = false;
    // Frames inside a page start at about: documents of their own; those stay the page's.
    if (url.rfind("about:", 0) == 0) return FALSE;
    if (r && r->config.on_navigation && !r->config.on_navigation(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  void run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &WebWindow::on_evaluated, new std::string(label_));
  }
  // A script of ours that throws is a fault of the native side or of the page script.
  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> label(static_cast<std::string*>(data));
    GError* e = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &e))
      g_object_unref(value);
    if (!e) return;
    if (g_error_matches(e, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED))
      std::fprintf(stderr, "a script the application ran in the window \"%s\" failed: %s\n", label->c_str(), e->message);
    g_error_free(e);
  }
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (event == WEBKIT_LOAD_COMMITTED && !w->committed_) {
      w->committed_ = true;
      auto held = std::move(w->held_);
      w->held_.clear();
      for (auto& script : held) w->run_script(script);
    }
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    w->page_loaded_ = event == WEBKIT_LOAD_FINISHED;
    if (w->page_loaded_) w->b_.page_loaded(GTK_WINDOW(w->window_));
    if (w->page_loaded_ && w->paint_hidden_ && !gtk_widget_get_visible(w->window_)) w->paint_unseen();
    const char* uri = webkit_web_view_get_uri(view);
    auto core = w->b_.core();
    if (auto r = w->rec(); core && r)
      core->page_load(r, uri ? uri : "",
                      event == WEBKIT_LOAD_STARTED ? PageLoadStage::Started : PageLoadStage::Finished);
  }
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or ended";
    std::fprintf(stderr, "the web process of the window \"%s\" ended (%s)\n", w->label_.c_str(), why);
    if (w->test_ && w->test_->web_process_ended) w->test_->web_process_ended(w->label_, why);
    w->page_gone();
  }
  // The page went with its process. What comes for a page from now on waits for the next
  // one's first document; nothing meant for the old one is left to run there.
  void page_gone() {
    committed_ = false;
    page_loaded_ = false;
    held_.clear();
    auto core = b_.core();
    if (auto r = rec(); core && r) core->page_ended(r);
  }

  Backend& b_;
  std::string label_;
  std::string initial_url_;
  bool first_load_ = true;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  // Scripts for the page that came before its first document (at most MAX_HELD_SCRIPTS).
  bool committed_ = false;
  // The view's web processes carry the byte lane, over which the page script sends every call.
  bool lane_ = false;
  // Shown unseen after each load while hidden (paint_unseen).
  bool paint_hidden_;
  bool unseen_ = false;
  bool unseen_mapped_ = false;   // the X server mapped it since
  bool unseen_drawn_ = false;    // and the view has drawn in it
  bool unseen_painted_ = false;  // the page's script saw its first frames painted
  bool unseen_shaping_ = false;  // and the snapshot for the next showing is under way
  guint unseen_timer_ = 0;       // UNSEEN_LIMIT_MS
  guint unseen_next_ = 0;        // after the view's draw
  GCancellable* unseen_cancel_ = nullptr;  // the page's frames waited for
  std::vector<std::string> held_;
  // The toplevel's GdkWindow while our X event filter is on it.
  GdkWindow* filtered_ = nullptr;
  // A focus-out came while the X focus stayed here (a keyboard grab); the window is still
  // reported focused.
  bool kept_through_grab_ = false;
  std::shared_ptr<testing::Hooks> test_;  // the test setting's hooks, when it is on
  // The notice shown in place of the page; the web view is then out of the window, ours alone.
  GtkWidget* notice_ = nullptr;
  // The page's load has finished (and it has not gone since): keys typed into it have a page
  // that takes them.
  bool page_loaded_ = false;
  // The last key events let on to the view (on_key).
  std::array<SeenKey, KEYS_REMEMBERED> seen_keys_{};
  std::size_t next_seen_key_ = 0;

  friend class Backend;
  friend bool window_page_loaded(GtkWindow* window);
  friend bool window_shown(WebWindow& w);
};

void WebWindow::show_notice(const std::string& heading, const std::string& text, const std::string& action) {
  if (!window_) return;
  GtkContainer* box = GTK_CONTAINER(window_);
  if (notice_) {
    gtk_container_remove(box, notice_);
  } else {
    g_object_ref(view_);
    gtk_container_remove(box, GTK_WIDGET(view_));
  }
  notice_ = make_page_notice(heading, text, action, [this] {
    auto core = b_.core();
    if (auto r = rec(); core && r) core->notice_chosen(r);
  });
  gtk_container_add(box, notice_);
  focus_page_notice(notice_);
}

void WebWindow::hide_notice() {
  if (!window_ || !notice_) return;
  GtkContainer* box = GTK_CONTAINER(window_);
  gtk_container_remove(box, notice_);
  notice_ = nullptr;
  gtk_container_add(box, GTK_WIDGET(view_));
  g_object_unref(view_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

GtkWindow* gtk_window_of(WebWindow& w) { return w.gtk_window(); }
bool window_shown(WebWindow& w) { return w.window_ && gtk_widget_get_visible(w.window_) && !w.unseen_; }

bool window_page_loaded(GtkWindow* window) {
  auto* w = window ? static_cast<WebWindow*>(g_object_get_data(G_OBJECT(window), WINDOW_KEY)) : nullptr;
  return w && w->page_loaded_;
}
WebKitWebView* web_view_of(WebWindow& w) { return w.web_view(); }
GtkWidget* page_notice_of(WebWindow& w) { return w.notice(); }

// ---- the backend -------------------------------------------------------------------------

Backend::Backend() = default;

Backend::~Backend() {
  alive_->store(false);
  remove_key_snooper();
  grabs_.reset();
  desktop_.reset();
  profiles_.clear();
}

void Backend::remove_key_snooper() {
  if (!key_snooper_) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_key_snooper_remove(key_snooper_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  key_snooper_ = 0;
}

void Backend::attach(const std::shared_ptr<detail::AppCore>& core) {
  core_ = core;
  desktop_ = make_desktop(*this, core->context.info);
  grabs_ = make_key_grabs(*this);
  // The toolkit's only look at a key event before it drops one for a hidden window.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!key_snooper_) key_snooper_ = gtk_key_snooper_install(&WebWindow::key_snoop, nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void Backend::detach() {
  alive_->store(false);
  remove_key_snooper();
  grabs_.reset();
  if (desktop_) desktop_->shutdown();
  profiles_.clear();
}

bool Backend::supports(Capability c) const {
  switch (c) {
    // The tray item's Activate is the left click, with the pointer's place.
    case Capability::TrayLeftClick: return true;
    case Capability::CursorPosition: return true;
    // The host says where its icon was activated; the pointer may be anywhere by then, or
    // the activation may have come from the keyboard.
    case Capability::TrayClickAtPointer: return false;
    // No permission to ask for: the notification service shows what it is sent.
    case Capability::NotificationPermission: return false;
    // Menus live in the windows and the tray on this desktop, not in a menu bar of their own.
    case Capability::AppMenu: return false;
    // XInput2 raw button events, where the X server has them.
    case Capability::GlobalMouseMonitor: return desktop_ && desktop_->watches_mouse();
  }
  return false;
}

std::shared_ptr<detail::WindowRec> Backend::rec_of(const NativeWindow* native) const {
  auto core = core_.lock();
  if (!core) return nullptr;
  for (auto& w : core->windows)
    if (w->native.get() == native && w->alive && !w->destroying) return w;
  return nullptr;
}

WebWindow* Backend::web_window(const Window& window) const {
  auto core = core_.lock();
  if (!core) return nullptr;
  auto r = core->find(window.label());
  return r ? dynamic_cast<WebWindow*>(r->native.get()) : nullptr;
}

base::Status Backend::open_profile(Profile& profile, const std::vector<SchemeRegistration>& schemes) {
  if (profiles_.count(profile.id)) return base::err("the web profile \"" + profile.id + "\" is open already");
  for (auto& s : schemes)
    if (!valid_scheme(s.scheme)) return base::err("the URL scheme \"" + s.scheme + "\" cannot be registered");
  auto p = std::make_unique<WebProfile>();
  p->id = profile.id;
  p->ephemeral = profile.ephemeral;
  if (profile.ephemeral) {
    p->context = GRef<WebKitWebContext>(webkit_web_context_new_ephemeral());
  } else {
    auto core = core_.lock();
    if (!core) return base::err("the application is gone");
    App app = core->app();
    auto data = app.data_dir();
    auto cache = app.cache_dir();
    if (!data) return base::err(data.error());
    if (!cache) return base::err(cache.error());
    const std::string data_dir = (*data / "webkit").string();
    const std::string cache_dir = (*cache / "webkit").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    p->context = GRef<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager));
    WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(manager);
    const std::string cookie_file = data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(cm, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(manager);
  }
  WebKitWebContext* ctx = p->context.get();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  for (auto& s : schemes) {
    webkit_web_context_register_uri_scheme(ctx, s.scheme.c_str(), &on_scheme_request, new SchemeSlot{this, alive_},
                                           [](gpointer slot) { delete static_cast<SchemeSlot*>(slot); });
    if (s.options.secure) webkit_security_manager_register_uri_scheme_as_secure(security, s.scheme.c_str());
    if (s.options.cors_enabled) webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.scheme.c_str());
  }
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(ctx);
  if (test_hooks_) apply_test_network(ctx, *test_hooks_);
  profile.cookies = make_cookie_store(manager, alive_);
  profiles_.emplace(profile.id, std::move(p));
  return {};
}

void Backend::close_profile(const Profile& profile) {
  // Its web views are gone; the context goes with the last reference the engine drops.
  if (auto it = profiles_.find(profile.id); it != profiles_.end()) profiles_.erase(it);
}

base::Result<std::unique_ptr<NativeWindow>> Backend::create_window(const WindowConfig& config, const Rect& geometry,
                                                                   const std::vector<std::string>& init_scripts,
                                                                   const Profile& profile) {
  auto it = profiles_.find(profile.id);
  if (it == profiles_.end()) return base::err("the web profile \"" + profile.id + "\" was not opened");
  auto core = core_.lock();
  if (!core) return base::err("the application is gone");
  const std::string url = config.url.empty() ? std::string() : core->resolve_url(config.url);
  // Before the profile's first web view, which starts its web processes.
  if (WebProfile& p = *it->second; !p.lane_decided) {
    p.lane_decided = true;
    static const std::string lane = lane_directory();
    if (!lane.empty() && !(test_hooks_ && !test_hooks_->byte_lane)) {
      webkit_web_context_set_web_extensions_directory(p.context.get(), lane.c_str());
      p.lane = true;
    }
  }
  // A live window of the same profile and process group lends its web process.
  WebKitWebView* related = nullptr;
  if (!config.web_process_group.empty()) {
    for (auto& w : core->windows) {
      if (!w->alive || w->destroying || !w->profile || w->profile->id != profile.id ||
          w->config.web_process_group != config.web_process_group)
        continue;
      if (auto* other = dynamic_cast<WebWindow*>(w->native.get()); other && other->web_view()) {
        related = other->web_view();
        break;
      }
    }
  }
  return std::unique_ptr<NativeWindow>(std::make_unique<WebWindow>(*this, config, geometry, init_scripts, *it->second,
                                                                   related, url, core->context.default_icon));
}

std::vector<Monitor> Backend::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle area, work;
    gdk_monitor_get_geometry(m, &area);
    gdk_monitor_get_workarea(m, &work);
    Monitor mon;
    const char* model = gdk_monitor_get_model(m);
    mon.name = model && *model ? model : "monitor-" + std::to_string(i);
    mon.area = rect_of(area);
    mon.work_area = rect_of(work);
    mon.scale_factor = gdk_monitor_get_scale_factor(m);
    // An X server without a chosen primary output: the first monitor stands for it.
    mon.primary = primary ? m == primary : i == 0;
    out.push_back(std::move(mon));
  }
  // Primary first, as the other backend and the shell expect.
  std::stable_partition(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
  return out;
}

base::Status Backend::open_url(const std::string& url, const std::optional<std::string>& with) {
  GError* e = nullptr;
  if (with) {
    // An installed application by its desktop id, never a command line of the caller's.
    std::string id = *with;
    if (id.size() < 8 || id.compare(id.size() - 8, 8, ".desktop") != 0) id += ".desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return base::err("no application named \"" + *with + "\" is installed");
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    gboolean ok = g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &e);
    g_object_unref(info);
    if (ok) return {};
  } else if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) {
    return {};
  }
  std::string why = e ? e->message : "the URL could not be opened";
  if (e) g_error_free(e);
  return base::err(why);
}

base::Status Backend::reveal(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return base::err("no such file: " + path.string());
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  std::string file_uri = uri;
  g_free(uri);
  std::string folder_uri;
  {
    GFile* parent = g_file_new_for_path(path.parent_path().c_str());
    char* p = g_file_get_uri(parent);
    folder_uri = p;
    g_free(p);
    g_object_unref(parent);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return open_url(folder_uri, std::nullopt);
  // The file manager selects the file; without one on the bus, the folder opens instead.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", file_uri.c_str());
  auto* fallback = new std::string(folder_uri);
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
        GError* e = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
        if (v) {
          g_variant_unref(v);
          return;
        }
        g_error_free(e);
        GError* e2 = nullptr;
        if (!g_app_info_launch_default_for_uri(folder->c_str(), nullptr, &e2)) {
          std::fprintf(stderr, "the folder could not be opened: %s\n", e2 ? e2->message : "");
          if (e2) g_error_free(e2);
        }
      },
      fallback);
  g_object_unref(bus);
  return {};
}

// ---- clipboard ---------------------------------------------------------------------------

namespace {
GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }
}  // namespace

base::Result<std::string> Backend::clipboard_read_text() {
  char* text = gtk_clipboard_wait_for_text(clipboard());
  if (!text) return std::string();
  std::string out = text;
  g_free(text);
  return out;
}

base::Status Backend::clipboard_write_text(std::string text) {
  gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
  return {};
}

base::Result<ClipboardImage> Backend::clipboard_read_image() {
  GdkPixbuf* pix = gtk_clipboard_wait_for_image(clipboard());
  if (!pix) return base::err("the clipboard holds no image");
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pix) ? g_object_ref(pix) : gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
  g_object_unref(pix);
  ClipboardImage img;
  img.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  img.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.resize(std::size_t(img.width) * img.height * 4);
  for (uint32_t row = 0; row < img.height; ++row)
    std::memcpy(img.rgba.data() + std::size_t(row) * img.width * 4, px + std::size_t(row) * stride, img.width * 4);
  g_object_unref(rgba);
  return img;
}

base::Status Backend::clipboard_write_image(ClipboardImage image) {
  if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return base::err("the image's pixels do not match its size");
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                             int(image.width) * 4);
  g_bytes_unref(bytes);
  gtk_clipboard_set_image(clipboard(), pix);
  g_object_unref(pix);
  return {};
}

base::Status Backend::clipboard_clear() {
  gtk_clipboard_clear(clipboard());
  return {};
}

// ---- shortcuts, desktop, page wire ----------------------------------------------------------

base::Status Backend::register_shortcut(const Shortcut& shortcut) {
  if (!grabs_) return base::err("global shortcuts need an X11 display");
  return grabs_->grab(shortcut);
}

void Backend::unregister_shortcut(const Shortcut& shortcut) {
  if (grabs_) grabs_->ungrab(shortcut);
}

void Backend::shortcut_event(const Shortcut& shortcut, bool pressed) {
  auto core = core_.lock();
  if (!core || !core->shortcuts->is_registered(shortcut) || !core->shortcut_handler) return;
  App a = core->app();
  core->shortcut_handler(a, shortcut,
                         ShortcutEvent{shortcut.id(), pressed ? ShortcutState::Pressed : ShortcutState::Released});
}

DesktopPlatform& Backend::desktop() {
  if (!desktop_) {
    std::fprintf(stderr, "the desktop facilities were asked for before the application was built\n");
    std::abort();
  }
  return *desktop_;
}

void Backend::set_test_hooks(testing::Hooks hooks) {
  test_hooks_ = std::make_shared<testing::Hooks>(std::move(hooks));
  for (auto& [id, profile] : profiles_) apply_test_network(profile->context.get(), *test_hooks_);
}

void Backend::event_sent(const std::optional<std::string>& target, const std::string& event,
                         const nlohmann::ordered_json& payload, const std::vector<std::string>&) {
  if (test_hooks_ && test_hooks_->event) test_hooks_->event(target, event, payload);
}

std::unique_ptr<PreparedMessage> Backend::prepare_message(const std::string& message, std::vector<std::string>& parts) {
  std::vector<tamblor_lane::Piece> pieces{{message.data(), message.size()}};
  for (const auto& part : parts) pieces.push_back({part.data(), part.size()});
  auto file = std::make_unique<LaneFile>();
  file->fd = tamblor_lane::sealed_file(tamblor_lane::ANSWER, pieces);
  if (file->fd < 0) return nullptr;
  file->text_size = message.size();
  for (auto& part : parts) {
    file->part_sizes.push_back(part.size());
    std::string().swap(part);  // in the file now
  }
  return file;
}

std::string Backend::page_post_function() const {
  // Taken once, when the page script starts, so later page code cannot swap it. With the byte
  // lane (lane/page_lane.cpp), every call goes over it, its byte views as bytes (`binary`), and
  // the answers that come back over it reach the receiver the page script gives `listen`;
  // the lane's function leaves the window at once. Without it, a call with byte views posts
  // their base64 beside its text on the message channel.
  return R"JS((function (handlers, lane) {
  var h = handlers && handlers.tamblor;
  try { delete window.__tamblorLane; } catch (e) {}
  var receiver = null;
  var send = typeof lane === "function" ? lane(function (text, parts) {
    if (receiver) receiver(JSON.parse(text), parts);
  }) : null;
  if (typeof send !== "function") {
    return function (m, parts) { h.postMessage(parts && parts.length ? [m].concat(parts) : m); };
  }
  var post = function (m, views) { send(m, views || []); };
  post.binary = true;
  post.listen = function (fn) { if (!receiver) receiver = fn; };
  return post;
})(window.webkit && window.webkit.messageHandlers, window.__tamblorLane))JS";
}

}  // namespace fw::gtk
