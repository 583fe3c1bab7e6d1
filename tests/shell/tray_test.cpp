// The tray icon, its menu and visibility command, the tray panel's placement and debounce,
// and the outside-click monitor.
#include <gtest/gtest.h>

#include "fixture.h"

namespace shell_test {
namespace {

// These tests feed icon, menu, mouse and focus events to a headless desktop and read back the
// placement line on stderr, the window's state and the number of mouse monitors. Opening the panel
// starts an outside-click monitor and hiding it ends that monitor. Hiding also records a time in
// tray_hidden_at, which makes icon clicks shortly afterwards do nothing. A test that reopens the
// panel by click must therefore reset that time or advance a manual clock. A click also leaves an
// anchor that later keyboard openings may use.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    t.mode(Mode::LocalQualified);
    // Monitors use top-left coordinates, while the screens set next describe the same displays
    // from the bottom left, so change both together. The right one starts at y 0 and is 1080 high,
    // which puts its bottom at 900 - 0 - 1080 = -180. The menu bar height is the frame less the
    // visible part: 900 - 876 = 24 on the primary, 0 on the right.
    t.monitors({monitor("primary", 0, 0, 1440, 900, true), monitor("right", 1440, 0, 1920, 1080)});
    // The screens as the window server reports them: bottom-left coordinates, a 24-point
    // menu bar on the primary, a hidden one on the right.
    t.desk().set_screens(
        {{{0, 0, 1440, 900}, {0, 0, 1440, 876}}, {{1440, -180, 1920, 1080}, {1440, -180, 1920, 1080}}});
    t.page("settings", BUNDLE + "/settings");
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on the
    // icon being there.
    ASSERT_TRUE(desktop::setup_tray(t.app).ok());
  }
  // Returns what the toggle printed. Nothing printed means nothing was placed, either because the
  // click closed the panel or because it came too soon after hiding; visible() tells the state.
  std::string click(double x, double y) {
    // The panel is placed at the pointer (scale 1 here), wherever the icon reports the click.
    t.desk().set_cursor(std::pair{x, y});
    ::testing::internal::CaptureStderr();
    t.desk().tray_click(t.app, "tray", fw::MouseButton::Left, 0, 0);
    return ::testing::internal::GetCapturedStderr();
  }
  // Calls the toggle directly with the keyboard flag, without an icon event. As with click(), a
  // result without text means no placement.
  std::string keyboard() {
    ::testing::internal::CaptureStderr();
    desktop::toggle_tray_window(t.app, true);
    return ::testing::internal::GetCapturedStderr();
  }
  bool visible() { return t.info("tray").visible; }
  void advance(std::chrono::milliseconds d) { clock.advance(d); }
  // Declared before t so that it is destroyed after the application, whose state points to it once
  // a test installs it.
  base::ManualClock clock;
  ShellApp t;
};

TEST_F(Tray, IconMenuAndStartState) {
  const auto* tray = t.desk().tray("tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Tamblor");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->width * tray->height * 4, 1048576);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& m : tray->menu) items.emplace_back(m.id, m.title);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"open_main", "打开 Tamblor"},
                                                                     {"tray_quick_add", "快速添加"},
                                                                     {"tray_settings", "设置…"},
                                                                     {"quit", "退出 Tamblor"}}));
  EXPECT_EQ(t.desk().tray_visible("tray"), true);
  EXPECT_TRUE(t.state().tray_visible.load());
  // A saved choice hides it at start.
  ShellApp hidden;
  // Saved before setup_tray, which takes the starting visibility from the settings. A second
  // application is used because the fixture's tray is already set up.
  desktop::DesktopSettings s;
  s.tray_visible = false;
  ASSERT_TRUE(desktop::save_settings(hidden.app, s).ok());
  ASSERT_TRUE(desktop::setup_tray(hidden.app).ok());
  EXPECT_EQ(hidden.desk().tray_visible("tray"), false);
  EXPECT_FALSE(hidden.state().tray_visible.load());
}

TEST_F(Tray, MenuItemsActOnTheirExactIds) {
  // The near misses go first: once tray_quick_add has created the window, its absence could no
  // longer prove that they were ignored.
  t.desk().menu_event(t.app, "Tray_quick_add");
  t.desk().menu_event(t.app, "open-settings-not");
  EXPECT_FALSE(t.app.get_window("quick-add"));
  t.desk().menu_event(t.app, "tray_quick_add");
  EXPECT_TRUE(t.info("quick-add").visible);
  t.desk().menu_event(t.app, "open_main");
  EXPECT_TRUE(t.info("main").visible);
  t.desk().menu_event(t.app, "quit");
  EXPECT_TRUE(t.state().quitting.load());
}

