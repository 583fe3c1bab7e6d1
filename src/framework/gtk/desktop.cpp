// The desktop around the windows on a Linux desktop: native window access, the pointer and the
// screens from GDK, notifications through the freedesktop notification service on the
// session bus, the login item as an XDG autostart entry. What Linux lacks (a menu bar of the
// application's own, watching other programs' clicks) is answered by Backend::supports.
#include <unistd.h>

#include <cstdio>

#include "framework/gtk/internal.h"

namespace fw::gtk {

namespace {

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

// Screen coordinates of the framework's desktop interface: origin at the bottom left of the
// primary screen, y upwards.
double primary_height(Backend& b) {
  auto mons = b.monitors();
  return mons.empty() ? 0 : mons.front().area.height;
}

class View final : public NativeView {
 public:
  View(Backend& b, WebWindow& w) : b_(b), w_(w) {}
  bool is_visible() const override {
    GtkWindow* g = gtk_window_of(w_);
    return g && gtk_widget_get_visible(GTK_WIDGET(g));
  }
  bool is_key() const override {
    GtkWindow* g = gtk_window_of(w_);
    return g && gtk_window_is_active(g);
  }
  void set_hides_on_deactivate(bool) override {}
  void set_level(int level) override {
    if (GtkWindow* g = gtk_window_of(w_)) gtk_window_set_keep_above(g, level > 0);
  }
  void make_key_and_order_front() override {
    if (GtkWindow* g = gtk_window_of(w_)) gtk_window_present(g);
  }
  void order_back() override {
    GtkWindow* g = gtk_window_of(w_);
    if (GdkWindow* gw = g ? gtk_widget_get_window(GTK_WIDGET(g)) : nullptr) gdk_window_lower(gw);
  }
  bool make_webview_first_responder() override {
    WebKitWebView* v = web_view_of(w_);
    if (!v) return false;
    gtk_widget_grab_focus(GTK_WIDGET(v));
    return true;
  }
  Rect screen_frame() const override {
    GtkWindow* g = gtk_window_of(w_);
    if (!g) return {};
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(g, &x, &y);
    gtk_window_get_size(g, &width, &height);
    return Rect{double(x), primary_height(b_) - (y + height), double(width), double(height)};
  }

 private:
  Backend& b_;
  WebWindow& w_;
};

// ---- notifications over D-Bus ----------------------------------------------------------------

constexpr const char* NOTIFY_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";
// The service's reason for a notification the user dismissed.
constexpr guint32 CLOSED_BY_USER = 2;

class BusNotifications final : public NotificationCenter {
 public:
  explicit BusNotifications(std::string app_name) : app_name_(std::move(app_name)) {}
  ~BusNotifications() override { shutdown(); }

  // There is no permission on this desktop: the service shows what it is sent.
  void get_authorization_status(std::function<void(AuthorizationStatus)> done) override {
    if (done) done(2);
  }
  void request_authorization(uint32_t, std::function<void(bool, std::optional<std::string>)> done) override {
    if (done) done(true, std::nullopt);
  }

  void add(const std::string& identifier, const NotificationContent& content,
           std::function<void(std::optional<std::string> error)> done) override {
    GDBusConnection* bus = connection();
    if (!bus) {
      if (done) done(std::string("no session bus to reach the notification service"));
      return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (content.default_sound)
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
    struct Sent {
      BusNotifications* self;
      std::shared_ptr<std::atomic<bool>> alive;
      std::string identifier;
      std::function<void(std::optional<std::string>)> done;
    };
    auto* sent = new Sent{this, alive_, identifier, std::move(done)};
    g_dbus_connection_call(
        bus, NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", content.title.c_str(), content.body.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Sent> s(static_cast<Sent*>(data));
          GError* e = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
          std::optional<std::string> error;
          if (v) {
            guint32 id = 0;
            g_variant_get(v, "(u)", &id);
            g_variant_unref(v);
            if (s->alive->load()) {
              std::lock_guard lock(s->self->mu_);
              s->self->shown_[id] = s->identifier;
            }
          } else {
            error = e ? std::string(e->message) : std::string("the notification service did not answer");
            if (e) g_error_free(e);
          }
          if (s->done) s->done(error);
        },
        sent);
  }

  void set_delegate(std::weak_ptr<NotificationDelegate> delegate) override {
    std::lock_guard lock(mu_);
    delegate_ = std::move(delegate);
  }

  void shutdown() {
    alive_->store(false);
    std::lock_guard lock(mu_);
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, action_sub_);
    g_dbus_connection_signal_unsubscribe(bus_, closed_sub_);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

