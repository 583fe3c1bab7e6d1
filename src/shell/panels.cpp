// The two frameless panels (quick-add and tray): built once and kept, hidden on focus loss,
// focused when shown, and closed so that the focus goes back where the showing began.
#include <iostream>

#include "shell/desktop.h"
#include "shell/startup_gates.h"

namespace panel_focus {

// Works out whether closing this panel should give the focus back to the main window. With the
// main window in front the answer is yes. Otherwise the answer is inherited from the panel the
// person was in: quick add opened over the main window stores true, and the tray opened from quick
// add then stores true as well. With neither, as when another application was in front, it is
// false.
void PanelFocus::begin(const std::string& label, bool main_frontmost, const std::optional<std::string>& previous) {
  bool restore = main_frontmost;
  if (!restore && previous) {
    auto it = entries.find(*previous);
    if (it != entries.end()) restore = it->second.restore_main;
  }
  // A new number for each showing, so a close meant for an earlier one can be told apart. Showing
  // a panel again overwrites its entry, flag included.
  ++last_generation;
  entries[label] = PanelFocusEntry{last_generation, restore};
}

// Empty means the close is refused and the entry stays as it was. A value means the close is
// accepted, the entry is used up, and the value says whether the main window gets the focus back.
std::optional<bool> PanelFocus::close(const std::string& label, std::optional<std::uint64_t> expected, bool frontmost) {
  auto it = entries.find(label);
  if (it == entries.end()) return std::nullopt;
  // A panel that no longer has the focus has nothing to hand back; closing it now would disturb
  // whichever window the person moved to.
  if (!frontmost) return std::nullopt;
  if (expected && *expected != it->second.generation) return std::nullopt;
  const bool restore = it->second.restore_main;
  entries.erase(it);
  return restore;
}

}  // namespace panel_focus

