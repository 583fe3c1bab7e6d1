#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The single-instance activation with its socket in `dir`.
fw::SingleInstanceOptions socket_in(std::filesystem::path dir) {
  fw::SingleInstanceOptions options;
  options.socket_dir = std::move(dir);
  return options;
}

using json = nlohmann::ordered_json;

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

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The folder a launch falls back to without a runtime folder, for an identifier of this run.
std::filesystem::path fallback_folder(const std::string& stem) {
  return std::filesystem::path("/tmp") / (stem + "-" + std::to_string(::getuid()));
}

TEST(SingleInstance, TheSocketIsInAFolderOfTheUsersOwn) {
  fwtest::TempDir runtime;  // made 0700 by mkdtemp
  {
    fwtest::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(fw::single_instance_socket_path("com.tamblor.app"), runtime.path() / "com_tamblor_app_si.sock");
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0750), 0);  // another user could reach it
    EXPECT_EQ(fw::single_instance_socket_path("com.tamblor.app"),
              fallback_folder("com_tamblor_app") / "com_tamblor_app_si.sock");
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  }
  for (std::string unusable : {"", "relative/run", "/nonexistent/run"}) {
    fwtest::ScopedEnv env("XDG_RUNTIME_DIR", unusable);
    EXPECT_EQ(fw::single_instance_socket_path("a-b.c"), fallback_folder("a_b_c") / "a_b_c_si.sock") << unusable;
  }
  // A folder given by the caller is used as it stands.
  EXPECT_EQ(fw::single_instance_socket_path("a-b.c", socket_in("/run/x")), "/run/x/a_b_c_si.sock");
}

// The fallback folder is made 0700; one found there already is used only when it is a
// folder of this user that nobody else can reach.
TEST(SingleInstance, TheFallbackFolderIsMadePrivateAndAnUnsafeOneIsNeverUsed) {
  const std::string identifier = "com.tamblor.si-folder-" + std::to_string(::getpid());
  const std::string stem = "com_tamblor_si_folder_" + std::to_string(::getpid());
  const auto folder = fallback_folder(stem);
  std::filesystem::remove_all(folder);
  fwtest::ScopedEnv env("XDG_RUNTIME_DIR", "");
  auto build = [&] {
    fw::AppBuilder b;
    b.plugin(fw::single_instance([](fw::App&, auto, auto) {}));
    auto app = b.build(fwtest::context(identifier));
    EXPECT_TRUE(app) << app.error();  // the application starts in every case
    return app ? *app : fw::App();
  };
  {
    fw::App app = build();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / (stem + "_si.sock")), 0600u);
  }
  std::filesystem::remove_all(folder);

  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  const Case cases[] = {
      {"loose mode",
       [&] {
         ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
       },
       "is open to other users"},
      {"a link", [&] { std::filesystem::create_directory_symlink("/tmp", folder); }, "is not a folder"},
      {"another user's",
       [&] {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "another user's" && ::getuid() != 0) continue;  // needs root to give it away
    c.make();
    testing::internal::CaptureStderr();
    fw::App app = build();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("single-instance activation is off")) << c.name;
    EXPECT_THAT(err, testing::HasSubstr(c.why)) << c.name;
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(folder / (stem + "_si.sock"), ec)) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    if (std::string(c.name) == "loose mode") {
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    if (std::string(c.name) == "another user's") {
      EXPECT_EQ(st.st_uid, 65534u);
    }
    app = fw::App();
    std::filesystem::remove_all(folder);
  }
}

