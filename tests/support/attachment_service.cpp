/*
 * Answers the attachment endpoints and the object storage behind them on a test HTTPS server. The
 * constructor installs handlers on the server; a client asks for an upload URL or is redirected
 * from the view endpoint, then sends PUT or GET to the presigned URL, which leads back to the same
 * server. Canned answers set by a test take precedence over the built-in ones. The handlers run on
 * the server's worker threads, so the maps and the PUT counter they share with the test are
 * guarded by m_.
 */
#include "attachment_service.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "base/url.h"

namespace test_support {

AttachmentService::AttachmentService(HttpsTestServer& server, std::string owner_id)
    : server_(server), owner_(std::move(owner_id)) {
  // The handlers capture this, so the service must outlive its last request. With several key
  // parameters the last one wins; with none the key stays empty.
  server_.route("/api/attachments/view", [this](const LoggedRequest& req) {
    std::string key;
    auto q = req.target.find('?');
    if (q != std::string::npos)
      for (auto& [name, value] : base::parse_form_urlencoded(req.target.substr(q + 1)))
        if (name == "key") key = value;
    std::lock_guard lk(m_);
    if (auto it = view_answers_.find(key); it != view_answers_.end()) return it->second;
    return Response::redirect(302, presigned(key));
  });
  server_.route_prefix("POST", "/api/trpc/", [this](const LoggedRequest& req) {
    const std::string procedure = req.path().substr(std::string("/api/trpc/").size());
    {
      // The lock covers only the lookup. A canned answer replaces the built-in one even for a
      // procedure name that is otherwise a 404.
      std::lock_guard lk(m_);
      if (auto it = trpc_answers_.find(procedure); it != trpc_answers_.end()) return it->second;
    }
    if (procedure == "attachments.confirmUpload") return trpc_result("null");
    if (procedure != "attachments.createUploadUrl") return Response::text(404, "no procedure");
    // With exceptions turned off, malformed JSON comes back as a discarded value and gets a 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.contains("json")) return Response::text(400, "{}", "application/json");
    const auto& input = body["json"];
    const std::string key =
        "things/" + owner_ + "/" + input.value("thingId", "") + "/" + input.value("attachmentId", "");
    nlohmann::json out = {{"key", key}, {"uploadUrl", presigned(key)}};
    return trpc_result(out.dump());
  });
  route_puts({});
  server_.route_prefix("GET", "/things/", [this](const LoggedRequest& req) {
    // Object keys have no leading slash: path "/things/u1/t/a" looks up "things/u1/t/a". The query
    // with the signature is not part of the path and is not checked.
    const std::string key = req.path().substr(1);
    std::lock_guard lk(m_);
    if (auto it = object_answers_.find(key); it != object_answers_.end()) return it->second;
    auto it = objects_.find(key);
    if (it == objects_.end()) return Response::text(404, "NoSuchKey", "application/xml");
    Response r;
    r.headers = {{"Content-Type", it->second.second}};
    // Only a size is kept for an object; the server generates that many pattern bytes while
    // sending.
    r.generated_body = it->second.first;
    return r;
  });
}

void AttachmentService::route_puts(Intake intake) {
  server_.route_prefix(
      "PUT", "/things/",
      [this](const LoggedRequest& req) {
        const std::string key = req.path().substr(1);
        std::lock_guard lk(m_);
        ++puts_;
        // The upload is recorded before a canned answer is looked up, so an upload that is told it
        // failed still counts and can be inspected. A repeated key overwrites the earlier record.
        stored_[key] =
            Stored{req.body_size, req.body_sha256, req.header("content-type").value_or(""), req.body_complete};
        if (auto it = object_answers_.find(key); it != object_answers_.end()) return it->second;
        Response r;
        // The ETag is the first 32 of the 64 hex digits of the body's SHA-256, in quotes.
        r.headers = {{"ETag", "\"" + req.body_sha256.substr(0, 32) + "\""}};
        return r;
      },
      std::move(intake));
}

std::string AttachmentService::presigned(const std::string& key, const std::string& host) {
  return "https://" + host + "/" + key + "?q-sign-algorithm=sha1&q-ak=test&q-signature=0123abcd";
}

void AttachmentService::add_object(const std::string& key, std::uint64_t size, std::string content_type) {
  std::lock_guard lk(m_);
  objects_[key] = {size, std::move(content_type)};
}

void AttachmentService::object_answer(const std::string& key, Response r) {
  std::lock_guard lk(m_);
  // One entry serves both GET and PUT of this key.
  object_answers_[key] = std::move(r);
}

// Adds another PUT route on top of the one from the constructor. The server searches the newest
// route first, so the new intake applies to requests routed from now on.
void AttachmentService::put_intake(Intake intake) { route_puts(std::move(intake)); }

void AttachmentService::view_location(const std::string& key, std::string location) {
  view_answer(key, Response::redirect(302, std::move(location)));
}

void AttachmentService::view_answer(const std::string& key, Response r) {
  std::lock_guard lk(m_);
  view_answers_[key] = std::move(r);
}

void AttachmentService::trpc_answer(const std::string& procedure, Response r) {
  std::lock_guard lk(m_);
  trpc_answers_[procedure] = std::move(r);
}

std::optional<AttachmentService::Stored> AttachmentService::stored(const std::string& key) const {
  std::lock_guard lk(m_);
  auto it = stored_.find(key);
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

int AttachmentService::puts() const {
  std::lock_guard lk(m_);
  return puts_;
}

Response AttachmentService::trpc_result(const std::string& json_value) {
  // json_value is spliced in unescaped, so it must already be serialized JSON: "null" gives
  // {"result":{"data":{"json":null}}}.
  return Response::text(200, "{\"result\":{\"data\":{\"json\":" + json_value + "}}}", "application/json");
}

// Serves queries from standard input until it ends, one JSON line per "stored <key>" line; other
// lines are skipped. An unknown key yields only type and key, so the reader can tell "not
// uploaded" from an upload of size 0.
void answer_stored_lines(const AttachmentService& service) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("stored ", 0) != 0) continue;
    const std::string key = line.substr(7);
    nlohmann::ordered_json out = {{"type", "stored"}, {"key", key}};
    if (auto stored = service.stored(key)) {
      out["size"] = stored->size;
      out["sha256"] = stored->sha256;
      out["contentType"] = stored->content_type;
      out["complete"] = stored->complete;
    }
    // Flushed per line, because a reader on a pipe would otherwise wait for an answer still
    // sitting in the buffer.
    std::cout << out.dump() << "\n" << std::flush;
  }
}

}  // namespace test_support