namespace desktop {

namespace {

// A query that failed counts as no.
bool yes(const base::Result<bool>& r) { return r && *r; }

bool visible_and_focused(const std::optional<fw::Window>& w) {
  return w && yes(w->is_visible()) && yes(w->is_focused());
}

void on_panel_event(fw::Window& window, fw::WindowEvent& event) {
  // Handled before the focus check, since this event is of another kind. Only the label is passed
  // on; the recovery itself runs in a later turn of the loop and may destroy this window.
  if (event.kind == fw::WindowEventKind::WebProcessEnded) {
    fw::App app = window.app();
    if (app) business_page_ended(app, window.label());
    return;
  }
  if (event.kind != fw::WindowEventKind::Focused || event.focused) return;
  fw::App app = window.app();
  if (!app) return;
  const std::string label = window.label();
  // Hidden directly, not through close_panel, which acts only on a panel that still has the focus.
  // The focus entry therefore outlives this hide, until the next showing overwrites it.
  if (auto panel = app.get_window(label)) (void)panel->hide();
  if (label == TRAY_LABEL) {
    if (auto* state = app.try_state<DesktopState>()) {
      std::lock_guard lock(state->tray_hidden_at_lock);
      state->tray_hidden_at = state->clock->steady_now();
    }
    remove_tray_outside_click_monitor(app);
  }
}

bool is_panel_label(const std::string& label) { return label == QUICK_ADD_LABEL || label == TRAY_LABEL; }

// Runs `work` now on the main thread, or queues it there.
void on_main(fw::App& app, std::function<void()> work) {
  // `work` may run after the caller has returned, so it must own what it uses: callers capture the
  // app and the label by value.
  if (app.loop().is_main_thread()) {
    work();
  } else {
    app.loop().post(std::move(work));
  }
}

}  // namespace

std::optional<fw::Window> get_or_build_child(fw::App& app, const std::string& label, const std::string& path,
                                             double width, double height, bool paint_unseen) {
  // Asked before the lookup, so a window that already exists is withheld too while the gate is
  // shut.
  if (!startup_gates(app).allow_business(app, label)) return std::nullopt;
  // Path, size and `paint_unseen` count only for the first build. A kept window may stand on
  // another page, which is why the showing calls ensure_on_path afterwards.
  if (auto existing = app.get_window(label)) return existing;
  auto url = startup_gates(app).business_url(app, label, path);
  if (!url) {
    std::cerr << "创建子窗口 " << label << " 失败: " << url.error() << "\n";
    return std::nullopt;
  }
  const auto& ctx = app.product_context<config::AppContext>();
  fw::WindowConfig w;
  w.label = label;
  w.url = *url;
  w.title = "Tamblor";
  w.width = width;
  w.height = height;
  w.resizable = false;
  // Built hidden and without focus, so prepare_panels can build it in the background without
  // disturbing the person; showing and focusing are separate steps.
  w.visible = false;
  w.paint_hidden = paint_unseen;
  w.focus = false;
  w.decorations = false;
  w.always_on_top = true;
  w.transparent = is_panel_label(label);
  w.shadow = !is_panel_label(label);
  w.init_scripts.push_back(desktop_marker_script(ctx.configuration.identity.version));
  // A panel's page is clear around its card from its first frame, before its own scripts run.
  if (is_panel_label(label)) w.init_scripts.push_back("document.documentElement.classList.add('desktop-panel');");
  // False because this is not the main window: its navigations must leave `settings_ready` alone.
  w.on_navigation = business_navigation_handler(app, false);
  w.on_new_window = new_window_handler(app);
  w.on_window_event = on_panel_event;
  // Same origin and data as the main window: one web process for the three of them.
  w.web_process_group = BUSINESS_PROCESS_GROUP;
  auto built = app.build_window(std::move(w));
  if (!built) {
    std::cerr << "创建子窗口 " << label << " 失败: " << built.error() << "\n";
    return std::nullopt;
  }
  // Native settings can only be made once the window exists. The panel stays up when the
  // application is deactivated, because hiding is on_panel_event's work, and it sits at pop-up
  // menu level. A failure here is logged and the window is still returned.
  auto st = fw::desktop(app).with_native(*built, [](fw::NativeView& view) {
    view.set_hides_on_deactivate(false);
    view.set_level(fw::POPUP_MENU_WINDOW_LEVEL);
  });
  if (!st) std::cerr << "配置浮层窗口失败: " << st.error() << "\n";
  return *built;
}

// Must run before the panel is shown or focused, because it reads who has the focus now. If the
// panel itself is already focused, it is its own `previous`, so a second showing keeps the flag of
// the first.
void remember_main_frontmost(fw::App& app, const std::string& label) {
  const bool main_frontmost = visible_and_focused(app.get_window(MAIN_LABEL));
  std::optional<std::string> previous;
  if (visible_and_focused(app.get_window(QUICK_ADD_LABEL))) {
    previous = QUICK_ADD_LABEL;
  } else if (visible_and_focused(app.get_window(TRAY_LABEL))) {
    previous = TRAY_LABEL;
  }
  auto& state = app.state<DesktopState>();
  std::lock_guard lock(state.panel_focus_lock);
  state.panel_focus.begin(label, main_frontmost, previous);
}

// Brings a kept panel back to its own page. Only the path is compared, so a page already there is
// not loaded again and keeps its state; an address that can't be read counts as elsewhere.
void ensure_on_path(fw::App& app, fw::Window& panel, const std::string& path) {
  if (!startup_gates(app).allow_business(app, panel.label())) return;
  if (auto url = safe_window_url(panel); url && url->path() == path) return;
  auto target = startup_gates(app).business_location(app, path);
  if (!target) return;
  (void)panel.webview().navigate(*target);
}

void focus_child(fw::App& app, fw::Window& panel) {
  auto& platform = fw::desktop(app);
  const std::string label = panel.label();
  auto st = platform.with_native(panel, [&](fw::NativeView& view) {
    // The panel may have been hidden since it was shown; activating the application then would
    // take the focus for nothing.
    if (!view.is_visible()) return;
    bool restore = false;
    {
      auto& state = app.state<DesktopState>();
      std::lock_guard lock(state.panel_focus_lock);
      // Only read here: close_panel needs the entry later and is the one to use it up.
      auto it = state.panel_focus.entries.find(label);
      if (it != state.panel_focus.entries.end()) restore = it->second.restore_main;
    }
    platform.activate_app(true);
    // The showing began in another application. Activating ours can bring the main window forward
    // too, so it is sent to the back before the panel is made key.
    if (!restore) {
      if (auto main = app.get_window(MAIN_LABEL)) {
        (void)platform.with_native(*main, [](fw::NativeView& m) { m.order_back(); });
      }
    }
    // Both are needed for typing to reach the page: the window must be key, and the web view must
    // be its first responder.
    view.make_key_and_order_front();
    if (!view.make_webview_first_responder()) std::cerr << "恢复浮窗输入焦点失败: WebView 未接受键盘焦点\n";
  });
  if (!st) std::cerr << "恢复浮窗输入焦点失败: " << st.error() << "\n";
}

void close_panel(fw::App app, const std::string& label, std::optional<std::uint64_t> expected_generation) {
  on_main(app, [app, label, expected_generation]() mutable {
    auto panel = app.get_window(label);
    if (!panel) return;
    // Read before the hide, since a hidden panel is no longer focused and the close would be
    // refused.
    const bool frontmost = visible_and_focused(panel);
    std::optional<bool> outcome;
    {
      auto& state = app.state<DesktopState>();
      std::lock_guard lock(state.panel_focus_lock);
      outcome = state.panel_focus.close(label, expected_generation, frontmost);
    }
    if (!outcome) return;
    if (auto st = panel->hide(); !st) {
      std::cerr << "隐藏浮窗失败: " << st.error() << "\n";
      return;
    }
    if (label == TRAY_LABEL) remove_tray_outside_click_monitor(app);
    // The showing did not begin in the main window, so the application gives up its activation.
    // Otherwise it stays active and the focus can return to the main window.
    if (!*outcome) resign_app_activation(app);
  });
}

// The number of the latest quick-add showing, for a later hide_quick_add. It is empty before the
// first showing and after an accepted close, but not after a hide on focus loss.
std::optional<std::uint64_t> get_quick_add_session(fw::App& app) {
  auto& state = app.state<DesktopState>();
  std::lock_guard lock(state.panel_focus_lock);
  auto it = state.panel_focus.entries.find(QUICK_ADD_LABEL);
  if (it == state.panel_focus.entries.end()) return std::nullopt;
  return it->second.generation;
}

void prepare_panels(fw::App app, bool paint_unseen) {
  app.loop().post([app, paint_unseen]() mutable {
    // Checked when the posted work runs, not when it was asked for, as the state may have changed
    // in between.
    auto* state = app.try_state<DesktopState>();
    if (!state || state->panels_on_demand.load() || !startup_gates(app).business_open(app)) return;
    (void)get_or_build_child(app, QUICK_ADD_LABEL, QUICK_ADD_PATH, QUICK_ADD_WIDTH, QUICK_ADD_HEIGHT, paint_unseen);
    // Not the tray: nothing is typed into it, and once under openbox its first real showing
    // after one unseen stayed empty, for a reason not found.
    (void)get_or_build_child(app, TRAY_LABEL, TRAY_PATH, TRAY_WIDTH, TRAY_HEIGHT);
  });
}

void show_quick_add(fw::App app) {
  on_main(app, [app]() mutable { show_quick_add_on_main(app); });
}

void show_quick_add_on_main(fw::App& app) {
  // The panel's page is gone and stays so until the retry: the main window tells why.
  if (business_pages_failed(app)) return show_or_rebuild_main_window(app);
  // Has to come before anything below that moves the focus.
  remember_main_frontmost(app, QUICK_ADD_LABEL);
  auto panel = get_or_build_child(app, QUICK_ADD_LABEL, QUICK_ADD_PATH, QUICK_ADD_WIDTH, QUICK_ADD_HEIGHT);
  if (!panel) return;
  ensure_on_path(app, *panel, QUICK_ADD_PATH);
  auto bounds = cursor_monitor_bounds(app);
  double x = 0, y = 0;
  if (bounds) {
    // Centred on the monitor under the cursor, whose own offset counts: on a monitor 1000 wide
    // starting at 1920, a panel 600 wide would go to 1920 + 400 * 0.5 = 2120.
    x = bounds->x + (bounds->width - QUICK_ADD_WIDTH) * 0.5;
    y = bounds->y + (bounds->height - QUICK_ADD_HEIGHT) * 0.5;
    (void)panel->set_position(x, y);
  }
  (void)panel->show();
  // Set again because a window manager may choose its own place for a window as it appears.
  if (bounds) (void)panel->set_position(x, y);
  focus_child(app, *panel);
  app.emit("quick-add:shown", nullptr);
}

// With a session, only that showing is closed: if quick add was shown as 4 and again as 5, a late
// request with 4 does nothing. Without one, whichever showing is current is closed.
void hide_quick_add(fw::App& app, std::optional<std::uint64_t> session) { close_panel(app, QUICK_ADD_LABEL, session); }

}  // namespace desktop
