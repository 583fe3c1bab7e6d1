/*
 * Runs the application framework against its headless back end and checks what it promises to
 * programs built on it. A test fills a builder, builds an application from a test context, then
 * either lets run() drive the event loop to its end or turns the loop itself. In the window and
 * profile tests, a control object plays the platform: it delays or refuses window reports, asks
 * for closes and navigations, and makes cookie operations fail or wait. Results that arrive
 * through the loop have to be waited for with settle, spin_until or wait. Application handles are
 * copyable, and the copies share one application.
 */
#include <gmock/gmock.h>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/channel.h"
#include "framework/cookies.h"
#include "framework/headless/control.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;

// The value 7 shows that a lookup by type reaches the registered object.
struct DesktopState {
  int value = 7;
};
// Needs no content, because the registry tells states apart by type alone. It is first looked up
// while unregistered.
struct OtherState {};

// Covers both lookups and the one-state-per-type rule. In the threadsafe style a death test starts
// the test program again and runs this test from its top up to the dying statement, so the lines
// before it must be repeatable.
TEST(StateRegistry, LooksUpByTypeAndASecondRegistrationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the application has worker threads
  fw::AppBuilder b;
  b.manage(std::make_shared<DesktopState>());
  auto app = b.build(fwtest::context());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->state<DesktopState>().value, 7);
  // try_state answers null for a type that nobody registered, so a caller can ask without risking
  // the process.
  EXPECT_EQ(app->try_state<OtherState>(), nullptr);
  app->manage(std::make_shared<OtherState>());  // after build, too
  EXPECT_NE(app->try_state<OtherState>(), nullptr);
  // The process that dies is the child, so this one carries on with its registry unchanged.
  EXPECT_DEATH(app->manage(std::make_shared<DesktopState>()), "already being managed");
  // The builder keeps the same rule. build() is not called here, so the message has to come from
  // the second manage().
  EXPECT_DEATH(
      {
        fw::AppBuilder b2;
        b2.manage(std::make_shared<DesktopState>());
        b2.manage(std::make_shared<DesktopState>());
      },
      "already being managed");
}

