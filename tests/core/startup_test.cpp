// Start-up in one process: the order of assembly, the states it registers, the setup hook,
// the run events and the later-launch, shortcut and page-load handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app.h"
#include "core/events.h"
#include "fixture.h"
#include "integrations/apple/app_intents.h"
#include "shell/desktop.h"
#include "shell/desktop_state.h"
#include "startup/migration.h"
#include "startup/startup.h"

#include "attachments/local.h"
#include "attachments/states.h"
#include "bridge/states.h"
#include "startup/states.h"

namespace core_test {
namespace {

namespace fs = std::filesystem;

// mkdtemp overwrites the six X in place, hence the writable string. The destructor uses the
// error_code form of remove_all, so a failed removal cannot throw out of it. As the socket
// directory of a run, it keeps the single-instance check of one test apart from that of another.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tamblor-core-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(Startup, AssemblesInTheFixedOrderAndRegistersEveryStateBeforeTheLoop) {
  TempDir dir;
  // APP is shared by the whole process and keeps the first handle it is given. Without the reset,
  // a handle from an earlier test would satisfy the last check here.
  app_intents::APP.reset_for_tests();
  std::vector<std::string> steps;
  bool states_found = false;
  bool notification_state_found = false;
  bool no_window_before_setup = false;
  core::RunOptions options;
  options.single_instance.socket_dir = dir.path;
  // The step arrives as a view, so it is stored as a string of its own.
  options.trace = [&](std::string_view step) { steps.emplace_back(step); };
  options.before_loop = [&](fw::App& app) {
    states_found = app.try_state<desktop::DesktopState>() && app.try_state<desktop_http::DesktopHttpState>() &&
                   app.try_state<desktop_login::DesktopLoginState>() &&
                   app.try_state<desktop_attachment_download::DesktopDownloadState>() &&
                   app.try_state<desktop_attachment_upload::DesktopUploadState>() &&
                   app.try_state<desktop_migration::DesktopMigrationState>() &&
                   app.try_state<desktop_sync::DesktopSyncState>() &&
                   app.try_state<desktop_startup::DesktopStartupState>() &&
                   app.try_state<desktop_local_attachment::DesktopLocalAttachmentState>();
    // This state has no "state:" step in the expected list. It is looked up separately, after the
    // "notifications" step that follows the build.
    notification_state_found = app.try_state<desktop_notifications::NotificationState>() != nullptr;
    // By now the setup hook has been registered but has not run. A window here would mean that
    // something was opened outside the hook.
    no_window_before_setup = app.windows().empty();
  };
  std::vector<fw::RunEventKind> events;
  options.after_run_event = [&](fw::App& app, const fw::RunEvent& e) {
    events.push_back(e.kind);
    // The loop ends only on request. Without this call run_with would not return and the test
    // would hang.
    if (e.kind == fw::RunEventKind::Ready) app.request_exit(0);
  };
  EXPECT_EQ(core::run_with(std::move(options)), 0);

