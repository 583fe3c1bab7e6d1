// The floating panels' focus generations and close rules, and the quick-add panel.
#include <gtest/gtest.h>

#include "fixture.h"

namespace shell_test {
namespace {

using panel_focus::PanelFocus;

TEST(PanelFocus, GenerationsAndCloseRules) {
  PanelFocus f;
  f.begin("quick-add", true, std::nullopt);
  EXPECT_EQ(f.entries.at("quick-add").generation, 1u);
  f.begin("tray", false, std::nullopt);
  // Opened from the tray, which was opened from elsewhere, quick-add does not restore main.
  f.begin("quick-add", false, "tray");
  EXPECT_EQ(f.entries.at("quick-add").generation, 3u);
  EXPECT_FALSE(f.entries.at("quick-add").restore_main);
  EXPECT_EQ(f.close("quick-add", 1, true), std::nullopt);   // an older showing
  EXPECT_EQ(f.close("quick-add", 3, false), std::nullopt);  // not frontmost
  EXPECT_EQ(f.close("missing", std::nullopt, true), std::nullopt);
  EXPECT_EQ(f.close("quick-add", 3, true), std::optional<bool>(false));
  EXPECT_EQ(f.close("quick-add", std::nullopt, true), std::nullopt);  // already closed
  // A chain that began at the frontmost main window inherits the restore.
  f.begin("tray", true, std::nullopt);
  f.begin("quick-add", false, "tray");
  EXPECT_TRUE(f.entries.at("quick-add").restore_main);
  EXPECT_EQ(f.last_generation, 5u);
}

class QuickAdd : public ::testing::Test {
 protected:
  void SetUp() override {
    t.mode(Mode::LocalQualified);
    t.monitors({monitor("primary", 0, 0, 1440, 900, true, 2), monitor("right", 1440, 0, 1920, 1080)});
  }
  fw::Rect geometry() { return t.info("quick-add").geometry; }
  bool visible() { return t.info("quick-add").visible; }
  ShellApp t;
};

TEST_F(QuickAdd, ShowCentresOnThePointersMonitorFocusesAndAnnounces) {
  EXPECT_EQ(t.call_session(), Json(nullptr));
  t.desk().set_cursor(std::pair{200.0, 200.0});  // physical: (100, 100) at the primary's scale 2
  desktop::show_quick_add(t.app);
  auto info = t.info("quick-add");
  EXPECT_EQ(info.geometry, (fw::Rect{280, 90, 880, 720}));
  EXPECT_TRUE(info.visible);
  EXPECT_TRUE(info.focused);
  EXPECT_EQ(info.url, BUNDLE + "/desktop/quick-add");
  EXPECT_EQ(t.desk().native_state("quick-add").level, fw::POPUP_MENU_WINDOW_LEVEL);
  EXPECT_FALSE(t.desk().native_state("quick-add").hides_on_deactivate);
  EXPECT_EQ(t.events("quick-add:shown").size(), 1u);
  EXPECT_EQ(t.events("quick-add:shown")[0].payload, Json(nullptr));
  EXPECT_EQ(t.call_session(), Json(1));

  // Shown again with the pointer on the right monitor: re-centred there, announced again.
  t.desk().set_cursor(std::pair{3000.0, 10.0});  // logical (1500, 5)
  desktop::show_quick_add(t.app);
  EXPECT_EQ(geometry(), (fw::Rect{1440 + (1920 - 880) / 2.0, (1080 - 720) / 2.0, 880, 720}));
  EXPECT_EQ(t.events("quick-add:shown").size(), 2u);
  EXPECT_EQ(t.call_session(), Json(2));
  EXPECT_EQ(t.control().window_list().size(), 2u);  // the panel, built once, and the asking page
}

TEST_F(QuickAdd, SmallMonitorOverhangsAndNoMonitorLeavesItWhereItIs) {
  t.monitors({monitor("small", 0, 0, 800, 600, true)});
  t.desk().set_cursor(std::nullopt);  // unknown pointer: the primary monitor
  desktop::show_quick_add(t.app);
  EXPECT_EQ(geometry(), (fw::Rect{-40, -60, 880, 720}));
  ASSERT_TRUE(t.app.get_window("quick-add")->hide().ok());
  t.monitors({});
  desktop::show_quick_add(t.app);
  EXPECT_EQ(geometry(), (fw::Rect{-40, -60, 880, 720}));
  EXPECT_TRUE(visible());
}

TEST_F(QuickAdd, HideTakesTheCurrentSessionOnlyWhileFrontmost) {
  desktop::show_quick_add(t.app);
  const auto session = t.call_session();
  ASSERT_EQ(session, Json(1));
  desktop::show_quick_add(t.app);  // a later showing: the page's session 1 is stale now
  EXPECT_EQ(t.call("main-less", "hide_quick_add", {{"session", 1}}).text, "null");
  EXPECT_TRUE(visible());
  // Not frontmost: nothing happens, whatever the session.
  t.control().focus_change("quick-add", false);  // focus loss hides it; the entry stays
  EXPECT_FALSE(visible());
  EXPECT_EQ(t.call_session(), Json(2));
  ASSERT_TRUE(t.app.get_window("quick-add")->show().ok());
  EXPECT_EQ(t.call("main-less", "hide_quick_add", {{"session", 2}}).text, "null");
  EXPECT_TRUE(visible());
  // Frontmost with the current session: hidden, and (shown from another application) the
  // application gives up its activation.
  ASSERT_TRUE(t.app.get_window("quick-add")->set_focus().ok());
  const int deactivations = t.desk().deactivations();
  EXPECT_EQ(t.call("main-less", "hide_quick_add", {{"session", 2}}).text, "null");
  EXPECT_FALSE(visible());
  t.app.loop().pump();
  EXPECT_EQ(t.desk().deactivations(), deactivations + 1);
  EXPECT_EQ(t.call_session(), Json(nullptr));
  EXPECT_NE(t.call("main-less", "hide_quick_add", {{"session", -1}}).text.find("invalid args"), std::string::npos);
}

TEST_F(QuickAdd, ShownFromTheFocusedMainWindowClosesBackToIt) {
  desktop::show_or_rebuild_main_window(t.app);
  ASSERT_TRUE(t.app.get_window("main"));
  desktop::show_quick_add(t.app);
  EXPECT_EQ(t.desk().native_state("main").order_back_count, 0);  // main stays where it is
  t.call("main", "hide_quick_add");                              // no session: whatever the generation
  EXPECT_FALSE(visible());
  t.app.loop().pump();
  EXPECT_EQ(t.desk().deactivations(), 0);

  // Shown while another application was frontmost: main goes behind, activation is resigned.
  t.control().focus_change("main", false);
  desktop::show_quick_add(t.app);
  EXPECT_EQ(t.desk().native_state("main").order_back_count, 1);
}

TEST_F(QuickAdd, GatesHoldPanelsBackAndAPageOffItsRouteIsSentBack) {
  t.mode(Mode::Undecided);
  desktop::show_quick_add(t.app);
  EXPECT_FALSE(t.app.get_window("quick-add"));
  EXPECT_EQ(t.call_session(), Json(1));  // the showing still used a generation
  t.mode(Mode::LocalQualified);
  desktop::show_quick_add(t.app);
  // The same path with another query stays; another route is sent back once.
  EXPECT_TRUE(t.control().navigate("quick-add", BUNDLE + "/desktop/quick-add?draft=1"));
  desktop::show_quick_add(t.app);
  EXPECT_EQ(t.info("quick-add").url, BUNDLE + "/desktop/quick-add?draft=1");
  EXPECT_TRUE(t.control().navigate("quick-add", BUNDLE + "/today"));
  desktop::show_quick_add(t.app);
  EXPECT_EQ(t.info("quick-add").url, BUNDLE + "/desktop/quick-add");
}

TEST_F(QuickAdd, RefusedNavigationsGoToTheSystemOnlyForWebAndMailLinks) {
  desktop::show_quick_add(t.app);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(t.control().navigate("quick-add", "https://example.com/a?b"));
  EXPECT_FALSE(t.control().navigate("quick-add", "file:///etc/passwd"));
  t.control().new_window_request("quick-add", "mailto:someone@example.com");
  t.control().new_window_request("quick-add", "javascript:alert(1)");
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> opened;
  for (const auto& o : t.control().opened()) opened.push_back(o.target);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a?b", "mailto:someone@example.com"}));
  EXPECT_NE(err.find("file"), std::string::npos) << err;
  EXPECT_NE(err.find("javascript"), std::string::npos) << err;
  EXPECT_EQ(t.control().window_list().size(), 1u);
}

// The quick-add line's draft as the page tells it: held for the page that follows (the panel
// built anew after its web process ended), only for the application's own page in that panel.
TEST(QuickAddDraft, HeldAcrossPagesEmptiedByAnEmptyLineAndOnlyForTheQuickAddPage) {
  ShellApp t;
  t.mode(Mode::LocalQualified);
  const std::string url = BUNDLE + "/desktop/quick-add";
  t.page("quick-add", url);
  auto get = [&] { return t.call("quick-add", "get_quick_add_draft").json(); };
  auto set = [&](const std::string& draft) {
    return t.call("quick-add", "set_quick_add_draft", {{"ownerId", "owner-1"}, {"draft", draft}});
  };
  EXPECT_EQ(get(), Json(nullptr));
  EXPECT_EQ(set("Call the").json(), Json(nullptr));
  ASSERT_TRUE(t.app.get_window("quick-add")->destroy().ok());
  t.page("quick-add", url);
  EXPECT_EQ(get(), (Json{{"ownerId", "owner-1"}, {"draft", "Call the"}}));
  EXPECT_TRUE(set("").ok);
  EXPECT_EQ(get(), Json(nullptr));

  // A draft longer than any line is refused, and an older one does not stay in its place.
  EXPECT_TRUE(set(std::string(16 * 1024, 'a')).ok);
  EXPECT_EQ(set(std::string(16 * 1024 + 1, 'a')).text, "快速添加草稿过长");
  EXPECT_EQ(get(), Json(nullptr));

  EXPECT_TRUE(set("mine").ok);
  t.page("main", BUNDLE + "/today");
  EXPECT_EQ(t.call("main", "get_quick_add_draft").text, "草稿仅由快速添加窗口保存");
  EXPECT_EQ(t.call("main", "set_quick_add_draft", {{"draft", "x"}}).text, "草稿仅由快速添加窗口保存");
  ASSERT_TRUE(t.app.get_window("quick-add")->destroy().ok());
  t.page("quick-add", "http://localhost:5173/desktop/quick-add");
  EXPECT_EQ(t.call("quick-add", "get_quick_add_draft").text, desktop::UNTRUSTED_CALLER);
  EXPECT_EQ(set("theirs").text, desktop::UNTRUSTED_CALLER);
  ASSERT_TRUE(t.app.get_window("quick-add")->destroy().ok());
  t.page("quick-add", url);
  EXPECT_EQ(get(), (Json{{"ownerId", "owner-1"}, {"draft", "mine"}}));
}

}  // namespace
}  // namespace shell_test
