// Only the GTK backend's sources include this header: its event loop on GLib's main context,
// the backend itself and the pieces it shares between its files. GTK, WebKit and X11 types
// stay in here and in the .cpp files of src/framework/gtk.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app_core.h"
#include "framework/backend.h"
#include "framework/desktop_platform.h"
#include "framework/gtk/testing.h"

namespace fw::gtk {

// The framework's loop on GLib's default main context. Jobs wait in a queue of our own and
// an idle source runs them, so a job that never runs (the loop closed) is still destroyed;
// pump and spin_until also iterate GLib, so the toolkit and the web engine make progress.
class GLoop final : public EventLoop {
 public:
  GLoop();
  ~GLoop() override;

  void post(std::function<void()> job) override;
  bool post_and_wait(std::function<void()> job, std::stop_token stop = {}) override;
  bool is_main_thread() const override;
  std::size_t pump() override;
  bool spin_until(const std::function<bool()>& done, Clock::time_point deadline) override;
  void quit() override;

  void run();
  void bind_to_current_thread();
  void close();

 private:
  // Shared with the idle source, so a job that ends the application (and this loop) from
  // inside the source's run leaves it nothing freed to touch.
  struct Core;
  std::shared_ptr<Core> c_;
};

// A GObject reference owned by C++.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* adopt) : p(adopt) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      reset();
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  ~GRef() { reset(); }
  void reset() {
    if (p) g_object_unref(p);
    p = nullptr;
  }
  T* get() const { return p; }
};

class WebWindow;

// The desktop facilities around the windows (desktop.cpp).
class Desktop : public DesktopPlatform {
 public:
  // main, at teardown: lets go of the session bus and the tray before the loop closes.
  virtual void shutdown() {}
  // Whether mouse-downs of other applications can be watched here.
  virtual bool watches_mouse() const { return false; }
};

// Every mouse-button press on the X server, of any application (button_watch.cpp).
class ButtonWatch {
 public:
  virtual ~ButtonWatch() = default;
  // main: starts or stops receiving presses; none arrive until it is started.
  virtual void watch(bool on) = 0;
};
// `on_press` gets the X button number of each press, on the main loop. Null where the display
// is not X11 or its server lacks XInput 2.1.
std::unique_ptr<ButtonWatch> make_button_watch(std::function<void(int button)> on_press);

// X11 key grabs for the global shortcuts (shortcuts.cpp).
class KeyGrabs {
 public:
  virtual ~KeyGrabs() = default;
  // An error when the key is unknown or another program holds it.
  virtual base::Status grab(const Shortcut& shortcut) = 0;
  virtual void ungrab(const Shortcut& shortcut) = 0;
  // main: `window`, presented while a shortcut's press is handled, gets the keys typed from
  // that press on, the keyboard being held until it has the focus (shortcuts.cpp). Outside
  // the handling of a press it does nothing.
  virtual void keep_keys_for(GtkWindow* window) = 0;
  // main: the page of `window` has loaded (a hold for it may end now).
  virtual void page_loaded(GtkWindow* window) = 0;
};

// One web profile: a web context with its data manager, its schemes and its cookie store.
struct WebProfile {
  std::string id;
  bool ephemeral = false;
  GRef<WebKitWebContext> context;
  bool lane_decided = false;  // whether its web processes load the byte lane is set
  bool lane = false;          // they do
};

class Backend final : public fw::Backend {
 public:
  Backend();
  ~Backend() override;

  std::string_view name() const override { return "gtk"; }
  std::unique_ptr<PreparedMessage> prepare_message(const std::string& message,
                                                   std::vector<std::string>& parts) override;
  void attach(const std::shared_ptr<detail::AppCore>& core) override;
  void detach() override;
  bool supports(Capability c) const override;

  EventLoop& loop() override { return loop_; }
  void bind_main_thread() override { loop_.bind_to_current_thread(); }
  void run_loop() override { loop_.run(); }
  void close_loop() override { loop_.close(); }