  // The whole vector is compared, so a step that is added, dropped or moved fails the test. The
  // states have to come before "event-loop", because the handlers that run in the loop look them
  // up.
  const std::vector<std::string> expected = {
      "page-load-hook",
      "plugin:single-instance",
      "scheme:tamblor-start",
      "scheme:tamblor-settings",
      "scheme:tamblor-migration",
      "plugin:clipboard",
      "plugin:updater",
      "plugin:process",
      "plugin:opener",
      "plugin:positioner",
      "plugin:window-state",
      "plugin:global-shortcut",
      "state:DesktopState",
      "state:DesktopHttpState",
      "state:DesktopLoginState",
      "state:DesktopDownloadState",
      "state:DesktopUploadState",
      "state:DesktopMigrationState",
      "state:DesktopSyncState",
      "state:DesktopStartupState",
      "state:DesktopLocalAttachmentState",
      "dispatcher",
      "setup-hook",
      "context",
      "build",
      "notifications",
      "event-loop",
  };
  EXPECT_EQ(steps, expected);
  EXPECT_TRUE(states_found);
  EXPECT_TRUE(notification_state_found);
  EXPECT_TRUE(no_window_before_setup);
  EXPECT_NE(std::find(events.begin(), events.end(), fw::RunEventKind::Ready), events.end());
  // The run itself stored the handle, as it was cleared at the top of the test.
  EXPECT_TRUE(app_intents::APP.get().has_value());
}

// The launch that holds the instance removes, off the main thread, what a killed earlier run
// left under our temporary names in the cache and in Downloads, and nothing of the user's.
TEST(Startup, TheLaunchThatHoldsTheInstanceRemovesWhatAKilledRunLeft) {
  TempDir dir;
  app_intents::APP.reset_for_tests();
  const std::string id = "0123456789abcdef0123456789abcdef";
  const fs::path downloads = fs::path(std::getenv("HOME")) / "Downloads";
  // A leftover is recognised by its name: the prefix, an id of 32 hexadecimal digits and the
  // suffix. The user's file next to it has neither prefix nor suffix and must survive.
  const fs::path partial =
      downloads / (std::string(desktop_local_attachment::PARTIAL_PREFIX) + id + desktop_local_attachment::PARTIAL_SUFFIX);
  const fs::path users = downloads / "report.pdf";
  fs::path staging;
  core::RunOptions options;
  options.single_instance.socket_dir = dir.path;
  // The leftovers are there before the application is built.
  options.make_context = [&]() -> base::Result<config::AppContext> {
    // The cache path contains the application's identifier, which is known only once the context
    // exists. The leftovers are therefore planted in this callback. If the context fails, it is
    // handed back unchanged and nothing is planted.
    auto context = config::generate_context();
    if (!context) return context;
    staging = fs::path(std::getenv("XDG_CACHE_HOME")) / context->configuration.identity.identifier /
              desktop_local_attachment::EXPORTS_ROOT / id;
    fs::create_directories(staging);
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the application goes on.
    std::ofstream(staging / desktop_local_attachment::STAGED_FILE) << "half a file";
    fs::create_directories(downloads);
    std::ofstream(partial) << "half a copy";
    std::ofstream(users) << "the user's own";
    return context;
  };
  bool gone = false;
  options.after_run_event = [&](fw::App& app, const fw::RunEvent& e) {
    if (e.kind != fw::RunEventKind::Ready) return;
    // The removal runs on another thread, so Ready can arrive before it is done. The handler polls
    // every 5 ms for up to 20 seconds, on a clock that does not jump when the system time is
    // changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The assignment inside the condition comes before the deadline test, so gone holds the latest
    // look at the disk even when time runs out. It turns true only when both leftovers have
    // disappeared.
    while (!(gone = !fs::exists(partial) && !fs::exists(staging)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reached after a timeout as well, so a failed removal shows up as a failed expectation and
    // not as a hang.
    app.request_exit(0);
  };
  EXPECT_EQ(core::run_with(std::move(options)), 0);
  EXPECT_TRUE(gone) << "the leftovers are still there";
  // Only the directory named by the id may go; the root that holds such directories has to remain.
  EXPECT_TRUE(fs::is_directory(staging.parent_path()));
  std::ifstream in(users);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own");
}

TEST(Startup, TheWindowStateDenyListKeepsItsOrder) {
  EXPECT_EQ(core::window_state_deny_list(),
            (std::vector<std::string>{"quick-add", "tray", "main", "developer-settings", "offline-migration-control",
                                      "offline-migration-source", "offline-migration-target"}));
}

// Other tests lean on these starting values. Undecided in particular is the mode in which
// build_main_window refuses to build.
TEST(Startup, StatesStartEmpty) {
  auto t = make_app();
  auto& shell = t.app.state<desktop::DesktopState>();
  EXPECT_FALSE(shell.quitting.load());
  EXPECT_FALSE(shell.tray_visible.load());
  EXPECT_FALSE(shell.quick_add_shortcut.has_value());
  auto& startup = t.app.state<desktop_startup::DesktopStartupState>();
  EXPECT_EQ(startup.progress.text, "正在准备本机入口…");
  EXPECT_FALSE(startup.progress.source);
  EXPECT_EQ(startup.mode, desktop_startup::Mode::Undecided);
  EXPECT_FALSE(startup.bootstrap_generation.has_value());
  EXPECT_EQ(startup.barrier.epoch, 0u);
  // The lock result is a temporary, so it is gone again at the end of the statement.
  EXPECT_EQ((*t.app.state<desktop_http::DesktopHttpState>().inner.lock())->generation_counter, 0u);
  EXPECT_EQ((*t.app.state<desktop_login::DesktopLoginState>().inner.lock())->attempt_id, 0u);
}

TEST(SetupHook, OpensTheMigrationControlAndTheHiddenSourceWindow) {
  auto t = make_app();
  // The handle has to be empty before setup_app, since a stored one is not replaced and the
  // comparison below would then see the application of an earlier test.
  app_intents::APP.reset_for_tests();
  ASSERT_TRUE(core::setup_app(t.app).ok());
  EXPECT_TRUE(app_intents::APP.get() == t.app);

  auto control = t.control().window_info("offline-migration-control");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->url, "tamblor-migration://localhost/index.html");
  EXPECT_TRUE(control->visible);
  // The source window loads its page out of sight and must not take the focus from the control
  // window, the one the user sees at this stage.
  auto source = t.control().window_info("offline-migration-source");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->url, "https://tamblor.com/desktop-migration");
  EXPECT_FALSE(source->visible);
  EXPECT_FALSE(source->focused);
  // The main window is not part of this step. It can be built only after the mode has left
  // Undecided.
  EXPECT_FALSE(t.app.get_window("main").has_value());
  EXPECT_TRUE(desktop_startup::source_enabled(t.app));

  // The control window stays on its scheme.
  EXPECT_FALSE(t.control().navigate("offline-migration-control", "https://www.tamblor.com/today"));
  EXPECT_TRUE(t.control().navigate("offline-migration-control", "tamblor-migration://localhost/index.html"));

  // A second store of the handle keeps the first.
  auto other = make_app();
  EXPECT_FALSE(app_intents::APP.set(other.app));
  EXPECT_TRUE(app_intents::APP.get() == t.app);
}

// The application in the legacy remote mode, where the main window can be built.
class Events : public ::testing::Test {
 protected:
  // The mode is set before each test because a fresh application is Undecided, where a Reopen
  // could not produce the main window and the checks on it would fail.
  void SetUp() override {
    t_ = make_app();
    desktop_startup::set_mode(t_.app, desktop_startup::Mode::LegacyRemote);
  }
  bool has_main() { return t_.app.get_window("main").has_value(); }
  // Only the kind is filled in. A test that needs more, such as an exit code, sets it on the
  // returned event.
  fw::RunEvent event(fw::RunEventKind kind) {
    fw::RunEvent e;
    e.kind = kind;
    return e;
  }
  TestApp t_;
};

// The steps build on each other and their order matters: no window, then shown, hidden, shown
// again, quitting, and finally destroyed. Once quitting is set nothing here clears it, so the
// checks that need it unset come first.
TEST_F(Events, RunEventTable) {
  auto& state = t_.app.state<desktop::DesktopState>();
  // Events that do nothing.
  for (auto kind : {fw::RunEventKind::Ready, fw::RunEventKind::Exit, fw::RunEventKind::WindowEvent,
                    fw::RunEventKind::WebviewEvent, fw::RunEventKind::MenuEvent, fw::RunEventKind::TrayEvent,
                    fw::RunEventKind::Opened, fw::RunEventKind::Resumed, fw::RunEventKind::MainEventsCleared}) {
    core::handle_run_event(t_.app, event(kind));
    EXPECT_FALSE(has_main());
    EXPECT_FALSE(state.quitting.load());
  }

  // Reopen shows the main window, building it when there is none.
  core::handle_run_event(t_.app, event(fw::RunEventKind::Reopen));
  auto main = t_.control().window_info("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(main->url, "tamblor-start://localhost/index.html");

  // A reopen while it is hidden brings it back.
  ASSERT_TRUE(t_.app.get_window("main")->hide().ok());
  core::handle_run_event(t_.app, event(fw::RunEventKind::Reopen));
  EXPECT_TRUE(t_.control().window_info("main")->visible);

  // Exit requests, whatever their code or how many, set the flag and are not prevented.
  auto exit_request = event(fw::RunEventKind::ExitRequested);
  // A code other than zero shows that the handler does not treat a failing exit differently from a
  // normal one.
  exit_request.exit_code = 3;
  core::handle_run_event(t_.app, exit_request);
  EXPECT_TRUE(state.quitting.load());
  EXPECT_FALSE(exit_request.exit_prevented());
  core::handle_run_event(t_.app, exit_request);
  EXPECT_TRUE(state.quitting.load());

  // Once quitting, a missing main window is not built again.
  ASSERT_TRUE(t_.app.get_window("main")->destroy().ok());
  core::handle_run_event(t_.app, event(fw::RunEventKind::Reopen));
  EXPECT_FALSE(has_main());
}

// The same close request has two outcomes, decided by the quitting flag. Before the exit request
// it returns false and the window is only hidden; afterwards it returns true and the window is
// gone.
TEST_F(Events, TheMainWindowHidesOnCloseUntilTheApplicationQuits) {
  core::handle_run_event(t_.app, event(fw::RunEventKind::Reopen));
  EXPECT_FALSE(t_.control().close_request("main"));
  ASSERT_TRUE(has_main());
  EXPECT_FALSE(t_.control().window_info("main")->visible);
  // This sets the quitting flag, the only thing that changes between the two close requests.
  core::handle_run_event(t_.app, event(fw::RunEventKind::ExitRequested));
  EXPECT_TRUE(t_.control().close_request("main"));
  EXPECT_FALSE(has_main());
}

// The flag counts when one whole argument equals it, at any position. The list {"--background"}
// shows that the first argument is not skipped as a program name, and "--background=1" or a
// leading space shows that neither prefixes nor trimming are accepted. An empty list has no flag,
// so the window is shown.
TEST_F(Events, ALaterLaunchShowsTheMainWindowUnlessItCarriesExactlyBackground) {
  struct Case {
    std::vector<std::string> argv;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/tamblor", "--background"}, false},
      {{"--background"}, false},
      {{"/usr/bin/tamblor", "x", "--background", "y"}, false},
      {{}, true},
      {{"/usr/bin/tamblor"}, true},
      {{"/usr/bin/tamblor", "--Background"}, true},
      {{"/usr/bin/tamblor", "--background=1"}, true},
      {{"/usr/bin/tamblor", " --background"}, true},
      {{"/usr/bin/tamblor", "-background"}, true},
  };
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so the empty argument list gets a label of its own.
    SCOPED_TRACE(c.argv.empty() ? std::string("(empty)") : c.argv.back());
    // Every case has to start without a main window. Otherwise the one shown for {} would still be
    // there and would satisfy the cases after it.
    if (auto main = t_.app.get_window("main")) {
      ASSERT_TRUE(main->destroy().ok());
    }
    // The handler runs on a worker; the window work is carried out on the main thread.
    std::thread worker([&] { core::handle_second_instance(t_.app, c.argv, "/"); });
    // The join comes before the pump, so the handler has queued its window work by the time the
    // queue is run. It also means that the handler must not wait for the main thread: that thread
    // is blocked here, and the two would deadlock.
    worker.join();
    t_.app.loop().pump();
    // Checked only after the pump, since until then no window work has been carried out.
    EXPECT_EQ(has_main(), c.shows);
  }
}

TEST_F(Events, OnlyPressesOfAShortcutAct) {
  // With no saved shortcut neither press nor release does anything; neither may fail.
  auto shortcut = fw::Shortcut::parse("CmdOrCtrl+Shift+K");
  ASSERT_TRUE(shortcut.ok());
  core::handle_shortcut_event(t_.app, *shortcut, {shortcut->id(), fw::ShortcutState::Pressed});
  core::handle_shortcut_event(t_.app, *shortcut, {shortcut->id(), fw::ShortcutState::Released});
  EXPECT_FALSE(has_main());
}

TEST(PageLoad, OnlyBundlePagesOfTheMainWindowAreReported) {
  struct Case {
    const char* label;
    const char* url;
    bool reported;
  };
  for (const Case& c :
       {Case{"main", "tamblor://localhost/index.html", true}, Case{"main", "tamblor://localhost/today", true},
        Case{"quick-add", "tamblor://localhost/index.html", false},
        Case{"tray", "tamblor://localhost/index.html", false},
        Case{"main", "tamblor-start://localhost/index.html", false},
        Case{"main", "https://www.tamblor.com/today", false}, Case{"Main", "tamblor://localhost/", false},
        Case{"main", "tamblor", false}}) {
    EXPECT_EQ(core::reports_page_load(c.label, c.url), c.reported) << c.label << " " << c.url;
  }
}

TEST(MainWindow, FirstLaunchIsCentredOnThePrimaryMonitorAndStampedWithTheVersion) {
  auto t = make_app();
  desktop_startup::set_mode(t.app, desktop_startup::Mode::LegacyRemote);
  // The monitors are set before the build, because the position is worked out while the window is
  // being built. The first monitor in the list is not the primary one, so taking simply the first
  // would give a negative x and fail.
  t.control().set_monitors({fw::Monitor{"left", {-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040}, 1, false},
                            fw::Monitor{"primary", {0, 0, 2560, 1440}, {0, 25, 2560, 1415}, 2, true}});
  auto built = desktop::build_main_window(t.app);
  ASSERT_TRUE(built.ok()) << built.error();
  auto info = t.control().window_info("main");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->visible);  // hidden until the caller shows it
  EXPECT_EQ(info->title, "Tamblor");
  EXPECT_EQ(info->geometry.width, 1280);
  EXPECT_EQ(info->geometry.height, 960);
  // Centred on the primary monitor (its whole area, not the work area).
  EXPECT_EQ(info->geometry.x, (2560 - 1280) / 2.0);
  EXPECT_EQ(info->geometry.y, (1440 - 960) / 2.0);
  bool stamped = false;
  // Both texts have to occur in the same script; two scripts holding one each would not count.
  for (const auto& s : info->init_scripts)
    stamped |= s.find("'0.6.1'") != std::string::npos && s.find("data-desktop-version") != std::string::npos;
  EXPECT_TRUE(stamped);
}

