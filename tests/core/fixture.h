// A built application on the headless backend with the product's states and context,
// without the event loop running: tests drive it with the headless control.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/app_context.h"
#include "core/app.h"
#include "core/dispatcher.h"
#include "core/schemes.h"
#include "framework/app.h"
#include "framework/headless/control.h"

namespace core_test {

using Json = base::json::Json;

struct TestApp {
  fw::App app;
  fw::headless::Control& control() { return fw::headless::control(app); }

  // A window with its web view at `url`.
  fw::Window window(const std::string& label, const std::string& url) {
    fw::WindowConfig w;
    w.label = label;
    w.url = url;
    auto built = app.build_window(std::move(w));
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    return *built;
  }

  // A page call from `label`; the answer (pumping the loop until it arrives).
  fw::headless::PageAnswer call(const std::string& label, const std::string& cmd,
                                fw::InvokeBody body = Json::object()) {
    auto pending = control().page_call(label, cmd, std::move(body));
    auto answer = pending.wait(app, std::chrono::seconds(20));
    EXPECT_TRUE(answer.has_value()) << cmd << " was not answered";
    return answer.value_or(fw::headless::PageAnswer{false, "<no answer>"});
  }
};

// Every application a test builds lives until the process ends, so that its last handle is
// always dropped on the main thread: a task that finishes after its test cannot end up
// tearing the application down on a worker of the application's own pool.
// At the end the windows go first, as the teardown of a running application does: their
// callbacks may hold the application's own handle, which would keep it alive for ever.
struct KeptApps {
  std::vector<fw::App> apps;
  ~KeptApps() {
    for (auto& app : apps)
      for (auto& w : app.windows()) (void)w.destroy();
  }
};
inline std::vector<fw::App>& keep_alive() {
  static KeptApps kept;
  return kept.apps;
}

// Builds the application with the nine states and the product context, and `dispatch` as
// the invoke handler.
inline TestApp make_app(std::function<bool(fw::Invoke&&)> dispatch = core::dispatch_command,
                        base::Clock& clock = base::real_clock()) {
  fw::AppBuilder builder;
  core::register_states(builder, {}, clock);
  builder.register_uri_scheme("tamblor-start", core::serve_start_page);
  builder.register_uri_scheme("tamblor-settings", core::serve_developer_settings);
  builder.register_uri_scheme("tamblor-migration", core::serve_migration_control_page);
  builder.invoke_handler(std::move(dispatch));
  auto context = config::generate_context();
  EXPECT_TRUE(context.ok());
  auto app = builder.build(core::to_framework_context(std::move(*context)));
  EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
  keep_alive().push_back(*app);
  return TestApp{*app};
}

}  // namespace core_test
