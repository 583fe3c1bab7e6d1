// The desktop around the windows on a Linux desktop: native window access, the pointer and the
// screens from GDK, notifications through the freedesktop notification service on the
// session bus, the login item as an XDG autostart entry. What Linux lacks (a menu bar of the
// application's own; watching other programs' clicks where XInput2 is missing) is answered
// by Backend::supports.
#include <unistd.h>

#include <cstdio>

#include "framework/gtk/internal.h"

namespace fw::gtk {

namespace {

// Screen coordinates of the framework's desktop interface: origin at the bottom left of the
// primary screen, y upwards.
double primary_height(Backend& b) {
  // The first monitor in the backend's list is taken as the primary one. With no monitors the
  // height is 0, so the flipped coordinates come out negative instead of the call failing.
  auto mons = b.monitors();
  return mons.empty() ? 0 : mons.front().area.height;
}

// A short-lived adapter over one window, built on the stack by with_native() for the length of a
// task. It looks the GTK window up again in each method instead of keeping the pointer, so a
// window that goes away while the task runs turns the calls into no-ops or empty answers.
class View final : public NativeView {
 public:
  View(Backend& b, WebWindow& w) : b_(b), w_(w) {}
  bool is_visible() const override { return window_shown(w_); }
  bool is_key() const override {
    GtkWindow* g = gtk_window_of(w_);
    return g && gtk_window_is_active(g);
  }
  void set_hides_on_deactivate(bool) override {}
  // GTK has only above or not above: any positive level keeps the window on top, while zero or a
  // negative one takes that back.
  void set_level(int level) override {
    if (GtkWindow* g = gtk_window_of(w_)) gtk_window_set_keep_above(g, level > 0);
  }
  void make_key_and_order_front() override {
    GtkWindow* g = gtk_window_of(w_);
    if (!g) return;
    // Shown by a shortcut's press: the keys typed right after it are the window's.
    b_.keep_keys_for(g);
    // The focus delay comes from the test hooks when they are set; otherwise it is 0.
    const auto& test = b_.test_hooks();
    present_on_request(g, test ? test->focus_delay_ms : 0);
  }
  void order_back() override {
    GtkWindow* g = gtk_window_of(w_);
    // A GTK window has no GdkWindow until it is realized, so lowering one that was never shown
    // does nothing.
    if (GdkWindow* gw = g ? gtk_widget_get_window(GTK_WIDGET(g)) : nullptr) gdk_window_lower(gw);
  }
  bool make_webview_first_responder() override {
    WebKitWebView* v = web_view_of(w_);
    if (!v) return false;
    gtk_widget_grab_focus(GTK_WIDGET(v));
    return true;
  }
  // GTK gives the top left corner with y downwards, and the result holds the bottom left corner
  // with y upwards. On a primary screen 1080 high, a window at y 100 with height 300 gets y = 1080
  // - (100 + 300) = 680. A missing window gives an empty rectangle.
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

// Sends notifications with add() and reports what the user did with them to the delegate through
// on_signal(). The two are joined by shown_: the reply to a Notify call files the service's id
// there, and a later signal with that id finds the caller's identifier again. The bus is not
// touched until the first add().
class BusNotifications final : public NotificationCenter {
 public:
  explicit BusNotifications(std::string app_name) : app_name_(std::move(app_name)) {}
  ~BusNotifications() override { shutdown(); }

  // There is no permission on this desktop: the service shows what it is sent.
  void get_authorization_status(std::function<void(AuthorizationStatus)> done) override {
    // Both authorization calls answer at once, inside the call itself, so callers must be ready
    // for the callback to run before the function returns.
    if (done) done(2);
  }
  void request_authorization(uint32_t, std::function<void(bool, std::optional<std::string>)> done) override {
    if (done) done(true, std::nullopt);
  }

