#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/app.h"
#include "framework/channel.h"
#include "framework/headless/control.h"
#include "framework/plugins.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;

TEST(SingleInstance, TheSocketNameComesFromTheIdentifier) {
  EXPECT_EQ(fw::single_instance_socket_path("com.tamblor.app"), "/tmp/com_tamblor_app_si.sock");
  EXPECT_EQ(fw::single_instance_socket_path("a-b.c", {"/run/x"}), "/run/x/a_b_c_si.sock");
}

// Reports the application's teardown (states go after the plug-ins).
struct TeardownProbe {
  explicit TeardownProbe(fw::Sender<int> s) : tx(std::move(s)) {}
  fw::Sender<int> tx;
  ~TeardownProbe() { tx.try_send(1); }
};

struct HandOver {
  std::vector<std::string> argv;
  std::string cwd;
  bool on_main = true;
};

TEST(SingleInstance, ASecondProcessHandsOverItsArgumentsAndWorkingFolderAndExitsZero) {
  fwtest::TempDir sock, work;
  auto [tx, rx] = fw::make_channel<HandOver>(4);
  auto [gone_tx, gone_rx] = fw::make_channel<int>(1);
  fw::AppBuilder b;
  b.manage(std::make_shared<TeardownProbe>(std::move(gone_tx)));
  b.plugin(fw::single_instance(
      [tx = tx](fw::App& app, std::vector<std::string> argv, std::string cwd) mutable {
        tx.send(HandOver{std::move(argv), std::move(cwd), app.loop().is_main_thread()});
      },
      {sock.path()}));
  auto app = b.build(fwtest::context("com.tamblor.si-test"));
  ASSERT_TRUE(app) << app.error();
  auto path = fw::single_instance_socket_path("com.tamblor.si-test", {sock.path()});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);  // nobody else may connect

  for (std::string extra : {"--background", "tamblor://open?x=1"}) {
    auto status = fwtest::run_process({FW_SI_PROBE, sock.path().string(), extra}, work.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    std::optional<HandOver> got;
    ASSERT_EQ(rx.recv(got, {}, fwtest::deadline()), fw::RecvStatus::value);
    EXPECT_EQ(got->argv, (std::vector<std::string>{FW_SI_PROBE, sock.path().string(), extra}));
    EXPECT_EQ(got->cwd, work.path().string());
    EXPECT_FALSE(got->on_main);  // a task-pool worker
  }
  // The headless control can inject a later launch the same way.
  fw::headless::control(*app).later_launch({"tamblor"}, "/");
  std::optional<HandOver> got;
  ASSERT_EQ(rx.recv(got, {}, fwtest::deadline()), fw::RecvStatus::value);
  EXPECT_EQ(got->argv, (std::vector<std::string>{"tamblor"}));
  // The last handle may go on the worker that ran the handler; the probe reports the teardown.
  *app = fw::App();
  std::optional<int> v;
  ASSERT_EQ(gone_rx.recv(v, {}, fwtest::deadline()), fw::RecvStatus::value);
  EXPECT_NE(::stat(path.c_str(), &st), 0);  // the socket went with the application
}

