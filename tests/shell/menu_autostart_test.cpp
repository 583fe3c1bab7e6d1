// Application-menu routing of settings requests, launch at login and the preferences answer.
#include <gtest/gtest.h>

#include "fixture.h"

namespace shell_test {
namespace {

// The tray and the application menu are installed before any menu event is sent, and no main
// window exists yet. Each test therefore starts without a page that has declared itself ready.
class AppMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    t.mode(Mode::LocalQualified);
    ASSERT_TRUE(desktop::setup_tray(t.app).ok());
    ASSERT_TRUE(desktop::setup_app_menu(t.app).ok());
  }
  // This is not a plain query. It declares the main page ready and also takes the waiting tab, so
  // two calls in a row can give different answers.
  Json ready() { return t.call("main", "desktop_settings_ready").json(); }
  ShellApp t;
};

TEST_F(AppMenu, LayoutWithItsOwnItemsFirst) {
  const auto& menu = t.desk().app_menu();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].title, "Tamblor");
  EXPECT_EQ(menu[1].title, "编辑");
  EXPECT_EQ(menu[0].items[1].id, "open-settings");
  EXPECT_EQ(menu[0].items[1].title, "设置…");
  EXPECT_EQ(menu[0].items[1].accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(menu[0].items.size(), 11u);
  EXPECT_EQ(menu[1].items.size(), 7u);
  // A second application is needed because the fixture's menu is already installed, and the
  // failure has to be armed before setup. The backend's message is passed on unchanged.
  ShellApp failing;
  failing.desk().fail_menu("no menu bar");
  EXPECT_EQ(desktop::setup_app_menu(failing.app).error(), "no menu bar");
}

// A request made before the page is ready is held in a single slot. Here "about" is stored first
// and then replaced by "general", the first ready call takes "general", and the second finds
// nothing.
TEST_F(AppMenu, ATabWaitsForTheNextReadyPageAndOnlyTheLastOneIsKept) {
  t.desk().menu_event(t.app, "open-about");
  ASSERT_TRUE(t.app.get_window("main"));        // shown or rebuilt in every case
  t.desk().menu_event(t.app, "tray_settings");  // the tray's item routes the same way
  EXPECT_TRUE(t.events("menu:open-settings").empty());
  EXPECT_EQ(ready(), (Json{{"tab", "general"}}));
  EXPECT_EQ(ready(), Json(nullptr));

  // A ready page gets the event at once and nothing waits.
  t.desk().menu_event(t.app, "open-about");
  ASSERT_EQ(t.events("menu:open-settings").size(), 1u);
  EXPECT_EQ(t.events("menu:open-settings")[0].payload, (Json{{"tab", "about"}}));
  EXPECT_EQ(ready(), Json(nullptr));

  // A new page must declare itself again.
  EXPECT_TRUE(t.control().navigate("main", BUNDLE + "/today"));
  t.desk().menu_event(t.app, "open-settings");
  // The count stays at 1 because the navigation cleared the readiness. The request went back to
  // the slot, where the next ready call finds it.
  EXPECT_EQ(t.events("menu:open-settings").size(), 1u);
  EXPECT_EQ(ready(), (Json{{"tab", "general"}}));
  // A refused navigation leaves the page and its readiness as they were.
  EXPECT_FALSE(t.control().navigate("main", "https://example.com/"));
  t.desk().menu_event(t.app, "open-settings");
  EXPECT_EQ(t.events("menu:open-settings").size(), 2u);
}

