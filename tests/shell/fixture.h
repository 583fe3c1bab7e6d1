// The application on the headless backend with the product's states, dispatcher and
// context, a configuration folder of its own, and a scripted login item.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/temp_dir.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "core/events.h"
#include "framework/app.h"
#include "framework/headless/control.h"
#include "framework/headless/desktop_control.h"
#include "shell/desktop.h"
#include "startup/startup.h"
#include "test_app.h"

namespace shell_test {

using Json = base::json::Json;
using desktop_startup::Mode;

inline const std::string BUNDLE = "tamblor://localhost";

// The configuration folder, made and named before the application is built.
struct ShellHome {
  ShellHome() { ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }
  ~ShellHome() { ::unsetenv("XDG_CONFIG_HOME"); }
  ShellHome(const ShellHome&) = delete;
  ShellHome& operator=(const ShellHome&) = delete;

  base_test::TempDir home;
};

inline test_support::AppSetup shell_setup() {
  test_support::AppSetup setup;
  setup.extend = [](fw::AppBuilder& builder) { builder.plugin(fw::global_shortcut(core::handle_shortcut_event)); };
  return setup;
}

class ShellApp : public ShellHome, public test_support::TestApp {
 public:
  ShellApp() : TestApp(test_support::build_app(shell_setup())) {
    (void)desktop_notifications::setup(app);
    auto items = std::make_unique<fw::headless::ScriptedLoginItems>();
    login = items.get();
    desk().set_login_items(std::move(items));
    desktop::initialize_preferences(app);
  }
  ~ShellApp() {
    // Running the loop to its end tears the application down (windows and their handlers).
    app.request_exit(0);
    (void)app.run();
  }
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  fw::headless::HeadlessDesktop& desk() { return fw::headless::desktop(app); }
  desktop::DesktopState& state() { return app.state<desktop::DesktopState>(); }
  std::filesystem::path settings_file() { return *desktop::settings_path(app); }

  // The window's record; fails the test when there is none.
  fw::headless::WindowInfo info(const std::string& label) {
    auto i = control().window_info(label);
    EXPECT_TRUE(i.has_value()) << "no window " << label;
    return i.value_or(fw::headless::WindowInfo{});
  }

  void mode(Mode m) { desktop_startup::set_mode(app, m); }

  // A plain window whose page is at `url` (a page that calls commands).
  fw::Window page(const std::string& label, const std::string& url) { return window(label, url); }

  // get_quick_add_session, asked from a page of its own.
  Json call_session() {
    if (!app.get_window("main-less")) page("main-less", "about:blank");
    return call("main-less", "get_quick_add_session").json();
  }

  void monitors(std::vector<fw::Monitor> m) { control().set_monitors(std::move(m)); }

  fw::headless::ScriptedLoginItems* login = nullptr;
};

inline fw::Monitor monitor(std::string name, double x, double y, double w, double h, bool primary = false,
                           double scale = 1) {
  return fw::Monitor{std::move(name), {x, y, w, h}, {x, y, w, h}, scale, primary};
}

}  // namespace shell_test
