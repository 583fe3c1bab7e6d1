// The tray icon with its menu and visibility, the tray panel's toggle and placement, and the
// monitor that closes the panel on the first click in another application.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>

#include "shell/desktop.h"

namespace desktop {

namespace {

// A pointer toggle less than 300 ms after the recorded hiding is dropped, so a click whose press
// hid the panel does not bring it back on release.
constexpr auto TRAY_DEBOUNCE = std::chrono::milliseconds(300);
constexpr double TRAY_ANCHOR_OFFSET = 185;
constexpr double MENU_BAR_GAP = 4;
constexpr double MENU_BAR_FALLBACK = 25;

// A failed query counts as no, so the toggle goes on to show the panel instead of closing it.
bool yes(const base::Result<bool>& r) { return r && *r; }

// On the main thread the work is finished on return. From another thread it is only queued, so it
// must own what it uses and the caller cannot count on its effects yet.
void on_main(fw::App& app, std::function<void()> work) {
  if (app.loop().is_main_thread()) {
    work();
  } else {
    app.loop().post(std::move(work));
  }
}

// Shortest round-trip decimal without an exponent; whole numbers without ".0".
std::string display_number(double v) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::to_string(v);
  return std::string(buf, res.ptr);
}

// The same, keeping a decimal point on whole numbers.
std::string debug_number(double v) {
  std::string s = display_number(v);
  // 185 becomes 185.0 and 12.5 stays as it is; infinity and NaN get no suffix.
  if (s.find('.') == std::string::npos && std::isfinite(v)) s += ".0";
  return s;
}

// The monitor of the frontmost application's front window, if one can be told.
std::optional<LogicalRect> frontmost_window_monitor(fw::App& app) {
  auto& platform = fw::desktop(app);
  auto pid = platform.frontmost_pid();
  if (!pid) return std::nullopt;
  auto list = platform.window_list();
  if (!list) return std::nullopt;
  // Takes the first window in list order that belongs to that process, sits on layer 0 and reports
  // all four bounds. Its centre picks the monitor, so a window across two of them counts for the
  // one holding its middle: x 1400 with width 200 gives 1500.
  for (const auto& w : *list) {
    if (w.owner_pid != pid || w.layer != 0) continue;
    if (!w.x || !w.y || !w.width || !w.height) continue;
    const double cx = *w.x + *w.width * 0.5;
    const double cy = *w.y + *w.height * 0.5;
    return monitor_containing(app.monitors(), cx, cy);
  }
  return std::nullopt;
}

}  // namespace

// ---- the icon and its menu

const std::vector<std::uint8_t>& tray_image() {
  // The product's mark: a filled disc with a check stroke cut out of it.
  static const std::vector<std::uint8_t> pixels = [] {
    constexpr int N = 512;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(N) * N * 4, 0);
    for (int y = 0; y < N; ++y) {
      for (int x = 0; x < N; ++x) {
        const double dx = x - 255.5, dy = y - 255.5;
        // Beyond the radius of 240 the pixel keeps the zeros it was allocated with and stays
        // transparent.
        if (dx * dx + dy * dy > 240.0 * 240.0) continue;
        // Distance to the two strokes of the check: (150,270)-(225,345) and (225,345)-(370,190).
        auto seg = [&](double ax, double ay, double bx, double by) {
          const double vx = bx - ax, vy = by - ay;
          // Projects the pixel onto the segment as a fraction of its length. Clamping to 0..1
          // measures from the nearer end beyond it, which rounds the stroke's ends; unclamped, the
          // stroke would run on across the disc.
          double t = ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy);
          t = std::clamp(t, 0.0, 1.0);
          const double px = ax + t * vx - x, py = ay + t * vy - y;
          return std::sqrt(px * px + py * py);
        };
        const bool stroke = std::min(seg(150, 270, 225, 345), seg(225, 345, 370, 190)) < 28;
        auto* p = &out[(static_cast<std::size_t>(y) * N + x) * 4];
        if (stroke) {
          p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 255;
        } else {
          p[0] = 0x2f, p[1] = 0x6f, p[2] = 0xeb, p[3] = 255;
        }
      }
    }
    return out;
  }();
  return pixels;
}

base::Status setup_tray(fw::App& app) {
  std::vector<fw::MenuItem> menu = {
      fw::MenuItem::normal("open_main", "打开 Tamblor"),
      fw::MenuItem::normal("tray_quick_add", "快速添加"),
      fw::MenuItem::normal("tray_settings", "设置\u2026"),
      fw::MenuItem::normal("quit", "退出 Tamblor"),
  };
  fw::TrayIconSpec spec;
  spec.id = TRAY_ID;
  spec.tooltip = "Tamblor";
  spec.menu = std::move(menu);
  // Where the desktop cannot report a left click, the click opens the menu rather than nothing.
  spec.menu_on_left_click = !app.supports(fw::Capability::TrayLeftClick);
  // The pixels live in a static vector, so the pointer outlasts this call. Width and height must
  // match the size that tray_image draws.
  spec.rgba = tray_image().data();
  spec.width = 512;
  spec.height = 512;
  spec.template_image = false;
  spec.on_menu = handle_tray_menu_event;
  spec.on_event = handle_tray_icon_event;
  auto& platform = fw::desktop(app);
  if (auto st = platform.build_tray(std::move(spec)); !st) return st;
  const bool visible = load_settings(app).tray_visible;
  if (auto st = platform.set_tray_visible(TRAY_ID, visible); !st) return st;
  // Recorded only after the platform accepted the value, so a failed call leaves the stored flag
  // as it was.
  app.state<DesktopState>().tray_visible.exchange(visible);
  return {};
}

