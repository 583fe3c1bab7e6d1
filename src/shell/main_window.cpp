// The main window: built hidden by the start-up plan, hidden instead of closed, placed from
// the saved frame, and given back the keyboard focus whenever it becomes key.
#include <cmath>
#include <iostream>

#include "shell/desktop.h"
#include "shell/main_window_init_js.h"
#include "shell/startup_gates.h"

namespace desktop {

namespace {

fw::TitleBarStyle to_fw(config::TitleBarStyle s) {
  switch (s) {
    case config::TitleBarStyle::visible: return fw::TitleBarStyle::Visible;
    case config::TitleBarStyle::transparent: return fw::TitleBarStyle::Transparent;
    case config::TitleBarStyle::overlay: return fw::TitleBarStyle::Overlay;
  }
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

// Without managed state the application counts as not quitting, so a close request is still turned
// into a hide.
bool is_quitting(const fw::App& app) {
  auto* state = app.try_state<DesktopState>();
  return state && state->quitting.load();
}

void on_main_window_event(fw::Window& window, fw::WindowEvent& event) {
  fw::App app = window.app();
  if (!app) return;
  switch (event.kind) {
    case fw::WindowEventKind::CloseRequested: {
      // During a quit the handler returns before prevent_close, so the window is allowed to close.
      if (is_quitting(app)) return;
      event.prevent_close();
      // The frame is stored before the window is hidden. A failed hide is only logged, and the
      // close stays prevented.
      save_main_window_rect(app);
      if (auto main = app.get_window(MAIN_LABEL)) {
        if (auto st = main->hide(); !st) std::cerr << "隐藏主窗失败: " << st.error() << "\n";
      }
      return;
    }
    case fw::WindowEventKind::Focused:
      if (event.focused) {
        restore_main_keyboard_focus(app);
      } else {
        // Moves and resizes are not saved as they happen, so losing the focus is, besides a close
        // request, the moment when a new frame reaches the preferences.
        save_main_window_rect(app);
      }
      return;
    case fw::WindowEventKind::WebProcessEnded: business_page_ended(app, MAIN_LABEL); return;
    default: return;
  }
}

// Must run on the main thread; show_or_rebuild_main_window sees to that. The gate is asked first,
// then an existing window is reused, and only when there is none is a new one built. The quitting
// check guards the rebuild alone, so no fresh window appears while the application is ending.
void show_or_rebuild_now(fw::App& app) {
  if (!startup_gates(app).allow_business(app, MAIN_LABEL)) return;
  if (auto main = app.get_window(MAIN_LABEL)) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    return;
  }
  if (is_quitting(app)) return;
  auto built = build_main_window(app);
  if (!built) {
    std::cerr << "重建主窗口失败: " << built.error() << "\n";
    return;
  }
  (void)built->show();
  (void)built->set_focus();
}

}  // namespace

std::string desktop_marker_script(std::string_view version) {
  // Only ASCII letters, digits, '+', '-' and '.' survive, so no quote, backslash or line break
  // from the version can enter the script text: "1.2 'b'" becomes "1.2b".
  std::string kept;
  for (char c : version) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (ok) kept += c;
  }
  std::string script(MAIN_WINDOW_INIT_JS);
  while (!script.empty() && (script.back() == '\n' || script.back() == '\r')) script.pop_back();
  const std::string marker = "__DESKTOP_VERSION__";
  // Replaces the first occurrence only; a script without the marker is returned as it is.
  if (auto at = script.find(marker); at != std::string::npos) script.replace(at, marker.size(), kept);
  return script;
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
  // An unset template value leaves the framework configuration's own default in place.
  if (t.background_throttling) w.background_throttling = to_fw(*t.background_throttling);
  w.user_agent = t.user_agent;
  w.create = t.create;
  return w;
}

// The whole rectangle must lie inside a single monitor, edges included. On a 1440-point-wide
// monitor at x 0, a 1280-point-wide window at x 200 would end at 1480 and is refused, and so is
// one that spans two monitors.
bool rect_fits_a_monitor(const MainWindowRect& r, const std::vector<fw::Monitor>& monitors) {
  for (const auto& m : monitors) {
    const auto& a = m.area;
    if (a.x <= r.x && a.y <= r.y && r.x + r.width <= a.x + a.width && r.y + r.height <= a.y + a.height) return true;
  }
  return false;
}