// Fixes the order of a whole run by collecting one line per step: the setup hook, Ready,
// ExitRequested and Exit, with the exit code carried through to the result of run().
TEST(Run, SetupRunsOnceThenReadyThenExitRequestedAndExit) {
  std::vector<std::string> seen;
  fw::AppBuilder b;
  b.setup([&](fw::App& a) {
    seen.push_back("setup windows=" + std::to_string(a.windows().size()));
    // Asking for the exit during setup does not cut the start-up short: Ready is still delivered
    // before the request is.
    a.request_exit(3);
    return base::Status();
  });
  auto ctx = fwtest::context();
  auto start = fwtest::window("splash");
  auto later = fwtest::window("main");
  // This template is known to the application but not opened at start-up. With two templates and
  // one of them held back, the setup hook must count exactly one window.
  later.create = false;
  ctx.window_templates = {later, start};
  auto app = b.build(ctx);
  ASSERT_TRUE(app);
  int code = app->run([&](fw::App&, const fw::RunEvent& ev) {
    switch (ev.kind) {
      case fw::RunEventKind::Ready: seen.push_back("ready"); break;
      case fw::RunEventKind::ExitRequested: seen.push_back("exit-requested " + std::to_string(ev.exit_code)); break;
      case fw::RunEventKind::Exit: seen.push_back("exit " + std::to_string(ev.exit_code)); break;
      default: break;
    }
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup windows=1", "ready", "exit-requested 3", "exit 3"}));
}

// Two separate applications: one whose first exit request is turned down, and one whose setup hook
// returns an error.
TEST(Run, APreventedExitKeepsRunningAndAFailedSetupEndsWith101) {
  {
    fw::AppBuilder b;
    int requests = 0;
    b.setup([](fw::App& a) {
      // Both requests are made before the loop delivers either. They are not merged: code 1 is
      // prevented, then code 2 arrives as its own event and becomes the result.
      a.request_exit(1);
      a.request_exit(2);
      return base::Status();
    });
    auto app = b.build(fwtest::context());
    ASSERT_TRUE(app);
    int code = app->run([&](fw::App&, const fw::RunEvent& ev) {
      // The kind is tested first, so the counter moves for exit requests alone, and prevent_exit()
      // is called just for the first.
      if (ev.kind == fw::RunEventKind::ExitRequested && ++requests == 1) ev.prevent_exit();
    });
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(code, 2);
  }
  {
    fw::AppBuilder b;
    // An error from setup ends run() with 101 and without a Ready event. The reason goes to stderr
    // behind a fixed prefix.
    b.setup([](fw::App&) { return base::Status(base::err("the start-up plan failed")); });
    auto app = b.build(fwtest::context());
    ASSERT_TRUE(app);
    bool ready = false;
    // The capture has to surround run() and be fetched before the checks, so that the message is
    // collected.
    testing::internal::CaptureStderr();
    int code = app->run([&](fw::App&, const fw::RunEvent& ev) { ready |= ev.kind == fw::RunEventKind::Ready; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_FALSE(ready);
    EXPECT_THAT(
        err, testing::HasSubstr("Failed to setup app: error encountered during setup hook: the start-up plan failed"));
  }
}

// Checks a restart without losing the test process: the restart_exec option takes the place of the
// real re-execution and records the arguments it is given.
TEST(Run, RestartExitsTheLoopThenReExecutesWithTheSameArguments) {
  std::optional<std::vector<std::string>> exec_argv;
  fw::BuildOptions opts;
  opts.argv = std::vector<std::string>{"/opt/tamblor", "--background"};
  opts.restart_exec = [&](const std::vector<std::string>& argv) { exec_argv = argv; };
  fw::AppBuilder b;
  b.options(opts).setup([](fw::App& a) {
    // The thread gets its own copy of the handle. Joining it here means that the request has been
    // made before setup returns.
    std::thread([a] { a.request_restart(); }).join();  // any thread
    return base::Status();
  });
  auto app = b.build(fwtest::context());
  ASSERT_TRUE(app);
  bool restart_flag = false;
  // A restart reaches the handler as an ExitRequested event with its restart flag set, and run()
  // returns 0.
  EXPECT_EQ(app->run([&](fw::App&, const fw::RunEvent& ev) {
    if (ev.kind == fw::RunEventKind::ExitRequested) restart_flag = ev.restart;
  }),
            0);
  EXPECT_TRUE(restart_flag);
  ASSERT_TRUE(exec_argv);
  EXPECT_EQ(*exec_argv, (std::vector<std::string>{"/opt/tamblor", "--background"}));
}

// Uses a separate program, since a real re-execution replaces the process. The program records
// each run in a file, so two lines mean one restart. The argument with a space must come back in
// one piece the second time.
TEST(Run, ARealRestartReExecutesTheProgramOnce) {
  fwtest::TempDir dir;
  auto record = dir.path() / "runs.txt";
  auto status = fwtest::run_process({FW_RESTART_PROBE, record.string(), "an argument"}, dir.path());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"run 1: an argument", "run 2: an argument"}));
}

// Gives each test a fresh application, a log of its page loads and the control object that plays
// the platform.
class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::AppBuilder b;
    b.on_page_load([this](fw::Webview wv, const std::string& url, fw::PageLoadStage st) {
      loads.push_back(wv.label() + " " + url + (st == fw::PageLoadStage::Started ? " started" : " finished"));
    });
    auto built = b.build(fwtest::context());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use app and
    // ctl without checking them.
    ASSERT_TRUE(built);
    // Copies the handle into the fixture. The local result goes when SetUp returns, and this copy
    // keeps the application alive.
    app = *built;
    ctl = &fw::headless::control(app);
  }
  // Declared before app on purpose or not, the order matters: members are destroyed in reverse, so
  // this list outlives the handle whose page-load callback writes to it.
  std::vector<std::string> loads;
  fw::App app;
  fw::headless::Control* ctl = nullptr;
};