  void add(const std::string& identifier, const NotificationContent& content,
           std::function<void(std::optional<std::string> error)> done) override {
    // The first call connects synchronously and may block for that long; later ones get the stored
    // connection or the stored failure.
    GDBusConnection* bus = connection();
    if (!bus) {
      if (done) done(std::string("no session bus to reach the notification service"));
      return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The service takes actions as a flat list of key and label pairs. The key "default" is the
    // one it invokes when the notification itself is clicked.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (content.default_sound)
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
    // Everything the reply needs, since it arrives after add() has returned. The alive flag is
    // shared instead of being read through self, because self may be destroyed by then.
    struct Sent {
      BusNotifications* self;
      std::shared_ptr<std::atomic<bool>> alive;
      std::string identifier;
      std::function<void(std::optional<std::string>)> done;
    };
    auto* sent = new Sent{this, alive_, identifier, std::move(done)};
    // The 0 asks for a new notification instead of replacing one, and the -1 leaves the display
    // time to the service. The two builders are consumed by g_variant_new, so they need no
    // clearing. The call gives up after 10000 ms, which reaches the callback as an error.
    g_dbus_connection_call(
        bus, NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", content.title.c_str(), content.body.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes back ownership of the request, so it is freed on every way out of the callback.
          std::unique_ptr<Sent> s(static_cast<Sent*>(data));
          GError* e = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
          std::optional<std::string> error;
          if (v) {
            guint32 id = 0;
            g_variant_get(v, "(u)", &id);
            g_variant_unref(v);
            // The flag must be tested before self is used. After shutdown() the id is not
            // recorded, but the caller's done still runs below with the outcome.
            if (s->alive->load()) {
              std::lock_guard lock(s->self->mu_);
              s->self->shown_[id] = s->identifier;
            }
          } else {
            error = e ? std::string(e->message) : std::string("the notification service did not answer");
            if (e) g_error_free(e);
          }
          // Called outside the lock, so done may call add() again without a deadlock on mu_.
          if (s->done) s->done(error);
        },
        sent);
  }

  void set_delegate(std::weak_ptr<NotificationDelegate> delegate) override {
    std::lock_guard lock(mu_);
    delegate_ = std::move(delegate);
  }

  // Can be called more than once: GtkDesktop calls it, then the destructor does, and the second
  // run finds bus_ null and returns. The flag is cleared first so that replies and signals still
  // on their way leave the object alone.
  void shutdown() {
    alive_->store(false);
    std::lock_guard lock(mu_);
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, action_sub_);
    g_dbus_connection_signal_unsubscribe(bus_, closed_sub_);
    // g_bus_get_sync hands out a connection shared by the process, so this drops only our
    // reference, and the subscriptions have to be removed by hand before it.
    g_object_unref(bus_);
    bus_ = nullptr;
  }

 private:
  GDBusConnection* connection() {
    std::lock_guard lock(mu_);
    // The connection is tried once. After a failure, or after a shutdown that closed an earlier
    // connection, tried_ stays set and callers get null without another attempt.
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

  // Handles both signals. An invoked action becomes DEFAULT_ACTION whatever its key, as add()
  // offers just one, and a close by the user becomes DISMISS_ACTION. The type checks come before
  // g_variant_get because that function needs a format that matches the value.
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
                        gpointer data) {
    auto* self = static_cast<BusNotifications*>(data);
    if (!self->alive_->load()) return;
    guint32 id = 0;
    const char* action_name = DEFAULT_ACTION;
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const char* key = nullptr;
      // The & in the format borrows the string from params, so key must not be freed.
      g_variant_get(params, "(u&s)", &id, &key);
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      // Closed for another reason, the notification is forgotten without telling the delegate,
      // which keeps shown_ from growing.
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
      // The entry goes before the delegate is told, so a close signal that follows an action finds
      // nothing and the user's response is reported once.
      self->shown_.erase(it);
      delegate = self->delegate_.lock();
    }
    // Runs after the lock is released: the delegate may call add() or set_delegate(), which both
    // take mu_. The shared pointer from lock() keeps it alive for the call.
    if (delegate) delegate->did_receive(action_name, identifier, [] {});
  }