// Starts from the first window template and overrides what the shell must control: the page
// address, visibility, throttling, process group and handlers. The window is returned still
// hidden, so the caller has to show it. A refused address, a failed build or a failed hide is
// returned as an error, while failures in sizing and placing are ignored.
base::Result<fw::Window> build_main_window(fw::App& app) {
  const auto& ctx = app.product_context<config::AppContext>();
  if (ctx.configuration.windows.empty()) return base::err(std::string("no main window template"));
  fw::WindowConfig w = to_window_config(ctx.configuration.windows.front());
  auto url = startup_gates(app).business_url(app, MAIN_LABEL, "/today");
  if (!url) return base::err(std::move(url).error());
  w.url = std::move(*url);
  // Set whatever the template says, so the window isn't seen before it has its size and place.
  w.visible = false;
  w.create = true;
  w.background_throttling = fw::BackgroundThrottling::Disabled;
  w.web_process_group = BUSINESS_PROCESS_GROUP;
  w.init_scripts.push_back(desktop_marker_script(ctx.configuration.identity.version));
  w.on_navigation = business_navigation_handler(app, true);
  w.on_new_window = new_window_handler(app);
  // Placing the window below raises no event the handler acts on (moves and resizes save
  // nothing, and the hidden window never had the focus), so it can be installed with it.
  w.on_window_event = on_main_window_event;
  auto built = app.build_window(std::move(w));
  if (!built) return built;
  if (auto st = built->hide(); !st) return base::err(st.error());

  const auto saved = load_settings(app).main_window;
  if (saved) {
    (void)built->set_size(saved->width, saved->height);
    const auto monitors = app.monitors();
    // The saved size is applied in either case; only the position depends on the monitors present
    // now. A frame saved on a display that has since been unplugged is therefore centred on the
    // primary one at its old size.
    if (rect_fits_a_monitor(*saved, monitors)) {
      (void)built->set_position(saved->x, saved->y);
    } else {
      center_main_window_on_primary(*built, std::pair{saved->width, saved->height});
    }
  } else {
    center_main_window_on_primary(*built, std::nullopt);
  }
  return built;
}

// Uses the given size, else the window's inner size, else 1280 by 960. On a 1920 by 1080 display
// at the origin, that last size gives the position (320, 60). With no primary display the window
// stays where it is.
void center_main_window_on_primary(fw::Window& window, std::optional<std::pair<double, double>> size) {
  double width = 1280, height = 960;
  if (size) {
    width = size->first;
    height = size->second;
  } else if (auto inner = window.inner_size()) {
    width = inner->width;
    height = inner->height;
  }
  auto primary = primary_bounds(window.app());
  if (!primary) return;
  (void)window.set_position(primary->x + (primary->width - width) / 2, primary->y + (primary->height - height) / 2);
}

// On the main thread the window is handled before this returns. From any other thread the work is
// only posted, so the caller can't count on the window existing afterwards; the closure keeps its
// own copy of the app handle for that later run.
void show_or_rebuild_main_window(fw::App app) {
  if (app.loop().is_main_thread()) {
    show_or_rebuild_now(app);
    return;
  }
  app.loop().post([app]() mutable { show_or_rebuild_now(app); });
}

void save_main_window_rect(fw::App& app) {
  auto main = app.get_window(MAIN_LABEL);
  if (!main) return;
  auto minimized = main->is_minimized();
  auto maximized = main->is_maximized();
  // A minimized or maximized frame would overwrite the normal one that the next build should
  // restore. A query that fails counts as "no" and doesn't stop the save.
  if ((minimized && *minimized) || (maximized && *maximized)) return;
  auto pos = main->outer_position();
  auto size = main->inner_size();
  if (!pos || !size) return;
  const MainWindowRect rect{pos->x, pos->y, size->width, size->height};
  // JSON has no number for NaN or infinity, so such a frame is dropped before the file is touched.
  if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) || !std::isfinite(rect.height))
    return;
  auto* state = app.try_state<DesktopState>();
  if (!state) return;
  // Held from the load to the save: otherwise a shortcut stored by another writer in between would
  // be overwritten with the older value loaded here.
  std::lock_guard lock(state->preferences_lock);
  auto settings = load_settings(app);
  settings.main_window = rect;
  (void)save_settings(app, settings);
}

void restore_main_keyboard_focus(fw::App& app) {
  auto main = app.get_window(MAIN_LABEL);
  if (!main) return;
  auto& platform = fw::desktop(app);
  auto st = platform.with_native(*main, [&](fw::NativeView& view) {
    if (!app.loop().is_main_thread()) return;
    // A window that is not key or not visible is left alone, so this doesn't pull the focus to a
    // window in the background. The application is activated only when it isn't active already.
    if (!view.is_key() || !view.is_visible()) return;
    if (!platform.app_is_active()) platform.activate_app(true);
    if (!view.make_webview_first_responder()) std::cerr << "恢复主窗口输入焦点失败: WebView 未接受键盘焦点\n";
  });
  if (!st) std::cerr << "恢复主窗口输入焦点失败: " << st.error() << "\n";
}

void resign_app_activation(fw::App app) {
  // Posted even when called on the main thread, so it runs from the loop and not inside the
  // caller. The main window is sent to the back before the application gives up its active state.
  app.loop().post([app]() mutable {
    if (!app.loop().is_main_thread()) return;
    auto& platform = fw::desktop(app);
    if (auto main = app.get_window(MAIN_LABEL)) {
      (void)platform.with_native(*main, [](fw::NativeView& view) { view.order_back(); });
    }
    platform.deactivate_app();
  });
}

}  // namespace desktop