TEST_F(Windows, LabelsUrlsAndGeometryInLogicalPoints) {
  // A window manager that applies every request later, as a real one may.
  ctl->window_reports(fw::headless::WindowReports::Later);
  // The left monitor's second rectangle starts at y 25 and is 25 points shorter than the first.
  // The scales differ too, so a window's scale tells which monitor it is on.
  ctl->set_monitors({{"left", {0, 0, 1440, 900}, {0, 25, 1440, 875}, 2.0, true},
                     {"right", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1.0, false}});
  auto cfg = fwtest::window("main");
  cfg.width = 1280;
  cfg.height = 960;
  cfg.center = true;
  cfg.title = "Tamblor";
  auto w = app.build_window(cfg);
  ASSERT_TRUE(w);
  EXPECT_FALSE(app.build_window(fwtest::window("main")));  // labels are unique
  auto info = ctl->window_info("main");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->url, "tamblor://localhost");
  // Centring uses the second rectangle: x is (1440 - 1280) / 2 = 80 and y is 25 + (875 - 960) / 2
  // = -17.5. A window taller than the area is neither shrunk nor pushed down.
  EXPECT_EQ(info->geometry, (fw::Rect{80, -17.5, 1280, 960}));
  // Visibility and focus arrive as later reports, so the loop has to turn before they can be read
  // as true.
  ASSERT_TRUE(fwtest::settle(app, [&] { return *w->is_visible() && *w->is_focused(); }));
  EXPECT_EQ(*w->scale_factor(), 2.0);
  // The left monitor ends at x 1440, so x 1500 puts the window on the right one and its scale
  // drops from 2.0 to 1.0.
  ASSERT_TRUE(w->set_position(1500, 10));
  ASSERT_TRUE(fwtest::settle(app, [&] { return w->outer_position()->x == 1500; }));
  EXPECT_EQ((*w->current_monitor())->name, "right");
  EXPECT_EQ(*w->scale_factor(), 1.0);
  auto other = app.build_window(fwtest::window("quick-add", "https://www.tamblor.com/desktop/quick-add"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other->webview().url(), "https://www.tamblor.com/desktop/quick-add");
  ASSERT_TRUE(fwtest::settle(app, [&] { return *other->is_focused(); }));
  EXPECT_FALSE(*w->is_focused());  // focus moved to the new window
  ASSERT_TRUE(w->hide());
  ASSERT_TRUE(fwtest::settle(app, [&] { return !*w->is_visible(); }));
  ASSERT_TRUE(w->destroy());
  // The handle outlives its window. is_alive() stays usable, while the other calls come back as
  // failed results.
  EXPECT_FALSE(w->is_alive());
  EXPECT_FALSE(w->show());  // a destroyed window answers errors
  EXPECT_FALSE(w->webview().url());
  EXPECT_FALSE(app.get_window("main"));
}

