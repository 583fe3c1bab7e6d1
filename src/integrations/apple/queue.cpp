/*
 * Carries each request from submit to a stored answer that poll returns. ready claims pending
 * entries for the page's owner and session and hands them out; validate lets the page check that a
 * claim still holds, and resolve stores its result. Each path that finishes an entry first sees
 * that it is pending, so the first answer stands. No timer runs: timeouts take effect when submit,
 * poll, ready, validate or resolve calls expire.
 */
#include "integrations/apple/queue.h"

#include "base/url.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace app_intents {

namespace {

constexpr std::string_view ACTIONS[] = {"open_today",   "open_thing",   "query_lists",
                                        "create_thing", "query_things", "capture_session"};

constexpr std::string_view LOGIN_REQUIRED_MESSAGE = "Sign in to Tamblor before running this action.";
constexpr std::string_view ACCOUNT_MISMATCH_MESSAGE = "This entity belongs to another Tamblor account.";
constexpr std::string_view SESSION_CHANGED_WHILE_PREPARING = "The Tamblor session changed while preparing this action.";
constexpr std::string_view IDENTITY_CHANGED = "The Tamblor account or window changed. No new write was authorized.";
constexpr std::string_view WINDOW_CLOSED = "The Tamblor account or window closed. Check the app before retrying.";

bool is_pending(const Entry& e) { return !e.finished(); }

// An unclaimed entry matches nobody. A finished entry keeps its claim and can still match, so
// callers test for pending separately.
bool claimed_by(const Entry& e, std::string_view owner, std::string_view session) {
  return e.claim && e.claim->owner_id == owner && e.claim->session_id == session;
}

// A string member of an object payload, or none (absent, not a string, not an object).
const std::string* string_member(const Json& payload, const char* key) {
  // The returned pointer refers into the payload, so it is good only until that payload changes;
  // finish clears it.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

void Entry::finish(Json value) {
  // Having a result is what makes the entry finished. Claim, age and fingerprint stay, so a
  // repeated submit can still be compared and resolve can still tell a wrong session from a late
  // answer.
  result = std::move(value);
  request.payload = nullptr;
}

// Age counts from submission, not from the claim or the answer: a request claimed at 80 s has 10 s
// left, and one answered at 89 s can be polled until it is 600 s old. A pending entry first looked
// at after 700 s is failed and removed in the same call, so poll reports EXPIRED, not TIMEOUT.
void Queue::expire(base::Clock::SteadyTime now) {
  auto age_at_least = [&](const Entry& e, std::chrono::seconds limit) { return now - e.created >= limit; };
  for (auto& [id, e] : requests) {
    if (is_pending(e) && age_at_least(e, CLAIM_TIMEOUT))
      e.finish(failure(e.claim ? "TIMEOUT" : "BRIDGE_UNAVAILABLE", NOT_CONFIRMED));
  }
  std::erase_if(requests, [&](const auto& kv) { return age_at_least(kv.second, FORGET_AFTER); });
}

Json failure(std::string_view code, std::string_view message) {
  Json error = Json::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  Json out = Json::object();
  out["status"] = "error";
  out["error"] = std::move(error);
  return out;
}

char* c_result(const Json& value) {
  const std::string text = base::json::compact(value);
  // One byte more than the text for the terminator: {"status":"pending"} has 20 characters and
  // takes 21 bytes.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) std::abort();  // nothing can be answered without memory
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

namespace fingerprint {

// Walks the value recursively, so equal payloads hash alike whatever their member order, while
// array order still counts. For example {"b":1,"a":[true,null]} is fed as
// {"a":[true,null,],"b":1,}.
void hash_value(const Json& value, base::Sha256& digest) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (const auto& [k, v] : value.items()) keys.push_back(&k);
      // std::string compares as unsigned bytes, so this is the UTF-8 byte order.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      digest.update("{");
      for (const std::string* k : keys) {
        // The key goes in quoted and escaped, so a colon or brace inside it cannot be taken for
        // structure.
        digest.update(Json(*k).dump());
        digest.update(":");
        hash_value(value.at(*k), digest);
        digest.update(",");
      }
      digest.update("}");
      return;
    }
    case Json::value_t::array:
      digest.update("[");
      for (const auto& element : value) {
        hash_value(element, digest);
        digest.update(",");
      }
      digest.update("]");
      return;
    // Strings keep their quotes here, so "1" and 1 give different digests.
    default: digest.update(value.dump()); return;
  }
}

}  // namespace fingerprint

