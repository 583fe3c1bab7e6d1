// The desktop facilities around the windows: native window levels and key focus, application
// activation, the pointer and the screens, the frontmost application and its windows, the
// tray icon, menus, a global mouse-down monitor, the notification centre and the login item.
//
// One interface, owned by the application's backend; the headless backend fills it in process
// and lets tests and the headless driver script and fail every answer
// (framework/headless/desktop_control.h). Reach it with fw::desktop(app). Where a desktop may
// lack a facility, ask App::supports first. Methods are main-thread only unless their comment
// says "any".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/window.h"

namespace fw {

class App;

// ---- native windows --------------------------------------------------------------------

// The native side of one window, handed to a task that runs on the main thread.
class NativeView {
 public:
  virtual ~NativeView() = default;
  virtual bool is_visible() const = 0;
  virtual bool is_key() const = 0;
  virtual void set_hides_on_deactivate(bool hides) = 0;
  virtual void set_level(int level) = 0;
  // Makes the window the key window and brings it to the front.
  virtual void make_key_and_order_front() = 0;
  // Sends the window behind the other windows.
  virtual void order_back() = 0;
  // Gives the web view the keyboard focus; false when the window refuses.
  virtual bool make_webview_first_responder() = 0;
  // The window's frame in screen coordinates (origin at the bottom left of the primary screen).
  virtual Rect screen_frame() const = 0;
};

// The pop-up menu window level: above normal and floating windows.
inline constexpr int POPUP_MENU_WINDOW_LEVEL = 101;

// ---- screens and the window server ---------------------------------------------------------

struct ScreenInfo {
  Rect frame;          // screen coordinates, origin bottom left of the primary screen
  Rect visible_frame;  // without the menu bar and the dock
};

// One entry of the window server's list of on-screen windows. A missing member is absent.
struct WindowListEntry {
  std::optional<int64_t> owner_pid;
  std::optional<int64_t> layer;
  std::optional<double> x, y, width, height;  // top-left coordinates
};

// ---- tray and menus -------------------------------------------------------------------------

struct MenuItem {
  enum class Kind { Normal, Separator, Predefined, Submenu };
  Kind kind = Kind::Normal;
  std::string id;  // Normal
  std::string title;
  bool enabled = true;
  std::optional<std::string> accelerator;  // Normal: "CmdOrCtrl+," style
  std::string predefined;                  // Predefined: "services", "hide", "hide_others", "show_all", "quit",
                                           // "undo", "redo", "cut", "copy", "paste", "select_all"
  std::vector<MenuItem> items;             // Submenu

  static MenuItem normal(std::string id, std::string title, std::optional<std::string> accelerator = std::nullopt) {
    MenuItem m;
    m.id = std::move(id);
    m.title = std::move(title);
    m.accelerator = std::move(accelerator);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
  }
  static MenuItem standard(std::string which) {
    MenuItem m;
    m.kind = Kind::Predefined;
    m.predefined = std::move(which);
    return m;
  }
  static MenuItem submenu(std::string title, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.title = std::move(title);
    m.items = std::move(items);
    return m;
  }
};

// main: a menu item was chosen (tray menu or application menu); every handler sees every event.
using MenuHandler = std::function<void(App&, const std::string& item_id)>;

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;  // Click only
  double x = 0, y = 0;                        // physical pixels
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  const uint8_t* rgba = nullptr;  // referenced, not copied
  int width = 0;
  int height = 0;
  bool template_image = false;
  MenuHandler on_menu;                                   // added to the application's menu handlers
  std::function<void(App&, const TrayEvent&)> on_event;  // main
};

// ---- global mouse monitor -------------------------------------------------------------------

inline constexpr uint32_t MOUSE_LEFT_DOWN = 0x2;
inline constexpr uint32_t MOUSE_RIGHT_DOWN = 0x8;
inline constexpr uint32_t MOUSE_OTHER_DOWN = 0x2000000;

struct MouseEvent {
  uint32_t type = MOUSE_LEFT_DOWN;  // one of the mask bits
  double x = 0, y = 0;              // screen coordinates, as NativeView::screen_frame
};

// main. The application is handed in, so a stored handler need not hold it.
using MouseMonitorHandler = std::function<void(App&, const MouseEvent&)>;

// ---- notifications --------------------------------------------------------------------------

// Authorization status as the centre reports it: 0 not determined, 1 denied, 2 authorized,
// 3 provisional, 4 ephemeral; other values may appear.
using AuthorizationStatus = int64_t;

inline constexpr uint32_t AUTH_OPTION_SOUND = 2;
inline constexpr uint32_t AUTH_OPTION_ALERT = 4;
inline constexpr uint32_t PRESENT_SOUND = 2;
inline constexpr uint32_t PRESENT_LIST = 8;
inline constexpr uint32_t PRESENT_BANNER = 16;
inline constexpr const char* DEFAULT_ACTION = "com.apple.UNNotificationDefaultActionIdentifier";
inline constexpr const char* DISMISS_ACTION = "com.apple.UNNotificationDismissActionIdentifier";

