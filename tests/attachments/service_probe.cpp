// The service for the attachment page test over the headless driver: the HTTPS test server
// answering for the production origin and the object store, with the session answer and the
// attachment endpoints. It prints one ready line (port, CA file, the connect-to entries the
// application needs, the owner, and the stored object a page may download with its size and
// SHA-256), then answers "stored <key>" lines on its standard input with what the store took
// for that key, and ends when its standard input closes.
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "attachment_service.h"
#include "base/sha256.h"
#include "https_test_server.h"

namespace {

constexpr const char* OWNER = "owner-1";
constexpr const char* OBJECT_KEY = "things/owner-1/t1/report.pdf";
constexpr std::uint64_t OBJECT_SIZE = 600'007;  // two full chunks and a short one

void print(const nlohmann::ordered_json& line) { std::cout << line.dump() << "\n" << std::flush; }

}  // namespace

int main() {
  test_support::HttpsTestServer server;
  test_support::AttachmentService service(server, OWNER);
  server.route("/api/auth/get-session", [](const test_support::LoggedRequest&) {
    const std::string body =
        std::string(R"({"user":{"id":")") + OWNER + R"("},"session":{"userId":")" + OWNER + R"("}})";
    auto answer = test_support::Response::text(200, body, "application/json");
    answer.headers.push_back(
        {"Set-Cookie", "__Secure-better-auth.session_token=s1; Path=/; Max-Age=3600; Secure; HttpOnly; SameSite=Lax"});
    return answer;
  });
  service.add_object(OBJECT_KEY, OBJECT_SIZE, "application/pdf");

  std::string connect_to;
  for (const auto& c : server.transport().connect_to) {
    if (!connect_to.empty()) connect_to += ",";
    connect_to += c.host + ":" + std::to_string(c.port) + ":" + c.to_host + ":" + std::to_string(c.to_port);
  }
  print({{"type", "ready"},
         {"ca", server.ca_file()},
         {"connectTo", connect_to},
         {"owner", OWNER},
         {"object",
          {{"key", OBJECT_KEY},
           {"size", OBJECT_SIZE},
           {"sha256", base::sha256_hex(test_support::pattern_bytes(0, OBJECT_SIZE))}}}});

  test_support::answer_stored_lines(service);
  return 0;
}
