#include "app/driver_core.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "app/headless_seams.h"

namespace app::driver {

namespace {
std::mutex& out_mu() {
  static std::mutex mu;
  return mu;
}
// The next line of standard input without its newline; none at its end. Read straight from
// the descriptor, so that no stdio lock is held while the reader waits: a restart flushes
// every stdio stream before it executes the program again, and must not wait for input.
std::optional<std::string> read_line(std::string& buffer) {
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    char chunk[64 * 1024];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (buffer.empty()) return std::nullopt;
      std::string line = std::move(buffer);
      buffer.clear();
      return line;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_line(const Json& line) {
  const std::string text = base::json::compact(line);
  std::lock_guard lock(out_mu());
  std::cout << text << '\n' << std::flush;
}

void write_error(const std::string& message) {
  Json line = Json::object();
  line["type"] = "error";
  line["message"] = message;
  write_line(line);
}

void LineDriver::begin() {
  std::lock_guard lock(mu_);
  ++outstanding_;
}

void LineDriver::end() {
  {
    std::lock_guard lock(mu_);
    if (outstanding_ > 0) --outstanding_;
  }
  idle_.notify_all();
}

void LineDriver::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  idle_.wait_until(lock, deadline, [&] { return outstanding_ == 0; });
}

int run(core::RunOptions options, std::shared_ptr<LineDriver> driver) {
  options.after_second_instance = [driver](fw::App& app, const std::vector<std::string>& later_argv) {
    // Posted after the handler's own work, so the windows show its effect when this arrives.
    app.loop().post([driver, later_argv] {
      Json line = Json::object();
      line["type"] = "launch-handled";
      line["argv"] = later_argv;
      write_line(line);
      driver->end();
    });
  };
  options.after_run_event = [driver](fw::App& app, const fw::RunEvent& event) {
    if (event.kind == fw::RunEventKind::Ready) {
      Json line = Json::object();
      line["type"] = "ready";
      line["invokeKey"] = app.invoke_key();
      write_line(line);
      driver->ready(app);
    }
    if (event.kind == fw::RunEventKind::Exit) {
      driver->exiting(app);
      // A restart re-executes this process in place, so the exit line after the loop is never
      // written: say here that this launch ends, before the next one starts on the same pipes.
      if (event.restart) write_line(Json{{"type", "exit"}, {"code", event.exit_code}, {"restart", true}});
    }
  };
  // The self-update component checks where the bridge goes (the test service), not the
  // release host.
  if (auto transport = transport_seams(); transport && *transport && !options.updater_options) {
    options.updater_options = [t = **transport](updater::UpdaterOptions& o) { o.transport = t; };
  }
  auto before = std::move(options.before_loop);
  options.before_loop = [driver, before](fw::App& app) {
    if (before) before(app);
    // The test seams: a qualification is reported before anything is read.
    auto seams = apply_test_seams(app);
    for (const auto& e : seams.errors) write_error(e);
    if (seams.generation) write_line(Json{{"type", "qualified"}, {"generation", *seams.generation}});
    // Standard input is read on a thread of its own; every request runs on the main thread.
    std::thread([app, driver]() mutable {
      std::string buffer;
      while (auto next = read_line(buffer)) {
        std::string line = std::move(*next);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        driver->begin();
        app.loop().post([app, driver, line]() mutable {
          auto parsed = base::json::parse(line);
          if (!parsed || !parsed->is_object())
            write_error(parsed ? "a request is a JSON object" : parsed.error());
          else
            driver->handle(app, *parsed);
          driver->end();
        });
      }
      // The end of the input asks the application to exit, once what is under way has
      // answered (or after ten seconds).
      driver->wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      app.loop().post([app]() mutable { app.request_exit(0); });
    }).detach();
  };
  int code = core::run_with(std::move(options));
  Json line = Json::object();
  line["type"] = "exit";
  line["code"] = code;
  write_line(line);
  return code;
}

}  // namespace app::driver