void handle_tray_menu_event(fw::App& app, const std::string& item_id) {
  if (item_id == "open_main") {
    show_or_rebuild_main_window(app);
  } else if (item_id == "tray_quick_add") {
    show_quick_add(app);
  } else if (item_id == "tray_settings") {
    open_settings(app, "general");
  } else if (item_id == "quit") {
    // Set before the exit is requested, so whatever runs in answer to the request already finds
    // the flag.
    if (auto* state = app.try_state<DesktopState>()) state->quitting.exchange(true);
    app.request_exit(0);
  }
}

void handle_tray_icon_event(fw::App& app, const fw::TrayEvent& event) {
  if (event.kind == fw::TrayEventKind::Click && event.button == fw::MouseButton::Left &&
      event.state == fw::ButtonState::Released) {
    std::optional<std::pair<double, double>> clicked_at;
    // Where clicks are taken at the pointer, the point stays empty and the toggle reads the cursor
    // itself.
    if (!app.supports(fw::Capability::TrayClickAtPointer)) clicked_at = logical_point(app, {event.x, event.y});
    toggle_tray_window(app, false, clicked_at);
  }
}

// ---- the panel's toggle and placement

double tray_panel_x(std::optional<std::pair<double, double>> anchor, const LogicalRect& monitor) {
  const double left = monitor.x;
  const double right = monitor.x + monitor.width;
  if (anchor && left <= anchor->first && anchor->first < right) {
    // An anchor at 1000 on a monitor from 0 to 1440 asks for 815, moved left if the panel would
    // pass the right edge. The left edge is applied last, so it wins when the panel is wider than
    // the monitor.
    return std::max(left, std::min(anchor->first - TRAY_ANCHOR_OFFSET, right - TRAY_WIDTH));
  }
  return std::max(left, right - TRAY_WIDTH);
}

// Screen frames measure y upwards from the bottom of the primary screen, the one at origin 0,0,
// while the monitor's y runs downwards from its top. With a primary height of 900, a screen at y
// 900 and 1080 high has its top at 900 - 1980 = -1080. The bar is the strip between the tops of
// the frame and the visible frame. Without a primary screen or a match within one unit, the fixed
// fallback height is used.
double menu_bar_bottom(const std::vector<fw::ScreenInfo>& screens, const LogicalRect& monitor) {
  const fw::ScreenInfo* primary = nullptr;
  for (const auto& s : screens) {
    if (s.frame.x == 0 && s.frame.y == 0) {
      primary = &s;
      break;
    }
  }
  if (primary) {
    const double h = primary->frame.height;
    for (const auto& s : screens) {
      const double top = h - (s.frame.y + s.frame.height);
      if (std::abs(s.frame.x - monitor.x) < 1 && std::abs(top - monitor.y) < 1) {
        const double bar = std::max(0.0, (s.frame.y + s.frame.height) - (s.visible_frame.y + s.visible_frame.height));
        return monitor.y + bar;
      }
    }
  }
  return monitor.y + MENU_BAR_FALLBACK;
}

std::string tray_placement_line(bool from_keyboard, std::optional<std::pair<double, double>> anchor, double x, double y,
                                const LogicalRect& monitor, double bottom) {
  std::string a = anchor ? "Some((" + debug_number(anchor->first) + ", " + debug_number(anchor->second) + "))" : "None";
  return "[tray] from_keyboard=" + std::string(from_keyboard ? "true" : "false") + " anchor=" + a + " target=(" +
         display_number(x) + "," + display_number(y) + ") monitor=(" + display_number(monitor.x) + "," +
         display_number(monitor.y) + "," + display_number(monitor.width) +
         ") menu_bar_bottom=" + display_number(bottom);
}

void toggle_tray_window(fw::App app, bool from_keyboard, std::optional<std::pair<double, double>> clicked_at) {
  on_main(app, [app, from_keyboard, clicked_at]() mutable { toggle_tray_window_on_main(app, from_keyboard, clicked_at); });
}

