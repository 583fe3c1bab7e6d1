/*
 * Carries an action to the core as one JSON request and turns the JSON answers into typed values.
 * Bridge::run submits and then polls under one request id; each string the core returns goes
 * through Bridge::ready, which copies it, frees it and gives the copy to Response::decode.
 * Decoding is built from small field readers, and the first error among them fails the whole
 * answer. Bridge::query is a run whose answer must hold entities. Nothing is remembered between
 * calls.
 */
#include "integrations/apple/intents_module/bridge.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/url.h"

namespace TamblorAppIntents {

namespace {

using Reason = std::string;

base::Result<std::string> string_of(const Json& v, const char* key) {
  if (!v.is_string()) return base::err(std::string("`") + key + "`: expected a string");
  return v.get<std::string>();
}

// Required: present, not null, of the type. Optional: absent or null is empty.
template <class T, class F>
base::Status required(const Json& object, const char* key, T& out, F&& decode) {
  // `out` is written only after `decode` has succeeded, so on an error it still holds what the
  // caller put there.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return base::err(std::string("missing `") + key + "`");
  auto r = decode(*it, key);
  if (!r) return base::err(r.error());
  out = std::move(*r);
  return {};
}

// A value that is present but does not decode is still an error. After a success, an `out` that
// began empty and stayed so means the key was absent or null.
template <class T, class F>
base::Status optional_field(const Json& object, const char* key, std::optional<T>& out, F&& decode) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  auto r = decode(*it, key);
  if (!r) return base::err(r.error());
  out = std::move(*r);
  return {};
}

base::Result<std::int64_t> int64_of(const Json& v, const char* key) {
  const std::string bad = std::string("`") + key + "`: expected a 64-bit integer";
  // Unsigned values are tested first, so that one above 9223372036854775807 is refused instead of
  // turning negative in the cast.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return base::err(bad);
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A whole number written as a float passes: 3.0 gives 3, while 3.5 is refused. The upper bound
    // is strict because 2^63 is exact as a double but one more than int64 can hold. NaN fails the
    // first comparison and the infinities fail the range.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return base::err(bad);
}

base::Result<EntityValue> entity_of(const Json& v, const char*) {
  if (!v.is_object()) return base::err("an entity: expected an object");
  // EntityValue has no default constructor, so it starts with empty texts that the three required
  // fields replace.
  EntityValue e{"", "", ""};
  if (auto s = required(v, "id", e.id, string_of); !s) return base::err(s.error());
  if (auto s = required(v, "title", e.title, string_of); !s) return base::err(s.error());
  if (auto s = required(v, "ownerId", e.ownerId, string_of); !s) return base::err(s.error());
  if (auto s = optional_field(v, "kind", e.kind, string_of); !s) return base::err(s.error());
  return e;
}

base::Result<std::vector<EntityValue>> entities_of(const Json& v, const char*) {
  if (!v.is_array()) return base::err("`entities`: expected an array");
  std::vector<EntityValue> out;
  // One bad element fails the list, so a caller never gets a shortened one. An empty array gives
  // an empty vector, not an error.
  for (const auto& element : v) {
    auto e = entity_of(element, "entities");
    if (!e) return base::err(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

base::Result<Response::ResultData> data_of(const Json& v, const char*) {
  if (!v.is_object()) return base::err("`data`: expected an object");
  Response::ResultData d;
  for (auto [key, field] :
       {std::pair{"id", &d.id}, std::pair{"title", &d.title}, std::pair{"ownerId", &d.ownerId},
        std::pair{"sessionId", &d.sessionId}, std::pair{"kind", &d.kind}, std::pair{"persistence", &d.persistence}}) {
    if (auto s = optional_field(v, key, *field, string_of); !s) return base::err(s.error());
  }
  if (auto s = optional_field(v, "entities", d.entities, entities_of); !s) return base::err(s.error());
  if (auto s = optional_field(v, "photosFailed", d.photosFailed, int64_of); !s) return base::err(s.error());
  return d;
}

base::Result<Response::Failure> failure_of(const Json& v, const char*) {
  if (!v.is_object()) return base::err("`error`: expected an object");
  Response::Failure f;
  if (auto s = required(v, "code", f.code, string_of); !s) return base::err(s.error());
  if (auto s = required(v, "message", f.message, string_of); !s) return base::err(s.error());
  return f;
}

void log_info(const Environment& env, const std::string& line) { env.log().write(LogLevel::info, line); }

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Text that does not parse and JSON of the wrong shape get different messages, each ending in the
// detail.
base::Result<Response> Response::decode(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return base::err("The data couldn't be read because it isn't in the correct format: " + parsed.error());
  const Json& v = *parsed;
  auto wrong = [](const std::string& why) {
    return base::err("The data couldn't be read because it is missing or of the wrong type: " + why);
  };
  if (!v.is_object()) return wrong("expected an object");
  Response r;
  if (auto s = required(v, "status", r.status, string_of); !s) return wrong(s.error());
  if (auto s = optional_field(v, "data", r.data, data_of); !s) return wrong(s.error());
  if (auto s = optional_field(v, "error", r.error, failure_of); !s) return wrong(s.error());
  return r;
}

// "u1" and "a:b" give "u1:a:b", which `scoped` takes apart again. That holds only while the owner
// is not empty and has no colon, and the id is not empty.
std::string entityID(const std::string& owner, const std::string& id) { return owner + ":" + id; }

// "::u1:a:b" gives owner "u1" and id "a:b"; "u1:" and ":::" are refused. An empty list succeeds
// with no owner, so callers must not assume that one is set.
Outcome<Scoped> scoped(const std::vector<std::string>& ids) {
  const IntentError refused = IntentError::bridge("Choose entities from one Tamblor account.");
  Scoped out;
  for (const auto& id : ids) {
    const std::size_t from = id.find_first_not_of(':');
    if (from == std::string::npos) return fail(refused);
    const std::size_t colon = id.find(':', from);
    if (colon == std::string::npos || colon + 1 == id.size()) return fail(refused);
    std::string owner = id.substr(from, colon - from);
    if (out.owner && *out.owner != owner) return fail(refused);
    if (!out.owner) out.owner = std::move(owner);
    out.ids.push_back(id.substr(colon + 1));
  }
  return out;
}

Outcome<Response> Bridge::ready(const Environment& env, char* answer) {
  if (!answer) return fail(IntentError::bridge("Tamblor bridge is unavailable."));
  // The copy has to be made before the free, since `answer` must not be read afterwards. Freeing
  // before decoding means a decoding error has no buffer left to release.
  const std::string text = base::utf8_replace_invalid(std::string_view(answer, std::strlen(answer)));
  env.core.free(answer);
  auto r = Response::decode(text);
  if (!r) return fail({IntentError::Kind::decoding, r.error()});
  return std::move(*r);
}

// Only the code picks the text; the core's own message is not used. A missing error counts as an
// empty code and gets the last, general text, as an unknown code does.
IntentError Bridge::failure(const std::optional<Response::Failure>& error) {
  const std::string code = error ? error->code : "";
  if (code == "LOGIN_REQUIRED") return IntentError::bridge("Open Tamblor and sign in to continue.");
  if (code == "SESSION_CHANGED" || code == "ACCOUNT_MISMATCH")
    return IntentError::bridge("The account changed. Check Tamblor before running this action again.");
  if (code == "NOT_FOUND") return IntentError::bridge("This item is no longer available in the current account.");
  if (code == "BRIDGE_UNAVAILABLE" || code == "UNAVAILABLE") return IntentError::bridge("Open Tamblor to continue.");
  if (code == "TIMEOUT" || code == "EXPIRED")
    return IntentError::bridge("Tamblor did not confirm saving. Check the app before running again.");
  return IntentError::bridge("The action could not be completed. Check Tamblor before trying again.");
}

Outcome<Response> Bridge::run(const Environment& env, std::stop_token stop, const std::string& action, Json payload) {
  // Nothing has been submitted yet, so a stop here needs no cancel.
  if (stop.stop_requested()) return fail(IntentError::cancelled());
  // This one lowered string serves submit, poll and cancel, so all three name the same request.
  const std::string request_id = lower(env.uuid());
  log_info(env, "Submitting action " + action + " request " + request_id);

  std::string text;
  try {
    Json submit = Json::object();
    submit["requestId"] = request_id;
    submit["action"] = action;
    submit["payload"] = std::move(payload);
    text = base::json::compact(submit);
  } catch (const std::exception& e) {
    return fail({IntentError::Kind::serialisation, e.what()});
  }

  auto submitted = ready(env, env.core.submit(text.c_str()));
  if (!submitted) return fail(std::move(submitted).error());
  // Any status but "error" leads on to polling; data in the answer to submit is not looked at.
  if (submitted->status == "error") return fail(failure(submitted->error));

  // From here on the request is in the queue: every way out but an answer withdraws it.
  auto withdraw = [&](IntentError why) -> Outcome<Response> {
    env.core.cancel(request_id.c_str());
    return fail(std::move(why));
  };
  // The first poll comes before any pause, so an answer that is already there is returned without
  // the 150 ms wait. The loop has no time limit of its own: it ends on an answer, a failure or a
  // stop.
  for (;;) {
    if (stop.stop_requested()) return withdraw(IntentError::cancelled());
    auto answer = ready(env, env.core.poll(request_id.c_str()));
    if (!answer) return withdraw(std::move(answer).error());
    if (answer->status == "error") {
      env.log().write(LogLevel::error,
                      "Request " + request_id + " failed: " + (answer->error ? answer->error->code : "UNKNOWN"));
      // Cancelling after an error answer does no harm, since cancel changes nothing for a finished
      // request.
      return withdraw(failure(answer->error));
    }
    // Any other status is handed back as it is, so the caller has to check for the one it expects.
    if (answer->status != "pending") {
      log_info(env, "Request " + request_id + " completed: " + answer->status);
      return std::move(*answer);
    }
    if (sleep_unless_stopped(env, stop, POLL_INTERVAL)) return withdraw(IntentError::cancelled());
  }
}

Outcome<std::vector<EntityValue>> Bridge::query(const Environment& env, std::stop_token stop, const std::string& action,
                                                const std::optional<std::vector<std::string>>& ids,
                                                const std::optional<std::string>& text) {
  Json payload = Json::object();
  // An empty list is still sent, as an empty array; only an absent one leaves the key out.
  if (ids) payload["ids"] = *ids;
  if (text) payload["query"] = *text;
  auto r = run(env, stop, action, std::move(payload));
  if (!r) return fail(std::move(r).error());
  // An empty entity list counts as a result. A "success" without entities, or any other status,
  // ends in the error below.
  if (r->status == "success" && r->data && r->data->entities) return std::move(*r->data->entities);
  return fail(IntentError::bridge("Tamblor could not read entities. Open and sign in to the app."));
}

}  // namespace TamblorAppIntents