base::Sha256Digest request_fingerprint(std::string_view action, const Json& payload) {
  base::Sha256 digest;
  digest.update(action);
  const std::uint8_t zero = 0;
  // Marks where the action ends. No supported action holds a zero byte, so the boundary cannot
  // shift into the payload. The request ID is left out because submit compares fingerprints only
  // under the same ID.
  digest.update(std::span<const std::uint8_t>(&zero, 1));
  fingerprint::hash_value(payload, digest);
  return digest.finish();
}

bool is_supported_action(std::string_view action) {
  // The match is exact and case-sensitive.
  return std::find(std::begin(ACTIONS), std::end(ACTIONS), action) != std::end(ACTIONS);
}

// Checks the form only: an empty ID or an unknown action passes here and is refused by submit. The
// payload may be any JSON value, null included, but it must be present.
base::Result<Request> decode_request(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return base::err("struct Request: " + parsed.error());
  Json& v = *parsed;
  Request r;
  if (v.is_array()) {
    if (v.size() != 3) return base::err("invalid length " + std::to_string(v.size()) + ", expected struct Request");
    if (!v[0].is_string() || !v[1].is_string()) return base::err("invalid type, expected a string");
    r.request_id = v[0].get<std::string>();
    r.action = v[1].get<std::string>();
    r.payload = std::move(v[2]);
    return r;
  }
  if (!v.is_object()) return base::err("invalid type: " + base::json::describe(v) + ", expected struct Request");
  // A key repeated at the top is refused; one repeated deeper, inside the payload, keeps its
  // last value.
  auto members = base::json::object_members(text);
  // The parsed value holds each key once, so a repeat can be seen only by scanning the text again.
  if (!members) return base::err("struct Request: " + members.error());
  for (const auto& m : *members)
    if (m.repeated) return base::err("duplicate field in struct Request");
  auto id = base::json::decode_field(v, "requestId", base::json::decode_string);
  if (!id) return base::err(id.error());
  auto action = base::json::decode_field(v, "action", base::json::decode_string);
  if (!action) return base::err(action.error());
  auto payload = v.find("payload");
  if (payload == v.end()) return base::err("missing field `payload`");
  r.request_id = std::move(*id);
  r.action = std::move(*action);
  r.payload = std::move(*payload);
  return r;
}

// ---- IntentQueue

SubmitOutcome IntentQueue::submit(const char* text) {
  // Decoding and hashing come before the lock, so a large payload does not hold up other threads,
  // and bad input is answered even when the queue is poisoned.
  if (!text) return {failure("INVALID_INPUT", "Missing request"), false};
  auto request = decode_request(std::string_view(text));
  if (!request) return {failure("INVALID_INPUT", "Invalid request"), false};
  if (request->request_id.empty() || !is_supported_action(request->action))
    return {failure("INVALID_INPUT", "Unsupported action"), false};
  const auto print = request_fingerprint(request->action, request->payload);

  auto g = queue_.lock();
  if (!g) return {failure("UNAVAILABLE", QUEUE_UNAVAILABLE), false};
  Queue& q = **g;
  const auto now = clock_->steady_now();
  // Runs before the lookup and the count, so an ID past the forget limit can be used anew and
  // timed-out entries become candidates for eviction.
  q.expire(now);
  if (auto it = q.requests.find(request->request_id); it != q.requests.end()) {
    if (it->second.fingerprint != print)
      return {failure("REQUEST_CONFLICT", "Request ID reused with different input"), false};
    // A repeat of the same input counts as accepted but adds nothing and does not restart the age.
    // It answers pending even when the entry has finished; poll gives the stored result.
    return {Json{{"status", "pending"}}, true};
  }
  // A full queue gives up its oldest finished entry, never a pending one. With 128 entries, of
  // which three are finished at ages 20, 50 and 300 s, the last goes, and polling its ID then
  // reports EXPIRED. If all 128 are pending, the new request is refused.
  if (q.requests.size() >= MAX_ENTRIES) {
    auto oldest = q.requests.end();
    for (auto it = q.requests.begin(); it != q.requests.end(); ++it) {
      if (!it->second.finished()) continue;
      if (oldest == q.requests.end() || it->second.created < oldest->second.created) oldest = it;
    }
    if (oldest == q.requests.end()) return {failure("BUSY", "Too many pending actions"), false};
    q.requests.erase(oldest);
  }
  // Copied out first, because the request that holds the ID is moved into the entry.
  std::string id = request->request_id;
  q.requests.emplace(std::move(id), Entry{std::move(*request), std::nullopt, std::nullopt, now, print});
  return {Json{{"status", "pending"}}, true};
}