// A window's state is what the platform last reported, not what was last requested. The test goes
// through reports that are held back, a refused request, a change of focus and reports that
// outlive their window.
TEST_F(Windows, StateIsWhatThePlatformReportsLateOrNever) {
  std::vector<std::string> events;
  auto cfg = fwtest::window("main");
  // The second window reuses this configuration, so one handler logs both windows and each entry
  // starts with the label.
  cfg.on_window_event = [&](fw::Window& win, fw::WindowEvent& ev) {
    auto num = [](double v) { return std::to_string(static_cast<int>(v)); };
    if (ev.kind == fw::WindowEventKind::Moved)
      events.push_back(win.label() + " moved " + num(ev.geometry.x) + "," + num(ev.geometry.y));
    if (ev.kind == fw::WindowEventKind::Resized)
      events.push_back(win.label() + " resized " + num(ev.geometry.width) + "x" + num(ev.geometry.height));
    if (ev.kind == fw::WindowEventKind::Focused)
      events.push_back(win.label() + (ev.focused ? " focused" : " unfocused"));
  };
  auto w = app.build_window(cfg);
  ASSERT_TRUE(w);
  EXPECT_EQ(events, (std::vector<std::string>{"main focused"}));
  events.clear();

  // Held: the requests return, nothing is recorded and no event comes until the platform reports.
  ctl->window_reports(fw::headless::WindowReports::Held);
  ASSERT_TRUE(w->set_size(640, 480));
  ASSERT_TRUE(w->set_position(10, 20));
  ASSERT_TRUE(w->minimize());
  ASSERT_TRUE(w->maximize());
  // Turning the loop gives any stray report a chance to arrive; without it the checks for no
  // change would prove little.
  app.loop().pump();
  EXPECT_EQ(*w->geometry(), (fw::Rect{0, 0, 800, 600}));
  EXPECT_FALSE(*w->is_minimized());
  EXPECT_TRUE(*w->is_focused());
  EXPECT_TRUE(events.empty());
  // One held report for each of the four requests above.
  EXPECT_EQ(ctl->release_window_reports(), 4u);
  ASSERT_TRUE(fwtest::settle(app, [&] { return *w->is_maximized(); }));
  EXPECT_EQ(*w->geometry(), (fw::Rect{10, 20, 640, 480}));
  EXPECT_TRUE(*w->is_minimized());
  // Events follow the order of the requests. Minimising shows up as the loss of focus, and
  // maximising adds none of the logged kinds.
  EXPECT_EQ(events, (std::vector<std::string>{"main resized 640x480", "main moved 10,20", "main unfocused"}));

  // Refused: the platform ignores the size and obeys the rest.
  ctl->window_reports(fw::headless::WindowReports::AtOnce);
  ctl->refuse_window_requests("main", fw::headless::WindowRequest::Size);
  events.clear();
  ASSERT_TRUE(w->set_focus());
  ASSERT_TRUE(w->set_size(1, 1));
  ASSERT_TRUE(w->set_position(5, 5));
  // The position changes to 5,5 while the size stays at 640x480. The refused size produces no
  // Resized event either.
  EXPECT_EQ(*w->geometry(), (fw::Rect{5, 5, 640, 480}));
  EXPECT_FALSE(*w->is_minimized());
  EXPECT_EQ(events, (std::vector<std::string>{"main focused", "main moved 5,5"}));

  // The platform may report a new window's focus before the old one's loss: one window holds it.
  events.clear();
  cfg.label = "second";
  auto second = app.build_window(cfg);
  ASSERT_TRUE(second);
  // The loss is delivered before the gain, so a handler does not see two focused windows at once.
  EXPECT_EQ(events, (std::vector<std::string>{"main unfocused", "second focused"}));

  // Reports still on their way for a window that is gone reach nobody, not even a new window
  // of the same label.
  ctl->window_reports(fw::headless::WindowReports::Held);
  // This move is still held when its window is destroyed. Were it matched by label alone, it would
  // shift the new window to 7,7.
  ASSERT_TRUE(w->set_position(7, 7));
  ASSERT_TRUE(w->destroy());
  auto again = app.build_window(fwtest::window("main"));
  ASSERT_TRUE(again);
  EXPECT_EQ(ctl->release_window_reports(), 3u);  // the old move, the new window's showing and focus
  ASSERT_TRUE(fwtest::settle(app, [&] { return *again->is_visible() && *again->is_focused(); }));
  EXPECT_EQ(*again->geometry(), (fw::Rect{0, 0, 800, 600}));
}

// Close requests, navigations and new windows each pass through a hook of the configuration, and
// the hook's answer decides what happens.
TEST_F(Windows, CloseRequestsMayBePreventedAndNavigationRefused) {
  auto cfg = fwtest::window("main");
  bool keep = true;
  std::vector<std::string> new_windows;
  // Captures keep by reference, so the same handler first holds the window open and later lets it
  // close.
  cfg.on_window_event = [&](fw::Window&, fw::WindowEvent& ev) {
    if (ev.kind == fw::WindowEventKind::CloseRequested && keep) ev.prevent_close();
  };
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  cfg.on_navigation = [](const std::string& url) { return url.rfind("tamblor://", 0) == 0; };
  cfg.on_new_window = [&](const std::string& url) { new_windows.push_back(url); };
  ASSERT_TRUE(app.build_window(cfg));
  EXPECT_FALSE(ctl->close_request("main"));
  EXPECT_TRUE(app.get_window("main"));
  EXPECT_FALSE(ctl->navigate("main", "https://evil.example/"));
  EXPECT_TRUE(ctl->navigate("main", "tamblor://localhost/today"));
  ctl->new_window_request("main", "https://example.com/");
  EXPECT_EQ(new_windows, (std::vector<std::string>{"https://example.com/"}));
  EXPECT_EQ(ctl->window_list().size(), 1u);  // the framework opened nothing itself
  // The refused address leaves no entry, so page-load callbacks come after the navigation hook has
  // agreed.
  EXPECT_EQ(loads, (std::vector<std::string>{"main tamblor://localhost/today started",
                                             "main tamblor://localhost/today finished"}));
  ASSERT_TRUE(app.get_webview("main")->navigate("settings.html"));
  EXPECT_EQ(*app.get_webview("main")->url(), "tamblor://localhost/settings.html");
  keep = false;
  EXPECT_TRUE(ctl->close_request("main"));
  EXPECT_FALSE(app.get_window("main"));
}

