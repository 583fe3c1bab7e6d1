// The service for the page tests over the headless driver: the HTTPS test server answering
// for the production origin, with a few scripted API answers. It prints one line with its
// port, its CA file and the two secrets it hands out (the session cookie's value and the
// token), then one line for every request as it arrives, and ends when its standard input
// closes.
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "https_test_server.h"

namespace {

using test_support::Response;

constexpr const char* SESSION_COOKIE = "__Secure-better-auth.session_token";
constexpr const char* COOKIE_SECRET = "cookie-secret-5e1f0c9a";
constexpr const char* TOKEN_SECRET = "token-secret-7b2d44e1";
constexpr const char* OWNER = "owner-1";

std::mutex out_mu;
void print(const nlohmann::ordered_json& line) {
  std::lock_guard lock(out_mu);
  std::cout << line.dump() << "\n" << std::flush;
}

void log_request(const test_support::LoggedRequest& r) {
  nlohmann::ordered_json line = {{"type", "request"}, {"method", r.method}, {"target", r.target}};
  line["cookie"] = r.header("cookie").value_or("");
  line["origin"] = r.header("origin").value_or("");
  print(line);
}

}  // namespace

int main() {
  test_support::HttpsTestServer server;
  auto held = std::make_shared<test_support::Gate>();

  server.route("/api/auth/get-session", [](const test_support::LoggedRequest& r) {
    log_request(r);
    const std::string body = std::string(R"({"token":")") + TOKEN_SECRET + R"(","user":{"id":")" + OWNER +
                             R"("},"session":{"token":")" + TOKEN_SECRET + R"(","userId":")" + OWNER + R"("}})";
    auto answer = Response::text(200, body, "application/json");
    answer.headers.push_back({"Set-Cookie", std::string(SESSION_COOKIE) + "=" + COOKIE_SECRET +
                                                "; Path=/; Max-Age=3600; Secure; HttpOnly; SameSite=Lax"});
    return answer;
  });
  server.route("/api/trpc/things.list", [](const test_support::LoggedRequest& r) {
    log_request(r);
    auto answer = Response::text(200, R"({"things":[1,2]})", "application/json");
    answer.headers.push_back({"Set-Cookie", "theme=dark; Path=/"});
    return answer;
  });
  // The request's body back as the answer's.
  server.route("/api/trpc/things.echo", [](const test_support::LoggedRequest& r) {
    log_request(r);
    return Response::text(200, r.body, "application/octet-stream");
  });
  // Held until the probe ends: the page cancels it.
  server.route("/api/trpc/things.slow", [held](const test_support::LoggedRequest& r) {
    log_request(r);
    auto answer = Response::text(200, "late");
    answer.stall_before_head = held;
    return answer;
  });
  server.route("/api/sync/events", [](const test_support::LoggedRequest& r) {
    log_request(r);
    Response answer;
    answer.status = 200;
    answer.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    answer.stream = std::make_shared<test_support::BodyStream>();
    answer.stream->push("retry: 2500\n\n");
    answer.stream->push("event: changed\ndata: {\"id\":1}\n\n");
    answer.stream->push("event: changed\ndata: {\"id\":2}\n\n");
    return answer;  // held open: the page unsubscribes
  });

  print({{"type", "ready"},
         {"port", server.port()},
         {"ca", server.ca_file()},
         {"cookie", COOKIE_SECRET},
         {"token", TOKEN_SECRET},
         {"owner", OWNER}});
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  held->open();
  return 0;
}
