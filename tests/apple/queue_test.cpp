// The intent queue on its own: timing with a clock the test moves, the canonical form and
// fingerprints, the request decoder, and the page commands' rules for sessions and owners.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/sha256.h"
#include "integrations/apple/queue.h"

namespace {

using app_intents::IntentQueue;
using app_intents::Json;
using namespace std::chrono_literals;

std::string take(char* s) {
  std::string out = s;
  std::free(s);
  return out;
}

std::string request(const std::string& id, const std::string& action = "open_today",
                    const std::string& payload = "{}") {
  return R"({"requestId":")" + id + R"(","action":")" + action + R"(","payload":)" + payload + "}";
}

struct QueueTest : ::testing::Test {
  base::ManualClock clock;
  IntentQueue q{clock};

  std::string submit(const std::string& text) { return base::json::compact(q.submit(text.c_str()).answer); }
  std::string poll(const std::string& id) { return take(q.poll(id.c_str())); }
  std::string code_of(const std::string& id) {
    auto v = base::json::parse(poll(id));
    return v->contains("error") ? (*v)["error"]["code"].get<std::string>() : (*v)["status"].get<std::string>();
  }
  // The page claims everything pending as (u1, s1).
  Json claim(const std::optional<std::string>& owner = "u1", const std::string& session = "s1") {
    auto r = q.ready(owner, session);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Json();
  }
};

constexpr const char* PENDING = R"({"status":"pending"})";
constexpr const char* NOT_CONFIRMED = "Tamblor did not confirm completion. Check the app before running again.";

TEST_F(QueueTest, PendingRequestsFailAtNinetySecondsByWhetherTheyWereClaimed) {
  submit(request("claimed"));
  claim();
  submit(request("unclaimed"));  // after the claim: nobody has taken it
  clock.advance(89s + 900ms);
  EXPECT_EQ(poll("claimed"), PENDING);
  EXPECT_EQ(poll("unclaimed"), PENDING);
  clock.advance(100ms);
  EXPECT_EQ(poll("claimed"), base::json::compact(app_intents::failure("TIMEOUT", NOT_CONFIRMED)));
  EXPECT_EQ(poll("unclaimed"), base::json::compact(app_intents::failure("BRIDGE_UNAVAILABLE", NOT_CONFIRMED)));
}

TEST_F(QueueTest, FinishedEntriesAreReadableUntilSixHundredSeconds) {
  submit(request("r"));
  claim();
  ASSERT_TRUE(q.resolve("r", "u1", "s1", Json{{"status", "success"}, {"data", {{"ownerId", "u1"}}}}).ok());
  clock.advance(599s);
  EXPECT_EQ(poll("r"), R"({"status":"success","data":{"ownerId":"u1"}})");
  EXPECT_EQ(poll("r"), R"({"status":"success","data":{"ownerId":"u1"}})");
  clock.advance(1s);
  EXPECT_EQ(code_of("r"), "EXPIRED");
  // The id is free again.
  EXPECT_EQ(submit(request("r", "open_thing")), PENDING);
}

TEST_F(QueueTest, AnEntryUntouchedPastSixHundredSecondsIsFailedAndRemovedInOnePass) {
  submit(request("r"));
  clock.advance(700s);
  EXPECT_EQ(code_of("r"), "EXPIRED");
}

TEST_F(QueueTest, CancelAndUnreadyRunNoExpiry) {
  submit(request("claimed"));
  claim();
  submit(request("late"));  // never claimed
  clock.advance(95s);
  ASSERT_TRUE(q.unready("s1").ok());  // fails "claimed" as closed, not as timed out
  q.cancel("late");
  EXPECT_EQ(code_of("late"), "CANCELED");
  EXPECT_EQ(poll("claimed"),
            base::json::compact(app_intents::failure(
                "SESSION_CHANGED", "The Tamblor account or window closed. Check the app before retrying.")));
}

TEST_F(QueueTest, TheCapRefusesNewIdsOnlyWhileEveryEntryIsPending) {
  for (int i = 0; i < 128; ++i) {
    submit(request("r" + std::to_string(i)));
    clock.advance(100ms);
  }
  EXPECT_EQ(submit(request("new")), base::json::compact(app_intents::failure("BUSY", "Too many pending actions")));
  EXPECT_EQ(submit(request("r5")), PENDING) << "a known id is not subject to the cap";
  // Finish two; the older of them goes when a new id comes.
  q.cancel("r9");
  q.cancel("r3");
  EXPECT_EQ(submit(request("new")), PENDING);
  EXPECT_EQ(code_of("r3"), "EXPIRED");
  EXPECT_EQ(code_of("r9"), "CANCELED");
  std::size_t size = 0;
  q.inspect([&](const app_intents::Queue& queue) { size = queue.requests.size(); });
  EXPECT_EQ(size, 128u);
}

TEST_F(QueueTest, ResubmissionIsRecognisedByActionAndCanonicalPayload) {
  EXPECT_EQ(submit(request("r", "create_thing", R"({"b":1,"a":[1,2]})")), PENDING);
  EXPECT_EQ(submit(request("r", "create_thing", R"({"a":[1,2],"b":1})")), PENDING);
  const std::string conflict =
      base::json::compact(app_intents::failure("REQUEST_CONFLICT", "Request ID reused with different input"));
  EXPECT_EQ(submit(request("r", "create_thing", R"({"a":[2,1],"b":1})")), conflict);
  EXPECT_EQ(submit(request("r", "create_thing", R"({"a":[1,2],"b":1.0})")), conflict);
  EXPECT_EQ(submit(request("r", "open_thing", R"({"a":[1,2],"b":1})")), conflict);
  // Finished, the payload is gone but the fingerprint stays; created is kept.
  q.cancel("r");
  q.inspect([](const app_intents::Queue& queue) { EXPECT_TRUE(queue.requests.at("r").request.payload.is_null()); });
  clock.advance(300s);
  EXPECT_EQ(submit(request("r", "create_thing", R"({"b":1,"a":[1,2]})")), PENDING);
  EXPECT_EQ(code_of("r"), "CANCELED");
  clock.advance(300s);
  EXPECT_EQ(code_of("r"), "EXPIRED");
}

std::string canonical(const std::string& json) {
  // The digest of the canonical form equals the digest of the expected text.
  auto v = base::json::parse(json);
  EXPECT_TRUE(v.ok()) << json;
  base::Sha256 d;
  app_intents::fingerprint::hash_value(*v, d);
  return d.finish_hex();
}

TEST(Fingerprint, CanonicalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"title":"a","ids":[2,1]})", R"({"ids":[2,1,],"title":"a",})"},
      {R"({})", R"({})"},
      {R"([])", R"([])"},
      {R"([{"y":1,"x":2}])", R"([{"x":2,"y":1,},])"},
      {R"({"b":1,"B":2,"ab":3,"a":4})", R"({"B":2,"a":4,"ab":3,"b":1,})"},
      {R"("\u00e9\u4e2d")", "\"\xC3\xA9\xE4\xB8\xAD\""},
      {R"("a/b\"\\\b\t\n\f\r\u0001\u007f")", "\"a/b\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7F\""},
      {R"([1,-5,1.0,1.00,true,false,null])", R"([1,-5,1.0,1.0,true,false,null,])"},
      {R"(18446744073709551615)", R"(18446744073709551615)"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(canonical(input), base::sha256_hex(expected)) << input;

  // The request's fingerprint: the action, a zero byte, the canonical payload.
  EXPECT_EQ(base::to_hex(app_intents::request_fingerprint("open_today", Json::object())),
            base::sha256_hex(std::string("open_today\0{}", 13)));
}

