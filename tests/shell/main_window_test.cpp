// The main window: placement from the saved frame, hiding on close, saving the frame, and
// showing or rebuilding it through the start-up gates.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fixture.h"
#include "shell/startup_gates.h"
#include "startup/states.h"

namespace shell_test {
namespace {

// Writes a whole settings file in which everything but the frame has its default, so it replaces
// earlier settings. A failed ASSERT here returns from this helper only, and the calling test goes
// on.
void save_rect(ShellApp& t, desktop::MainWindowRect r) {
  desktop::DesktopSettings s;
  s.main_window = r;
  ASSERT_TRUE(desktop::save_settings(t.app, s).ok());
}

// A frame counts as usable only if a single monitor contains it entirely. A frame at 1121 that is
// 800 wide ends at 1921, one point beyond the primary's 1920, so it is dropped even though the
// right monitor covers that last point.
TEST(MainWindow, SavedFrameIsUsedOnlyWhenOneMonitorHoldsAllOfIt) {
  struct Case {
    const char* what;
    desktop::MainWindowRect saved;
    bool kept;
  };
  const Case cases[] = {
      {"inside the right monitor", {2000, 100, 800, 600}, true},
      {"exactly filling the primary", {0, 0, 1920, 1080}, true},
      {"one point past the right edge", {1121, 0, 800, 600}, false},
      {"across two monitors", {1500, 100, 800, 600}, false},
      {"on a removed monitor", {-1500, 100, 800, 600}, false},
  };
  for (const auto& c : cases) {
    ShellApp t;
    t.mode(Mode::LocalQualified);
    t.monitors({monitor("primary", 0, 0, 1920, 1080, true), monitor("right", 1920, 0, 1920, 1080)});
    // The frame has to be on disk before the window is built, since that is when it is read.
    save_rect(t, c.saved);
    ASSERT_TRUE(desktop::build_main_window(t.app).ok()) << c.what;
    auto info = t.control().window_info("main");
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->geometry.width, c.saved.width) << c.what;
    EXPECT_EQ(info->geometry.height, c.saved.height) << c.what;
    // Only the position is given up when a frame is rejected. The saved size stays and is centred
    // on the primary: for 800 by 600 on 1920 by 1080 that gives 560, 240.
    const double x = c.kept ? c.saved.x : (1920 - c.saved.width) / 2;
    const double y = c.kept ? c.saved.y : (1080 - c.saved.height) / 2;
    EXPECT_EQ(info->geometry.x, x) << c.what;
    EXPECT_EQ(info->geometry.y, y) << c.what;
    // Building leaves the window hidden. Showing it is a separate step, which
    // show_or_rebuild_main_window takes.
    EXPECT_FALSE(info->visible) << c.what;
  }
}

TEST(MainWindow, WithoutAFileItIs1280By960CentredOnThePrimaryWithTheMarkerScript) {
  ShellApp t;
  t.mode(Mode::LocalQualified);
  // The primary is listed second, so the flag and not the order has to choose it. Its scale of 2
  // does not enter the placement: (2560 - 1280) / 2 = 640 and (1440 - 960) / 2 = 240.
  t.monitors({monitor("left", -1920, 0, 1920, 1080), monitor("primary", 0, 0, 2560, 1440, true, 2)});
  ASSERT_TRUE(desktop::build_main_window(t.app).ok());
  auto info = t.control().window_info("main");
  EXPECT_EQ(info->url, BUNDLE + "/today");
  EXPECT_EQ(info->geometry, (fw::Rect{640, 240, 1280, 960}));
  const std::string marker =
      "(function(){function s(){try{var e=document.documentElement;e.setAttribute('data-desktop','');"
      "e.setAttribute('data-desktop-version','0.6.1');}catch(err){}}s();if(document.readyState==='loading')"
      "{document.addEventListener('DOMContentLoaded',s);}})();";
  EXPECT_NE(std::find(info->init_scripts.begin(), info->init_scripts.end(), marker), info->init_scripts.end());
  // The version is placed inside a single-quoted script string, where a quote or a line break
  // would end the string early. The quote, angle brackets, slash and newline are dropped, while
  // letters, digits, dots, hyphens and plus signs stay.
  EXPECT_NE(desktop::desktop_marker_script("1.2.3-beta+7'</x>\n").find("'1.2.3-beta+7x'"), std::string::npos);
}

TEST(MainWindow, CloseHidesAndSavesAndReopenShowsTheSameWindow) {
  ShellApp t;
  t.mode(Mode::LocalQualified);
  t.monitors({monitor("primary", 0, 0, 1920, 1080, true)});
  desktop::show_or_rebuild_main_window(t.app);
  auto main = t.app.get_window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(t.info("main").visible);
  ASSERT_TRUE(main->set_position(100, 50).ok());
  ASSERT_TRUE(main->set_size(900, 700).ok());
  // False means that the close was turned down. The window is hidden instead, and its frame is
  // written at that moment.
  EXPECT_FALSE(t.control().close_request("main"));
  EXPECT_FALSE(t.info("main").visible);
  EXPECT_EQ(desktop::load_settings(t.app).main_window, (desktop::MainWindowRect{100, 50, 900, 700}));
  desktop::show_or_rebuild_main_window(t.app);
  // Equal handles show that the hidden window was reused. A rebuild would have lost the page and
  // its state.
  EXPECT_EQ(*t.app.get_window("main"), *main);
  EXPECT_TRUE(t.info("main").visible);

  // Minimized or maximized, losing the focus saves nothing.
  ASSERT_TRUE(main->set_position(300, 300).ok());
  // The window has just been moved to 300, 300, away from the stored 100, 50, so a save made while
  // it is maximized or minimized would show up in the settings.
  ASSERT_TRUE(main->maximize().ok());
  t.control().focus_change("main", false);
  ASSERT_TRUE(main->unmaximize().ok());
  ASSERT_TRUE(main->set_focus().ok());
  t.control().user_minimize("main");
  EXPECT_EQ(desktop::load_settings(t.app).main_window, (desktop::MainWindowRect{100, 50, 900, 700}));

  // Once quitting, a close closes and nothing is built again.
  t.state().quitting = true;
  EXPECT_TRUE(t.control().close_request("main"));
  desktop::show_or_rebuild_main_window(t.app);
  EXPECT_FALSE(t.app.get_window("main"));
}

TEST(MainWindow, FocusGainedHandsTheKeyboardToTheWebView) {
  ShellApp t;
  t.mode(Mode::LocalQualified);
  desktop::show_or_rebuild_main_window(t.app);
  EXPECT_GE(t.desk().native_state("main").first_responder_count, 1);
  EXPECT_TRUE(t.desk().app_is_active());
  t.desk().refuse_first_responder("main", true);
  // The focus has to be lost first so that the next change is a real gain. Capturing starts only
  // after the loss, which leaves the gain as the one source of the expected text.
  t.control().focus_change("main", false);
  ::testing::internal::CaptureStderr();
  t.control().focus_change("main", true);
  // A web view that refuses the keyboard costs one line on stderr and nothing else; the focus
  // change itself still goes through.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "恢复主窗口输入焦点失败: WebView 未接受键盘焦点\n");
}

TEST(MainWindow, ShowOrRebuildFollowsTheStartUpGates) {
  ShellApp t;
  // Undecided: nothing is built; the plan's control window comes forward instead.
  desktop::show_or_rebuild_main_window(t.app);
  EXPECT_FALSE(t.app.get_window("main"));
  EXPECT_TRUE(t.app.get_window("offline-migration-control"));
  // Locked still opens the main window; a call from another thread is carried out by the loop.
  t.mode(Mode::LocalLocked);
  // The thread gets its own copy of the application handle and is joined at once. The window is
  // still missing afterwards, which shows that the call was only queued. Windows are built by the
  // loop's thread, during the pump below.
  std::thread([app = t.app] { desktop::show_or_rebuild_main_window(app); }).join();
  EXPECT_FALSE(t.app.get_window("main"));
  t.app.loop().pump();
  ASSERT_TRUE(t.app.get_window("main"));
  EXPECT_TRUE(t.info("main").visible);
}

// The gates are the start-up plan's, installed as the application is assembled; a shell state
// without them lets no business window through and starts no plan of its own.
TEST(MainWindow, WithoutThePlansGatesEveryGateIsClosed) {
  // The application is put together by hand with just the two states, because ShellApp would bring
  // the gates along with the rest of the product.
  fw::AppBuilder builder;
  builder.manage(std::make_shared<desktop::DesktopState>());
  builder.manage(std::make_shared<desktop_startup::DesktopStartupState>());
  auto context = config::generate_context();
  ASSERT_TRUE(context.ok());
  auto built = builder.build(core::to_framework_context(std::move(*context)));
  ASSERT_TRUE(built.ok()) << built.error();
  fw::App app = *built;
  desktop_startup::set_mode(app, Mode::LegacyRemote);  // what the plan's gates would let through

  auto main = desktop::build_main_window(app);
  // The builder reports the closed gate as an error, while show_or_rebuild_main_window returns
  // nothing and simply leaves the window list empty. Not even the control window appears, unlike
  // in the undecided case above.
  ASSERT_FALSE(main.ok());
  EXPECT_EQ(main.error(), "DESKTOP_STARTUP_PENDING");
  desktop::show_or_rebuild_main_window(app);
  EXPECT_TRUE(app.windows().empty());
  EXPECT_FALSE(desktop::startup_gates(app).navigation_allowed(app, "https://www.tamblor.com/today"));

  // A bare application has no ShellApp destructor to end it, so the loop is run to its end here to
  // tear it down.
  app.request_exit(0);
  (void)app.run();
}

}  // namespace
}  // namespace shell_test
