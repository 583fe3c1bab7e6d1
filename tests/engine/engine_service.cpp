// The remote side of the engine scenarios: the HTTPS test server answering for the production
// origin, the object store and the release host, with a session, a sync stream, the
// attachment endpoints, the migration source page and a release manifest that offers nothing
// newer. It prints one line:
// its port, its CA file, the connect-to list for the application, the owner, the object host
// and the attachment it serves (key, size, SHA-256); then it answers, one line each, the
// input lines `stored <key>` (what an upload put there). It ends when its input closes.
// ENGINE_SERVICE_BENCH_MIB=<n> (the engine benchmark, bench/engine): it also serves an object
// of n MiB (`bench` in the ready line) and hashes uploads without keeping them.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "attachment_service.h"
#include "base/sha256.h"
#include "config/updater/update_settings.h"
#include "https_test_server.h"

namespace {

using test_support::Response;

constexpr const char* OWNER = "owner-web";
constexpr const char* OBJECT_KEY = "things/owner-web/thing-1/attachment-1";
// A few MiB, and not a multiple of the 256 KiB chunks.
constexpr std::uint64_t OBJECT_SIZE = 3 * 1024 * 1024 + 4321;

// "https://download.example/desktop/latest.json" -> "download.example"
std::string host_of(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  return std::string(url.substr(0, url.find('/')));
}

void print(const nlohmann::ordered_json& line) { std::cout << line.dump() << "\n" << std::flush; }

}  // namespace

int main() {
  test_support::HttpsTestServer server({host_of(config::UPDATE_ENDPOINT)});
  test_support::AttachmentService attachments(server, OWNER);
  attachments.add_object(OBJECT_KEY, OBJECT_SIZE, "application/octet-stream");

  server.route("/api/auth/get-session", [](const test_support::LoggedRequest&) {
    auto answer = Response::text(200,
                                 std::string(R"({"user":{"id":")") + OWNER +
                                     R"(","name":"N"},"session":{"id":"s1","userId":")" + OWNER + R"("}})",
                                 "application/json");
    answer.headers.push_back(
        {"Set-Cookie", "__Secure-better-auth.session_token=engine-secret; Path=/; Secure; HttpOnly; SameSite=Lax"});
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
  // The migration source page: an empty document; the scenario plays its script.
  server.route("/desktop-migration",
               Response::text(200,
                              "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Tamblor</title>"
                              "</head><body><p>Tamblor</p></body></html>",
                              "text/html; charset=utf-8"));
  // Nothing newer than any running version.
  server.route("/desktop/latest.json", Response::text(200, R"({"version":"0.0.1"})", "application/json"));

  nlohmann::ordered_json bench = nullptr;
  if (const char* mib = std::getenv("ENGINE_SERVICE_BENCH_MIB")) {
    const std::uint64_t size = std::strtoull(mib, nullptr, 10) << 20;
    const std::string key = std::string("things/") + OWNER + "/thing-bench/attachment-bench";
    attachments.add_object(key, size, "application/octet-stream");
    test_support::Intake digest_only;
    digest_only.keep = false;
    attachments.put_intake(digest_only);
    base::Sha256 digest;
    for (std::uint64_t off = 0; off < size; off += 1 << 20)
      digest.update(test_support::pattern_bytes(off, static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - off))));
    bench = {{"key", key}, {"size", size}, {"sha256", digest.finish_hex()}};
  }

  std::string connect_to;
  for (const auto& c : server.transport().connect_to) {
    if (!connect_to.empty()) connect_to += ",";
    connect_to += c.host + ":" + std::to_string(c.port) + ":" + c.to_host + ":" + std::to_string(c.to_port);
  }
  print({{"type", "ready"},
         {"port", server.port()},
         {"ca", server.ca_file()},
         {"connectTo", connect_to},
         {"owner", OWNER},
         {"objectHost", test_support::OBJECT_HOST},
         {"object",
          {{"key", OBJECT_KEY},
           {"size", OBJECT_SIZE},
           {"sha256", base::sha256_hex(test_support::pattern_bytes(0, OBJECT_SIZE))}}},
         {"bench", bench}});
  test_support::answer_stored_lines(attachments);
  return 0;
}