TEST(RequestDecoder, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    const char* answer;  // the submit answer's message, or "" for pending
  };
  const Case cases[] = {
      {request("r", "open_today", "null"), ""},
      {R"({"payload":{},"extra":[1],"action":"open_today","requestId":"r"})", ""},
      {R"(["r","open_today",{"a":1}])", ""},
      {R"({"requestId":"r","action":"open_today","payload":{"a":1,"a":2}})", ""},
      {request("", "open_today"), "Unsupported action"},
      {request("r", "Open_today"), "Unsupported action"},
      {R"({"requestId":"r","requestId":"s","action":"open_today","payload":{}})", "Invalid request"},
      {request("r") + " x", "Invalid request"},
      {R"({"requestId":"r","action":"open_today"})", "Invalid request"},
      {R"({"requestId":1,"action":"open_today","payload":{}})", "Invalid request"},
      {R"(["r","open_today"])", "Invalid request"},
      {"{\"requestId\":\"\xFF\",\"action\":\"open_today\",\"payload\":{}}", "Invalid request"},
      {request("r", "open_today", std::string(200, '[') + std::string(200, ']')), "Invalid request"},
  };
  for (const auto& c : cases) {
    base::ManualClock clock;
    IntentQueue q(clock);
    auto out = q.submit(c.text.c_str());
    if (*c.answer == 0) {
      EXPECT_EQ(base::json::compact(out.answer), PENDING) << c.text;
      EXPECT_TRUE(out.accepted);
    } else {
      EXPECT_EQ(out.answer, app_intents::failure("INVALID_INPUT", c.answer)) << c.text;
      EXPECT_FALSE(out.accepted);
    }
  }
  // A repeated key inside the payload keeps its last value.
  auto r = app_intents::decode_request(R"({"requestId":"r","action":"open_today","payload":{"a":1,"a":2}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->payload, Json({{"a", 2}}));
}