TEST_F(Tray, PlacementUnderTheMenuBarAtTheClick) {
  // The panel is centred on the click and sits 4 points below the menu bar: x = 1200 - 370 / 2 =
  // 1015, y = 24 + 4 = 28.
  EXPECT_EQ(click(1200, 10),
            "[tray] from_keyboard=false anchor=Some((1200.0, 10.0)) target=(1015,28) monitor=(0,0,1440) "
            "menu_bar_bottom=24\n");
  EXPECT_EQ(t.info("tray").geometry, (fw::Rect{1015, 28, 370, 700}));
  EXPECT_TRUE(visible());
  EXPECT_TRUE(t.info("tray").focused);
  EXPECT_EQ(t.desk().mouse_monitor_count(), 1u);
  // A second click hands it to the close step, which hides it and opens nothing.
  EXPECT_EQ(click(1200, 10), "");
  EXPECT_FALSE(visible());
  EXPECT_EQ(t.desk().mouse_monitor_count(), 0u);

  // Clamped at the edges; the right monitor's menu bar is hidden.
  t.state().tray_hidden_at.reset();
  // Centring would give 10.5 - 185 = -174.5, so x is held at the monitor's left edge.
  EXPECT_NE(click(10.5, 3).find("target=(0,28)"), std::string::npos);
  (void)click(0, 0);
  t.state().tray_hidden_at.reset();
  // Centring would give 3350 - 185 = 3165, but the panel must end at 1440 + 1920 = 3360, so x is
  // 3360 - 370 = 2990. With no menu bar, y is 0 + 4.
  EXPECT_NE(click(3350, 3).find("target=(2990,4) monitor=(1440,0,1920) menu_bar_bottom=0"), std::string::npos);
}

TEST_F(Tray, KeyboardPlacementFollowsTheFrontmostWindowAndTheStoredAnchor) {
  // The two skipped entries lie at the primary's corner, so using either would choose the wrong
  // monitor. The last window lies wholly on the right one.
  t.desk().set_frontmost(
      77, std::vector<fw::WindowListEntry>{{77, 3, 0.0, 0.0, 10.0, 10.0},           // a floating window: skipped
                                           {77, 0, std::nullopt, 0.0, 10.0, 10.0},  // bounds incomplete: skipped
                                           {77, 0, 2000.0, 100.0, 400.0, 300.0}});
  // Without an anchor the panel goes to the right end of the chosen monitor: 3360 - 370 = 2990.
  EXPECT_EQ(keyboard(),
            "[tray] from_keyboard=true anchor=None target=(2990,4) monitor=(1440,0,1920) menu_bar_bottom=0\n");
  // The keyboard call is a toggle, so the panel has to be closed before each new placement.
  desktop::close_panel(t.app, "tray", std::nullopt);
  // A click stores its anchor; the keyboard uses it only when it lies on the chosen monitor.
  t.state().tray_hidden_at.reset();
  EXPECT_NE(click(1200, 10), "");
  desktop::close_panel(t.app, "tray", std::nullopt);
  EXPECT_FALSE(visible());
  // The line prints the stored anchor even though it is not used: it lies on the primary while the
  // frontmost window is on the right.
  EXPECT_NE(keyboard().find("anchor=Some((1200.0, 10.0)) target=(2990,4)"), std::string::npos);
  desktop::close_panel(t.app, "tray", std::nullopt);
  // With no frontmost window the pointer chooses the monitor. That is the primary here, where the
  // stored anchor lies, so x is 1015 again and not derived from the pointer's 100.
  t.desk().set_frontmost(std::nullopt, std::nullopt);
  t.desk().set_cursor(std::pair{100.0, 800.0});
  EXPECT_NE(keyboard().find("target=(1015,28) monitor=(0,0,1440)"), std::string::npos);
}

TEST_F(Tray, NoMonitorKnownUsesAThousandPointArea) {
  t.monitors({});
  t.desk().set_screens({});
  // The stand-by area starts at 0, is 1000 wide and assumes a menu bar of 25, so y is 25 + 4 = 29.
  // x would be 5 - 185 and is held at 0.
  EXPECT_EQ(click(5, 5),
            "[tray] from_keyboard=false anchor=Some((5.0, 5.0)) target=(0,29) monitor=(0,0,1000) menu_bar_bottom=25\n");
}