// Checks that a private window does not see the normal window's cookies, and that results arrive
// through the loop, including failed and held operations.
TEST_F(Windows, CookieStoresArePerProfileAndAnswerAsynchronously) {
  auto normal = fwtest::window("main");
  auto private_cfg = fwtest::window("desktop-login");
  private_cfg.incognito = true;
  ASSERT_TRUE(app.build_window(normal));
  ASSERT_TRUE(app.build_window(private_cfg));
  auto& store = app.get_webview("main")->cookies();
  bool set_done = false;
  fw::Cookie session;
  session.name = "session";
  session.value = "s3cret";
  session.domain = ".tamblor.com";
  session.secure = true;
  session.http_only = true;
  session.same_site = fw::SameSite::Lax;
  store.set(session, [&](base::Status st) {
    EXPECT_TRUE(st);
    set_done = true;
  });
  EXPECT_FALSE(set_done);  // never inside the call
  ASSERT_TRUE(app.loop().spin_until([&] { return set_done; }, fwtest::deadline()));

  // One rule per row: the domain covers a subdomain, it covers the bare host, a secure cookie is
  // not given to plain http, and a host that merely ends in the same letters does not match.
  struct Case {
    std::string url;
    std::size_t expected;
  } cases[] = {{"https://www.tamblor.com/api", 1},
               {"https://tamblor.com/", 1},
               {"http://www.tamblor.com/", 0},
               {"https://nottamblor.com/", 0}};
  for (auto& c : cases) {
    std::optional<std::size_t> n;
    // 99 stands for an error, so a failed lookup cannot pass for an empty answer in the rows that
    // expect 0.
    store.get_for_url(c.url, [&](base::Result<std::vector<fw::Cookie>> r) { n = r ? r->size() : 99; });
    ASSERT_TRUE(app.loop().spin_until([&] { return n.has_value(); }, fwtest::deadline()));
    EXPECT_EQ(*n, c.expected) << c.url;
  }
  // The session cookie is already in the main window's store, so a count of 0 shows that the two
  // stores are separate.
  std::optional<std::size_t> private_n;
  app.get_webview("desktop-login")->cookies().get_all([&](auto r) { private_n = r->size(); });
  ASSERT_TRUE(app.loop().spin_until([&] { return private_n.has_value(); }, fwtest::deadline()));
  EXPECT_EQ(*private_n, 0u);

  // Scripted failure, then an operation held until released.
  ctl->cookies_fail_next("the store is locked");
  std::optional<std::string> error;
  store.get_all([&](auto r) { error = r ? "" : r.error(); });
  ASSERT_TRUE(app.loop().spin_until([&] { return error.has_value(); }, fwtest::deadline()));
  EXPECT_EQ(*error, "the store is locked");
  // While operations are held, turning the loop must not complete the removal. Its callback is
  // awaited only after the hold is lifted and the waiting operation released.
  ctl->cookies_hold(true);
  bool removed = false;
  store.remove("session", ".tamblor.com", "/", [&](base::Status) { removed = true; });
  app.loop().pump();
  EXPECT_FALSE(removed);
  ctl->cookies_hold(false);
  ctl->cookies_release();
  ASSERT_TRUE(app.loop().spin_until([&] { return removed; }, fwtest::deadline()));
}