// Reading an answer does not remove it, so repeated polls return the same result until the entry
// ages out or is evicted. Unknown, forgotten and evicted IDs all give EXPIRED.
char* IntentQueue::poll(const char* request_id) {
  if (!request_id) return c_result(failure("INVALID_INPUT", "Missing request ID"));
  auto g = queue_.lock();
  if (!g) return c_result(failure("UNAVAILABLE", QUEUE_UNAVAILABLE));
  Queue& q = **g;
  q.expire(clock_->steady_now());
  auto it = q.requests.find(base::utf8_replace_invalid(request_id));
  if (it == q.requests.end()) return c_result(failure("EXPIRED", "Request expired"));
  if (!it->second.finished()) return c_result(Json{{"status", "pending"}});
  return c_result(*it->second.result);
}

// Applies to claimed and unclaimed requests alike. A page already holding the request is not told,
// but its next validate or resolve is refused. No expiry runs here, so an entry 95 s old that
// nothing has swept yet ends as CANCELED, not TIMEOUT.
void IntentQueue::cancel(const char* request_id) {
  if (!request_id) return;
  auto g = queue_.lock();
  if (!g) return;
  auto it = (*g)->requests.find(base::utf8_replace_invalid(request_id));
  if (it == (*g)->requests.end() || it->second.finished()) return;
  it->second.finish(failure("CANCELED", CANCELED_MESSAGE));
}

base::Result<Json> IntentQueue::ready(const std::optional<std::string>& owner_id, const std::string& session_id) {
  if (session_id.empty()) return base::err("Missing session");
  auto g = queue_.lock();
  if (!g) return base::err(std::string(QUEUE_UNAVAILABLE));
  Queue& q = **g;
  q.expire(clock_->steady_now());

  const PageIdentity caller{owner_id, session_id};
  // A change of owner or session fails the requests handed to the previous page, since that page
  // may have begun work on them. Unclaimed requests stay pending and go through the checks below
  // for the new identity.
  if (!q.page_identity || *q.page_identity != caller) {
    for (auto& [id, e] : q.requests) {
      if (is_pending(e) && e.claim) e.finish(failure("SESSION_CHANGED", IDENTITY_CHANGED));
    }
    q.page_identity = caller;
  }

  Json handed = Json::array();
  for (auto& [id, e] : q.requests) {
    if (!is_pending(e)) continue;
    // Without an owner every pending request fails at once; none waits for a later sign-in.
    if (!owner_id) {
      e.finish(failure("LOGIN_REQUIRED", LOGIN_REQUIRED_MESSAGE));
      continue;
    }
    // Both expectations are optional: a missing or non-string member skips its check.
    if (const auto* expected = string_member(e.request.payload, "expectedOwnerId");
        expected && *expected != *owner_id) {
      e.finish(failure("ACCOUNT_MISMATCH", ACCOUNT_MISMATCH_MESSAGE));
      continue;
    }
    if (const auto* expected = string_member(e.request.payload, "expectedSessionId");
        expected && *expected != session_id) {
      e.finish(failure("SESSION_CHANGED", SESSION_CHANGED_WHILE_PREPARING));
      continue;
    }
    // The claim does not end the pending state, so a second ready from the same owner and session
    // hands the same request out again.
    e.claim = Claim{*owner_id, session_id};
    // Answered on the spot from the caller's identity and never handed to the page.
    if (e.request.action == "capture_session") {
      Json data = Json::object();
      data["ownerId"] = *owner_id;
      data["sessionId"] = session_id;
      Json answer = Json::object();
      answer["status"] = "success";
      answer["data"] = std::move(data);
      e.finish(std::move(answer));
      continue;
    }
    Json record = Json::object();
    record["requestId"] = e.request.request_id;
    record["action"] = e.request.action;
    // A copy, because the entry keeps its payload until it is finished.
    record["payload"] = e.request.payload;
    record["ownerId"] = *owner_id;
    record["sessionId"] = session_id;
    handed.push_back(std::move(record));
  }
  return handed;
}