// The saved size is 800 by 600. At x = 100 the right edge is 900, inside the primary monitor, so
// the position is kept. At x = 1800 it is 2600, which crosses onto the second monitor at 1920, and
// x = -300 starts left of both. In these two cases the window is centred at (560, 240) but keeps
// the saved size.
TEST(MainWindow, ASavedRectangleIsUsedOnlyWhenOneMonitorHoldsAllOfIt) {
  struct Case {
    double x, y;
    bool at_saved_position;
  };
  for (const Case& c : {Case{100, 80, true}, Case{1800, 80, false}, Case{-300, 80, false}}) {
    // A new application for each case, so that no main window exists yet and the build has to read
    // the saved rectangle.
    auto t = make_app();
    desktop_startup::set_mode(t.app, desktop_startup::Mode::LegacyRemote);
    t.control().set_monitors({fw::Monitor{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, true},
                              fw::Monitor{"right", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1, false}});
    auto dir = t.app.config_dir();
    ASSERT_TRUE(dir.ok());
    fs::create_directories(*dir);
    // The temporary stream is closed at the end of this statement, so the settings are complete on
    // disk before the build reads them.
    std::ofstream(*dir / "desktop-settings.json")
        << R"({"main_window":{"x":)" << c.x << R"(,"y":)" << c.y << R"(,"width":800,"height":600}})";
    ASSERT_TRUE(desktop::build_main_window(t.app).ok());
    auto g = t.control().window_info("main")->geometry;
    EXPECT_EQ(g.width, 800);
    EXPECT_EQ(g.height, 600);
    if (c.at_saved_position) {
      EXPECT_EQ(g.x, c.x);
      EXPECT_EQ(g.y, c.y);
    } else {
      EXPECT_EQ(g.x, (1920 - 800) / 2.0);
      EXPECT_EQ(g.y, (1080 - 600) / 2.0);
    }
    // Leaves no saved rectangle behind in the configuration directory, where it could displace the
    // first-launch placement that another test expects.
    fs::remove(*dir / "desktop-settings.json");
  }
}