void toggle_tray_window_on_main(fw::App& app, bool from_keyboard,
                                std::optional<std::pair<double, double>> clicked_at) {
  auto& state = app.state<DesktopState>();
  // The panel's page is gone and stays so until the retry: the main window tells why.
  if (business_pages_failed(app)) return show_or_rebuild_main_window(app);
  if (auto panel = app.get_window(TRAY_LABEL)) {
    if (yes(panel->is_visible())) {
      close_panel(app, TRAY_LABEL, std::nullopt);
      return;
    }
    // Only pointer toggles are debounced; the keyboard reopens the panel at once.
    if (!from_keyboard) {
      std::lock_guard lock(state.tray_hidden_at_lock);
      if (state.tray_hidden_at && state.clock->steady_now() - *state.tray_hidden_at < TRAY_DEBOUNCE) return;
    }
  }
  // Comes before the panel is built, shown and focused, since those steps can change which
  // application is frontmost.
  remember_main_frontmost(app, TRAY_LABEL);
  auto panel = get_or_build_child(app, TRAY_LABEL, TRAY_PATH, TRAY_WIDTH, TRAY_HEIGHT);
  if (!panel) return;
  ensure_on_path(app, *panel, TRAY_PATH);

  std::optional<std::pair<double, double>> anchor;
  // The keyboard has no click point, so it reuses the one stored by the last pointer toggle and
  // leaves it unchanged. A pointer toggle that finds no position keeps the stored one too.
  if (from_keyboard) {
    std::lock_guard lock(state.tray_anchor_lock);
    anchor = state.tray_anchor;
  } else {
    anchor = clicked_at ? clicked_at : cursor_logical(app);
    if (anchor) {
      std::lock_guard lock(state.tray_anchor_lock);
      state.tray_anchor = anchor;
    }
  }

  std::optional<LogicalRect> monitor;
  // A keyboard toggle follows the window being worked in, then the cursor; a pointer toggle
  // follows its anchor, then the primary monitor. The stored anchor may thus lie on another
  // monitor, in which case tray_panel_x falls back to the right edge.
  if (from_keyboard) {
    monitor = frontmost_window_monitor(app);
    if (!monitor) monitor = cursor_monitor_bounds(app);
  } else {
    if (anchor) monitor = monitor_containing(app.monitors(), anchor->first, anchor->second);
    if (!monitor) monitor = primary_bounds(app);
  }
  // The zero height does no harm: placement reads only the position and width.
  const LogicalRect area = monitor.value_or(LogicalRect{0, 0, 1000, 0});

  const double bottom = menu_bar_bottom(fw::desktop(app).screens(), area);
  const double x = tray_panel_x(anchor, area);
  const double y = bottom + MENU_BAR_GAP;
  std::cerr << tray_placement_line(from_keyboard, anchor, x, y, area, bottom) << "\n";

  (void)panel->set_position(x, y);
  (void)panel->show();
  (void)panel->set_position(x, y);
  focus_child(app, *panel);
  install_tray_outside_click_monitor(app);
}

// ---- the outside-click monitor

void remove_tray_outside_click_monitor(fw::App& app) {
  auto* state = app.try_state<DesktopState>();
  if (!state) return;
  std::optional<TrayClickMonitor> monitor;
  {
    std::lock_guard lock(state->tray_click_monitor_lock);
    // Taking the token out under the lock means two callers cannot both remove the same monitor.
    // The platform call comes after the lock is released.
    monitor = std::exchange(state->tray_click_monitor, std::nullopt);
  }
  if (!monitor) return;
  const std::uint64_t token = monitor->token;
  on_main(app, [app, token]() mutable { fw::desktop(app).remove_global_mouse_monitor(token); });
}

void install_tray_outside_click_monitor(fw::App& app) {
  // Drops the monitor of an earlier showing first; otherwise its token would be overwritten below
  // and could no longer be removed.
  remove_tray_outside_click_monitor(app);
  // Without a global monitor the panel still hides when it loses the focus.
  if (!app.supports(fw::Capability::GlobalMouseMonitor)) return;
  auto token = fw::desktop(app).add_global_mouse_monitor(
      fw::MOUSE_LEFT_DOWN | fw::MOUSE_RIGHT_DOWN | fw::MOUSE_OTHER_DOWN,
      [](fw::App& a, const fw::MouseEvent& e) { handle_tray_outside_click(a, e); });
  if (!token) return;
  auto& state = app.state<DesktopState>();
  std::lock_guard lock(state.tray_click_monitor_lock);
  state.tray_click_monitor = TrayClickMonitor{*token};
}

// A click inside the panel's frame leaves both the panel and the monitor in place. If the frame
// cannot be read, the click counts as outside. Otherwise a visible panel is hidden and the time
// noted for the debounce, and the monitor goes even when the panel is already hidden or gone.
void handle_tray_outside_click(fw::App& app, const fw::MouseEvent& event) {
  auto panel = app.get_window(TRAY_LABEL);
  if (panel) {
    bool inside = false;
    auto st = fw::desktop(app).with_native(*panel, [&](fw::NativeView& view) {
      const auto f = view.screen_frame();
      inside = f.x <= event.x && event.x < f.x + f.width && f.y <= event.y && event.y < f.y + f.height;
    });
    if (st && inside) return;
    if (auto visible = panel->is_visible(); visible && *visible) {
      (void)panel->hide();
      if (auto* state = app.try_state<DesktopState>()) {
        std::lock_guard lock(state->tray_hidden_at_lock);
        state->tray_hidden_at = state->clock->steady_now();
      }
    }
  }
  remove_tray_outside_click_monitor(app);
}

}  // namespace desktop