  std::string app_name_;
  // Shared with pending Notify calls, which outlive this object when it is destroyed before the
  // service answers.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  // Guards bus_, tried_, the subscription ids, shown_ and delegate_. It is not recursive, so no
  // callback may run while it is held.
  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
  bool tried_ = false;
  guint action_sub_ = 0;
  guint closed_sub_ = 0;
  // The service's notification id to the caller's identifier, from the reply to Notify until the
  // notification is acted on or closed.
  std::map<guint32, std::string> shown_;
  std::weak_ptr<NotificationDelegate> delegate_;
};

// ---- the tray icon as a StatusNotifierItem --------------------------------------------------

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
// Width and height in pixels of the one size offered; the pixel data is then 64 * 64 * 4 = 16384
// bytes.
constexpr int TRAY_PIXMAP_SIZE = 64;

// The interface as hosts see it. A property added here needs a branch in on_get(), and a method
// needs one in on_call() if it is to do more than be acknowledged.
const char* const ITEM_XML =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/><property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/><property name='Status' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/><property name='Menu' type='o' access='read'/>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "<signal name='NewStatus'><arg type='s'/></signal>"
    "</interface></node>";

// One tray icon, shown by whichever StatusNotifier host the desktop runs. Without a host on
// the bus the icon exists and is not shown; it registers as soon as a host appears.
class SniTray {
 public:
  // Needs a session bus. Without one the constructor stops early, on_bus() is false and
  // build_tray() discards the object. The object and the name are set up before the watch on the
  // host, so the icon can be read by the time a host is told of it.
  SniTray(Backend& b, TrayIconSpec spec, std::function<void(const std::string&)> on_menu, int serial)
      : b_(b), spec_(std::move(spec)), on_menu_(std::move(on_menu)) {
    // The menu is converted once here, so the exported menu and the GTK menu are built from the
    // same items.
    spec_.menu = tray_items(spec_.menu);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    make_pixmap();
    // The host shows this menu itself; the GTK menu below stays for hosts that ask ContextMenu.
    if (!spec_.menu.empty()) {
      exported_ = export_menu(bus_, MENU_PATH, spec_.menu, on_menu_);
      // A failed export is dropped, since the Menu property uses exported_ to decide whether to
      // name a menu path.
      if (!exported_->exported()) exported_.reset();
    }
    info_ = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {&SniTray::on_call, &SniTray::on_get, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, ITEM_PATH, info_->interfaces[0], &vtable, this, nullptr, nullptr);
    // Process id and serial make up the name: the first tray of process 4242 is
    // org.kde.StatusNotifierItem-4242-1.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(serial);
    owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
    // The handler runs for a watcher that is already there as well as for one that appears later,
    // so a restarted desktop panel gets the icon registered again.
    watch_ = g_bus_watch_name_on_connection(bus_, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, &SniTray::on_host,
                                            nullptr, this, nullptr);
  }
  // The watch goes first, so no host is told of an item that is being taken down. All of these
  // registrations hold a raw pointer to this object or announce it, and must end before it does.
  ~SniTray() {
    if (!bus_) return;
    g_bus_unwatch_name(watch_);
    g_bus_unown_name(owner_);
    exported_.reset();
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
    if (menu_) gtk_widget_destroy(menu_);
    g_object_unref(bus_);
  }
  bool on_bus() const { return bus_ != nullptr; }

  // The state is stored before the signal goes out, since status() reads it both for the signal
  // and for a host that asks for the Status property afterwards. Hiding keeps the item registered
  // and only makes it passive.
  void set_visible(bool on) {
    visible_ = on;
    if (bus_)
      g_dbus_connection_emit_signal(bus_, nullptr, ITEM_PATH, "org.kde.StatusNotifierItem", "NewStatus",
                                    g_variant_new("(s)", status()), nullptr);
  }

 private:
  const char* status() const { return visible_ ? "Active" : "Passive"; }