// No mode is set here, so the application is still Undecided. The caller gets the error as a value
// and has to be ready for it.
TEST(MainWindow, IsNotBuiltWhileTheStartUpPlanHoldsBusinessWindowsBack) {
  auto t = make_app();
  auto built = desktop::build_main_window(t.app);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "DESKTOP_STARTUP_PENDING");
  // Refusing it ran the plan again, which opened the control window.
  EXPECT_TRUE(t.app.get_window("offline-migration-control").has_value());
}

}  // namespace
}  // namespace core_test

namespace core_test {
namespace {

TEST(Context, TheBundleIsServedAndPlugInCallsAreJudgedByTheGrants) {
  auto t = make_app();
  t.window("main", "tamblor://localhost/index.html");
  fw::SchemeRequest request;
  request.url = "tamblor://localhost/index.html";
  auto page = t.control().scheme_request("main", request).wait(t.app);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  // The migration control window is granted no plug-in command.
  t.window("offline-migration-control", "tamblor-migration://localhost/index.html");
  auto refused = t.call("offline-migration-control", "plugin:clipboard-manager|read_text");
  EXPECT_FALSE(refused.ok);
  // The text is checked as well as the failure, since a command that was let through could also
  // fail for a reason of its own, such as an unreadable clipboard.
  EXPECT_NE(refused.text.find("not allowed"), std::string::npos) << refused.text;
}

}  // namespace
}  // namespace core_test