 private:
  GDBusConnection* connection() {
    std::lock_guard lock(mu_);
    if (bus_ || tried_) return bus_;
    tried_ = true;
    GError* e = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus_) {
      std::fprintf(stderr, "notifications: no session bus (%s)\n", e ? e->message : "");
      if (e) g_error_free(e);
      return nullptr;
    }
    // Only the service's own signals count, and they arrive on the main loop (the default
    // context), as the delegate expects.
    action_sub_ =
        g_dbus_connection_signal_subscribe(bus_, NOTIFY_NAME, NOTIFY_NAME, "ActionInvoked", NOTIFY_PATH, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &BusNotifications::on_signal, this, nullptr);
    closed_sub_ =
        g_dbus_connection_signal_subscribe(bus_, NOTIFY_NAME, NOTIFY_NAME, "NotificationClosed", NOTIFY_PATH, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &BusNotifications::on_signal, this, nullptr);
    return bus_;
  }

  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
                        gpointer data) {
    auto* self = static_cast<BusNotifications*>(data);
    if (!self->alive_->load()) return;
    guint32 id = 0;
    const char* action_name = DEFAULT_ACTION;
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const char* key = nullptr;
      g_variant_get(params, "(u&s)", &id, &key);
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      if (reason != CLOSED_BY_USER) {
        std::lock_guard lock(self->mu_);
        self->shown_.erase(id);
        return;
      }
      action_name = DISMISS_ACTION;
    } else {
      return;
    }
    std::string identifier;
    std::shared_ptr<NotificationDelegate> delegate;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->shown_.find(id);
      if (it == self->shown_.end()) return;  // not ours, or already acted on
      identifier = it->second;
      self->shown_.erase(it);
      delegate = self->delegate_.lock();
    }
    if (delegate) delegate->did_receive(action_name, identifier, [] {});
  }

  std::string app_name_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
  bool tried_ = false;
  guint action_sub_ = 0;
  guint closed_sub_ = 0;
  std::map<guint32, std::string> shown_;
  std::weak_ptr<NotificationDelegate> delegate_;
};

// ---- the desktop -------------------------------------------------------------------------------

class GtkDesktop final : public Desktop {
 public:
  GtkDesktop(Backend& b, const AppInfo& info)
      : b_(b),
        notifications_(info.name),
        login_items_(xdg_login_items(xdg_config_home(), info.identifier, info.name, own_executable())) {}

  base::Status with_native(const Window& window, const std::function<void(NativeView&)>& task) override {
    WebWindow* w = window.is_alive() ? b_.web_window(window) : nullptr;
    if (!w || !gtk_window_of(*w)) return base::err(std::string("window not found"));
    View view(b_, *w);
    task(view);
    return {};
  }

  bool app_is_active() const override {
    bool active = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (gtk_window_is_active(GTK_WINDOW(l->data))) active = true;
    g_list_free(tops);
    return active;
  }
  void activate_app(bool) override {
    auto core = b_.core();
    if (!core) return;
    for (auto& w : std::vector(core->windows)) {
      WebWindow* ww = w->visible ? b_.web_window(core->handle(w)) : nullptr;
      if (GtkWindow* g = ww ? gtk_window_of(*ww) : nullptr) {
        gtk_window_present(g);
        return;
      }
    }
  }
  void deactivate_app() override {}

  std::optional<std::pair<double, double>> cursor_position() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const double scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return std::pair{x * scale, y * scale};
  }

  std::vector<ScreenInfo> screens() override {
    std::vector<ScreenInfo> out;
    auto mons = b_.monitors();
    if (mons.empty()) return out;
    const double top = mons.front().area.height;
    auto flip = [top](const Rect& r) { return Rect{r.x, top - (r.y + r.height), r.width, r.height}; };
    for (auto& m : mons) out.push_back(ScreenInfo{flip(m.area), flip(m.work_area)});
    return out;
  }
  std::optional<int64_t> frontmost_pid() override {
    return app_is_active() ? std::optional<int64_t>(getpid()) : std::nullopt;
  }
  std::optional<std::vector<WindowListEntry>> window_list() override { return std::nullopt; }

  base::Status build_tray(TrayIconSpec spec) override {
    if (spec.on_menu) menu_handlers_.push_back(spec.on_menu);
    trays_[spec.id] = std::move(spec);
    return {};
  }
  bool has_tray(const std::string& id) const override { return trays_.count(id) > 0; }
  base::Status set_tray_visible(const std::string& id, bool) override {
    if (!trays_.count(id)) return base::err("no tray icon \"" + id + "\"");
    return {};
  }

  base::Status set_app_menu(std::vector<MenuItem>) override {
    return base::err(std::string("this desktop has no application menu bar"));
  }
  void add_menu_handler(MenuHandler handler) override {
    if (handler) menu_handlers_.push_back(std::move(handler));
  }

  std::optional<uint64_t> add_global_mouse_monitor(uint32_t, MouseMonitorHandler) override { return std::nullopt; }
  void remove_global_mouse_monitor(uint64_t) override {}

  NotificationCenter* notification_center() override { return &notifications_; }
  base::Result<int> open_notification_settings() override {
    return base::err(std::string("this desktop has no notification settings to open"));
  }

  LoginItems& login_items() override { return *login_items_; }
  std::optional<LaunchEvent> current_launch_event() override { return std::nullopt; }

  void shutdown() override { notifications_.shutdown(); }

 private:
  Backend& b_;
  BusNotifications notifications_;
  std::unique_ptr<LoginItems> login_items_;
  std::map<std::string, TrayIconSpec> trays_;
  std::vector<MenuHandler> menu_handlers_;
};

}  // namespace

std::unique_ptr<Desktop> make_desktop(Backend& backend, const AppInfo& info) {
  return std::make_unique<GtkDesktop>(backend, info);
}

}  // namespace fw::gtk
