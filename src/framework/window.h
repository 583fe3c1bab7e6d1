// Windows and their web views. Every window carries exactly one web view with the same label.
// Handles are cheap to copy; a handle whose window was destroyed answers errors, never crashes.
// Methods are main-thread only unless their comment says "any".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace fw {

class App;
class Window;
class Webview;
class CookieStore;
class PageChannel;

namespace detail {
struct AppCore;
struct WindowRec;
}  // namespace detail

// Logical points (device pixels divided by the monitor's scale factor).
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
  // True when `inner` lies wholly inside this rectangle.
  bool contains(const Rect& inner) const {
    return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width && inner.y + inner.height <= y + height;
  }
};

struct Monitor {
  std::string name;
  Rect area;       // logical points
  Rect work_area;  // logical points, without panels and docks
  double scale_factor = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class PageLoadStage { Started, Finished };

// WebProcessEnded: the web process of the window's page ended (an engine crash, the system
// out of memory, the process killed). The page is gone: what it asked for is answered
// nowhere, its listeners and channels went with it, and the window shows nothing of it until
// its web view loads a page again (Webview::reload).
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged, WebProcessEnded };

class WindowEvent {
 public:
  WindowEventKind kind = WindowEventKind::Moved;
  bool focused = false;     // Focused
  Rect geometry;            // Moved / Resized: the outer rectangle after the change
  double scale_factor = 1;  // ScaleFactorChanged

  // CloseRequested only: keep the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// A notice the application shows in a window in place of its page: a heading, a line of text
// and one button. The toolkit draws it, so it shows whatever state the page and its web
// process are in. The button has the keyboard focus; choosing it runs `on_action` (main).
struct WindowNotice {
  std::string heading;
  std::string text;
  std::string action;
  std::function<void(Window&)> on_action;
};

struct WindowConfig {
  std::string label;
  std::string url;  // absolute URL, or a path inside the application (resolved against the bundle origin)
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  // Built hidden to be shown at once on request (a panel): each page that loads while the window
  // is hidden paints its first frames in a showing nobody sees, so that the window's first real
  // showing draws what is typed into it as quickly as every later one (backends with a screen).
  bool paint_hidden = false;
  bool fullscreen = false;
  bool maximized = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool drag_drop = true;
  bool incognito = false;
  std::optional<BackgroundThrottling> background_throttling;
  std::optional<std::string> user_agent;
  std::vector<std::string> init_scripts;
  // Windows of one profile with the same non-empty group share one web process (their pages
  // must be of one site); empty: a process of its own.
  std::string web_process_group;
  // main: called before each top-level navigation; false refuses it.
  std::function<bool(const std::string& url)> on_navigation;
  // main: a page asked for a new window; the framework never opens one itself.
  std::function<void(const std::string& url)> on_new_window;
  // main: window events of this window.
  std::function<void(Window&, WindowEvent&)> on_window_event;
  // Built at start (templates only; build_window always builds).
  bool create = true;
};

class Window {
 public:
  Window() = default;
  // any
  const std::string& label() const;
  // any: false once the window is destroyed.
  bool is_alive() const;
  Webview webview() const;
  App app() const;

  base::Status show();
  base::Status hide();
  // Raises CloseRequested; the window is destroyed unless a handler prevents it.
  base::Status close();
  base::Status destroy();
  base::Status set_focus();
  base::Status minimize();
  base::Status unminimize();
  base::Status maximize();
  base::Status unmaximize();
  base::Status set_fullscreen(bool on);
  base::Status set_decorations(bool on);
  base::Status set_title(std::string title);
  base::Status set_size(double width, double height);
  base::Status set_position(double x, double y);
  // Centres the window on its current monitor (the primary monitor when it is on none).
  base::Status center();
  base::Status center_on(const Monitor& monitor);
  // Shows `notice` in place of the page (replacing any notice shown), until hide_notice.
  base::Status show_notice(WindowNotice notice);
  // The page again; nothing when no notice is shown.
  base::Status hide_notice();

  base::Result<bool> is_visible() const;
  base::Result<bool> is_focused() const;
  base::Result<bool> is_minimized() const;
  base::Result<bool> is_maximized() const;
  base::Result<bool> is_fullscreen() const;
  base::Result<bool> is_decorated() const;
  base::Result<std::string> title() const;
  base::Result<Rect> outer_position() const;  // x, y only
  base::Result<Rect> inner_size() const;      // width, height only
  base::Result<Rect> geometry() const;        // outer rectangle
  base::Result<double> scale_factor() const;
  base::Result<std::optional<Monitor>> current_monitor() const;

  bool operator==(const Window& o) const { return rec_ == o.rec_; }

 private:
  friend struct detail::AppCore;
  friend class App;
  friend class Webview;
  Window(std::weak_ptr<detail::AppCore> core, std::shared_ptr<detail::WindowRec> rec)
      : core_(std::move(core)), rec_(std::move(rec)) {}
  std::weak_ptr<detail::AppCore> core_;
  std::shared_ptr<detail::WindowRec> rec_;
};

class Webview {
 public:
  Webview() = default;
  // any
  const std::string& label() const;
  // any
  bool is_alive() const;
  App app() const;
  // The window this web view fills; none once it is destroyed.
  std::optional<Window> window() const;
  base::Result<std::string> url() const;
  // any: the same URL, read where the caller is; none once the web view is gone.
  std::optional<std::string> current_url() const;
  base::Status navigate(std::string url);
  // Loads the page at its present address again (where its own history moved it, too); on a
  // page whose web process ended, in a new one.
  base::Status reload();
  base::Status eval(std::string script);
  // The cookie store of this web view's profile (incognito web views have their own).
  CookieStore& cookies() const;
  // main: a page channel from its reference in a call's arguments (the string "__CHANNEL__:<id>").
  base::Result<PageChannel> channel(const nlohmann::ordered_json& ref) const;

  bool operator==(const Webview& o) const { return rec_ == o.rec_; }

 private:
  friend struct detail::AppCore;
  friend class App;
  friend class Window;
  Webview(std::weak_ptr<detail::AppCore> core, std::shared_ptr<detail::WindowRec> rec)
      : core_(std::move(core)), rec_(std::move(rec)) {}
  std::weak_ptr<detail::AppCore> core_;
  std::shared_ptr<detail::WindowRec> rec_;
};

}  // namespace fw