namespace core_test {
namespace {

// The test walks through the conditions one at a time: the wrong caller, the plan not yet run, an
// activated copy, and finally a copy that is only pending. Only the last one may continue.
TEST(ContinueLegacy, LeavesTheMigrationAndOpensTheMainWindowOnTheStartPage) {
  auto t = make_app();
  // It shows the same address as the control window, so the label alone can be what gets it
  // refused.
  t.window("main-impostor", "tamblor-migration://localhost/index.html");
  // Before the plan ran the source, continuing is refused; other windows are refused outright.
  t.window("offline-migration-control", "tamblor-migration://localhost/index.html");
  EXPECT_EQ(t.call("offline-migration-control", "desktop_migration_continue_legacy").text,
            "MIGRATION_LEGACY_FALLBACK_DENIED");
  EXPECT_EQ(t.call("main-impostor", "desktop_migration_continue_legacy").text, "DESKTOP_CALLER_DENIED");
  // The window made by hand gives up its label, so that setup_app below opens the control window
  // itself, as in a real launch.
  ASSERT_TRUE(t.app.get_window("offline-migration-control")->destroy().ok());

  // A migrated copy that was activated meanwhile cannot be left (a launch that finds the
  // marker opens the local copy locked instead).
  auto root = desktop_migration::storage_root(t.app);
  ASSERT_TRUE(root.ok());
  // Runs the plan and with it opens the source window. The refusal for a plan that has not run no
  // longer applies, so the next one can only come from the marker file.
  ASSERT_TRUE(core::setup_app(t.app).ok());
  fs::create_directories(*root);
  std::ofstream(*root / "activated.json") << "{}";
  EXPECT_EQ(t.call("offline-migration-control", "desktop_migration_continue_legacy").text,
            "MIGRATION_LEGACY_FALLBACK_DENIED");
  // A refused call leaves the mode as it was, so the same application can be used for the
  // successful attempt.
  EXPECT_EQ(desktop_startup::current_mode(t.app), desktop_startup::Mode::Undecided);
  fs::remove(*root / "activated.json");
  // A pending copy, unlike an activated one, does not stand in the way. Continuing discards it, as
  // the missing file below shows.
  std::ofstream(*root / "pending.json") << "{}";

  // The command closes the very window that called it. The test therefore starts the call, pumps
  // the loop once and looks at the effects, without reading a reply.
  auto pending = t.control().page_call("offline-migration-control", "desktop_migration_continue_legacy");
  t.app.loop().pump();
  EXPECT_EQ(desktop_startup::current_mode(t.app), desktop_startup::Mode::LegacyRemote);
  EXPECT_FALSE(fs::exists(*root / "pending.json"));
  EXPECT_FALSE(t.app.get_window("offline-migration-control").has_value());
  EXPECT_FALSE(t.app.get_window("offline-migration-source").has_value());
  auto main = t.control().window_info("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, "tamblor-start://localhost/index.html");
  EXPECT_TRUE(main->visible);

  // The start page forwards to the service's today page.
  fw::SchemeRequest request;
  request.url = "tamblor-start://localhost/index.html";
  auto start = t.control().scheme_request("main", request).wait(t.app);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200);
  // The quotes are part of the search: the address has to stand in the script as a complete string
  // literal in place of the placeholder.
  EXPECT_NE(start->body.find("\"https://tamblor.com/today\""), std::string::npos);
  EXPECT_EQ(start->body.find("window.__TAMBLOR_START_URL__"), std::string::npos);
}

}  // namespace
}  // namespace core_test