  base::Status open_profile(Profile& profile, const std::vector<SchemeRegistration>& schemes) override;
  void close_profile(const Profile& profile) override;
  base::Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config, const Rect& geometry,
                                                            const std::vector<std::string>& init_scripts,
                                                            const Profile& profile) override;
  std::vector<Monitor> monitors() override;

  base::Status open_url(const std::string& url, const std::optional<std::string>& with) override;
  base::Status reveal(const std::filesystem::path& path) override;

  base::Result<std::string> clipboard_read_text() override;
  base::Status clipboard_write_text(std::string text) override;
  base::Result<ClipboardImage> clipboard_read_image() override;
  base::Status clipboard_write_image(ClipboardImage image) override;
  base::Status clipboard_clear() override;

  base::Status register_shortcut(const Shortcut& shortcut) override;
  void unregister_shortcut(const Shortcut& shortcut) override;

  DesktopPlatform& desktop() override;
  std::string page_post_function() const override;
  void event_sent(const std::optional<std::string>& target, const std::string& event,
                  const nlohmann::ordered_json& payload, const std::vector<std::string>& to) override;

  // ---- the test setting (testing.h): null unless a test driver turned it on
  const std::shared_ptr<testing::Hooks>& test_hooks() const { return test_hooks_; }
  void set_test_hooks(testing::Hooks hooks);

  // ---- shared with the backend's other files (main)
  std::shared_ptr<detail::AppCore> core() const { return core_.lock(); }
  // The live record of the window whose native side is `native`.
  std::shared_ptr<detail::WindowRec> rec_of(const NativeWindow* native) const;
  // The native window of a framework window (none when it is gone).
  WebWindow* web_window(const Window& window) const;
  // Whether callbacks of the web engine may still reach the framework.
  const std::shared_ptr<std::atomic<bool>>& alive() const { return alive_; }
  void shortcut_event(const Shortcut& shortcut, bool pressed);
  // See KeyGrabs::keep_keys_for.
  void keep_keys_for(GtkWindow* window) {
    if (grabs_) grabs_->keep_keys_for(window);
  }
  void page_loaded(GtkWindow* window) {
    if (grabs_) grabs_->page_loaded(window);
  }

 private:
  GLoop loop_;
  std::weak_ptr<detail::AppCore> core_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::map<std::string, std::unique_ptr<WebProfile>, std::less<>> profiles_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<KeyGrabs> grabs_;
  std::shared_ptr<testing::Hooks> test_hooks_;
  // The toolkit's key snooper, for the presses it would drop (backend.cpp).
  guint key_snooper_ = 0;
  void remove_key_snooper();
};

// The GtkWindow of a framework window (backend.cpp).
GtkWindow* gtk_window_of(WebWindow& w);
// Whether the window is shown for someone to see (not while it paints unseen: paint_hidden).
bool window_shown(WebWindow& w);
WebKitWebView* web_view_of(WebWindow& w);

// The cookie store on the cookie manager of a web context's data manager (cookies.cpp). Its
// callbacks run on the main loop and are dropped once `alive` turns false.
std::shared_ptr<CookieStore> make_cookie_store(WebKitWebsiteDataManager* data,
                                               std::shared_ptr<std::atomic<bool>> alive);

std::unique_ptr<Desktop> make_desktop(Backend& backend, const AppInfo& info);

// The tray menu's items as this desktop shows them (tray_menu.cpp): of the standard items
// only "quit" stays, as a plain item with that id.
std::vector<MenuItem> tray_items(const std::vector<MenuItem>& items);

// A menu exported over DBusMenu at one object path (tray_menu.cpp); gone with the object.
class ExportedMenu {
 public:
  virtual ~ExportedMenu() = default;
  // False when the path was taken on the connection.
  virtual bool exported() const = 0;
};
// `items` as tray_items gives them; a host's "clicked" on an enabled item hands its id to
// `on_item`, on the main loop, after the host has its answer.
std::unique_ptr<ExportedMenu> export_menu(GDBusConnection* bus, const char* path, const std::vector<MenuItem>& items,
                                          std::function<void(const std::string&)> on_item);