TEST_F(AppMenu, CheckUpdateShowsMainFirstAndReadyChecksItsCaller) {
  t.desk().menu_event(t.app, "check-update");
  EXPECT_TRUE(t.info("main").visible);
  // No ready call has been made in this test, yet the event goes out. An update check does not
  // wait for readiness as a settings tab does.
  ASSERT_EQ(t.events("menu:check-update").size(), 1u);
  EXPECT_EQ(t.events("menu:check-update")[0].payload, Json(nullptr));
  t.page("quick", BUNDLE + "/desktop/quick-add");
  // The two refusals differ. A bundle page in another window is told that only the main window
  // receives settings, while a page from a local server is turned away for its origin, before its
  // window label matters.
  EXPECT_EQ(t.call("quick", "desktop_settings_ready").text, "设置仅由主窗口接收");
  t.page("dev", "http://localhost:5173/");
  EXPECT_EQ(t.call("dev", "desktop_settings_ready").text, desktop::UNTRUSTED_CALLER);
  // Neither refused call may mark the settings page as ready, or a later tab would be sent to a
  // page that is not listening.
  EXPECT_FALSE(t.state().settings_ready.load());
  // Undecided start-up: no main window can be shown, so no event goes out.
  ShellApp fresh;
  ASSERT_TRUE(desktop::setup_app_menu(fresh.app).ok());
  fresh.desk().menu_event(fresh.app, "check-update");
  EXPECT_TRUE(fresh.events("menu:check-update").empty());
}