namespace core_test {
namespace {

TEST(Schemes, SettingsAreRefusedAndTheControlPageCarriesTheStaticPolicy) {
  auto t = make_app();
  t.window("offline-migration-control", "tamblor-migration://localhost/index.html");
  // The policy is written out here and not taken from the constant, so a change to the constant
  // has to be made knowingly in this test too.
  const std::string csp =
      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src ipc: "
      "http://ipc.localhost";
  // A header that is absent gives an empty string, which differs from the policy and fails the
  // comparison.
  auto header = [](const fw::SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return std::string();
  };
  // The second address has another host, path and query, and is still refused with the same
  // policy.
  for (const char* url : {"tamblor-settings://localhost/index.html", "tamblor-settings://anything/else?x=1"}) {
    fw::SchemeRequest request;
    request.url = url;
    auto r = t.control().scheme_request("offline-migration-control", request).wait(t.app);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(header(*r, "Content-Security-Policy"), csp);
  }
  fw::SchemeRequest request;
  request.url = "tamblor-migration://localhost/whatever";
  auto r = t.control().scheme_request("offline-migration-control", request).wait(t.app);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(header(*r, "Content-Security-Policy"), csp);
  EXPECT_NE(r->body.find("准备本机离线入口"), std::string::npos);
}

}  // namespace
}  // namespace core_test