TEST_F(QueueTest, ReadyChecksClaimsAndAnswersCaptureItself) {
  submit(request("capture", "capture_session"));
  submit(request("mine", "open_thing", R"({"expectedOwnerId":"u1","thingId":"t"})"));
  submit(request("theirs", "open_thing", R"({"expectedOwnerId":"u2"})"));
  submit(request("old-session", "create_thing", R"({"expectedOwnerId":"u1","expectedSessionId":"s0"})"));
  submit(request("number-owner", "open_thing", R"({"expectedOwnerId":7})"));
  submit(request("not-object", "open_today", "[1]"));

  Json handed = claim();
  std::set<std::string> ids;
  for (const auto& r : handed) {
    ids.insert(r["requestId"].get<std::string>());
    EXPECT_EQ(r["ownerId"], "u1");
    EXPECT_EQ(r["sessionId"], "s1");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"mine", "number-owner", "not-object"}));
  for (const auto& r : handed) {
    if (r["requestId"] != "mine") continue;
    EXPECT_EQ(base::json::compact(r),
              R"({"requestId":"mine","action":"open_thing","payload":{"expectedOwnerId":"u1","thingId":"t"},)"
              R"("ownerId":"u1","sessionId":"s1"})");
  }
  EXPECT_EQ(poll("capture"), R"({"status":"success","data":{"ownerId":"u1","sessionId":"s1"}})");
  EXPECT_EQ(code_of("theirs"), "ACCOUNT_MISMATCH");
  EXPECT_EQ(poll("old-session"), base::json::compact(app_intents::failure(
                                     "SESSION_CHANGED", "The Tamblor session changed while preparing this action.")));
  // The same page asks again: the same unresolved requests come back.
  EXPECT_EQ(claim().size(), 3u);
}

TEST_F(QueueTest, ANewPageIdentityFailsWhatTheOldOneClaimed) {
  submit(request("a"));
  claim("u1", "s1");
  submit(request("b"));
  const std::string changed = base::json::compact(
      app_intents::failure("SESSION_CHANGED", "The Tamblor account or window changed. No new write was authorized."));

  // Same session, another owner: a change too. "b", unclaimed, goes to the new identity.
  Json handed = claim("u2", "s1");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]["requestId"], "b");
  EXPECT_EQ(poll("a"), changed);

  // Signed out (owner null): everything pending fails with LOGIN_REQUIRED, capture included.
  submit(request("c", "capture_session"));
  EXPECT_TRUE(claim(std::nullopt, "s1").empty());
  EXPECT_EQ(poll("b"), changed) << "claimed by (u2, s1) before the change";
  EXPECT_EQ(code_of("c"), "LOGIN_REQUIRED");
  // An empty owner string is an owner; a blank session is a session; only "" is refused.
  submit(request("d"));
  EXPECT_EQ(claim("", " ").size(), 1u);
  EXPECT_EQ(q.ready("u1", "").error(), "Missing session");
}

