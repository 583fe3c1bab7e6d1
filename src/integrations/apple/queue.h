// The App Intents request queue: the one process-wide meeting point between the App Intents
// module (its task threads reach it through the C functions of function_interface.h) and the
// web application in the main window (the five page commands, on the main thread).
//
// One mutex guards everything; no other lock is taken and nothing outside the queue is
// called while it is held. Time is read from the injected clock's monotonic side only.
// Nothing here is ever written to disk: a restart forgets every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "base/sha256.h"

namespace app_intents {

using Json = base::json::Json;

inline constexpr std::size_t MAX_ENTRIES = 128;
inline constexpr std::chrono::seconds CLAIM_TIMEOUT{90};
inline constexpr std::chrono::seconds FORGET_AFTER{600};

// The error texts of the page commands and of the stored failures.
inline constexpr std::string_view QUEUE_UNAVAILABLE = "Intent queue unavailable";
inline constexpr std::string_view NOT_CONFIRMED =
    "Tamblor did not confirm completion. Check the app before running again.";
inline constexpr std::string_view CANCELED_MESSAGE = "Action canceled. Check Tamblor for any write already completed.";

struct Request {
  std::string request_id;
  std::string action;
  Json payload;
};

// (owner id or none, session id)
struct PageIdentity {
  std::optional<std::string> owner_id;
  std::string session_id;
  friend bool operator==(const PageIdentity&, const PageIdentity&) = default;
};

struct Claim {
  std::string owner_id;
  std::string session_id;
};

struct Entry {
  Request request;
  std::optional<Claim> claim;
  std::optional<Json> result;
  base::Clock::SteadyTime created;
  base::Sha256Digest fingerprint{};

  bool finished() const { return result.has_value(); }
  // Stores the answer and drops the payload (which may carry photos) in the same step.
  void finish(Json value);
};

struct Queue {
  std::unordered_map<std::string, Entry> requests;
  std::optional<PageIdentity> page_identity;

  // Fails pending entries 90 s old or more (TIMEOUT when claimed, BRIDGE_UNAVAILABLE when
  // not), then removes every entry 600 s old or more. Ages are whole elapsed time.
  void expire(base::Clock::SteadyTime now);
};

// {"status":"error","error":{"code":…,"message":…}}
Json failure(std::string_view code, std::string_view message);
// The compact JSON text of `value` in a new NUL-terminated buffer that only
// tamblor_intents_free releases.
char* c_result(const Json& value);

namespace fingerprint {
// Feeds the canonical form of `value` into `digest`: keys sorted bytewise, every member and
// element followed by a comma, scalars as the compact writer writes them.
void hash_value(const Json& value, base::Sha256& digest);
}  // namespace fingerprint

// SHA-256 over the action, one zero byte and the canonical payload.
base::Sha256Digest request_fingerprint(std::string_view action, const Json& payload);

// The module's request text: an object with requestId, action and payload (other keys
// skipped, a repeated key refused) or the array [requestId, action, payload]. Depth-limited.
base::Result<Request> decode_request(std::string_view text);

bool is_supported_action(std::string_view action);

// What submit decided: the answer, and whether the request was accepted (so that the pending
// notice is posted, after the lock is released).
struct SubmitOutcome {
  Json answer;
  bool accepted = false;
};

// The queue behind its mutex. Every operation below takes the lock once and holds it for all
// of its queue work; an exception while it is held poisons the queue for good.
class IntentQueue {
 public:
  explicit IntentQueue(base::Clock& clock = base::real_clock()) : clock_(&clock) {}

  // ---- the function interface (any thread)
  SubmitOutcome submit(const char* text);
  // The answer text is built while the lock is held.
  char* poll(const char* request_id);
  void cancel(const char* request_id);

  // ---- the page commands (main thread, after the window check)
  base::Result<Json> ready(const std::optional<std::string>& owner_id, const std::string& session_id);
  base::Status validate(const std::string& request_id, const std::string& owner_id, const std::string& session_id);
  base::Status resolve(const std::string& request_id, const std::string& owner_id, const std::string& session_id,
                       const Json& result);
  base::Status unready(const std::string& session_id);

  // ---- for tests
  // Runs `inspect` on the queue under the lock (no expiry); false when poisoned.
  template <class F>
  bool inspect(F&& f) {
    auto g = queue_.lock();
    if (!g) return false;
    f(static_cast<const Queue&>(**g));
    return true;
  }
  // As an operation that failed while holding the lock would leave it.
  void poison();

 private:
  base::Clock* clock_;
  base::PoisonMutex<Queue> queue_;
};

// The process-wide queue, created on first use (thread-safe).
IntentQueue& QUEUE();
// Tests: a fresh empty queue reading `clock` (no operation may run concurrently).
void reset_queue_for_tests(base::Clock& clock = base::real_clock());

}  // namespace app_intents