// Null when the display is not an X11 one.
std::unique_ptr<KeyGrabs> make_key_grabs(Backend& backend);

// The X server's own view of the keyboard focus (x11_focus.cpp); false off X11.
// Whether the input focus is on the realized toplevel or on a window inside it. A keyboard
// grab never moves it, so a focus-out that leaves it there was caused by a grab.
bool x11_has_input_focus(GtkWidget* toplevel);
// A toplevel about to be hidden while it has the keyboard focus hands it to the pointer root,
// where the window manager takes it up: left on a withdrawn window, the focus falls back to its
// parent and, when the window manager's frame goes, to none, where no key reaches anyone, the
// global shortcuts' included.
void x11_release_focus(GtkWidget* toplevel);
// Whether `xevent` tells that the focus left `window` while a keyboard grab was active (the
// toolkit reports no focus change for that).
bool x11_focus_left_while_grabbed(const GdkXEvent* xevent, GdkWindow* window);
// Presents a window that opens on the user's request (a global shortcut, the tray icon or its
// menu) with the X server's time now: such a request reaches us without a timestamp of X's,
// and the toolkit's own last one is older than any focus change another client made since,
// so the server would refuse the focus and a window manager take it for a stale request.
void present_on_request(GtkWindow* window, unsigned delay_ms = 0);
// Whether the page of a framework window's toplevel has loaded (false for any other window, and
// while a page loads or after its web process ended) (backend.cpp).
bool window_page_loaded(GtkWindow* window);
// The window presented on a request that the X server has not given the focus yet (for a short
// while after the request), or none. Keys that were typed after the request, but reached the
// window that had the focus before it moved, belong to it.
GtkWindow* window_awaiting_focus();
// A notice in place of a window's page (page_notice.cpp): a heading, a line of text and a
// button that runs `on_action` (main) when chosen. Shown when made; focus_page_notice gives
// its button the keyboard focus once it is in a window.
GtkWidget* make_page_notice(const std::string& heading, const std::string& text, const std::string& action,
                            std::function<void()> on_action);
void focus_page_notice(GtkWidget* notice);
// What a notice shows, as the toolkit has it.
struct NoticeTexts {
  std::string heading;
  std::string text;
  std::string action;
  bool action_focused = false;  // the button has the window's keyboard focus
};
std::optional<NoticeTexts> read_page_notice(GtkWidget* notice);
// The notice a window shows in place of its page, or null (backend.cpp).
GtkWidget* page_notice_of(WebWindow& w);

// A transparent window's look on a screen that does not composite (panel_shape.cpp): there
// its clear pixels would show black, so the window is shaped to what its page paints, and
// unshaped again while a compositor runs. Follows compositing as it starts and stops.
// `keep_over_hide`: a showing starts from the card's shape it last had (also one painted
// unseen), not from nothing, so that it shows the card at once. `late_ms`: the test setting's
// delay of each snapshot (testing.h).
void shape_when_not_composited(GtkWidget* window, WebKitWebView* view, bool keep_over_hide, unsigned late_ms = 0);
// A toplevel shown where nobody sees it (panel_shape.cpp): on, it is shaped to nothing (no
// pixel shown, no pointer input), whatever its page paints and however compositing changes;
// off, it has the shape it had, or follows compositing again.
void set_unseen(GtkWidget* window, bool unseen);
// A window shown unseen that keeps its card's shape over a hide: a snapshot of its page now,
// the shape its next showing starts from; `done` runs once it came (or failed). False (and
// `done` never runs) where there is none to take.
bool snapshot_for_next_showing(GtkWidget* window, std::function<void()> done);

}  // namespace fw::gtk
