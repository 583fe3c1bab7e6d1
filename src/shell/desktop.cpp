/*
 * Builds, places, shows and re-creates the main window, and holds small start-up and event hooks
 * around it. build_main_window turns the first configured window record into a framework window,
 * overrides its URL and handlers, then positions it from the saved rectangle.
 * show_or_rebuild_main_window reuses a living window or calls that builder, on the main thread in
 * both cases. The managed DesktopState ties these together: its quitting flag decides whether a
 * close merely hides the window and whether a missing window may be built again.
 */
#include "shell/desktop.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "base/json.h"
#include "config/build_settings.h"
#include "shell/main_window_init_js.h"
#include "startup/startup.h"

namespace desktop {

namespace {

fw::TitleBarStyle to_fw(config::TitleBarStyle s) {
  switch (s) {
    case config::TitleBarStyle::visible: return fw::TitleBarStyle::Visible;
    case config::TitleBarStyle::transparent: return fw::TitleBarStyle::Transparent;
    case config::TitleBarStyle::overlay: return fw::TitleBarStyle::Overlay;
  }
  // Reached only by a value outside the listed enumerators. With no default label, the compiler
  // can warn when an enumerator is added.
  return fw::TitleBarStyle::Visible;
}

fw::BackgroundThrottling to_fw(config::BackgroundThrottling b) {
  switch (b) {
    case config::BackgroundThrottling::disabled: return fw::BackgroundThrottling::Disabled;
    case config::BackgroundThrottling::suspend: return fw::BackgroundThrottling::Suspend;
    case config::BackgroundThrottling::throttle: return fw::BackgroundThrottling::Throttle;
  }
  return fw::BackgroundThrottling::Throttle;
}

// The saved main-window rectangle of the preferences file, when it holds a sound one.
std::optional<SavedRect> saved_main_window(const fw::App& app) {
  // Each failure from here on (no path, no file, bad JSON, a missing member) gives the same answer
  // as having nothing saved, so the caller needs no error handling.
  auto path = settings_path(app);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = base::json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("main_window");
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  SavedRect r;
  // Pairs each key with the address of its field. One missing or non-numeric member rejects the
  // whole rectangle, so a half-filled one never gets out.
  for (auto [key, out] : {std::pair{"x", &r.x}, std::pair{"y", &r.y}, std::pair{"width", &r.width},
                          std::pair{"height", &r.height}}) {
    auto v = it->find(key);
    if (v == it->end() || !v->is_number()) return std::nullopt;
    *out = v->get<double>();
  }
  // Only the size must be positive. x and y may be negative, as on a monitor to the left of or
  // above the primary one.
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return r;
}

void on_main_window_event(fw::Window& window, fw::WindowEvent& event) {
  if (event.kind != fw::WindowEventKind::CloseRequested) return;
  // The main window hides on close while the application runs; once it is quitting the
  // close goes ahead.
  auto* state = window.app().try_state<DesktopState>();
  // Without managed state this test is false, and the close is still turned into a hide.
  if (state && state->quitting.load()) return;
  // Keeps the window and its page alive, so that show_or_rebuild_now can find it by label and
  // needs no rebuild.
  event.prevent_close();
  (void)window.hide();
}

void show_or_rebuild_now(fw::App& app) {
  // Stands before the lookup because it governs showing an existing window as well as building a
  // new one.
  if (!desktop_startup::allow_business(app, "main")) return;
  if (auto main = app.get_window("main")) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    return;
  }
  auto* state = app.try_state<DesktopState>();
  // Tested after the lookup: while quitting, an existing window is still shown, but a missing one
  // is not built again.
  if (state && state->quitting.load()) return;
  // The builder hands the window back hidden, so a successful result must be shown here.
  auto built = build_main_window(app);
  if (!built) {
    std::cerr << "重建主窗口失败: " << built.error() << "\n";
    return;
  }
  (void)built->show();
  (void)built->set_focus();
}

}  // namespace

void initialize_preferences(fw::App& app) {
  auto& state = app.state<DesktopState>();
  state.app_offline.store(false);
  // The lock covers the environment record only; app_offline is stored before it is taken.
  std::lock_guard lock(state.environment_lock);
  state.environment = Environment::production;
}

base::Status setup_tray(fw::App&) { return {}; }
base::Status setup_app_menu(fw::App&) { return {}; }
void register_saved_shortcut(fw::App&) {}

void show_or_rebuild_main_window(fw::App app) {
  // On the main thread the work is done before this returns. From another thread it is only
  // queued, so the caller can't count on a visible window afterwards.
  if (app.loop().is_main_thread()) {
    show_or_rebuild_now(app);
    return;
  }
  // The lambda holds its own copy of app, since this call may have returned by the time it runs.
  // It is mutable because show_or_rebuild_now takes a non-const reference.
  app.loop().post([app]() mutable { show_or_rebuild_now(app); });
}

fw::WindowConfig to_window_config(const config::MainWindowTemplate& t) {
  fw::WindowConfig w;
  w.label = t.label;
  w.url = t.url;
  w.title = t.title;
  w.width = t.width;
  w.height = t.height;
  w.x = t.x;
  w.y = t.y;
  w.center = t.center;
  w.resizable = t.resizable;
  w.maximizable = t.maximizable;
  w.minimizable = t.minimizable;
  w.closable = t.closable;
  w.decorations = t.decorations;
  w.transparent = t.transparent;
  w.shadow = t.shadow;
  w.always_on_top = t.always_on_top;
  w.skip_taskbar = t.skip_taskbar;
  w.focus = t.focus;
  w.focusable = t.focusable;
  w.visible = t.visible;
  w.fullscreen = t.fullscreen;
  w.maximized = t.maximized;
  w.title_bar_style = to_fw(t.title_bar_style);
  w.hidden_title = t.hidden_title;
  w.accept_first_mouse = t.accept_first_mouse;
  w.drag_drop = t.drag_drop_enabled;
  w.incognito = t.incognito;
  // An unset value leaves the default of fw::WindowConfig in place.
  if (t.background_throttling) w.background_throttling = to_fw(*t.background_throttling);
  w.user_agent = t.user_agent;
  w.create = t.create;
  return w;
}

