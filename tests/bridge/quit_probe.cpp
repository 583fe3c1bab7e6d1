// A bridged request whose answer waits for room in the answers' shared budget when the
// application is asked to quit; the process then ends as the desktop application ends it.
// Prints "waiting" once the answer waits for room, just before the quit is asked for, and
// "answer: " with the request's answer, should it come before the process ends.
#include <cstdio>
#include <thread>

#include "bridge/commands.h"
#include "bridge/cookies.h"
#include "bridge/execute.h"
#include "bridge/states.h"
#include "config/origins.h"
#include "core/app.h"
#include "https_test_server.h"
#include "shell/desktop.h"
#include "test_app.h"

// Under ThreadSanitizer: the process ends as the application ends it, with the test server's
// threads still there (not a fault of the code under test), and without the runtime's own
// second of sleep at exit, which the exit's time would otherwise include.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0:atexit_sleep_ms=0"; }
// Under LeakSanitizer, for the same reason: OpenSSL's clean-up at exit runs while the test
// server's threads and the ended request's may still be at work, and once (beside a full test
// run on a loaded machine) what they held of OpenSSL's was reported lost, allocated in
// CRYPTO_zalloc. Only OpenSSL's allocations are let go; any other leak is still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:CRYPTO_zalloc\n"; }

int main() {
  using namespace std::chrono_literals;
  const std::string base_url = std::string(config::PRODUCTION_WEB_ORIGIN);
  test_support::HttpsTestServer server;
  server.route("/api/trpc/held", test_support::Response::text(200, "an answer of some bytes"));

  fw::App app = test_support::build_app();
  desktop::initialize_preferences(app);
  auto& http = app.state<desktop_http::DesktopHttpState>();
  desktop_http::Settings settings;
  settings.transport = server.transport();
  settings.request_limit = 30s;  // what the exit would wait out
  http.configure(settings);
  fw::WindowConfig page;
  page.label = "main";
  page.url = "tamblor://localhost/today";
  auto window = app.build_window(page);
  auto generation = http.qualify("owner-1", base_url);
  if (!window || !generation) return 2;
  {
    auto guard = http.inner.lock();
    auto& q = *(*guard)->qualification;
    q.remote_auth_verified = true;
    q.cookie_identity = desktop_http::cookie_identity(desktop_cookies::CookieList{});
  }

  // Other answers hold the whole room.
  auto& budget = desktop_http::ResponseBudget::shared();
  desktop_http::ResponseBudget::Hold others;
  if (others.take(desktop_http::MAX_HELD_RESPONSE_BYTES, {}, std::chrono::steady_clock::now() + 1h) !=
      desktop_http::ResponseBudget::Refusal::none)
    return 3;

  std::thread watcher;
  const int code = app.run([&](fw::App& a, const fw::RunEvent& e) {
    if (e.kind != fw::RunEventKind::Ready) return;
    // As a page's call does, from a thread of the task pool.
    watcher = std::thread([a, w = *window, g = *generation, &budget]() mutable {
      desktop_http::DesktopHttpRequest request;
      request.request_id = "r1";
      request.generation = g;
      request.path = "/api/trpc/held";
      request.method = "GET";
      desktop_bridge::desktop_http_request(a, w, std::move(request), [](desktop_bridge::EncodedAnswer answer) {
        std::printf("answer: %s\n", answer ? "ok" : answer.error().c_str());
        std::fflush(stdout);
      });
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (budget.waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      std::printf(budget.waiting() ? "waiting\n" : "never waited\n");
      std::fflush(stdout);
      a.request_exit(0);
    });
  });
  watcher.join();
  core::end_process(code);
}