  // ARGB32 in network byte order, as the item's pixmaps travel.
  void make_pixmap() {
    if (!spec_.rgba || spec_.width <= 0 || spec_.height <= 0) return;
    // Wraps the pixels of the spec without copying them, four bytes each with no padding between
    // rows. The scaled pixbuf has its own copy, so the source pixels are needed only during this
    // call.
    GdkPixbuf* full = gdk_pixbuf_new_from_data(spec_.rgba, GDK_COLORSPACE_RGB, TRUE, 8, spec_.width, spec_.height,
                                               spec_.width * 4, nullptr, nullptr);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, TRAY_PIXMAP_SIZE, TRAY_PIXMAP_SIZE, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    // Rows of a pixbuf may be padded, so they are stepped by the stride and not by width times
    // four.
    const int stride = gdk_pixbuf_get_rowstride(small);
    const guchar* px = gdk_pixbuf_read_pixels(small);
    pixmap_.reserve(TRAY_PIXMAP_SIZE * TRAY_PIXMAP_SIZE * 4);
    for (int y = 0; y < TRAY_PIXMAP_SIZE; ++y)
      for (int x = 0; x < TRAY_PIXMAP_SIZE; ++x) {
        const guchar* p = px + y * stride + x * 4;
        // Moves alpha from the end to the front: the RGBA bytes 10, 20, 30, 255 become 255, 10,
        // 20, 30.
        pixmap_.insert(pixmap_.end(), {p[3], p[0], p[1], p[2]});
      }
    g_object_unref(small);
  }
  // Builds a new value for each request, as a list of width, height and bytes. Without an icon the
  // list is empty but still has its type, which the bus requires. The result is floating, so
  // whoever takes it becomes its owner.
  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (!pixmap_.empty())
      g_variant_builder_add(&b, "(ii@ay)", TRAY_PIXMAP_SIZE, TRAY_PIXMAP_SIZE,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap_.data(), pixmap_.size(), 1));
    return g_variant_builder_end(&b);
  }

  // Hands the host our bus name, under which it finds the item. The reply is not waited for or
  // looked at.
  static void on_host(GDBusConnection* bus, const char*, const char*, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    g_dbus_connection_call(bus, WATCHER_NAME, "/StatusNotifierWatcher", WATCHER_NAME, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           nullptr, nullptr);
  }

  // Has a branch for each property in ITEM_XML. GDBus turns away undeclared names before calling
  // this, so the final null is not reached in normal use.
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->spec_.id.c_str());
    if (p == "Title") return g_variant_new_string(self->spec_.tooltip.c_str());
    if (p == "Status") return g_variant_new_string(self->status());
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return self->pixmaps();
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", self->pixmaps(), self->spec_.tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // The interface demands an object path even when there is no exported menu, hence the
    // placeholder path.
    if (p == "Menu") return g_variant_new_object_path(self->exported_ ? MENU_PATH : "/NO_DBUSMENU");
    return nullptr;
  }

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const std::string m = method;
    gint32 x = 0, y = 0;
    // Scroll has other argument types, so it is kept away from this format. Arguments of an
    // unexpected type leave the position at 0, 0.
    if (m != "Scroll" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ii)"))) g_variant_get(params, "(ii)", &x, &y);
    // Answered before any handler runs, so slow application code does not keep the host waiting.
    // Scroll gets the reply and nothing more.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate")
      self->click(MouseButton::Left, x, y, self->spec_.menu_on_left_click);
    else if (m == "SecondaryActivate")
      self->click(MouseButton::Middle, x, y, false);
    else if (m == "ContextMenu")
      self->click(MouseButton::Right, x, y, true);
  }

  // A press and a release, as a pointer gives them, then the menu where it opens.
  void click(MouseButton button, double x, double y, bool opens_menu) {
    auto core = b_.core();
    // Without a running core there is no App to pass, so neither the handlers nor the menu run.
    if (!core) return;
    App app = core->app();
    TrayEvent e;
    e.button = button;
    e.x = x;
    e.y = y;
    for (auto state : {ButtonState::Pressed, ButtonState::Released}) {
      e.state = state;
      if (auto handler = spec_.on_event) handler(app, e);
    }
    if (opens_menu) popup();
  }

  void popup() {
    if (spec_.menu.empty()) return;
    // The menu is built anew at each opening. The previous one is destroyed here and not when it
    // closes, so at most one exists at a time, and the destructor takes the last.
    if (menu_) gtk_widget_destroy(menu_);
    menu_ = build_menu(spec_.menu);
    gtk_widget_show_all(menu_);
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
  }
  // Calls itself for submenus. A submenu belongs to its item, so destroying the top menu frees the
  // whole tree.
  GtkWidget* build_menu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (auto& item : items) {
      GtkWidget* w = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::Separator: w = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::Submenu:
          w = gtk_menu_item_new_with_label(item.title.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(item.items));
          break;
        // Leaves the loop step before the append below, which must not be given a null widget.
        case MenuItem::Kind::Predefined: continue;  // tray_items made plain items of those shown
        case MenuItem::Kind::Normal:
          w = gtk_menu_item_new_with_label(item.title.c_str());
          gtk_widget_set_sensitive(w, item.enabled);
          // The widget gets its own copy of the id and frees it with g_free when it is destroyed,
          // so it does not depend on the item's string.
          g_object_set_data_full(G_OBJECT(w), "tamblor-id", g_strdup(item.id.c_str()), g_free);
          g_signal_connect(w, "activate", G_CALLBACK(&SniTray::on_item), this);
          break;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    return menu;
  }
  // Reports the choice through the same callback the exported menu was given, so the application
  // cannot tell which of the two menus was used.
  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<SniTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tamblor-id"));
    if (id && self->on_menu_) self->on_menu_(id);
  }

  Backend& b_;
  TrayIconSpec spec_;
  std::function<void(const std::string&)> on_menu_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  std::string name_;
  std::vector<guint8> pixmap_;
  std::unique_ptr<ExportedMenu> exported_;
  bool visible_ = true;
  GtkWidget* menu_ = nullptr;
};

