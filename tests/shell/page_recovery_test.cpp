// The business pages after their shared web process ended: the main page loaded again and,
// once it has loaded, the panels built anew, hidden and ready, once per end; at the third end
// within a minute the main window's failure notice instead, whose retry brings them back.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "fixture.h"

namespace shell_test {
namespace {

using namespace std::chrono_literals;

class PageRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    t.mode(Mode::LocalQualified);
    t.state().clock = &clock;
    auto main = desktop::build_main_window(t.app);
    ASSERT_TRUE(main.ok());
    ASSERT_TRUE(main->show().ok());
    // As at start-up: quick add paints unseen.
    ASSERT_TRUE(desktop::get_or_build_child(t.app, "quick-add", "/desktop/quick-add", 880, 720, true));
    ASSERT_TRUE(desktop::get_or_build_child(t.app, "tray", "/desktop/tray", 370, 700));
    ASSERT_EQ(restored(), (Reloads{0, 1, 1}));
    builds.clear();
  }
  // The one process of the three pages ends: each reports it, then the loop turns.
  void process_ends() {
    const std::size_t reloads = t.info("main").reloads;
    for (const char* label : {"main", "quick-add", "tray"}) t.control().web_process_ended(label);
    settle();
    if (t.info("main").reloads > reloads) main_page_loads();
  }
  // The main page, loaded again, finishes its load, which prepares the panels (as the
  // application's page-load handler does); they are not built before.
  void main_page_loads() {
    EXPECT_FALSE(t.app.get_window("quick-add")) << "quick add built before the main page loaded again";
    EXPECT_FALSE(t.app.get_window("tray")) << "the tray built before the main page loaded again";
    desktop::prepare_panels(t.app);
    settle();
  }
  void settle() {
    while (t.app.loop().pump() > 0) {
    }
  }
  // How often the main page was loaded again, and how often each panel was built anew.
  std::vector<std::size_t> restored() {
    settle();
    std::vector<std::size_t> out{t.info("main").reloads};
    for (const char* label : {"quick-add", "tray"}) {
      auto now = t.app.get_window(label);
      auto& last = panels[label];
      if (now && !(last == *now)) {
        ++builds[label];
        last = *now;
      }
      out.push_back(now ? builds[label] : SIZE_MAX);
    }
    return out;
  }
  using Reloads = std::vector<std::size_t>;
  std::map<std::string, fw::Window> panels;
  std::map<std::string, std::size_t> builds;
  base::ManualClock clock;
  ShellApp t;
};

TEST_F(PageRecovery, EachEndBringsEveryPageBackOnceAndTheThirdWithinAMinuteShowsTheRetry) {
  // A panel on screen when its page goes is closed; built anew, it waits hidden for its next showing.
  desktop::show_quick_add(t.app);
  ASSERT_TRUE(t.info("quick-add").visible);
  ASSERT_TRUE(t.info("quick-add").paint_hidden);
  process_ends();
  EXPECT_EQ(restored(), (Reloads{1, 1, 1}));
  EXPECT_FALSE(t.info("quick-add").visible);
  // Built once the main page has loaded again, quick add paints unseen as at start-up.
  EXPECT_TRUE(t.info("quick-add").paint_hidden);
  EXPECT_FALSE(t.info("tray").paint_hidden);
  EXPECT_EQ(t.info("quick-add").url, BUNDLE + "/desktop/quick-add");
  EXPECT_EQ(t.info("main").url, BUNDLE + "/today");

  clock.advance(30s);
  process_ends();
  EXPECT_EQ(restored(), (Reloads{2, 2, 2}));

  // The third end, 59 s after the first: no more reloading, and the gone panels are not kept.
  clock.advance(29s);
  process_ends();
  EXPECT_EQ(restored(), (Reloads{2, SIZE_MAX, SIZE_MAX}));
  EXPECT_EQ(t.info("main").notice, desktop::PAGES_FAILED_HEADING);
  EXPECT_TRUE(desktop::business_pages_failed(t.app));
  // Ends reported while failed wait for the retry too.
  clock.advance(1s);
  t.control().web_process_ended("main");
  EXPECT_EQ(restored(), (Reloads{2, SIZE_MAX, SIZE_MAX}));

  // A panel asked for now brings the main window with its notice forward instead.
  ASSERT_TRUE(t.app.get_window("main")->hide().ok());
  desktop::show_quick_add(t.app);
  desktop::toggle_tray_window(t.app, true);
  settle();
  EXPECT_FALSE(t.app.get_window("quick-add"));
  EXPECT_FALSE(t.app.get_window("tray"));
  EXPECT_TRUE(t.info("main").visible);
  EXPECT_TRUE(t.info("main").focused);
  EXPECT_EQ(t.events("quick-add:shown").size(), 1u);

  // The retry loads every page again and starts the count over.
  ASSERT_TRUE(t.control().choose_notice("main"));
  settle();
  main_page_loads();
  EXPECT_EQ(restored(), (Reloads{3, 3, 3}));
  EXPECT_TRUE(t.info("quick-add").paint_hidden);
  EXPECT_EQ(t.info("main").notice, std::nullopt);
  EXPECT_FALSE(desktop::business_pages_failed(t.app));
  process_ends();
  EXPECT_EQ(restored(), (Reloads{4, 4, 4}));
  process_ends();
  EXPECT_EQ(restored(), (Reloads{5, 5, 5}));
  desktop::show_quick_add(t.app);
  EXPECT_TRUE(t.info("quick-add").visible);
}

TEST_F(PageRecovery, EndsAMinuteApartKeepReloadingAndNoneWhileQuitting) {
  for (std::size_t i = 1; i <= 4; ++i) {
    process_ends();
    EXPECT_EQ(restored(), (Reloads(3, i))) << "end " << i;
    clock.advance(30s);
  }
  EXPECT_EQ(t.info("main").notice, std::nullopt);
  // Only the pages that ended come back: without a main page to load again, at once.
  t.control().web_process_ended("tray");
  EXPECT_EQ(restored(), (Reloads{4, 4, 5}));

  t.state().quitting.exchange(true);
  process_ends();
  EXPECT_EQ(restored(), (Reloads{4, 4, 5}));
}

}  // namespace
}  // namespace shell_test