// A process of another user is refused before its hand-over is acted on, whichever side it
// plays: the launch never hands over to it, the instance never takes its hand-over.
TEST(SingleInstance, APeerOfAnotherUserIsRefusedOnBothSides) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to play another user";
  constexpr uid_t nobody = 65534;
  fwtest::TempDir sock;
  auto path = fw::single_instance_socket_path("com.tamblor.si-test", socket_in(sock.path()));
  std::vector<HandOver> taken;
  auto [tx, rx] = fw::make_channel<HandOver>(4);
  fw::AppBuilder b;
  b.plugin(fw::single_instance(
      [tx = tx](fw::App&, std::vector<std::string> argv, std::string cwd) mutable {
        tx.send(HandOver{std::move(argv), std::move(cwd), false});
      },
      socket_in(sock.path())));
  auto app = b.build(fwtest::context("com.tamblor.si-test"));
  ASSERT_TRUE(app) << app.error();
  // Let the other user reach the socket at all, so only its credentials stand in its way.
  ASSERT_EQ(::chmod(sock.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0: connected, sent a hand-over, and the instance closed without a word.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
    const char line[] = "{\"argv\":[\"intruder\"],\"cwd\":\"/\"}\n";
    (void)!::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);  // the instance may have closed already
    char answer[16];
    ssize_t n = ::read(fd, answer, sizeof answer);  // closed, or reset over the unread line
    ::_exit(n <= 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A launch of our own still hands over, and its hand-over is the first the handler sees.
  EXPECT_EQ(fwtest::run_process({FW_SI_PROBE, sock.path().string(), "ours"}, sock.path()), 0);
  std::optional<HandOver> got;
  ASSERT_EQ(rx.recv(got, {}, fwtest::deadline()), fw::RecvStatus::value);
  EXPECT_EQ(got->argv.back(), "ours");
  *app = fw::App();

  // The other way round: a socket of ours with a process of another user listening behind it.
  fwtest::TempDir other;
  auto other_path = fw::single_instance_socket_path("com.tamblor.si-test", socket_in(other.path()));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t listener = ::fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, other_path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);  // as root: the path is ours
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    if (::listen(fd, 4) != 0) ::_exit(12);  // the credentials a client sees are these
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    ::_exit(c >= 0 && ::read(c, buf, sizeof buf) == 0 ? 0 : 13);  // nothing was handed over
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  testing::internal::CaptureStderr();
  {
    fw::AppBuilder later;
    later.plugin(fw::single_instance([](fw::App&, auto, auto) {}, socket_in(other.path())));
    auto started = later.build(fwtest::context("com.tamblor.si-test"));
    EXPECT_TRUE(started) << started.error();  // it starts on its own instead of handing over
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("belongs to another user"));
  ASSERT_EQ(::waitpid(listener, &status, 0), listener);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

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
      socket_in(sock.path())));
  auto app = b.build(fwtest::context("com.tamblor.si-test"));
  ASSERT_TRUE(app) << app.error();
  auto path = fw::single_instance_socket_path("com.tamblor.si-test", socket_in(sock.path()));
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
  // The hand-over's task may still hold the application: the teardown runs here all the same.
  *app = fw::App();
  std::optional<int> v;
  ASSERT_EQ(gone_rx.recv(v, {}, std::chrono::steady_clock::now()), fw::RecvStatus::value);
  EXPECT_NE(::stat(path.c_str(), &st), 0);  // the socket went with the application
}

// Reports the thread that tore the application down.
struct TeardownThread {
  explicit TeardownThread(fw::Sender<std::thread::id> s) : tx(std::move(s)) {}
  fw::Sender<std::thread::id> tx;
  ~TeardownThread() { tx.try_send(std::this_thread::get_id()); }
};