namespace core_test {
namespace {

// The answer depends on the mode as well as the address. Undecided refuses every row, both local
// modes share one column, and LegacyRemote has its own. In this table LegacyRemote accepts
// whatever the local modes accept, plus the start page and the service's own sites.
TEST(NavigationFilter, FollowsTheStartUpMode) {
  auto t = make_app();
  using desktop_startup::Mode;
  struct Case {
    const char* url;
    bool local, legacy;
  };
  const Case cases[] = {
      {"tamblor://localhost/today", true, true},
      {"tamblor://localhost:8080/x", true, true},
      {"tamblor://localhost:x@evil.example/today", false, false},
      {"tamblor://evil.example/", false, false},
      {"tamblor-start://localhost/index.html", false, true},
      {"https://www.tamblor.com/today", false, true},
      {"https://tamblor.cn/", false, true},
      {"https://www.tamblor.com:8443/today", false, false},
      {"https://user:pw@www.tamblor.com/today", false, false},
      {"http://www.tamblor.com/today", false, false},
      {"https://example.com/", false, false},
      {"not a url", false, false},
  };
  for (const Case& c : cases) {
    // The mode is set again for each row, since the row before left it at LegacyRemote.
    desktop_startup::set_mode(t.app, Mode::Undecided);
    EXPECT_FALSE(desktop_startup::navigation_allowed(t.app, c.url)) << c.url;
    for (Mode m : {Mode::LocalQualified, Mode::LocalLocked}) {
      desktop_startup::set_mode(t.app, m);
      EXPECT_EQ(desktop_startup::navigation_allowed(t.app, c.url), c.local) << c.url;
    }
    desktop_startup::set_mode(t.app, Mode::LegacyRemote);
    EXPECT_EQ(desktop_startup::navigation_allowed(t.app, c.url), c.legacy) << c.url;
  }
}

// Each command is called from both pages. From the main window the texts differ by command, which
// shows that the call got past the caller check and reached the command. The foreign page gets one
// and the same refusal, whatever it asks for.
TEST(TrustedCaller, SettingsCommandsAnswerOnlyTheApplicationsOwnPages) {
  auto t = make_app();
  t.window("main", "tamblor://localhost/index.html");
  t.window("evil", "https://example.com/");
  EXPECT_EQ(t.call("main", "desktop_get_app_offline").text, R"({"enabled":false,"available":false})");
  EXPECT_EQ(t.call("main", "desktop_set_app_offline", Json{{"enabled", true}}).text, "DESKTOP_DEVELOPER_MODE_REQUIRED");
  EXPECT_EQ(t.call("main", "desktop_set_environment", Json{{"environment", "x"}, {"localUrl", "y"}}).text,
            "正式版不提供连接环境配置");
  EXPECT_EQ(t.call("main", "desktop_open_developer_settings").text, "正式版不提供连接环境配置");
  for (const char* cmd : {"desktop_get_app_offline", "desktop_open_developer_settings"}) {
    EXPECT_EQ(t.call("evil", cmd).text, "此页面无权访问桌面设置") << cmd;
  }
  EXPECT_EQ(t.call("evil", "desktop_set_app_offline", Json{{"enabled", true}}).text, "此页面无权访问桌面设置");
}

TEST(AiHandoff, CommandsReachTheHandOffAndItsCallerCheck) {
  auto t = make_app();
  t.window("main", "tamblor://localhost/index.html");
  t.window("evil", "https://example.com/");
  // The calls carry the arguments their commands take, so that the refusal compared below comes
  // from the caller check and not from a missing argument.
  const std::pair<const char*, Json> calls[] = {
      {"ai_handoff_install", Json{{"hooks", {"claude"}},
                                  {"deviceId", "d"},
                                  {"deviceName", "n"},
                                  {"deviceKey", "k"},
                                  {"apiBase", "https://www.tamblor.com"}}},
      {"ai_handoff_uninstall", Json{{"hooks", {"claude"}}, {"removeKey", true}}},
      {"ai_handoff_plan_install", Json{{"hooks", {"claude"}}}},
      {"ai_handoff_local_status", Json::object()},
      {"ai_handoff_probe_apps", Json::object()},
      {"ai_handoff_machine_id", Json::object()},
      {"ai_handoff_device_name", Json::object()},
      {"ai_handoff_open", Json{{"url", "claude://x"}}},
  };
  for (const auto& [cmd, args] : calls) {
    EXPECT_EQ(t.call("evil", cmd, args).text, "只有 Tamblor 自己的页面可以调用这个命令") << cmd;
  }
  // The counterpart to the refusals: the same command answers when the application's own page
  // calls it.
  auto status = t.call("main", "ai_handoff_local_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_TRUE(status.json().contains("hooks"));
  // Here the caller is accepted and the link is what gets refused. An https address is not opened
  // even for the main window.
  auto open = t.call("main", "ai_handoff_open", Json{{"url", "https://example.com/"}});
  EXPECT_FALSE(open.ok);
  EXPECT_EQ(open.text, "只能打开 Claude、Claude Code、Codex、WorkBuddy 的链接");
}

}  // namespace
}  // namespace core_test
