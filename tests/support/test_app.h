// The product's application on the headless backend, as the suites' fixtures build it: the
// product's states and context and an invoke handler, the event loop not running. Tests drive
// it with the headless control; the fixtures add what their subsystem needs around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/dispatcher.h"
#include "framework/app.h"
#include "framework/headless/control.h"

namespace test_support {

// What a fixture changes in the build.
struct AppSetup {
  // The invoke handler: the product's dispatcher unless the test puts its own.
  std::function<bool(fw::Invoke&&)> dispatch = core::dispatch_command;
  // The clock of the start-up state.
  base::Clock* clock = &base::real_clock();
  // Plug-ins and URI schemes beside the states.
  std::function<void(fw::AppBuilder&)> extend;
};

// Builds the application; a build that fails fails the test.
fw::App build_app(const AppSetup& setup = {});

// Keeps the application until the process ends, so that its last handle is always dropped on
// the main thread: a task that finishes after its test cannot end up tearing the application
// down on a worker of the application's own pool. At the end the windows go first, as the
// teardown of a running application does: their callbacks may hold the application's own
// handle, which would keep it alive for ever.
void keep_until_exit(const fw::App& app);

// What every fixture asks of its application.
class TestApp {
 public:
  TestApp() = default;
  explicit TestApp(fw::App built) : app(std::move(built)) {}

  fw::headless::Control& control() { return fw::headless::control(app); }

  // A window with its web view at `url`; a window that cannot be built fails the test.
  fw::Window window(const std::string& label, const std::string& url);

  // A page call from `label` with arguments (or the raw bytes of a binary body), answered
  // within `limit` while the loop is pumped; a call left unanswered fails the test.
  fw::headless::PageAnswer call(const std::string& label, const std::string& cmd,
                                base::json::Json args = base::json::Json::object(),
                                std::chrono::milliseconds limit = std::chrono::seconds(20));
  fw::headless::PageAnswer call(const std::string& label, const std::string& cmd, std::vector<std::uint8_t> bytes,
                                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The same with the arguments exactly as the page wrote them (a repeated key stays repeated).
  fw::headless::PageAnswer call(const std::string& label, const std::string& cmd, fw::ArgsText args,
                                std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The events emitted under `name` so far, in order.
  std::vector<fw::headless::EmittedEvent> events(const std::string& name);

  fw::App app;

 private:
  fw::headless::PageAnswer answer(const std::string& label, const std::string& cmd, fw::InvokeBody body,
                                  std::chrono::milliseconds limit);
};

}  // namespace test_support