// The main thread lets go of the application while a hand-over is still being handled: the
// handler's worker must not be left with the last handle, and so with the teardown.
TEST(SingleInstance, TheTeardownStaysOnTheMainThreadWhileAHandOverIsUnderWay) {
  fwtest::TempDir sock;
  auto [entered_tx, entered_rx] = fw::make_channel<bool>(1);
  auto [gone_tx, gone_rx] = fw::make_channel<std::thread::id>(1);
  auto [after_tx, after_rx] = fw::make_channel<bool>(1);
  std::optional<fw::App> app;
  {
    fw::AppBuilder b;
    b.manage(std::make_shared<TeardownThread>(std::move(gone_tx)));
    b.plugin(fw::single_instance(
        [entered = entered_tx, after = after_tx](fw::App& a, auto, auto) mutable {
          entered.send(true);
          // Waits for the main thread, which never comes back to its loop: the wait ends when
          // the loop closes with the teardown.
          after.send(a.loop().post_and_wait([] {}));
        },
        socket_in(sock.path())));
    auto built = b.build(fwtest::context("com.tamblor.si-test"));
    ASSERT_TRUE(built) << built.error();
    app = *built;
  }
  fw::headless::control(*app).later_launch({"tamblor"}, "/");
  std::optional<bool> entered;
  ASSERT_EQ(entered_rx.recv(entered, {}, fwtest::deadline()), fw::RecvStatus::value);
  app.reset();  // the main thread's last handle
  std::optional<std::thread::id> torn_down_on;
  ASSERT_EQ(gone_rx.recv(torn_down_on, {}, std::chrono::steady_clock::now()), fw::RecvStatus::value)
      << "the teardown did not run as the main thread's last handle went";
  EXPECT_EQ(*torn_down_on, std::this_thread::get_id());
  std::optional<bool> waited;
  ASSERT_EQ(after_rx.recv(waited, {}, std::chrono::steady_clock::now()), fw::RecvStatus::value);
  EXPECT_FALSE(*waited);  // the handler's wait ended with the loop, and the handler before the teardown did
}

TEST(SingleInstance, AStaleSocketIsReplacedAndAPathOfAnotherUserIsLeftAlone) {
  fwtest::TempDir sock;
  auto path = fw::single_instance_socket_path("com.tamblor.si-test", socket_in(sock.path()));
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
    b.plugin(fw::single_instance([](fw::App&, auto, auto) {}, socket_in(sock.path())));
    auto app = b.build(fwtest::context("com.tamblor.si-test"));
    ASSERT_TRUE(app);
    EXPECT_EQ(fwtest::run_process({FW_SI_PROBE, sock.path().string()}, sock.path()), 0);  // it listens again
  }
  // Whatever the hand-over's task still held, the socket went with the scope's last handle.
  ASSERT_FALSE(std::filesystem::exists(path));
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  { std::ofstream(path.string()) << "not a socket"; }
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  fw::AppBuilder b;
  b.plugin(fw::single_instance([](fw::App&, auto, auto) {}, socket_in(sock.path())));
  auto app = b.build(fwtest::context("com.tamblor.si-test"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app);  // the application still starts
  EXPECT_THAT(err, testing::HasSubstr("left untouched"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Only the launch that listens is told that it holds the instance: never one that hands
// over, nor one that runs with the activation off.
TEST(SingleInstance, OnlyTheLaunchThatListensIsToldItHoldsTheInstance) {
  fwtest::TempDir sock;
  const std::string identifier = "com.tamblor.si-held";
  int held = 0;
  auto build = [&](fw::BuildOptions options) {
    fw::AppBuilder b;
    b.options(std::move(options));
    fw::SingleInstanceOptions single = socket_in(sock.path());
    single.when_held = [&](fw::App&) { ++held; };
    b.plugin(fw::single_instance([](fw::App&, auto, auto) {}, std::move(single)));
    return b.build(fwtest::context(identifier));
  };
  {
    auto first = build({});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(held, 1);
    int exited = -1;
    fw::BuildOptions handing_over;
    handing_over.exit_process = [&](int code) { exited = code; };
    auto second = build(std::move(handing_over));
    EXPECT_FALSE(second);
    EXPECT_EQ(exited, 0) << "the second launch handed over";
    EXPECT_EQ(held, 1);
  }
  const auto path = fw::single_instance_socket_path(identifier, socket_in(sock.path()));
  ASSERT_FALSE(std::filesystem::exists(path));
  { std::ofstream(path.string()) << "not a socket"; }
  testing::internal::CaptureStderr();
  auto off = build({});
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("single-instance activation is off"));
  ASSERT_TRUE(off);
  EXPECT_EQ(held, 1);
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
