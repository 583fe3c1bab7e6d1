// A page of a default window restarts the running application through the process plug-in
// (what it does after an installed update); the login window may not.
#include "app_fixture.h"

namespace integration_test {
namespace {

TEST(Restart, APageOfTheMainWindowRestartsTheRunningApplication) {
  TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1);
  core::RunOptions options;
  options.single_instance.socket_dir = tmp.path();
  options.build.argv = std::vector<std::string>{"tamblor", "--from-test"};
  std::optional<std::vector<std::string>> re_executed;
  options.build.restart_exec = [&](const std::vector<std::string>& argv) { re_executed = argv; };
  std::string refused;
  options.before_loop = [&](fw::App& app) {
    for (const char* label : {"main", "desktop-login"}) {
      fw::WindowConfig w;
      w.label = label;
      w.url = "tamblor://localhost/index.html";
      ASSERT_TRUE(app.build_window(std::move(w)).ok());
    }
    auto& control = fw::headless::control(app);
    auto login = control.page_call("desktop-login", "plugin:process|restart").wait(app);
    if (login) refused = login->text;
    control.page_call("main", "plugin:process|restart");
  };
  int code = core::run_with(std::move(options));
  EXPECT_EQ(refused, "Command plugin:process|restart not allowed by ACL");
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(re_executed);
  EXPECT_EQ(*re_executed, (std::vector<std::string>{"tamblor", "--from-test"}));
}

}  // namespace
}  // namespace integration_test