TEST_F(Tray, HidingByFocusLossOrOutsideClickDebouncesClicksButNotTheKeyboard) {
  // Installed before the panel opens, so the time of hiding and the later comparisons come from
  // the same clock.
  t.state().clock = &clock;
  (void)click(1200, 10);
  t.control().focus_change("tray", false);
  EXPECT_FALSE(visible());
  EXPECT_EQ(t.desk().mouse_monitor_count(), 0u);
  advance(std::chrono::milliseconds(299));
  // At 299 ms the click is ignored, and at exactly 300 ms the next one opens the panel. An ignored
  // click must not restart the wait, or one more millisecond would not be enough.
  EXPECT_EQ(click(1200, 10), "");
  EXPECT_FALSE(visible());
  advance(std::chrono::milliseconds(1));
  EXPECT_NE(click(1200, 10), "");
  EXPECT_TRUE(visible());

  // A click inside the panel leaves it; the first click outside hides it and ends the monitor.
  const fw::Rect f = {1015, 900 - 28 - 700, 370, 700};  // the panel's frame, bottom-left coordinates
  // The bottom edge of the frame is 900 - 28 - 700 = 172, so this press is at (1020, 177), just
  // inside the corner.
  t.desk().mouse_down(t.app, {fw::MOUSE_LEFT_DOWN, f.x + 5, f.y + 5});
  EXPECT_TRUE(visible());
  EXPECT_EQ(t.desk().mouse_monitor_count(), 1u);
  t.desk().mouse_down(t.app, {fw::MOUSE_RIGHT_DOWN, 10, 10});
  EXPECT_FALSE(visible());
  EXPECT_EQ(t.desk().mouse_monitor_count(), 0u);
  // The clock has not moved since the outside click hid the panel, so an icon click is still
  // within the pause.
  EXPECT_EQ(click(1200, 10), "");
  EXPECT_NE(keyboard(), "");  // the keyboard reopens it at once
  EXPECT_TRUE(visible());
  EXPECT_EQ(t.desk().mouse_monitor_count(), 1u);
}

TEST_F(Tray, OtherIconEventsToggleNothing) {
  fw::TrayEvent e;
  // Each tuple differs in one field from a released left click.
  for (auto [kind, button, state] :
       {std::tuple{fw::TrayEventKind::Click, fw::MouseButton::Left, fw::ButtonState::Pressed},
        std::tuple{fw::TrayEventKind::Click, fw::MouseButton::Right, fw::ButtonState::Released},
        std::tuple{fw::TrayEventKind::DoubleClick, fw::MouseButton::Left, fw::ButtonState::Released},
        std::tuple{fw::TrayEventKind::Enter, fw::MouseButton::Left, fw::ButtonState::Released}}) {
    e.kind = kind;
    e.button = button;
    e.state = state;
    t.desk().tray_event(t.app, "tray", e);
  }
  EXPECT_FALSE(t.app.get_window("tray"));
  t.desk().tray_click(t.app, "tray", fw::MouseButton::Right, 0, 0);
  // The count of one also shows that the bare right-button release above opened no menu.
  EXPECT_EQ(t.desk().menu_opened_count(), 1);
}

TEST_F(Tray, VisibilityCommandPersistsAndRollsBack) {
  auto a = t.call("settings", "desktop_set_tray_visible", {{"visible", false}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.json()["trayVisible"], false);
  EXPECT_EQ(t.desk().tray_visible("tray"), false);
  EXPECT_FALSE(desktop::load_settings(t.app).tray_visible);
  // The same state still writes the file.
  std::filesystem::remove(t.settings_file());
  // With the file removed, its return proves the write; the contents alone would look the same
  // either way.
  ASSERT_TRUE(t.call("settings", "desktop_set_tray_visible", {{"visible", false}}).ok);
  EXPECT_TRUE(std::filesystem::exists(t.settings_file()));

  base::FaultyFs faulty(base::real_fs());
  t.state().fs = &faulty;
  // The icon is shown before the save is tried, so the failed rename means it has to be hidden
  // again.
  faulty.fail_nth(base::FsOp::rename, 1, EIO);
  auto failed = t.call("settings", "desktop_set_tray_visible", {{"visible", true}});
  EXPECT_EQ(failed.text, "写入设置失败: Input/output error");
  EXPECT_EQ(t.desk().tray_visible("tray"), false);
  EXPECT_FALSE(t.state().tray_visible.load());

  faulty.clear_rules();
  faulty.fail_nth(base::FsOp::rename, 1, EIO);
  // The 1 lets the first visibility change through, so showing the icon works and only the
  // restoring fails. The state then stays true, in step with the icon that is still shown.
  t.desk().fail_tray_visibility("status item gone", 1);
  auto both = t.call("settings", "desktop_set_tray_visible", {{"visible", true}});
  EXPECT_EQ(both.text, "写入设置失败: Input/output error；恢复菜单栏状态也失败：status item gone");
  EXPECT_TRUE(t.state().tray_visible.load());
  t.state().fs = &base::real_fs();

  t.page("foreign", "https://example.com/");
  EXPECT_EQ(t.call("foreign", "desktop_set_tray_visible", {{"visible", false}}).text, desktop::UNTRUSTED_CALLER);
  // This application never ran setup_tray, so even a bundled page gets an error instead of a
  // change.
  ShellApp bare;
  bare.page("settings", BUNDLE + "/settings");
  EXPECT_EQ(bare.call("settings", "desktop_set_tray_visible", {{"visible", true}}).text, "菜单栏图标尚未初始化");
}

}  // namespace
}  // namespace shell_test
