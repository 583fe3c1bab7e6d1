// The module's one road to the core: an answer of the function interface read as a
// `Response`, the entity ids that join an account's user id and an item's raw id, and
// `Bridge`, which submits one request, polls it every 150 ms until it is answered, releases
// every string the core returns and withdraws the request when it gives up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "integrations/apple/intents_module/seams.h"

namespace TamblorAppIntents {

using Json = base::json::Json;

struct EntityValue {
  std::string id;
  std::string title;
  std::string ownerId;
  std::optional<std::string> kind;

  EntityValue(std::string id_, std::string title_, std::string owner, std::optional<std::string> kind_ = {})
      : id(std::move(id_)), title(std::move(title_)), ownerId(std::move(owner)), kind(std::move(kind_)) {}
  bool operator==(const EntityValue&) const = default;
};

struct Response {
  struct ResultData {
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::string> ownerId;
    std::optional<std::string> sessionId;
    std::optional<std::string> kind;
    std::optional<std::vector<EntityValue>> entities;
    std::optional<std::int64_t> photosFailed;
    std::optional<std::string> persistence;
  };
  struct Failure {
    std::string code;
    std::string message;
  };

  std::string status;
  std::optional<ResultData> data;
  std::optional<Failure> error;

  // Keys matched exactly, unknown keys ignored at every level; a required field absent,
  // null or of another type, or an optional one of another type, fails the whole answer.
  static base::Result<Response> decode(std::string_view text);
};

// owner ":" id, joined without any check.
std::string entityID(const std::string& owner, const std::string& id);

struct Scoped {
  std::optional<std::string> owner;
  std::vector<std::string> ids;
};
// Takes entity ids apart (leading colons skipped, the raw id is everything after the owner's
// colon); fails with "Choose entities from one Tamblor account." for a malformed id or ids
// of several owners.
Outcome<Scoped> scoped(const std::vector<std::string>& ids);

inline constexpr std::chrono::milliseconds POLL_INTERVAL{150};

struct Bridge {
  // Submits {requestId, action, payload} and polls until the answer is neither "pending" nor
  // "error". `payload` is an object ({} when the caller has none).
  static Outcome<Response> run(const Environment& env, std::stop_token stop, const std::string& action,
                               Json payload = Json::object());
  // "query_things" or "query_lists", with `ids` and `text` when given; the entities of a
  // "success" answer.
  static Outcome<std::vector<EntityValue>> query(const Environment& env, std::stop_token stop,
                                                 const std::string& action,
                                                 const std::optional<std::vector<std::string>>& ids,
                                                 const std::optional<std::string>& text);
  // Reads one answer of submit or poll and releases it (null: the bridge is unavailable).
  static Outcome<Response> ready(const Environment& env, char* answer);
  // The user text for a failure's code.
  static IntentError failure(const std::optional<Response::Failure>& error);
};

}  // namespace TamblorAppIntents