// Checks that both the shared profile and a private window's own profile carry the full set of
// schemes, and that a private profile lasts as long as its window.
TEST(Profiles, EveryProfileHasEverySchemeWithItsOptionsBeforeItsFirstWindow) {
  fw::AppBuilder b;
  // Puts the label in the body, so the answer shows which window the request was attributed to.
  auto answer = [](fw::App&, const std::string& label, const fw::SchemeRequest&, fw::SchemeResponder r) {
    r.respond({200, {}, "served to " + label});
  };
  b.register_uri_scheme("tamblor-start", answer);
  b.register_uri_scheme("tamblor-plain", fw::SchemeOptions{.secure = false, .cors_enabled = false}, answer);
  auto ctx = fwtest::context();
  ctx.bundle_handler = answer;
  auto built = b.build(ctx);
  ASSERT_TRUE(built);
  fw::App app = *built;
  auto& ctl = fw::headless::control(app);
  using Schemes = std::vector<std::pair<std::string, bool>>;  // name, secure && cors
  auto schemes = [](const fw::headless::ProfileInfo& p) {
    Schemes out;
    // Folds both options into one flag, which is true only when both are on.
    for (auto& [name, o] : p.schemes) out.emplace_back(name, o.secure && o.cors_enabled);
    return out;
  };
  // The comparison includes the order: the two registered schemes come by name, although
  // tamblor-start was registered first, and the application's own scheme comes last.
  const Schemes all{{"tamblor-plain", false}, {"tamblor-start", true}, {"tamblor", true}};
  // The default profile is there before any window.
  ASSERT_EQ(ctl.profiles().size(), 1u);
  EXPECT_EQ(ctl.profiles()[0].id, "default");
  EXPECT_FALSE(ctl.profiles()[0].ephemeral);
  EXPECT_EQ(schemes(ctl.profiles()[0]), all);

  auto cfg = fwtest::window("private");
  cfg.incognito = true;
  ASSERT_TRUE(app.build_window(fwtest::window("main")));
  ASSERT_TRUE(app.build_window(cfg));
  EXPECT_EQ(ctl.window_info("main")->profile, "default");
  // Copied out now, because the window is destroyed before the name is compared again.
  const std::string own = ctl.window_info("private")->profile;
  ASSERT_EQ(ctl.profiles().size(), 2u);  // the normal window shares the default profile
  EXPECT_EQ(ctl.profiles()[1].id, own);
  EXPECT_TRUE(ctl.profiles()[1].ephemeral);
  EXPECT_EQ(schemes(ctl.profiles()[1]), all);
  EXPECT_NE(&app.get_webview("main")->cookies(), &app.get_webview("private")->cookies());
  auto served = ctl.scheme_request("private", {"GET", "tamblor-plain://localhost/", {}, {}}).wait(app);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "served to private");

  // The private profile goes with its window; a new private window gets a new one.
  ASSERT_TRUE(app.get_window("private")->destroy());
  // A closed profile stays in the list with open set to false, so index 1 still refers to it.
  EXPECT_FALSE(ctl.profiles()[1].open);
  ASSERT_TRUE(app.build_window(cfg));
  EXPECT_NE(ctl.window_info("private")->profile, own);
  EXPECT_TRUE(ctl.profiles().back().open);
}

// Main-thread methods must stop the process with a message naming the method, rather than run on
// another thread.
TEST(ThreadAffinity, MainThreadMethodsEndTheProcessWhenCalledElsewhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the application has worker threads
  auto built = fw::AppBuilder().build(fwtest::context());
  ASSERT_TRUE(built);
  fw::App app = *built;
  auto w = app.build_window(fwtest::window("main"));
  ASSERT_TRUE(w);
  fw::Window win = *w;
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"Window::is_visible", [&] { (void)win.is_visible(); }},
      {"Window::geometry", [&] { (void)win.geometry(); }},
      {"Window::set_size", [&] { (void)win.set_size(10, 10); }},
      {"Webview::url", [&] { (void)win.webview().url(); }},
      {"Webview::cookies", [&] { (void)win.webview().cookies(); }},
      {"App::get_window", [&] { (void)app.get_window("main"); }},
      {"App::monitors", [&] { (void)app.monitors(); }},
      {"App::build_window", [&] { (void)app.build_window(fwtest::window("other")); }},
  };
  // Each call dies in a child process, so the loop can go on to the next case. The thread is
  // joined because destroying a joinable std::thread would itself terminate the child, with a
  // different message.
  for (auto& c : cases)
    EXPECT_DEATH(std::thread(c.call).join(), std::string(c.name) + " may only be called on the main thread") << c.name;
  // What says "any" stays usable anywhere.
  std::thread([&] {
    EXPECT_EQ(win.label(), "main");
    EXPECT_TRUE(win.is_alive());
    EXPECT_TRUE(app.supports(fw::Capability::AppMenu));
    app.emit("anywhere", nullptr);
  }).join();
}

