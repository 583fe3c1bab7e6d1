// What the two test drivers share (docs/headless.md, docs/engine.md): JSON lines on standard
// output, requests read from standard input on a thread of their own and handled on the main
// thread, the test seams, and the lines about launches, readiness and the exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "core/app.h"

namespace app::driver {

using Json = base::json::Json;

// any: one line on standard output, written whole.
void write_line(const Json& line);
void write_error(const std::string& message);

// One backend's side of a driver. Everything but begin/end/wait_idle is called on the main
// thread.
class LineDriver {
 public:
  virtual ~LineDriver() = default;
  // The setup hook has run and the event loop is ready (after the `ready` line).
  virtual void ready(fw::App&) {}
  // One request (a JSON object).
  virtual void handle(fw::App& app, const Json& request) = 0;
  // The application is about to exit.
  virtual void exiting(fw::App&) {}

  // Lines, calls, later launches and other work under way; the end of the input waits until
  // none is left.
  void begin();
  void end();
  void wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int outstanding_ = 0;
};

// Runs the application with `driver` on the builder of `options` (none: headless): the test
// seams, then the input reader; a `qualified` line, the `ready` line with the invoke key,
// `launch-handled` after each later launch, `exit` lines; the end of the input asks for an
// exit with code 0 once nothing is under way (or after ten seconds). Returns the exit status.
int run(core::RunOptions options, std::shared_ptr<LineDriver> driver);

}  // namespace app::driver
