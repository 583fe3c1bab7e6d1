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

namespace shell_test {

using Json = base::json::Json;
using desktop_startup::Mode;

inline const std::string BUNDLE = "tamblor://localhost";

class ShellApp {
 public:
  ShellApp() {
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    fw::AppBuilder builder;
    builder.plugin(fw::global_shortcut(core::handle_shortcut_event));
    core::register_states(builder);
    builder.invoke_handler(core::dispatch_command);
    auto context = config::generate_context();
    EXPECT_TRUE(context.ok());
    auto built = builder.build(core::to_framework_context(std::move(*context)));
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    app = *built;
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
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  fw::headless::Control& control() { return fw::headless::control(app); }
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
  fw::Window page(const std::string& label, const std::string& url) {
    fw::WindowConfig w;
    w.label = label;
    w.url = url;
    auto built = app.build_window(std::move(w));
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    return *built;
  }

  fw::headless::PageAnswer call(const std::string& label, const std::string& cmd, Json args = Json::object()) {
    auto pending = control().page_call(label, cmd, std::move(args));
    auto answer = pending.wait(app, std::chrono::seconds(5));
    EXPECT_TRUE(answer.has_value()) << cmd << " was not answered";
    return answer.value_or(fw::headless::PageAnswer{false, "<no answer>"});
  }

  // get_quick_add_session, asked from a page of its own.
  Json call_session() {
    if (!app.get_window("main-less")) page("main-less", "about:blank");
    return call("main-less", "get_quick_add_session").json();
  }

  void monitors(std::vector<fw::Monitor> m) { control().set_monitors(std::move(m)); }

  std::vector<fw::headless::EmittedEvent> events(const std::string& name) {
    std::vector<fw::headless::EmittedEvent> out;
    for (auto& e : control().emitted())
      if (e.event == name) out.push_back(e);
    return out;
  }

  base_test::TempDir home;
  fw::App app;
  fw::headless::ScriptedLoginItems* login = nullptr;
};

inline fw::Monitor monitor(std::string name, double x, double y, double w, double h, bool primary = false,
                           double scale = 1) {
  return fw::Monitor{std::move(name), {x, y, w, h}, {x, y, w, h}, scale, primary};
}

}  // namespace shell_test