TEST(SingleInstance, AStaleSocketIsReplacedAndAPathOfAnotherUserIsLeftAlone) {
  fwtest::TempDir sock;
  auto path = fw::single_instance_socket_path("com.tamblor.si-test", {sock.path()});
  // A stale socket of ours: bound, then closed without removing the path.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  {
    fw::AppBuilder b;
    b.plugin(fw::single_instance([](fw::App&, auto, auto) {}, {sock.path()}));
    auto app = b.build(fwtest::context("com.tamblor.si-test"));
    ASSERT_TRUE(app);
    EXPECT_EQ(fwtest::run_process({FW_SI_PROBE, sock.path().string()}, sock.path()), 0);  // it listens again
  }
  // The hand-over's task may hold the last handle: the teardown, and the socket's removal
  // with it, then happen on that worker, a moment after this scope.
  for (auto until = fwtest::deadline(); std::filesystem::exists(path) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(std::filesystem::exists(path));
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  { std::ofstream(path.string()) << "not a socket"; }
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  fw::AppBuilder b;
  b.plugin(fw::single_instance([](fw::App&, auto, auto) {}, {sock.path()}));
  auto app = b.build(fwtest::context("com.tamblor.si-test"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app);  // the application still starts
  EXPECT_THAT(err, testing::HasSubstr("left untouched"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

class WindowState : public ::testing::Test {
 protected:
  fw::App build() {
    fw::AppBuilder b;
    b.plugin(fw::window_state({"quick-add", "tray", "main", "developer-settings", "offline-migration-control",
                               "offline-migration-source", "offline-migration-target"}));
    auto app = b.build(fwtest::context("com.tamblor.app"));
    EXPECT_TRUE(app);
    return *app;
  }
  fwtest::TempDir dir;
  fwtest::ScopedEnv env{"XDG_CONFIG_HOME", dir.path().string()};
};

TEST_F(WindowState, TheLoginWindowIsKeptAndTheDeniedWindowsNever) {
  {
    fw::App app = build();
    // The window manager applies the changes later, as a real one may.
    fw::headless::control(app).window_reports(fw::headless::WindowReports::Later);
    for (std::string label : {"main", "desktop-login"}) {
      auto w = app.build_window(fwtest::window(label));
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->set_size(640, 480));
      ASSERT_TRUE(w->set_position(33, 44));
      ASSERT_TRUE(w->maximize());
      ASSERT_TRUE(w->set_decorations(false));
      ASSERT_TRUE(fwtest::settle(app, [&] { return *w->is_maximized() && w->geometry()->x == 33; }));
      EXPECT_TRUE(fw::headless::control(app).close_request(label));
    }
  }
  auto file = dir.path() / "com.tamblor.app" / "window-state.json";
  std::ifstream in(file);
  ASSERT_TRUE(in) << "no state file";
  json saved = json::parse(in);
  EXPECT_FALSE(saved.contains("main"));
  ASSERT_TRUE(saved.contains("desktop-login"));

  fw::App app = build();
  fw::headless::control(app).window_reports(fw::headless::WindowReports::Later);
  auto login = app.build_window(fwtest::window("desktop-login"));
  auto main = app.build_window(fwtest::window("main"));
  ASSERT_TRUE(login && main);
  ASSERT_TRUE(fwtest::settle(app, [&] { return *login->is_maximized(); }));
  EXPECT_EQ(*login->geometry(), (fw::Rect{33, 44, 640, 480}));
  EXPECT_TRUE(*login->is_maximized());
  EXPECT_FALSE(*login->is_decorated());
  EXPECT_EQ(*main->geometry(), (fw::Rect{0, 0, 800, 600}));
  EXPECT_FALSE(*main->is_maximized());
  EXPECT_TRUE(*main->is_decorated());
}

TEST_F(WindowState, AnUnreadableFileIsIgnored) {
  std::filesystem::create_directories(dir.path() / "com.tamblor.app");
  { std::ofstream(dir.path() / "com.tamblor.app" / "window-state.json") << "{not json"; }
  testing::internal::CaptureStderr();
  fw::App app = build();
  auto w = app.build_window(fwtest::window("desktop-login"));
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w->geometry(), (fw::Rect{0, 0, 800, 600}));
}

TEST(Shortcuts, ParseToCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
  } cases[] = {
      {"CmdOrCtrl+Alt+Shift+K", "Control+Alt+Shift+K"},
      {"shift+ctrl+space", "Control+Shift+Space"},
      {"Super+F12", "Super+F12"},
      {"Alt+KeyQ", "Alt+Q"},
      {"K", "K"},
      {"", nullptr},
      {"Ctrl+", nullptr},
      {"Hyper+K", nullptr},
      {"Ctrl+F25", nullptr},
  };
  // Texts longer than any combination are refused unread, even when they would parse.
  std::string repeated;
  while (repeated.size() + 6 <= fw::Shortcut::MAX_TEXT) repeated += "Ctrl+";
  ASSERT_EQ(fw::Shortcut::parse(repeated + "K")->to_string(), "Control+K");
  repeated.resize(fw::Shortcut::MAX_TEXT, ' ');
  auto too_long = fw::Shortcut::parse(repeated + "K");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "a shortcut longer than 256 bytes");
  for (auto& c : cases) {
    auto s = fw::Shortcut::parse(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(s) << c.text;
      continue;
    }
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->to_string(), c.canonical);
    EXPECT_EQ(fw::Shortcut::parse(s->to_string())->id(), s->id());
  }
}