std::string main_window_init_script(std::string_view version) {
  std::string script(MAIN_WINDOW_INIT_JS);
  const std::string marker = "__DESKTOP_VERSION__";
  auto at = script.find(marker);
  // The version passes through script_safe_version because it lands inside JavaScript text. Only
  // the first marker is replaced; a script without one is returned unchanged.
  if (at != std::string::npos) script.replace(at, marker.size(), config::script_safe_version(version));
  return script;
}

// Restores the size whenever one is saved, but the position only if a monitor still holds the
// whole rectangle. For a 1920 by 1080 monitor at 0,0, a saved 900 by 700 window at x 1800 would
// end at 2700, so it keeps its size and is centred instead.
void place_main_window(fw::Window& window, const std::optional<SavedRect>& saved,
                       const std::vector<fw::Monitor>& monitors) {
  const fw::Monitor* primary = nullptr;
  for (const auto& m : monitors) {
    if (m.primary) primary = &m;
  }
  // With no monitor flagged as primary, the first in the list stands in. With an empty list the
  // window is not moved at all.
  if (!primary && !monitors.empty()) primary = &monitors.front();
  if (saved) {
    (void)window.set_size(saved->width, saved->height);
    const fw::Rect rect{saved->x, saved->y, saved->width, saved->height};
    for (const auto& m : monitors) {
      if (m.area.contains(rect)) {
        (void)window.set_position(saved->x, saved->y);
        return;
      }
    }
  }
  if (primary) (void)window.center_on(*primary);
}

base::Result<fw::Window> build_main_window(fw::App& app) {
  const auto& ctx = app.product_context<config::AppContext>();
  if (ctx.configuration.windows.empty()) return base::err(std::string("no main window template"));
  fw::WindowConfig w = to_window_config(ctx.configuration.windows.front());
  // The page address comes from the start-up code, and a failure there ends the build before a
  // window exists. It replaces the URL copied from the template.
  auto url = desktop_startup::business_url(app, "main", "/today");
  if (!url) return base::err(std::move(url).error());
  w.url = std::move(*url);
  // These assignments must follow to_window_config, which would otherwise overwrite them with the
  // template's values.
  w.create = true;
  // Closing only hides this window, so its page must not be slowed while out of sight.
  w.background_throttling = fw::BackgroundThrottling::Disabled;
  w.init_scripts.push_back(main_window_init_script(ctx.configuration.identity.version));
  // Captures app by value because the handler outlives this call.
  w.on_navigation = [app](const std::string& target) { return desktop_startup::navigation_allowed(app, target); };
  w.on_new_window = [](const std::string&) {};
  w.on_window_event = on_main_window_event;
  auto built = app.build_window(std::move(w));
  if (!built) return built;
  (void)built->hide();
  // Runs after the hide, so that the resize and the move are not seen even if the template asks
  // for a visible window.
  place_main_window(*built, saved_main_window(app), app.monitors());
  return built;
}

void handle_global_shortcut(fw::App& app, const fw::Shortcut& shortcut) {
  // Neither panel exists before the shell lands; a press of a saved shortcut is matched
  // and then has nothing to toggle.
  auto& state = app.state<DesktopState>();
  std::optional<std::string> quick_add, tray;
  {
    // Both texts are copied under the lock, so parsing and comparing run without holding it.
    std::lock_guard lock(state.shortcut_lock);
    quick_add = state.quick_add_shortcut;
    tray = state.tray_shortcut;
  }
  for (const auto& text : {quick_add, tray}) {
    if (!text) continue;
    // A saved text that does not parse matches no key press and is passed over.
    auto parsed = fw::Shortcut::parse(*text);
    if (parsed && *parsed == shortcut) return;
  }
}

std::string current_base_url(const fw::App&) { return std::string(config::PRODUCTION_WEB_ORIGIN); }

std::optional<std::filesystem::path> settings_path(const fw::App& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "desktop-settings.json";
}

}  // namespace desktop

namespace desktop_autostart {

// Needs an exact match anywhere in the list, the program name included: "--background=1" does not
// count.
bool is_background_launch(const std::vector<std::string>& argv) {
  for (const auto& a : argv) {
    if (a == "--background") return true;
  }
  return false;
}

bool is_background_launch() {
  // Linux ends each argument in this file with a zero byte, so splitting on it yields one entry
  // per argument. If the file can't be opened, the list stays empty and the answer is false.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string arg;
  while (std::getline(in, arg, '\0')) argv.push_back(arg);
  return is_background_launch(argv);
}

}  // namespace desktop_autostart

namespace desktop_boot_diagnostics {

void page_load(fw::App&, fw::PageLoadStage stage) {
  // The record is built and dropped: nothing is kept of page loads in this build.
  base::json::Json record = base::json::Json::object();
  record["stage"] = stage == fw::PageLoadStage::Started ? "page-load-started" : "page-load-finished";
  (void)record;
}

}  // namespace desktop_boot_diagnostics

namespace desktop_notifications {

base::Status setup(fw::App& app) {
  // The state must be managed before other code looks it up through the app.
  app.manage(std::make_shared<NotificationState>());
  return {};
}

}  // namespace desktop_notifications
