// The desktop shell: the service's base URL, the caller check of the settings commands, the
// main window, the quick-add and tray panels, the tray icon and its menu, the application
// menu and settings routing, the global shortcuts, launch at login and the diagnostics hooks.
//
// Everything that touches a window runs on the main thread; the few operations that other
// threads may call say "any" and hand their work to the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "config/app_context.h"
#include "framework/app.h"
#include "framework/cookies.h"
#include "framework/desktop_platform.h"
#include "framework/plugins.h"
#include "shell/desktop_environment.h"
#include "shell/desktop_settings.h"
#include "shell/desktop_state.h"

namespace desktop {

using LogicalRect = fw::Rect;
using Json = base::json::Json;

inline constexpr const char* MAIN_LABEL = "main";
inline constexpr const char* QUICK_ADD_LABEL = "quick-add";
inline constexpr const char* QUICK_ADD_PATH = "/desktop/quick-add";
inline constexpr double QUICK_ADD_WIDTH = 880;
inline constexpr double QUICK_ADD_HEIGHT = 720;
inline constexpr const char* TRAY_LABEL = "tray";
inline constexpr const char* TRAY_PATH = "/desktop/tray";
inline constexpr double TRAY_WIDTH = 370;
inline constexpr double TRAY_HEIGHT = 700;
inline constexpr const char* TRAY_ID = "tray";
// The web process that the main window and the panels share.
inline constexpr const char* BUSINESS_PROCESS_GROUP = "business";
inline constexpr const char* UNTRUSTED_CALLER = "此页面无权访问桌面设置";

// ---- state, base URL, caller check (any thread unless said)

desktop_environment::EnvironmentConfig current_environment(const fw::App& app);
// The production web origin, without a trailing slash; the same before and after start-up.
std::string current_base_url(const fw::App& app);
// The setup hook's reset: the production environment.
void initialize_preferences(fw::App& app);
// main: the calling window's page must be one of the application's own.
base::Status require_trusted_caller(const fw::App& app, const fw::Window& window);

// ---- navigation of the business windows (main)

// The web view's current URL, or none (no page yet, unreadable, unparsable).
std::optional<base::Url> safe_window_url(const fw::Window& window);
// Hands a URL that a business window may not load to the system: http, https and mailto
// go to the opener; anything else is refused and reported on the standard error stream.
void open_externally(fw::App& app, const std::string& url);
// The navigation handler of a business window; the main window's clears settings_ready.
std::function<bool(const std::string&)> business_navigation_handler(fw::App app, bool main_window);
std::function<void(const std::string&)> new_window_handler(fw::App app);

// ---- main window

// The marker script of the business windows for `version` (only letters, digits, "+", "-"
// and "." of it are kept).
std::string desktop_marker_script(std::string_view version);
// main: builds the main window hidden and placed, or answers why it could not.
base::Result<fw::Window> build_main_window(fw::App& app);
// any: shows the main window, or builds it again when it is gone.
void show_or_rebuild_main_window(fw::App app);
// main
void save_main_window_rect(fw::App& app);
void center_main_window_on_primary(fw::Window& window, std::optional<std::pair<double, double>> size);
void restore_main_keyboard_focus(fw::App& app);
// any: the work runs later on the main thread.
void resign_app_activation(fw::App app);
// True when one monitor's rectangle holds all of `rect` (edges included).
bool rect_fits_a_monitor(const MainWindowRect& rect, const std::vector<fw::Monitor>& monitors);

// The framework form of a window record of the configuration.
fw::WindowConfig to_window_config(const config::MainWindowTemplate& t);

// ---- monitor geometry (main)

std::optional<std::pair<double, double>> cursor_logical(fw::App& app);
// A point in physical pixels in logical points, at the primary monitor's scale.
std::pair<double, double> logical_point(const fw::App& app, std::pair<double, double> physical);
std::optional<LogicalRect> primary_bounds(const fw::App& app);
std::optional<LogicalRect> cursor_monitor_bounds(fw::App& app);
// The first monitor (in the system's order) whose rectangle holds the point, right and
// bottom edges excluded.
std::optional<LogicalRect> monitor_containing(const std::vector<fw::Monitor>& monitors, double x, double y);

// ---- floating panels (main unless said)

// paint_unseen: the panel paints its page's first frames where nobody sees it (paint_hidden).
std::optional<fw::Window> get_or_build_child(fw::App& app, const std::string& label, const std::string& path,
                                             double width, double height, bool paint_unseen = false);
void remember_main_frontmost(fw::App& app, const std::string& label);
void ensure_on_path(fw::App& app, fw::Window& panel, const std::string& path);
void focus_child(fw::App& app, fw::Window& panel);
// any: the work runs on the main thread.
void close_panel(fw::App app, const std::string& label, std::optional<std::uint64_t> expected_generation);
std::optional<std::uint64_t> get_quick_add_session(fw::App& app);

// any
void show_quick_add(fw::App app);
// any: once the main page has loaded, both panels are built hidden (where business windows
// may open), so that a first showing only maps a page that is ready for the keys. With
// `paint_unseen`, quick add paints its page's first frames where nobody sees it, so that its
// first showing draws the typed keys as quickly as a later one.
void prepare_panels(fw::App app, bool paint_unseen = true);
void show_quick_add_on_main(fw::App& app);
void hide_quick_add(fw::App& app, std::optional<std::uint64_t> session);

// ---- pages whose web process ended (main)

// The page of the business window `label` is gone with its web process (its window's
// WebProcessEnded). Every page of that end is loaded again once they have all reported it;
// at the third end within PAGE_END_WINDOW, reloading stops and the main window shows the
// failure notice, whose retry loads them again.
void business_page_ended(fw::App& app, const std::string& label);
// Whether the pages are in that failed state.
bool business_pages_failed(const fw::App& app);
inline constexpr std::size_t PAGE_ENDS_BEFORE_FAILURE = 3;
inline constexpr std::chrono::seconds PAGE_END_WINDOW{60};
inline constexpr const char* PAGES_FAILED_HEADING = "页面已停止运行";
inline constexpr const char* PAGES_FAILED_TEXT =
    "显示页面的网页进程接连意外退出，已暂停自动重新载入。请重试；如果仍然失败，请退出 Tamblor 后重新打开。";
inline constexpr const char* PAGES_FAILED_ACTION = "重试";

// ---- tray (main unless said)

base::Status setup_tray(fw::App& app);
void handle_tray_menu_event(fw::App& app, const std::string& item_id);
void handle_tray_icon_event(fw::App& app, const fw::TrayEvent& event);
// any
// `clicked_at`: where a click on the icon was, in logical points, when the desktop reports it
// apart from the pointer (Capability::TrayClickAtPointer); otherwise the pointer tells.
void toggle_tray_window(fw::App app, bool from_keyboard,
                        std::optional<std::pair<double, double>> clicked_at = std::nullopt);
void toggle_tray_window_on_main(fw::App& app, bool from_keyboard,
                                std::optional<std::pair<double, double>> clicked_at = std::nullopt);
// The tray panel's left edge for an anchor and a monitor.
double tray_panel_x(std::optional<std::pair<double, double>> anchor, const LogicalRect& monitor);
// The bottom of the menu bar on `monitor`, measured in the screens (bottom-left coordinates).
double menu_bar_bottom(const std::vector<fw::ScreenInfo>& screens, const LogicalRect& monitor);
// The placement line written each time the tray panel is placed (without the line feed).
std::string tray_placement_line(bool from_keyboard, std::optional<std::pair<double, double>> anchor, double x, double y,
                                const LogicalRect& monitor, double menu_bar_bottom);
// any
void remove_tray_outside_click_monitor(fw::App& app);
void install_tray_outside_click_monitor(fw::App& app);
void handle_tray_outside_click(fw::App& app, const fw::MouseEvent& event);

// ---- application menu and settings routing (main)

base::Status setup_app_menu(fw::App& app);
void handle_app_menu_event(fw::App& app, const std::string& item_id);
void open_settings(fw::App& app, const std::string& tab);

// ---- global shortcuts (main)

base::Status apply_shortcut(fw::App& app, const std::optional<std::string>& text, bool tray);
std::optional<std::string> current_quick_add(const fw::App& app);
std::optional<std::string> current_tray(const fw::App& app);
void register_saved_shortcut(fw::App& app);
void register_shortcut(fw::App& app, const std::string& text, bool tray);
void handle_global_shortcut(fw::App& app, const fw::Shortcut& pressed);

// ---- the preferences answer and diagnostics

Json preferences_answer(fw::App& app);
Json preferences_answer_with(fw::App& app, std::optional<bool> autostart, std::optional<std::string> autostart_error);
bool is_tamblor_session_cookie(const fw::Cookie& cookie);
// "2026-01-31 8:05:09.0 +00:00:00" for a UTC instant in whole seconds.
std::string cookie_expiry_text(std::int64_t unix_seconds);

// The tray icon's pixels: 512 × 512 RGBA, rows from the top.
const std::vector<std::uint8_t>& tray_image();

}  // namespace desktop

namespace desktop_autostart {

// main: launch at login is on, or why its state cannot be read.
base::Result<bool> is_enabled(fw::App& app);
// main: changes the registration; the state the system reports afterwards.
base::Result<bool> set_enabled(fw::App& app, bool enabled);
// A launch in the background: "--background" among the process's arguments, or a launch
// by the system as a login item.
bool is_background_launch();
bool is_background_launch(const std::vector<std::string>& argv, const std::optional<fw::LaunchEvent>& event);

}  // namespace desktop_autostart

namespace desktop_boot_diagnostics {
void bootstrap(std::string_view stage);
void page_load(fw::App& app, fw::PageLoadStage stage);
}  // namespace desktop_boot_diagnostics

namespace desktop_notifications {
// Registers NotificationState and installs the delegate on the notification centre.
base::Status setup(fw::App& app);
}  // namespace desktop_notifications