TEST(Autostart, ChangesFollowTheLoginItemStatus) {
  ShellApp t;
  t.page("settings", BUNDLE + "/settings");
  auto set = [&](bool on) { return t.call("settings", "desktop_set_autostart", {{"enabled", on}}); };
  // One row scripts the login item and gives the expected outcome. The case names show the status
  // numbers: 0 is not registered, 1 enabled, 2 waiting for approval and 3 not found. If answer is
  // empty the call has to fail with the text in error, and the last three numbers count calls made
  // to the system.
  struct Case {
    const char* what;
    int before;
    bool request;
    // What the item reports after the call decides the result, not the call's own success. With 0
    // before and 2 after, registering succeeds once, yet the answer is the approval text and the
    // system settings are opened once. With 0 after, the change counts as not applied.
    int after_register, after_unregister;
    std::optional<std::string> register_error;
    std::optional<bool> answer;
    std::string error;
    int registers, unregisters, settings;
  };
  const std::string approval = "请在系统设置的登录项中允许 Tamblor，然后返回重试";
  const Case cases[] = {
      {"on while enabled", 1, true, 1, 0, {}, true, "", 0, 0, 0},
      {"on while approval is needed", 2, true, 1, 0, {}, {}, approval, 0, 0, 1},
      {"on, registered", 0, true, 1, 0, {}, true, "", 1, 0, 0},
      {"on, now waiting for approval", 0, true, 2, 0, {}, {}, approval, 1, 0, 1},
      {"on, the system fails", 0, true, 1, 0, "denied", {}, "系统未能更改开机自动启动：denied", 1, 0, 0},
      {"on, not applied", 0, true, 0, 0, {}, {}, "系统尚未应用开机自动启动设置，请重试", 1, 0, 0},
      {"on while not found", 3, true, 1, 0, {}, true, "", 1, 0, 0},
      {"off while not registered", 0, false, 1, 0, {}, false, "", 0, 0, 0},
      {"off while approval is needed", 2, false, 1, 0, {}, false, "", 0, 1, 0},
      {"off while not found",
       3,
       false,
       1,
       0,
       {},
       {},
       "系统找不到此应用的启动项，请从已签名的应用包启动 Tamblor",
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    *t.login = fw::headless::ScriptedLoginItems{};
    // The script is set after the assignment above, which clears the previous row's call counts.
    // That assignment overwrites the object in place because the desktop owns it and t.login only
    // points to it.
    t.login->status_value = c.before;
    t.login->status_after_register = c.after_register;
    t.login->status_after_unregister = c.after_unregister;
    t.login->register_error = c.register_error;
    auto a = set(c.request);
    if (c.answer) {
      ASSERT_TRUE(a.ok) << c.what << ": " << a.text;
      EXPECT_EQ(a.json(), (Json{{"trayVisible", false},
                                {"autostartEnabled", *c.answer},
                                {"autostartError", nullptr},
                                {"platform", "macos"},
                                {"developerMode", false}}))
          << c.what;
    } else {
      EXPECT_EQ(a.text, c.error) << c.what;
    }
    EXPECT_EQ(t.login->register_calls, c.registers) << c.what;
    EXPECT_EQ(t.login->unregister_calls, c.unregisters) << c.what;
    EXPECT_EQ(t.login->settings_opened, c.settings) << c.what;
  }
  // Reading never fails the preferences answer.
  t.login->status_value = 3;
  // The status that made switching off fail is only a field here: the enabled value is null and
  // the reason stands beside it, so the other preferences still arrive.
  auto prefs = t.call("settings", "desktop_get_preferences").json();
  EXPECT_EQ(prefs["autostartEnabled"], Json(nullptr));
  EXPECT_EQ(prefs["autostartError"], "系统找不到此应用的启动项，请从已签名的应用包启动 Tamblor");
}

// The argument has to match exactly, case included, but may stand anywhere, even after one that is
// not valid UTF-8. Without it the launch event decides: an "oapp" event counts if it carries
// "lgit" or has its last flag set. An "odoc" event stays in the foreground even with "lgit".
TEST(Autostart, BackgroundLaunchRule) {
  const auto oapp = fw::four_char_code("oapp");
  struct Case {
    std::vector<std::string> argv;
    std::optional<fw::LaunchEvent> event;
    bool background;
  };
  const Case cases[] = {
      {{"/app/tamblor", "--x", "--background"}, std::nullopt, true},
      {{"/app/tamblor", "--Background"}, std::nullopt, false},
      {{"/app/tamblor", "\xff\xfe", "--background"}, std::nullopt, true},
      {{"/app/tamblor"}, fw::LaunchEvent{oapp, fw::four_char_code("lgit"), false, false}, true},
      {{"/app/tamblor"}, fw::LaunchEvent{oapp, std::nullopt, false, true}, true},
      {{"/app/tamblor"}, fw::LaunchEvent{fw::four_char_code("odoc"), fw::four_char_code("lgit"), true, false}, false},
      {{"/app/tamblor"}, fw::LaunchEvent{oapp, std::nullopt, false, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_autostart::is_background_launch(c.argv, c.event), c.background);
}

TEST(Autostart, XdgEntryStartsTheProgramInTheBackground) {
  base_test::TempDir home;
  // The program path holds a space, quotes and a dollar sign on purpose, to exercise the quoting
  // of the Exec line.
  auto items =
      fw::xdg_login_items(home.path(), "com.tamblor.app", "Tamblor", std::filesystem::path("/opt/My \"App\"/tam$blor"));
  EXPECT_EQ(items->status(), 0);
  ASSERT_TRUE(items->register_item().ok());
  const auto entry = home / "autostart/com.tamblor.app.desktop";
  // Two layers of escaping apply. Quoting the argument turns a quote into a backslash and a quote,
  // and the file's own string rule then doubles the backslash. The dollar sign goes the same way,
  // so each of them ends up behind two backslashes.
  EXPECT_EQ(
      base_test::slurp(entry),
      "[Desktop Entry]\nType=Application\nName=Tamblor\nExec=\"/opt/My \\\\\"App\\\\\"/tam\\\\$blor\" --background\n"
      "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(items->status(), 1);
  // Switched off in the desktop's own settings, it reads as off.
  base_test::spit(entry, "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(items->status(), 0);
  // Removal works on the file even though the status already reads 0, and removing an entry that
  // is gone also succeeds, so switching off can be repeated.
  ASSERT_TRUE(items->unregister_item().ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(items->unregister_item().ok());
  // With no configuration folder there is nowhere to keep an entry, which reads as not found
  // instead of off.
  EXPECT_EQ(fw::xdg_login_items(std::nullopt, "com.tamblor.app", "Tamblor", "/x")->status(), 3);
  // An entry is read line by line, so a line break in the path would cut the Exec value short.
  // Registration refuses such a path.
  EXPECT_FALSE(fw::xdg_login_items(home.path(), "id", "n", std::filesystem::path("/a\nb"))->register_item().ok());
}

}  // namespace
}  // namespace shell_test