// The application is built before the variables are set, so the folders must be worked out from
// the environment when they are asked for.
TEST(Folders, ConfigAndDataAreOneFolderNamedByTheIdentifier) {
  fwtest::TempDir dir;
  auto app = fw::AppBuilder().build(fwtest::context("com.tamblor.app"));
  ASSERT_TRUE(app);
  {
    fwtest::ScopedEnv home("HOME", dir.path().string());
    fwtest::ScopedEnv cfg("XDG_CONFIG_HOME", "");
    // A relative path is not used here; the cache folder falls back to .cache under HOME.
    fwtest::ScopedEnv cache("XDG_CACHE_HOME", "relative/is/ignored");
    EXPECT_EQ(*app->config_dir(), dir.path() / ".config" / "com.tamblor.app");
    EXPECT_EQ(*app->data_dir(), *app->config_dir());
    EXPECT_EQ(*app->cache_dir(), dir.path() / ".cache" / "com.tamblor.app");
  }
  // An absolute path replaces the .config folder under HOME, and the identifier is appended to it
  // directly.
  fwtest::ScopedEnv cfg("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
  EXPECT_EQ(*app->config_dir(), dir.path() / "xdg" / "com.tamblor.app");
}

}  // namespace

namespace {

// A state that reports its own destruction, i.e. the application's teardown.
struct TeardownProbe {
  fw::Sender<int> tx;
  ~TeardownProbe() { tx.try_send(1); }
};

// The last handle is dropped by a task that runs on the application's own pool, so the teardown
// must not wait for the very worker it runs on.
TEST(Lifetime, TheLastHandleMayGoInsideOneOfTheApplicationsOwnTasks) {
  auto [gone_tx, gone_rx] = fw::make_channel<int>(1);
  auto [go_tx, go_rx] = fw::make_channel<int>(1);
  auto [done_tx, done_rx] = fw::make_channel<bool>(1);
  {
    fw::AppBuilder b;
    b.manage(std::make_shared<TeardownProbe>(TeardownProbe{gone_tx}));
    // Gives up the test's own sender, leaving the one in the managed state.
    gone_tx = fw::Sender<int>();
    auto app = b.build(fwtest::context());
    ASSERT_TRUE(app);
    // The task holds its own copy of the handle, which keeps the application alive after the
    // enclosing block drops its own.
    app->tasks().spawn([keep = *app, rx = std::make_shared<fw::Receiver<int>>(std::move(go_rx)), gone = &gone_rx,
                        done = std::make_shared<fw::Sender<bool>>(std::move(done_tx))]() mutable {
      std::optional<int> v;
      // Waits until the test has left the block, so that keep is the remaining handle when it is
      // cleared.
      rx->recv(v, {}, fwtest::deadline());
      keep = fw::App();  // the last handle, on a task-pool worker
      // The teardown ran here, before the drop returned: nothing of it is left running.
      std::optional<int> probe;
      done->try_send(gone->recv(probe, {}, std::chrono::steady_clock::now()) == fw::RecvStatus::value);
    });
  }
  // Sent after the block has closed and the test's handle is gone. Sending it earlier could let
  // the task drop its copy while another still existed.
  go_tx.send(1);
  std::optional<bool> torn_down;
  // The deadline turns a teardown that hangs into a failed test instead of an endless wait.
  ASSERT_EQ(done_rx.recv(torn_down, {}, fwtest::deadline()), fw::RecvStatus::value);
  EXPECT_TRUE(*torn_down);
}

}  // namespace