TEST(Shortcuts, TheHandlerGetsPressAndReleaseOfRegisteredShortcutsOnly) {
  std::vector<std::pair<std::string, fw::ShortcutState>> seen;
  fw::AppBuilder b;
  b.plugin(fw::global_shortcut([&](fw::App& app, const fw::Shortcut& s, const fw::ShortcutEvent& ev) {
    EXPECT_TRUE(app.loop().is_main_thread());
    EXPECT_EQ(ev.id, s.id());
    seen.emplace_back(s.to_string(), ev.state);
  }));
  auto app = b.build(fwtest::context());
  ASSERT_TRUE(app);
  auto& ctl = fw::headless::control(*app);
  auto k = *fw::Shortcut::parse("CmdOrCtrl+Shift+K");
  auto j = *fw::Shortcut::parse("Alt+J");
  EXPECT_TRUE(app->global_shortcuts().register_shortcut(k));
  EXPECT_FALSE(app->global_shortcuts().register_shortcut(k));  // twice
  ctl.fail_shortcuts("taken by another program");
  auto refused = app->global_shortcuts().register_shortcut(j);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "taken by another program");
  EXPECT_TRUE(ctl.shortcut(k, fw::ShortcutState::Pressed));
  EXPECT_TRUE(ctl.shortcut(k, fw::ShortcutState::Released));
  EXPECT_FALSE(ctl.shortcut(j, fw::ShortcutState::Pressed));
  EXPECT_TRUE(app->global_shortcuts().unregister(k));
  EXPECT_FALSE(ctl.shortcut(k, fw::ShortcutState::Pressed));
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, fw::ShortcutState>>{{"Control+Shift+K", fw::ShortcutState::Pressed},
                                                                    {"Control+Shift+K", fw::ShortcutState::Released}}));
}

class AllowAll : public fw::PluginGate {
 public:
  base::Status allow(const fw::PluginCall&) override { return {}; }
};

TEST(Plugins, OpenerClipboardAndProcessCommandsFromPages) {
  fw::AppBuilder b;
  std::optional<std::vector<std::string>> restarted;
  fw::BuildOptions opts;
  opts.restart_exec = [&](const std::vector<std::string>& argv) { restarted = argv; };  // not this test program
  b.options(opts);
  b.plugin(fw::clipboard()).plugin(fw::updater()).plugin(fw::process()).plugin(fw::opener()).plugin(fw::positioner());
  auto ctx = fwtest::context();
  ctx.plugin_gate = std::make_shared<AllowAll>();
  auto app = b.build(ctx);
  ASSERT_TRUE(app);
  auto& ctl = fw::headless::control(*app);
  ASSERT_TRUE(app->build_window(fwtest::window("main")));
  auto call = [&](std::string cmd, json args) {
    return *ctl.page_call("main", std::move(cmd), std::move(args)).wait(*app);
  };

  auto scripts = ctl.window_info("main")->init_scripts;
  EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(),
                          [](auto& s) { return s.find("plugin:opener|open_url") != std::string::npos; }));
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "mailto:a@b.c"}}).ok);
  EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", {{"paths", {"/tmp/x.pdf"}}}).ok);
  auto opened = ctl.opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].target, "mailto:a@b.c");
  EXPECT_EQ(opened[1].kind, fw::headless::Opened::Kind::Reveal);

  ASSERT_TRUE(app->clipboard().write_text("pasted"));
  EXPECT_EQ(call("plugin:clipboard-manager|read_text", json::object()).text, "\"pasted\"");
  EXPECT_FALSE(call("plugin:clipboard-manager|read_image", json::object()).ok);
  EXPECT_FALSE(call("plugin:updater|check", json::object()).ok);
  EXPECT_EQ(call("plugin:positioner|move_window", json::object()).text,
            "Command plugin:positioner|move_window not found");

  auto restart = ctl.page_call("main", "plugin:process|restart", json::object());
  bool exit_requested = false, restart_flag = false;
  app->run([&](fw::App&, const fw::RunEvent& ev) {
    if (ev.kind == fw::RunEventKind::ExitRequested) {
      exit_requested = true;
      restart_flag = ev.restart;
    }
  });
  EXPECT_TRUE(exit_requested);
  EXPECT_TRUE(restart_flag);
  EXPECT_TRUE(restarted);
  EXPECT_FALSE(restart.answered());
}

}  // namespace
