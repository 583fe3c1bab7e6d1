// A built application on the headless backend with the product's states and context and the
// core's URI schemes, without the event loop running: tests drive it with the headless control.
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
#include "test_app.h"

namespace core_test {

using Json = base::json::Json;
using test_support::TestApp;

// Builds the application with the nine states, the product context and the core's schemes,
// and `dispatch` as the invoke handler. It lives until the process ends.
inline TestApp make_app(std::function<bool(fw::Invoke&&)> dispatch = core::dispatch_command,
                        base::Clock& clock = base::real_clock()) {
  test_support::AppSetup setup;
  setup.dispatch = std::move(dispatch);
  setup.clock = &clock;
  setup.extend = [](fw::AppBuilder& builder) {
    builder.register_uri_scheme("tamblor-start", core::serve_start_page);
    builder.register_uri_scheme("tamblor-settings", core::serve_developer_settings);
    builder.register_uri_scheme("tamblor-migration", core::serve_migration_control_page);
  };
  TestApp t(test_support::build_app(setup));
  test_support::keep_until_exit(t.app);
  return t;
}

}  // namespace core_test