struct NotificationContent {
  std::string title;
  std::string body;
  bool default_sound = false;
};

// Receives the centre's callbacks, on a thread of the centre's choosing.
class NotificationDelegate {
 public:
  virtual ~NotificationDelegate() = default;
  // Answers the presentation options of a notification shown while the application is frontmost.
  virtual void will_present(const std::string& identifier, std::function<void(uint32_t options)> done) = 0;
  // The user acted on a notification; `done` must be called exactly once.
  virtual void did_receive(const std::string& action, const std::string& identifier, std::function<void()> done) = 0;
};

// Completion callbacks may run on any thread, late, or never; a callback that the centre
// drops without calling is destroyed unanswered.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // any
  virtual void get_authorization_status(std::function<void(AuthorizationStatus)> done) = 0;
  virtual void request_authorization(uint32_t options,
                                     std::function<void(bool granted, std::optional<std::string> error)> done) = 0;
  virtual void add(const std::string& identifier, const NotificationContent& content,
                   std::function<void(std::optional<std::string> error)> done) = 0;
  // The centre holds its delegate weakly: the caller keeps it alive.
  virtual void set_delegate(std::weak_ptr<NotificationDelegate> delegate) = 0;
};

// ---- login item -------------------------------------------------------------------------------

enum class LoginItemStatus : int { NotRegistered = 0, Enabled = 1, RequiresApproval = 2, NotFound = 3 };

// The system's registration of the application as a login item.
class LoginItems {
 public:
  virtual ~LoginItems() = default;
  // Any value; values outside the enumeration may appear.
  virtual int status() = 0;
  virtual base::Status register_item() = 0;
  virtual base::Status unregister_item() = 0;
  // Opens the system's settings at its login items.
  virtual void open_settings() = 0;
};

// The launch request the application is handling now, if the platform tells one.
struct LaunchEvent {
  uint32_t event_id = 0;                   // 'oapp' for an open-application event
  std::optional<uint32_t> prop_data_enum;  // the enum code of its 'prdt' parameter
  bool has_login_item_param = false;       // a parameter under 'lgit'
  bool has_service_item_param = false;     // a parameter under 'svit'
};

constexpr uint32_t four_char_code(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}

// The login item of a Linux desktop: an XDG autostart entry "<config home>/autostart/<id>.desktop"
// that starts `executable` with "--background". No config home or no executable: NotFound.
std::unique_ptr<LoginItems> xdg_login_items(std::optional<std::filesystem::path> config_home, std::string identifier,
                                            std::string name, std::optional<std::filesystem::path> executable);
// "$XDG_CONFIG_HOME", else "$HOME/.config"; none without either.
std::optional<std::filesystem::path> xdg_config_home();
// The running executable's path (/proc/self/exe), which the login item starts; none when
// it cannot be read.
std::optional<std::filesystem::path> own_executable();

// ---- the whole ----------------------------------------------------------------------------------

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;

  // main: runs `task` with the window's native view now, or fails (window gone, no native view).
  virtual base::Status with_native(const Window& window, const std::function<void(NativeView&)>& task) = 0;

  // main: application activation.
  virtual bool app_is_active() const = 0;
  virtual void activate_app(bool ignoring_other_apps) = 0;
  virtual void deactivate_app() = 0;

  // main: the pointer in physical pixels, top-left coordinates.
  virtual std::optional<std::pair<double, double>> cursor_position() = 0;
  // main: the screens in screen coordinates (bottom left), primary first.
  virtual std::vector<ScreenInfo> screens() = 0;
  // main: the frontmost application's process id.
  virtual std::optional<int64_t> frontmost_pid() = 0;
  // main: on-screen windows without desktop elements, front to back; none when unreadable.
  virtual std::optional<std::vector<WindowListEntry>> window_list() = 0;

  // main: the tray icons.
  virtual base::Status build_tray(TrayIconSpec spec) = 0;
  virtual bool has_tray(const std::string& id) const = 0;
  virtual base::Status set_tray_visible(const std::string& id, bool visible) = 0;

  // main: the application menu and the application-wide menu handlers.
  virtual base::Status set_app_menu(std::vector<MenuItem> menu) = 0;
  virtual void add_menu_handler(MenuHandler handler) = 0;

  // main: a monitor of mouse-downs addressed to other applications; none when refused.
  virtual std::optional<uint64_t> add_global_mouse_monitor(uint32_t mask, MouseMonitorHandler handler) = 0;
  virtual void remove_global_mouse_monitor(uint64_t token) = 0;

  // any: the notification centre; null when the process is not a packaged application.
  virtual NotificationCenter* notification_center() = 0;
  // main: opens the system's notification settings and waits; the opener's exit status, or
  // the text of why it could not be started.
  virtual base::Result<int> open_notification_settings() = 0;

  // main
  virtual LoginItems& login_items() = 0;
  virtual std::optional<LaunchEvent> current_launch_event() = 0;
};

// any: the desktop facilities of `app`'s backend.
DesktopPlatform& desktop(const App& app);

}  // namespace fw