TEST_F(QueueTest, ValidateAndResolveFollowTheClaim) {
  submit(request("r"));
  submit(request("never"));
  EXPECT_EQ(q.validate("r", "u1", "s1").error(), "Request expired, canceled or account/session changed");
  claim();
  q.cancel("never");
  EXPECT_TRUE(q.validate("r", "u1", "s1").ok());
  EXPECT_EQ(q.validate("r", "u1", "s2").error(), "Request expired, canceled or account/session changed");
  EXPECT_EQ(q.validate("x", "u1", "s1").error(), "Unknown or expired request");
  EXPECT_EQ(q.resolve("x", "u1", "s1", Json{{"status", "success"}}).error(), "Unknown or expired request");
  EXPECT_EQ(q.resolve("r", "u2", "s1", Json{{"status", "success"}}).error(), "Account/session mismatch");
  for (const Json& bad : {Json{{"status", "Success"}}, Json{{"status", 1}}, Json("success"), Json::object()}) {
    EXPECT_EQ(q.resolve("r", "u1", "s1", bad).error(), "Invalid result status") << bad.dump();
  }
  EXPECT_EQ(poll("r"), PENDING);
  const Json answer = {{"status", "partial"}, {"data", {{"id", "t1"}}}, {"error", nullptr}, {"extra", 1}};
  ASSERT_TRUE(q.resolve("r", "u1", "s1", answer).ok());
  EXPECT_EQ(poll("r"), base::json::compact(answer));
  EXPECT_EQ(q.resolve("r", "u1", "s1", answer).error(), "Request already completed or expired");
  EXPECT_EQ(q.validate("r", "u1", "s1").error(), "Request expired, canceled or account/session changed");
  // Cancelled after the answer: the answer stays.
  q.cancel("r");
  EXPECT_EQ(poll("r"), base::json::compact(answer));
}

TEST_F(QueueTest, ResolveAfterATimeoutAnswersByTheClaim) {
  submit(request("claimed"));
  claim();
  submit(request("unclaimed"));
  clock.advance(90s);
  EXPECT_EQ(q.resolve("claimed", "u1", "s1", Json{{"status", "success"}}).error(),
            "Request already completed or expired");
  EXPECT_EQ(q.resolve("unclaimed", "u1", "s1", Json{{"status", "success"}}).error(), "Account/session mismatch");
}

TEST_F(QueueTest, UnreadyOfAnotherSessionChangesNothing) {
  submit(request("r"));
  claim();
  ASSERT_TRUE(q.unready("other").ok());
  EXPECT_TRUE(q.validate("r", "u1", "s1").ok());
  ASSERT_TRUE(q.unready("s1").ok());
  EXPECT_EQ(code_of("r"), "SESSION_CHANGED");
  bool cleared = false;
  q.inspect([&](const app_intents::Queue& queue) { cleared = !queue.page_identity; });
  EXPECT_TRUE(cleared);
}

TEST_F(QueueTest, APoisonedQueueAnswersUnavailableEverywhere) {
  submit(request("r"));
  q.poison();
  EXPECT_EQ(submit(request("s")), base::json::compact(app_intents::failure("UNAVAILABLE", "Intent queue unavailable")));
  // The decoder runs first: invalid text still answers "Invalid request".
  EXPECT_EQ(submit("{"), base::json::compact(app_intents::failure("INVALID_INPUT", "Invalid request")));
  EXPECT_EQ(code_of("r"), "UNAVAILABLE");
  q.cancel("r");
  EXPECT_EQ(q.ready("u1", "s1").error(), "Intent queue unavailable");
  EXPECT_EQ(q.validate("r", "u1", "s1").error(), "Intent queue unavailable");
  EXPECT_EQ(q.resolve("r", "u1", "s1", Json{{"status", "success"}}).error(), "Intent queue unavailable");
  EXPECT_EQ(q.unready("s1").error(), "Intent queue unavailable");
}

}  // namespace
