// Start-up: assembles the application on the framework in its fixed order, has the
// configuration context made on a thread of its own, builds the application, sets up
// notifications and runs the event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/app_context.h"
#include "core/updater_plugin.h"
#include "framework/app.h"
#include "framework/plugins.h"

namespace core {

// The seams of start-up. The product passes none of them (run()); tests and the headless
// driver use them to move the single-instance socket, to watch the order of the steps, to
// reach the built application and to make each start-up step fail for real.
struct RunOptions {
  fw::SingleInstanceOptions single_instance;
  fw::BuildOptions build;
  // The builder the application is assembled on (its backend); none: the headless one.
  std::function<fw::AppBuilder()> make_builder;
  // Each assembly step, in order ("plugin:single-instance", "state:DesktopState", ...).
  std::function<void(std::string_view step)> trace;
  // After notifications are set up, just before the event loop.
  std::function<void(fw::App&)> before_loop;
  // After handle_second_instance has handled a later launch (on its worker).
  std::function<void(fw::App&, const std::vector<std::string>& argv)> after_second_instance;
  // Every run event, after handle_run_event.
  std::function<void(fw::App&, const fw::RunEvent&)> after_run_event;

  // Failure seams.
  std::size_t context_stack_size = 8 * 1024 * 1024;
  std::function<base::Result<config::AppContext>()> make_context;  // default: config::generate_context
  std::optional<std::string> fail_build;                           // a plug-in whose set-up fails with this
  std::function<base::Status(fw::App&)> notifications_setup;       // default: desktop_notifications::setup

  // Adjusts the self-update component's options made from the configuration (tests give it
  // the transport to their HTTPS service and folders of their own).
  UpdaterOptionsHook updater_options;
};

// The exit status of a failed start-up.
inline constexpr int STARTUP_FAILURE = 101;

// How long the end of the process waits for the bridge's stopped tasks to go.
inline constexpr std::chrono::milliseconds BRIDGE_END_LIMIT{500};

// The product's start-up; ends the process.
[[noreturn]] void run();
// The same on the builder `make_builder` gives (the desktop's backend).
[[noreturn]] void run(std::function<fw::AppBuilder()> make_builder);
// Start-up with seams; returns the process's exit status.
int run_with(RunOptions options);
// Ends the process with `code` as the product does once its application has run: the
// bridge's tasks still running are stopped and given BRIDGE_END_LIMIT to go, then std::exit.
[[noreturn]] void end_process(int code);
// Raises the allocator's trim and mapping thresholds once, so that the page wire's buffers are
// not given back and faulted in again per message (run_with does this first).
void tune_allocator();
// Start-up up to the event loop: the assembled, built application with its notifications
// set up, or the exit status of the failure (its message is on stderr). `run_with` is this,
// then the event loop; tests drive the result through the headless control instead.
base::Result<fw::App, int> assemble(RunOptions& options);

// What the framework is built from: the context's identity, window templates, icon, bundle
// scheme, plug-in gate, and the context itself as the product's record.
fw::Context to_framework_context(config::AppContext context);

// Registers the nine managed states, in order, with their values at creation.
void register_states(fw::AppBuilder& builder, const std::function<void(std::string_view)>& trace = {},
                     base::Clock& clock = base::real_clock());

// The window labels that window-state persistence leaves alone, in order.
const std::vector<std::string>& window_state_deny_list();

}  // namespace core
