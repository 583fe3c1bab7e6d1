// A desktop that lacks a facility: the shell asks the backend and degrades, instead of
// relying on what the desktop cannot give.
#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "fixture.h"
#include "shell/notifications.h"

namespace shell_test {
namespace {

// Each test takes one facility away before it sets up the part of the shell that would use it,
// because the setup calls decide there and then what to install. A lack declared after setup_tray
// would test the wrong path.
class Lacking : public ::testing::Test {
 protected:
  void SetUp() override {
    t.mode(Mode::LocalQualified);
    t.monitors({monitor("primary", 0, 0, 1440, 900, true)});
    // The second rectangle is 24 points shorter than the first, 900 - 876. The panel's log lines
    // below report that difference as menu_bar_bottom=24 and place the panel at y 28, just under
    // it.
    t.desk().set_screens({{{0, 0, 1440, 900}, {0, 0, 1440, 876}}});
  }
  // The supports check makes sure the application sees the lack too. Otherwise a test could pass
  // with the facility still present.
  void lack(fw::Capability c) {
    t.control().lack(c);
    EXPECT_FALSE(t.app.supports(c));
  }
  ShellApp t;
};

TEST_F(Lacking, TrayLeftClicksOpenTheMenuAndToggleNothing) {
  lack(fw::Capability::TrayLeftClick);
  ASSERT_TRUE(desktop::setup_tray(t.app).ok());
  EXPECT_TRUE(t.desk().tray("tray")->menu_on_left_click);
  t.desk().tray_click(t.app, "tray", fw::MouseButton::Left, 0, 0);
  EXPECT_EQ(t.desk().menu_opened_count(), 1);
  // No tray window exists at all, so the click was left entirely to the menu and did not build a
  // hidden panel.
  EXPECT_FALSE(t.app.get_window("tray"));
  // The shortcut's way in still opens the panel.
  desktop::toggle_tray_window(t.app, true);
  EXPECT_TRUE(t.info("tray").visible);
}

TEST_F(Lacking, TheTrayPanelOpensWithoutAnOutsideClickMonitorAndStillHidesOnFocusLoss) {
  lack(fw::Capability::GlobalMouseMonitor);
  ASSERT_TRUE(desktop::setup_tray(t.app).ok());
  t.desk().set_cursor(std::pair{1200.0, 10.0});
  t.desk().tray_click(t.app, "tray", fw::MouseButton::Left, 0, 0);
  EXPECT_TRUE(t.info("tray").visible);
  // Nothing watches for clicks outside the panel here, neither in the desktop nor in the shell's
  // state. Losing the focus is then what has to close the panel.
  EXPECT_EQ(t.desk().mouse_monitor_count(), 0u);
  EXPECT_FALSE(t.state().tray_click_monitor);
  t.control().focus_change("tray", false);
  EXPECT_FALSE(t.info("tray").visible);
}

TEST_F(Lacking, WithoutThePointerThePanelGoesToThePrimaryMonitorWithoutAnAnchor) {
  lack(fw::Capability::CursorPosition);
  ASSERT_TRUE(desktop::setup_tray(t.app).ok());
  t.desk().set_cursor(std::pair{1200.0, 10.0});  // not readable on this desktop
  ::testing::internal::CaptureStderr();
  t.desk().tray_click(t.app, "tray", fw::MouseButton::Left, 0, 0);
  // With no anchor the panel sits against the right edge: 1070 is 370 short of 1440. In the next
  // test the panel starts at 1015, which is 185, half of 370, left of a click at 1200.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tray] from_keyboard=false anchor=None target=(1070,28) monitor=(0,0,1440) menu_bar_bottom=24\n");
}

TEST_F(Lacking, WhereClicksAreNotAtThePointerThePanelGoesWhereTheIconWasClicked) {
  lack(fw::Capability::TrayClickAtPointer);
  ASSERT_TRUE(desktop::setup_tray(t.app).ok());
  // The pointer is put far from the click, so the logged anchor shows which of the two was used.
  t.desk().set_cursor(std::pair{100.0, 800.0});
  ::testing::internal::CaptureStderr();
  t.desk().tray_click(t.app, "tray", fw::MouseButton::Left, 1200, 10);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tray] from_keyboard=false anchor=Some((1200.0, 10.0)) target=(1015,28) monitor=(0,0,1440) "
            "menu_bar_bottom=24\n");
  // The click's place is the anchor the shortcut uses later.
  ASSERT_TRUE(t.state().tray_anchor);
  EXPECT_EQ(*t.state().tray_anchor, (std::pair{1200.0, 10.0}));
}

TEST_F(Lacking, NoMenuBarMeansNoApplicationMenuAndAStartThatGoesOn) {
  lack(fw::Capability::AppMenu);
  // The lack is reported as success, unlike a menu that fails to install, so a caller that stops
  // on errors carries on.
  ASSERT_TRUE(desktop::setup_app_menu(t.app).ok());
  EXPECT_TRUE(t.desk().app_menu().empty());
}

TEST_F(Lacking, ACentreWithoutPermissionsAnswersGrantedAndDeliversWithoutAsking) {
  auto& centre = t.desk().notifications();
  centre.set_status(0);  // would read "default" where the desktop keeps a permission
  lack(fw::Capability::NotificationPermission);
  t.page("main", std::string(config::PRODUCTION_WEB_ORIGIN) + "/today");
  EXPECT_EQ(t.call("main", "desktop_notification_permission").text, "\"granted\"");
  EXPECT_EQ(t.call("main", "desktop_request_notification_permission").text, "\"granted\"");
  EXPECT_EQ(t.call("main", "desktop_send_notification", {{"id", "a"}, {"title", "t"}, {"body", "b"}}).text, "true");
  // Both permission commands and the delivery ran without a single status query or request, so the
  // "granted" answers cannot have come from the centre's status.
  EXPECT_EQ(centre.status_queries(), 0);
  EXPECT_TRUE(centre.requested_options().empty());
  EXPECT_EQ(centre.delivered().size(), 1u);
}

}  // namespace
}  // namespace shell_test