// ---- the desktop -------------------------------------------------------------------------------

class GtkDesktop final : public Desktop {
 public:
  // The button watch calls back into this object, so shutdown() drops it explicitly.
  // make_button_watch may give null, and the mouse methods below test for that.
  GtkDesktop(Backend& b, const AppInfo& info)
      : b_(b),
        notifications_(info.name),
        login_items_(xdg_login_items(xdg_config_home(), info.identifier, info.name, own_executable())),
        buttons_(make_button_watch([this](int button) { button_pressed(button); })) {}

  // Runs the task before returning, and only if the GTK window exists. The view is a local, so the
  // task must not keep a reference to it.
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
    // Frees the list alone; GTK keeps ownership of the windows in it.
    g_list_free(tops);
    return active;
  }
  // An X11 desktop activates windows, not applications: the window made key next is the one
  // the window manager brings forward. Presenting another window of ours here would race it
  // for the focus, and under a window manager that other window would win.
  void activate_app(bool) override {}
  void deactivate_app() override {}

  std::optional<std::pair<double, double>> cursor_position() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    // GDK's position is multiplied by the scale of the monitor under it: at scale 2, the point
    // 100, 50 is returned as 200, 100. If no monitor is found the scale is 1.
    const double scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return std::pair{x * scale, y * scale};
  }

  std::vector<ScreenInfo> screens() override {
    std::vector<ScreenInfo> out;
    auto mons = b_.monitors();
    if (mons.empty()) return out;
    const double top = mons.front().area.height;
    // Flips each area around the height of the primary screen. With a primary 1080 high, a screen
    // 1024 high whose top is also at 0 gets y = 1080 - 1024 = 56, and a screen below the primary
    // gets a negative y.
    auto flip = [top](const Rect& r) { return Rect{r.x, top - (r.y + r.height), r.width, r.height}; };
    for (auto& m : mons) out.push_back(ScreenInfo{flip(m.area), flip(m.work_area)});
    return out;
  }
  // Only our own process can be recognized as the front one; when none of our windows is active
  // the answer is unknown, not another program's id.
  std::optional<int64_t> frontmost_pid() override {
    return app_is_active() ? std::optional<int64_t>(getpid()) : std::nullopt;
  }
  std::optional<std::vector<WindowListEntry>> window_list() override { return std::nullopt; }

  base::Status build_tray(TrayIconSpec spec) override {
    if (trays_.count(spec.id)) return base::err("the tray icon \"" + spec.id + "\" exists already");
    if (spec.on_menu) menu_handlers_.push_back(spec.on_menu);
    // Copied before the spec is moved into the tray, as the map needs the id afterwards.
    const std::string id = spec.id;
    auto tray = std::make_unique<SniTray>(
        b_, std::move(spec), [this](const std::string& item) { menu_event(item); }, ++tray_serial_);
    if (!tray->on_bus()) return base::err(std::string("no session bus for the tray icon"));
    trays_.emplace(id, std::move(tray));
    return {};
  }
  bool has_tray(const std::string& id) const override { return trays_.count(id) > 0; }
  base::Status set_tray_visible(const std::string& id, bool visible) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return base::err("no tray icon \"" + id + "\"");
    it->second->set_visible(visible);
    return {};
  }

  base::Status set_app_menu(std::vector<MenuItem>) override {
    return base::err(std::string("this desktop has no application menu bar"));
  }
  void add_menu_handler(MenuHandler handler) override {
    if (handler) menu_handlers_.push_back(std::move(handler));
  }

  bool watches_mouse() const override { return buttons_ != nullptr; }
  std::optional<uint64_t> add_global_mouse_monitor(uint32_t mask, MouseMonitorHandler handler) override {
    if (!buttons_ || !handler) return std::nullopt;
    const uint64_t token = next_monitor_++;
    // The button watch runs only while there are monitors: the first one added switches it on and
    // removing the last switches it off.
    monitors_[token] = {mask, std::move(handler)};
    if (monitors_.size() == 1) buttons_->watch(true);
    return token;
  }
  void remove_global_mouse_monitor(uint64_t token) override {
    // The erase result is tested first, so an unknown or already removed token does not touch the
    // watch.
    if (monitors_.erase(token) && monitors_.empty() && buttons_) buttons_->watch(false);
  }

  NotificationCenter* notification_center() override { return &notifications_; }
  base::Result<int> open_notification_settings() override {
    return base::err(std::string("this desktop has no notification settings to open"));
  }

  LoginItems& login_items() override { return *login_items_; }
  std::optional<LaunchEvent> current_launch_event() override { return std::nullopt; }

  // Monitors and the watch go first, so no press can reach a handler during the rest. The trays
  // then leave the bus, and the notification center drops its connection last.
  void shutdown() override {
    monitors_.clear();
    buttons_.reset();
    trays_.clear();
    notifications_.shutdown();
  }

 private:
  Backend& b_;
  BusNotifications notifications_;
  std::unique_ptr<LoginItems> login_items_;
  // Every handler sees every chosen item, the tray's own among them.
  void menu_event(const std::string& item) {
    auto core = b_.core();
    if (!core) return;
    App app = core->app();
    // Works on a copy, because a handler may call add_menu_handler() and so move the vector's
    // storage under the loop.
    auto handlers = menu_handlers_;
    for (auto& h : handlers)
      if (h) h(app, item);
  }

  // A press goes to the monitors whose mask has its button, unless it went to one of our own
  // windows: they watch other applications only.
  void button_pressed(int button) {
    // Button 1 is left and 3 is right; what remains, such as 2 for the middle button or 8 and 9,
    // counts as other.
    uint32_t type = MOUSE_OTHER_DOWN;
    if (button == 1) type = MOUSE_LEFT_DOWN;
    if (button == 3) type = MOUSE_RIGHT_DOWN;
    if (button >= 4 && button <= 7) return;  // the wheel's steps, not presses
    if (monitors_.empty()) return;
    auto core = b_.core();
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!core || !pointer) return;
    // GDK knows the window under the pointer only when it is ours (or the bare root window).
    GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
    if (under && gdk_window_get_window_type(gdk_window_get_toplevel(under)) != GDK_WINDOW_ROOT) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pixel's bottom edge, so the pixel lies in a frame exactly when its row does.
    const MouseEvent event{type, double(x), primary_height(b_) - (y + 1)};
    App app = core->app();
    // The matching tokens are collected first because a handler may add or remove monitors, which
    // would upset a loop over the map itself. One added during this press does not see it.
    std::vector<uint64_t> tokens;
    for (const auto& [token, m] : monitors_)
      if (m.first & type) tokens.push_back(token);
    for (uint64_t t : tokens) {
      auto it = monitors_.find(t);
      if (it == monitors_.end()) continue;  // removed by an earlier handler
      // A copy keeps the function alive while it runs, even if it removes its own monitor.
      auto handler = it->second.second;
      handler(app, event);
    }
  }

  std::map<std::string, std::unique_ptr<SniTray>> trays_;
  int tray_serial_ = 0;
  std::vector<MenuHandler> menu_handlers_;
  std::unique_ptr<ButtonWatch> buttons_;
  std::map<uint64_t, std::pair<uint32_t, MouseMonitorHandler>> monitors_;
  // Tokens count up and are not reused, so an old token cannot remove a newer monitor.
  uint64_t next_monitor_ = 1;
};

}  // namespace

// The desktop keeps a reference to the backend, which must therefore outlive it.
std::unique_ptr<Desktop> make_desktop(Backend& backend, const AppInfo& info) {
  return std::make_unique<GtkDesktop>(backend, info);
}

}  // namespace fw::gtk
