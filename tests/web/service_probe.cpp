// The service for the web modules' live tests: the HTTPS test server answering for the
// production origin and for the object store, with a session, a sync stream and the
// attachment endpoints. It prints one line with its port, its CA file, the owner, the
// object host and the attachment it serves (key, size, SHA-256); then it answers, one line
// each, the input lines `stored <key>` (what an upload put there). It ends when its input
// closes.
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "attachment_service.h"
#include "base/sha256.h"
#include "https_test_server.h"

namespace {

using test_support::Response;

constexpr const char* OWNER = "owner-web";
constexpr const char* OBJECT_KEY = "things/owner-web/thing-1/attachment-1";
// More than one 256 KiB chunk, and not a multiple of it.
constexpr std::uint64_t OBJECT_SIZE = 300000;

void print(const nlohmann::ordered_json& line) { std::cout << line.dump() << "\n" << std::flush; }

}  // namespace

int main() {
  test_support::HttpsTestServer server;
  test_support::AttachmentService attachments(server, OWNER);
  attachments.add_object(OBJECT_KEY, OBJECT_SIZE, "text/plain");

  // The owner's session; with "?user=<kind>" (the query is not part of the route) a user whose
  // `id` is of that kind instead.
  server.route("/api/auth/get-session", [](const test_support::LoggedRequest& request) {
    const std::map<std::string, std::string> users = {
        {"number", R"({"id":5})"},          {"null", R"({"id":null})"},
        {"object", R"({"id":{"id":")" + std::string(OWNER) + R"("}})"},
        {"empty", R"({"id":""})"},          {"other", R"({"id":"owner-other"})"},
        {"none", R"({})"},
    };
    std::string user = std::string(R"({"id":")") + OWNER + R"("})";
    if (auto at = request.target.find("?user="); at != std::string::npos)
      if (auto kind = users.find(request.target.substr(at + 6)); kind != users.end()) user = kind->second;
    auto answer = Response::text(
        200, R"({"user":)" + user + R"(,"session":{"id":"s1","userId":")" + OWNER + R"("}})", "application/json");
    answer.headers.push_back(
        {"Set-Cookie", "__Secure-better-auth.session_token=web-secret; Path=/; Secure; HttpOnly; SameSite=Lax"});
    return answer;
  });
  server.route("/api/sync/events", [](const test_support::LoggedRequest&) {
    Response answer;
    answer.status = 200;
    answer.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    answer.stream = std::make_shared<test_support::BodyStream>();
    answer.stream->push("retry: 4000\n\n");
    answer.stream->push("event: ping\ndata: {\"degraded\":false}\n\n");
    answer.stream->push("event: changed\ndata: {\"at\":1}\n\n");
    return answer;  // held open: the page closes its source
  });

  print({{"type", "ready"},
         {"port", server.port()},
         {"ca", server.ca_file()},
         {"owner", OWNER},
         {"objectHost", test_support::OBJECT_HOST},
         {"object",
          {{"key", OBJECT_KEY},
           {"size", OBJECT_SIZE},
           {"sha256", base::sha256_hex(test_support::pattern_bytes(0, OBJECT_SIZE))}}}});
  test_support::answer_stored_lines(attachments);
  return 0;
}