base::Status IntentQueue::validate(const std::string& request_id, const std::string& owner_id,
                                   const std::string& session_id) {
  auto g = queue_.lock();
  if (!g) return base::err(std::string(QUEUE_UNAVAILABLE));
  Queue& q = **g;
  q.expire(clock_->steady_now());
  auto it = q.requests.find(request_id);
  if (it == q.requests.end()) return base::err("Unknown or expired request");
  // Success holds only for this moment: the lock is released on return, so a cancel or timeout can
  // still come before resolve. Validating does not extend the claim.
  if (is_pending(it->second) && claimed_by(it->second, owner_id, session_id)) return {};
  return base::err("Request expired, canceled or account/session changed");
}

base::Status IntentQueue::resolve(const std::string& request_id, const std::string& owner_id,
                                  const std::string& session_id, const Json& result) {
  auto g = queue_.lock();
  if (!g) return base::err(std::string(QUEUE_UNAVAILABLE));
  Queue& q = **g;
  q.expire(clock_->steady_now());
  auto it = q.requests.find(request_id);
  if (it == q.requests.end()) return base::err("Unknown or expired request");
  Entry& e = it->second;
  // Tested before completion, so another session learns only of the mismatch. An unclaimed request
  // fails here too, so nothing can be resolved before ready hands it out.
  if (!claimed_by(e, owner_id, session_id)) return base::err("Account/session mismatch");
  // Keeps a late result from replacing a timeout, cancellation or earlier answer.
  if (e.finished()) return base::err("Request already completed or expired");
  // Only the status is checked; the rest is stored as given. After a refusal the entry is still
  // pending, so the page can resolve it again.
  const std::string* status = string_member(result, "status");
  if (!status || (*status != "success" && *status != "partial" && *status != "error"))
    return base::err("Invalid result status");
  e.finish(result);
  return {};
}

base::Status IntentQueue::unready(const std::string& session_id) {
  auto g = queue_.lock();
  if (!g) return base::err(std::string(QUEUE_UNAVAILABLE));
  Queue& q = **g;
  // A late close from an old session changes nothing: if s2 has already called ready, unready for
  // s1 returns here.
  if (!q.page_identity || q.page_identity->session_id != session_id) return {};
  q.page_identity.reset();
  for (auto& [id, e] : q.requests) {
    // Unclaimed requests are left for the next page to claim.
    if (is_pending(e) && e.claim && e.claim->session_id == session_id)
      e.finish(failure("SESSION_CHANGED", WINDOW_CLOSED));
  }
  return {};
}

void IntentQueue::poison() {
  // Takes the lock even if the queue is already poisoned, so a repeated call works.
  auto g = queue_.lock_ignoring_poison();
  g.poison();
}

namespace {

// The queue that tests installed last, if any.
std::atomic<IntentQueue*>& replaced_queue() {
  static std::atomic<IntentQueue*> q{nullptr};
  return q;
}

}  // namespace

IntentQueue& QUEUE() {
  static IntentQueue process_queue;  // a thread-safe once-only initialisation
  // Acquire pairs with the release store in the reset, so a thread that sees the new pointer also
  // sees a fully built queue.
  IntentQueue* replaced = replaced_queue().load(std::memory_order_acquire);
  return replaced ? *replaced : process_queue;
}

void reset_queue_for_tests(base::Clock& clock) {
  // Earlier queues stay alive: a reference taken before the reset never dangles.
  static std::vector<std::unique_ptr<IntentQueue>> kept;
  // Held by pointer, so growth of the vector does not move the queues themselves.
  kept.push_back(std::make_unique<IntentQueue>(clock));
  replaced_queue().store(kept.back().get(), std::memory_order_release);
}

}  // namespace app_intents
