// The App Intents module: the bridge against a scripted core (what it submits, how often it
// polls, that every string goes back once, how it withdraws), answers and entity ids, the
// queries and the three intents, the shortcuts, the image codec, and one intent end to end
// through the real queue on the intent host's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integrations/apple/function_interface.h"
#include "integrations/apple/intents_module/bridge.h"
#include "integrations/apple/intents_module/entities.h"
#include "integrations/apple/intents_module/host.h"
#include "integrations/apple/intents_module/intents.h"
#include "integrations/apple/intents_module/shortcuts.h"
#include "integrations/apple/queue.h"

namespace {

using namespace TamblorAppIntents;
using Kind = IntentError::Kind;

// Also stands for an accepted submit: with an empty script both submit and poll give this, so a
// run without a scripted answer keeps polling until it is stopped.
constexpr const char* PENDING = R"({"status":"pending"})";
// Expected wherever an error code has no text of its own, or the answer carries no error object at
// all.
const std::string DEFAULT_TEXT = "The action could not be completed. Check Tamblor before trying again.";

// The core as a script: answers are handed out in order (pending once they run out), every
// call is recorded, and every string handed out must come back exactly once.
struct ScriptedCore {
  // Guards the members below while a run works on the host's thread. The tests read them without
  // it only when no run is active.
  std::mutex mu;
  // A nullopt entry makes the core return a null pointer, which is different from an empty deque,
  // where PENDING is returned.
  std::deque<std::optional<std::string>> submit_answers, poll_answers;
  std::vector<std::string> submits, polls, cancels;
  std::vector<char*> outstanding;
  int double_frees = 0;

  // The caller must hold mu. The copy comes from malloc because the release function below gives
  // it back with std::free.
  char* hand_out(std::deque<std::optional<std::string>>& answers) {
    std::optional<std::string> a = PENDING;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    // A null answer is not entered in outstanding, so nobody has to release it.
    if (!a) return nullptr;
    char* s = static_cast<char*>(std::malloc(a->size() + 1));
    std::memcpy(s, a->c_str(), a->size() + 1);
    outstanding.push_back(s);
    return s;
  }
  // The order is fixed by CoreFunctions: submit, poll, free, cancel. The lambdas capture this, so
  // the script must outlive the environment that holds them.
  CoreFunctions functions() {
    return {[this](const char* t) {
              std::lock_guard l(mu);
              submits.push_back(t);
              return hand_out(submit_answers);
            },
            [this](const char* id) {
              std::lock_guard l(mu);
              polls.push_back(id);
              return hand_out(poll_answers);
            },
            [this](char* s) {
              std::lock_guard l(mu);
              auto it = std::find(outstanding.begin(), outstanding.end(), s);
              // A pointer that is not outstanding is counted and left alone. Freeing it would
              // corrupt the heap and crash the run before the destructor could report the count.
              if (it == outstanding.end()) {
                ++double_frees;
                return;
              }
              outstanding.erase(it);
              std::free(s);
            },
            [this](const char* id) {
              std::lock_guard l(mu);
              cancels.push_back(id);
            }};
  }
  // at() throws when fewer requests were submitted than the test expects, so a missing request
  // shows as a failure and not as a read past the end.
  Json submitted(std::size_t i) { return Json::parse(submits.at(i)); }
  // The release check runs at the end of each test that uses the fixture, with no call needed in
  // the test body. Leftovers are freed afterwards so that a failure does not also leak.
  ~ScriptedCore() {
    EXPECT_TRUE(outstanding.empty()) << outstanding.size() << " answers were never released";
    EXPECT_EQ(double_frees, 0);
    for (char* s : outstanding) std::free(s);
  }
};

// Keeps the log as text with a level prefix, so that tests can compare whole lines. A level other
// than error is written as "info: ".
struct Lines : Logger {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(LogLevel level, const std::string& line) override {
    std::lock_guard l(mu);
    lines.push_back(std::string(level == LogLevel::error ? "error: " : "info: ") + line);
  }
};

struct ModuleTest : ::testing::Test {
  ScriptedCore core;
  Lines log;
  Environment env;
  int uuids = 0;
  void SetUp() override {
    env.core = core.functions();
    env.logger = &log;
    // Predictable ids in upper case: the first is 00000001-ABCD-4EF0-8123-456789ABCDEF. From the
    // tenth on the first group has nine characters, which does not matter here because ids are
    // only compared as strings.
    env.make_uuid = [this] { return "0000000" + std::to_string(++uuids) + "-ABCD-4EF0-8123-456789ABCDEF"; };
  }
  // The lower-case form of the n-th generated id. Tests compare against this one, which pins that
  // the bridge lowers the id before it submits, polls, cancels or logs it.
  std::string id(int n) const { return "0000000" + std::to_string(n) + "-abcd-4ef0-8123-456789abcdef"; }
};

// The code is pasted in without JSON escaping, so it must be a plain word. The message "m" appears
// in no expected text: what the user reads is chosen from the code.
std::string error_answer(const std::string& code) {
  return R"({"status":"error","error":{"code":")" + code + R"(","message":"m"}})";
}

TEST_F(ModuleTest, RunPollsUntilAnsweredAndReleasesEveryString) {
  // The submit script stays empty, so the submit is answered with PENDING and these three answers
  // all go to polls.
  core.poll_answers = {PENDING, PENDING, R"({"status":"success","data":{"ownerId":"u1","photosSaved":2}})"};
  auto started = std::chrono::steady_clock::now();
  auto r = Bridge::run(env, {}, "open_today");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Three polls have two waits between them. Only a lower bound is checked, since a loaded machine
  // may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * POLL_INTERVAL);
  EXPECT_EQ(r->status, "success");
  EXPECT_EQ(r->data->ownerId, "u1");
  EXPECT_EQ(core.polls, (std::vector<std::string>(3, id(1))));
  EXPECT_EQ(core.submitted(0), Json::parse(R"({"requestId":")" + id(1) + R"(","action":"open_today","payload":{}})"));
  // A request that was answered with success is finished and must not be withdrawn.
  EXPECT_TRUE(core.cancels.empty());
  EXPECT_EQ(log.lines, (std::vector<std::string>{"info: Submitting action open_today request " + id(1),
                                                 "info: Request " + id(1) + " completed: success"}));
}

TEST_F(ModuleTest, FailuresMapToUserTextsAndWithdrawTheRequest) {
  // Codes are matched exactly: "TIMEOUT" has its own text, while "timeout" falls to the default
  // one. Several codes share a text, such as SESSION_CHANGED and ACCOUNT_MISMATCH.
  const std::pair<std::string, std::string> cases[] = {
      {error_answer("LOGIN_REQUIRED"), "Open Tamblor and sign in to continue."},
      {error_answer("SESSION_CHANGED"), "The account changed. Check Tamblor before running this action again."},
      {error_answer("ACCOUNT_MISMATCH"), "The account changed. Check Tamblor before running this action again."},
      {error_answer("NOT_FOUND"), "This item is no longer available in the current account."},
      {error_answer("BRIDGE_UNAVAILABLE"), "Open Tamblor to continue."},
      {error_answer("UNAVAILABLE"), "Open Tamblor to continue."},
      {error_answer("TIMEOUT"), "Tamblor did not confirm saving. Check the app before running again."},
      {error_answer("EXPIRED"), "Tamblor did not confirm saving. Check the app before running again."},
      {error_answer("timeout"), DEFAULT_TEXT},
      {error_answer("ITEM_UNAVAILABLE"), DEFAULT_TEXT},
      {error_answer("CANCELED"), DEFAULT_TEXT},
      {R"({"status":"error"})", DEFAULT_TEXT},
  };
  int n = 0;
  for (const auto& [answer, text] : cases) {
    // Assigning replaces the script, so each case gets exactly one poll answer and fails on its
    // first poll.
    core.poll_answers = {answer};
    auto r = Bridge::run(env, {}, "open_today");
    ++n;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), IntentError::bridge(text)) << answer;
    EXPECT_EQ(core.cancels.back(), id(n));
    // The total grows by one for each case, which shows that a failed request is withdrawn once
    // and not repeatedly.
    EXPECT_EQ(core.cancels.size(), static_cast<std::size_t>(n));
  }
  // The last case has no error object, and the log names its code UNKNOWN.
  EXPECT_EQ(log.lines.back(), "error: Request " + id(n) + " failed: UNKNOWN");
}

TEST_F(ModuleTest, SubmitFailuresEndTheRunWithoutPollOrWithdrawal) {
  // One submit answer for each of the three runs below: a refusal, a null pointer, and JSON that
  // breaks off.
  core.submit_answers = {error_answer("BUSY"), std::nullopt, std::string("{\"status\":")};
  EXPECT_EQ(Bridge::run(env, {}, "open_today").error(), IntentError::bridge(DEFAULT_TEXT));
  EXPECT_EQ(Bridge::run(env, {}, "open_today").error(), IntentError::bridge("Tamblor bridge is unavailable."));
  EXPECT_EQ(Bridge::run(env, {}, "open_today").error().kind, Kind::decoding);
  EXPECT_TRUE(core.polls.empty());
  EXPECT_TRUE(core.cancels.empty());
  // A failure at submit leaves only the line written before it; no "failed" line follows.
  for (const auto& l : log.lines) EXPECT_TRUE(l.starts_with("info: Submitting")) << l;

  // After an accepted submit, a null or undecodable poll answer withdraws.
  core.poll_answers = {std::nullopt};
  EXPECT_EQ(Bridge::run(env, {}, "open_today").error(), IntentError::bridge("Tamblor bridge is unavailable."));
  // The count is a string where a number is required, so decoding fails although the status says
  // success.
  core.poll_answers = {std::string(R"({"status":"success","data":{"photosFailed":"2"}})")};
  EXPECT_EQ(Bridge::run(env, {}, "open_today").error().kind, Kind::decoding);
  // The three failed submits used ids 1 to 3, so the two withdrawn requests are 4 and 5.
  EXPECT_EQ(core.cancels, (std::vector<std::string>{id(4), id(5)}));
}

TEST_F(ModuleTest, CancellationBeforeAndDuringTheWait) {
  std::stop_source stopped;
  stopped.request_stop();
  // A stop that is already requested is noticed before anything is logged, submitted or even
  // numbered. That is why the run below still gets id(1).
  EXPECT_EQ(Bridge::run(env, stopped.get_token(), "open_today").error().kind, Kind::cancelled);
  EXPECT_TRUE(core.submits.empty());
  EXPECT_TRUE(log.lines.empty());

  // Nobody answers: the wait is ended by the stop, and the request is withdrawn.
  auto run = IntentHost::start([&](std::stop_token stop) {
    auto r = Bridge::run(env, stop, "open_today");
    EXPECT_EQ(r.error().kind, Kind::cancelled);
  });
  // Waits until the run has polled at least once, for up to 400 times 5 ms, or two seconds. A
  // cancel sent earlier could hit the check at the start instead of the wait.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard l(core.mu);
      if (!core.polls.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.cancel();
  // The join must come before cancels is read, because the run records its withdrawal on the other
  // thread and the line below takes no lock.
  run.join();
  EXPECT_EQ(core.cancels, (std::vector<std::string>{id(1)}));
}

TEST_F(ModuleTest, QueryPayloadsAndAnswers) {
  // One answer for each of the six queries below, in order. The fourth lacks data and the fifth is
  // only partial; both count as unreadable here, even though the partial one has an entity list.
  core.poll_answers = {
      R"({"status":"success","data":{"entities":[]}})", R"({"status":"success","data":{"entities":[]}})",
      R"({"status":"success","data":{"entities":[]}})", R"({"status":"success"})",
      R"({"status":"partial","data":{"entities":[]}})", error_answer("LOGIN_REQUIRED")};
  EXPECT_TRUE(Bridge::query(env, {}, "query_things", std::nullopt, std::nullopt)->empty());
  EXPECT_TRUE(Bridge::query(env, {}, "query_things", std::vector<std::string>{}, std::nullopt)->empty());
  EXPECT_TRUE(Bridge::query(env, {}, "query_lists", std::nullopt, std::string())->empty());
  const IntentError unreadable = IntentError::bridge("Tamblor could not read entities. Open and sign in to the app.");
  EXPECT_EQ(Bridge::query(env, {}, "query_things", std::nullopt, std::nullopt).error(), unreadable);
  EXPECT_EQ(Bridge::query(env, {}, "query_things", std::nullopt, std::nullopt).error(), unreadable);
  EXPECT_EQ(Bridge::query(env, {}, "query_things", std::nullopt, std::nullopt).error(),
            IntentError::bridge("Open Tamblor and sign in to continue."));
  // An absent argument leaves its key out, while an empty one is still sent: nullopt gives {}, an
  // empty vector gives "ids":[] and an empty string gives "query":"".
  EXPECT_EQ(core.submitted(0)["payload"], Json::object());
  EXPECT_EQ(core.submitted(1)["payload"], Json::parse(R"({"ids":[]})"));
  EXPECT_EQ(core.submitted(2)["payload"], Json::parse(R"({"query":""})"));
}

TEST(ResponseDecode, Cases) {
  // The flag says whether the text decodes. Unknown keys are skipped, null counts as absent for
  // optional fields, and 2.0 passes as an integer where 2.5 does not. A status, an error's
  // message, and an entity's title and owner are required and may not be missing or null.
  const std::pair<const char*, bool> cases[] = {
      {R"({"status":"pending"})", true},
      {R"({"status":"success","data":{"ownerId":"u","entities":[]}})", true},
      {R"({"status":"success","photosSaved":1,"data":{"photosSaved":1,"photosFailed":null,"x":{}},"y":2})", true},
      {R"({"status":"success","data":{"entities":[{"id":"a","title":"t","ownerId":"u","kind":null,"z":1}]}})", true},
      {R"({"status":"success","data":{"photosFailed":2.0}})", true},
      {R"({"status":"error","error":{"code":"X","message":"m"}})", true},
      {R"({"data":{}})", false},
      {R"({"status":null})", false},
      {R"({"status":"error","error":{"code":"X"}})", false},
      {R"({"status":"success","data":{"entities":[{"id":"a","ownerId":"u"}]}})", false},
      {R"({"status":"success","data":{"entities":[{"id":"a","title":"t","ownerId":null}]}})", false},
      {R"({"status":"success","data":{"photosFailed":"2"}})", false},
      {R"({"status":"success","data":{"photosFailed":2.5}})", false},
      {R"({"status":"success","data":{"id":5}})", false},
      {R"([{"status":"success"}])", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(Response::decode(text).ok(), ok) << text;
  // Nesting deeper than the reader's limit is an error, not a deep recursion.
  const std::string deep = R"({"status":"success","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(Response::decode(deep).ok());
  auto r =
      Response::decode(R"({"status":"success","data":{"entities":[{"id":"a","title":"t","ownerId":"u","kind":"x"}]}})");
  // The kind is kept as plain text, so a value such as "x" that names no known kind still decodes.
  EXPECT_EQ(r->data->entities->at(0), EntityValue("a", "t", "u", "x"));
}

TEST(ScopedIds, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V ids;
    std::optional<std::string> owner;
    V raw;
    bool ok;
  };
  // Leading colons are skipped, then the first colon ends the owner and the rest is the raw id:
  // "u:a:b" gives "u" and "a:b", and "::u:a" gives "u" and "a". Both parts must be non-empty and
  // the owners must agree. Duplicates stay, and an empty list is valid but has no owner.
  const Case cases[] = {
      {{"u:a", "u:b"}, "u", {"a", "b"}, true},
      {{}, std::nullopt, {}, true},
      {{"u:a:b"}, "u", {"a:b"}, true},
      {{"::u:a"}, "u", {"a"}, true},
      {{"u:a", "u:a"}, "u", {"a", "a"}, true},
      {{"u:a", "v:b"}, {}, {}, false},
      {{"u"}, {}, {}, false},
      {{"u:"}, {}, {}, false},
      {{":a"}, {}, {}, false},
      {{"::"}, {}, {}, false},
      {{""}, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto r = scoped(c.ids);
    ASSERT_EQ(r.ok(), c.ok) << (c.ids.empty() ? "(none)" : c.ids[0]);
    // A failing case has no result to look at, so its owner and raw columns are left empty and
    // never compared.
    if (!c.ok) {
      EXPECT_EQ(r.error(), IntentError::bridge("Choose entities from one Tamblor account."));
      continue;
    }
    EXPECT_EQ(r->owner, c.owner);
    EXPECT_EQ(r->ids, c.raw);
  }
  EXPECT_EQ(entityID("u", "a"), "u:a");
  // The split is always at the first colon, so an owner that contains one reads back differently:
  // "u:v" joined with "a" gives owner "u" and id "v:a".
  auto joined = scoped({entityID("u:v", "a")});
  EXPECT_EQ(joined->owner, "u");
  EXPECT_EQ(joined->ids, V{"v:a"});
}

TEST_F(ModuleTest, EntityQueries) {
  const TamblorThingQuery things;
  const TamblorListQuery lists;
  EXPECT_TRUE(things.entities_for(env, {}, {})->empty());
  EXPECT_EQ(things.entities_for(env, {}, {"u1:abc", "u2:def"}).error(),
            IntentError::bridge("Choose entities from one Tamblor account."));
  EXPECT_EQ(things.entities_for(env, {}, {"abc"}).error().message, "Choose entities from one Tamblor account.");
  // An empty id list and ids that cannot be scoped to one owner are settled locally, without a
  // request to the core.
  EXPECT_TRUE(core.submits.empty());

  const char* found =
      R"({"status":"partial","data":{"entities":[{"id":"abc","title":"Buy milk","ownerId":"u1","kind":"note"}]}})";
  // The same partial answer serves the first two queries: the lookup by id accepts it, the text
  // search after it does not.
  core.poll_answers = {found, found, R"({"status":"success","data":{"ownerId":"u1"}})"};
  auto items = things.entities_for(env, {}, {"u1:abc", "u1:abc"});
  ASSERT_TRUE(items.ok());
  // The duplicate id is sent twice, but the item appears once, as in the answer. The entity's
  // fields are the scoped id, the title, the owner and the raw id; the answer's kind has no place
  // in it.
  EXPECT_EQ(*items, (std::vector<TamblorThingEntity>{{"u1:abc", "Buy milk", "u1", "abc"}}));
  EXPECT_EQ(core.submitted(0)["payload"], Json::parse(R"({"ids":["abc","abc"],"expectedOwnerId":"u1"})"));
  EXPECT_EQ(core.submitted(0)["action"], "query_things");
  EXPECT_EQ(things.entities_matching(env, {}, "milk").error().message,
            "Tamblor could not read entities. Open and sign in to the app.");
  EXPECT_EQ(core.submitted(1)["payload"], Json::parse(R"({"query":"milk"})"));
  // This uses the third answer, which succeeds but carries no entities. A lookup by id reports
  // that with the list query's own text, not the general one above.
  EXPECT_EQ(lists.entities_for(env, {}, {"u1:l"}).error(), IntentError::bridge("Tamblor could not read lists."));
  EXPECT_EQ(core.submitted(2)["action"], "query_lists");

  core.poll_answers = {R"({"status":"success","data":{"entities":[{"id":"l1","title":"Inbox","ownerId":"u1"}]}})"};
  auto suggested = lists.suggestedEntities(env, {});
  ASSERT_TRUE(suggested.ok());
  EXPECT_EQ(*suggested, (std::vector<TamblorListEntity>{{"u1:l1", "Inbox", "u1", "l1"}}));
  // Suggestions are a query with neither ids nor text, so the payload is empty.
  EXPECT_EQ(core.submitted(3)["payload"], Json::object());

  EXPECT_EQ(ThingKinds::fromRawValue("task"), TamblorThingKind::task);
  // Raw values are matched with case, so "Task" is no kind.
  EXPECT_EQ(ThingKinds::fromRawValue("Task"), std::nullopt);
}

// Bytes of a fake image: [alpha info, readable], and what it encodes to.
struct FakeCodec : ImageCodec {
  // Tests change these two to reach the size limit and the missing encoder without real image
  // data.
  std::size_t encoded_size = 100;
  bool encoder = true;
  std::vector<std::string> encoded_types;
  std::optional<Image> thumbnail(std::span<const std::uint8_t> bytes, int max_side) override {
    EXPECT_EQ(max_side, 2048);
    // The second byte switches between a readable and an unreadable image; the first is passed on
    // as the alpha info, which later decides between PNG and JPEG.
    if (bytes.size() != 2 || bytes[1] == 0) return std::nullopt;
    return Image{10, 10, bytes[0], {}};
  }
  bool can_encode(std::string_view) override { return encoder; }
  std::optional<std::vector<std::uint8_t>> encode(const Image&, std::string_view type, double quality) override {
    EXPECT_DOUBLE_EQ(quality, 0.8);
    encoded_types.emplace_back(type);
    // The content is constant so that the base64 text in the payload can be predicted.
    return std::vector<std::uint8_t>(encoded_size, 0xAB);
  }
};

struct FakeFiles : Files {
  base::Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& p) override {
    if (p == "/missing.png") return base::err("The file couldn't be opened.");
    // Any other path reads as alpha info 3 and readable, so a photo given by path ends up as PNG.
    return std::vector<std::uint8_t>{3, 1};
  }
};

struct CreateTest : ModuleTest {
  FakeCodec codec;
  FakeFiles files;
  // The answer to the capture that precedes each creation. Its owner and session come back in the
  // creation's payload as the expected ones.
  const std::string session = R"({"status":"success","data":{"ownerId":"u1","sessionId":"s1"}})";
  void SetUp() override {
    // The base set-up must still run, since it provides the core, the logger and the ids that this
    // override builds on.
    ModuleTest::SetUp();
    env.codec = &codec;
    env.files = &files;
  }
  // Builds a photo that carries its bytes itself, with no path, so FakeFiles is not involved.
  static IntentFile photo(std::uint8_t alpha, const std::string& name, bool readable = true) {
    return {std::nullopt, {alpha, static_cast<std::uint8_t>(readable)}, name};
  }
};

TEST_F(CreateTest, LocalChecksComeBeforeAnyRequest) {
  CreateThingIntent intent;
  // The title has characters but only white space, including U+3000, which takes three bytes in
  // UTF-8, so a check of single ASCII characters would let it pass.
  intent.title = " \n\t\xE3\x80\x80";  // ideographic space too
  EXPECT_EQ(intent.perform(env, {}).error(), IntentError::bridge("Enter a title."));
  intent.title = "Milk";
  intent.photos = std::vector<IntentFile>(6, photo(0, "a.jpg"));
  EXPECT_EQ(intent.perform(env, {}).error(), IntentError::bridge("Choose at most five photos."));
  // Even the session capture must not have been sent when a local check fails.
  EXPECT_TRUE(core.submits.empty());
}

TEST_F(CreateTest, ThePayloadAndTheResult) {
  CreateThingIntent intent;
  intent.title = "  Milk  ";
  // Two answers because one creation makes two requests: first capture_session, then the creation
  // itself.
  core.poll_answers = {session, R"({"status":"success","data":{"id":"t1","ownerId":"u1","persistence":"persisted"}})"};
  auto r = intent.perform(env, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(core.submitted(0)["action"], "capture_session");
  EXPECT_EQ(core.submitted(0)["payload"], Json::object());
  // Trimming only serves the check for an empty title; the title is sent with its spaces. Without
  // a list the listId key is left out, while body and photos are sent empty.
  EXPECT_EQ(core.submitted(1)["payload"],
            Json::parse(R"({"kind":"task","title":"  Milk  ","body":"","photos":[],"expectedOwnerId":"u1",)"
                        R"("expectedSessionId":"s1"})"));
  // The answer has no title here, so the entity takes the intent's own.
  EXPECT_EQ(r->value, (TamblorThingEntity{"u1:t1", "  Milk  ", "u1", "t1"}));
  EXPECT_EQ(r->dialog, "Saved in Tamblor.");

  // A note in a list, with photos; a partial answer with an empty title.
  intent.kind = TamblorThingKind::note;
  intent.body = "text";
  intent.list = TamblorListEntity{"u1:l1", "Inbox", "u1", "l1"};
  // Alpha info 1, 3 and 7 lead to PNG here, 0 and 5 to JPEG. Only the last extension is replaced,
  // to fit the format: "diagram.png" becomes "diagram.jpg", while "scan.final.png" keeps its
  // middle part. The last photo has an empty name, so nothing but the extension is left.
  intent.photos = std::vector<IntentFile>{photo(1, "scan.final.png"),
                                          photo(5, "diagram.png"),
                                          photo(0, "IMG_0001.HEIC"),
                                          photo(7, "noext"),
                                          {std::filesystem::path("/p.png"), {}, ""}};
  core.poll_answers = {
      session, R"({"status":"partial","data":{"id":"t2","title":"","ownerId":"u1","persistence":"persisted"}})"};
  auto partial = intent.perform(env, {});
  ASSERT_TRUE(partial.ok()) << partial.error().message;
  // A title that is present but empty is taken from the answer; only a missing one falls back to
  // the intent's title.
  EXPECT_EQ(partial->value.title, "");
  EXPECT_EQ(partial->dialog, "The item was saved, but some photos could not be saved. Check Tamblor before retrying.");
  // Index 3 because the first creation used requests 0 and 1, and this one's capture is 2.
  const Json sent = core.submitted(3)["payload"];
  EXPECT_EQ(sent["kind"], "note");
  EXPECT_EQ(sent["body"], "text");
  EXPECT_EQ(sent["listId"], "l1");
  std::vector<std::string> names;
  for (const auto& p : sent["photos"])
    names.push_back(p["name"].get<std::string>() + " " + p["mimeType"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"scan.final.png image/png", "diagram.jpg image/jpeg",
                                             "IMG_0001.jpg image/jpeg", "noext.png image/png", ".png image/png"}));
  // The fake codec's first three bytes are AB AB AB. Cut into groups of six bits they are 42, 58,
  // 46 and 43, which base64 writes as q, 6, u and r.
  EXPECT_EQ(sent["photos"][0]["dataBase64"].get<std::string>().substr(0, 4), "q6ur");
}

TEST_F(CreateTest, FailuresAfterTheCapture) {
  struct Case {
    std::optional<TamblorListEntity> list;
    std::vector<IntentFile> photos;
    std::string capture;
    std::string error;
  };
  // The third case has two faults, a foreign list and an unreadable photo, and expects the list's
  // message: the list is checked first. In the fourth, one bad photo between two good ones fails
  // the whole creation.
  const Case cases[] = {
      {std::nullopt,
       {},
       R"({"status":"success","data":{"ownerId":"u1"}})",
       "Open Tamblor and sign in before creating a thing."},
      {std::nullopt, {}, R"({"status":"success"})", "Open Tamblor and sign in before creating a thing."},
      {TamblorListEntity{"u2:l", "Other", "u2", "l"},
       {photo(0, "x", false)},
       session,
       "This list belongs to another Tamblor account."},
      {std::nullopt,
       {photo(0, "a.jpg"), photo(0, "b.jpg", false), photo(0, "c.jpg")},
       session,
       "This photo could not be read."},
      {std::nullopt,
       {{std::filesystem::path("/missing.png"), {}, "missing.png"}},
       session,
       "The file couldn't be opened."},
  };
  for (const auto& c : cases) {
    // Cleared so that the count below covers this case alone.
    core.submits.clear();
    core.poll_answers = {c.capture};
    CreateThingIntent intent;
    intent.title = "Milk";
    intent.list = c.list;
    intent.photos = c.photos;
    auto r = intent.perform(env, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    // List and photos are checked only after the capture, since the owner is needed first, but
    // before the creation is sent. A failure here therefore leaves nothing half saved.
    EXPECT_EQ(core.submits.size(), 1u) << "only the capture was sent: " << c.error;
  }
  // When the capture itself fails, its own text reaches the user instead of the one about signing
  // in before creating.
  core.poll_answers = {error_answer("LOGIN_REQUIRED")};
  CreateThingIntent intent;
  intent.title = "Milk";
  EXPECT_EQ(intent.perform(env, {}).error().message, "Open Tamblor and sign in to continue.");
}

TEST_F(CreateTest, PhotoSizeLimitAndEncoder) {
  CreateThingIntent intent;
  intent.title = "Milk";
  intent.photos = std::vector<IntentFile>{photo(0, "a.jpg")};
  // The limit is inclusive: 10 * 1024 * 1024 = 10485760 bytes pass, and one byte more is refused.
  codec.encoded_size = 10 * 1024 * 1024;
  core.poll_answers = {session, R"({"status":"success","data":{"id":"t","ownerId":"u1","persistence":"persisted"}})"};
  EXPECT_TRUE(intent.perform(env, {}).ok());
  codec.encoded_size += 1;
  // Only the capture needs an answer, because the photo fails before a creation is submitted.
  core.poll_answers = {session};
  EXPECT_EQ(intent.perform(env, {}).error().message, "This photo could not be saved within the 10 MB limit.");
  // The encoded size is still one byte too large, yet the conversion message is expected: the
  // encoder is asked about before the size is looked at.
  codec.encoder = false;
  core.poll_answers = {session};
  EXPECT_EQ(intent.perform(env, {}).error().message, "This photo could not be converted.");
}

TEST_F(CreateTest, AnUnconfirmedSaveFails) {
  // A success status alone is not enough: the answer must hold an id and the persistence
  // "persisted". The cases have another value, no value, no id, and no data at all.
  for (const char* created :
       {R"({"status":"success","data":{"id":"t","ownerId":"u1","persistence":"unknown"}})",
        R"({"status":"success","data":{"id":"t","ownerId":"u1"}})",
        R"({"status":"success","data":{"ownerId":"u1","persistence":"persisted"}})", R"({"status":"success"})"}) {
    core.poll_answers = {session, created};
    CreateThingIntent intent;
    intent.title = "Milk";
    EXPECT_EQ(intent.perform(env, {}).error().message,
              "Tamblor did not confirm saving. Check the app before running again.")
        << created;
  }
}

TEST_F(ModuleTest, OpenIntents) {
  // One answer for each of the four calls below. A partial status is enough for opening, and no
  // data is needed.
  core.poll_answers = {R"({"status":"partial"})", R"({"status":"success","data":{"id":"abc"}})",
                       error_answer("SESSION_CHANGED"), error_answer("ITEM_UNAVAILABLE")};
  EXPECT_TRUE(OpenTodayIntent{}.perform(env, {}).ok());
  OpenThingIntent open;
  open.item = TamblorThingEntity{"u1:abc", "Buy milk", "u1", "abc"};
  EXPECT_TRUE(open.perform(env, {}).ok());
  EXPECT_EQ(open.perform(env, {}).error().message,
            "The account changed. Check Tamblor before running this action again.");
  EXPECT_EQ(open.perform(env, {}).error().message, DEFAULT_TEXT);
  EXPECT_EQ(core.submitted(0)["action"], "open_today");
  EXPECT_EQ(core.submitted(0)["payload"], Json::object());
  // The core gets the raw id and the owner separately, not the scoped "u1:abc".
  EXPECT_EQ(core.submitted(1)["payload"], Json::parse(R"({"thingId":"abc","expectedOwnerId":"u1"})"));
}

TEST(TitleTrim, UnicodeWhiteSpaceAtBothEnds) {
  // A no-break space (U+00A0) in front and a line separator (U+2028) behind are removed along with
  // the ASCII white space; the space between the letters stays.
  EXPECT_EQ(trim_whitespace("\xC2\xA0 a b\n\xE2\x80\xA8"), "a b");
  // A character of several bytes that is not white space must come through whole, with none of its
  // bytes cut off.
  EXPECT_EQ(trim_whitespace("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
  EXPECT_EQ(trim_whitespace(" \r\n "), "");
  // A leading dot does not start an extension, so the name of a hidden file stays as it is.
  EXPECT_EQ(deleting_path_extension(".hidden"), ".hidden");
  EXPECT_EQ(deleting_path_extension(""), "");
}

TEST(Shortcuts, TwoShortcutsAndTheAnchor) {
  auto list = TamblorAppShortcuts::appShortcuts("Tamblor");
  // Fatal on purpose: the lines below index two entries, and a shorter list would be read past its
  // end.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].intent, "CreateThingIntent");
  EXPECT_EQ(list[0].phrases, (std::vector<std::string>{"Create an item in Tamblor", "Add to Tamblor"}));
  EXPECT_EQ(list[0].shortTitle, "Create item");
  EXPECT_EQ(list[1].phrases, (std::vector<std::string>{"Open today in Tamblor", "Show today in Tamblor"}));
  EXPECT_EQ(list[1].systemImageName, "calendar");

  // Counts the calls, because the anchor's effect on the service cannot be seen in any other way.
  struct Counting : ShortcutsService {
    int updates = 0;
    void updateAppShortcutParameters() override { ++updates; }
  } service;
  Lines log;
  Environment env;
  env.logger = &log;
  appIntentsAnchor(env, service);
  EXPECT_EQ(service.updates, 1);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"info: Registering desktop App Shortcuts"}));
}

// ---- one intent through the real queue, the page answering on another thread

TEST(EndToEnd, OpenTodayThroughTheQueue) {
  // The queue is shared by the whole process, so a request left by another test could otherwise be
  // handed to this page.
  app_intents::reset_queue_for_tests();
  Lines log;
  Environment env;  // the real C functions
  env.logger = &log;
  std::optional<Outcome<std::monostate>> done;
  std::mutex mu;
  auto run = IntentHost::start([&](std::stop_token stop) {
    auto r = OpenTodayIntent{}.perform(env, stop);
    // The lock pairs the write on the host's thread with mu. The read further down needs none,
    // because it comes after the join.
    std::lock_guard l(mu);
    done = std::move(r);
  });
  // The page: take the request, answer it.
  std::string request_id;
  // The submit happens on the other thread at an unknown time, so the page asks again every 5 ms,
  // for at most about two seconds.
  for (int i = 0; i < 400 && request_id.empty(); ++i) {
    auto handed = app_intents::QUEUE().ready("u1", "s1");
    ASSERT_TRUE(handed.ok());
    if (!handed->empty())
      request_id = (*handed)[0]["requestId"].get<std::string>();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A UUID in text form has 32 hex digits and 4 hyphens. This also catches the loop having run out
  // with the id still empty.
  ASSERT_EQ(request_id.size(), 36u);
  // The id comes from the default environment here, not from the fixture's generator, and must be
  // in lower case as well.
  EXPECT_EQ(request_id, [&] {
    std::string lower = request_id;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower;
  }());
  // The page answers with the same owner and session under which it took the request.
  ASSERT_TRUE(app_intents::QUEUE().resolve(request_id, "u1", "s1", Json{{"status", "success"}}).ok());
  // The run ends by itself once its poll sees the answer; only then may done be read.
  run.join();
  ASSERT_TRUE(done && done->ok());

  // Abandoned while pending: the queue holds CANCELED for it.
  auto abandoned = IntentHost::start([&](std::stop_token stop) { (void)OpenTodayIntent{}.perform(env, stop); });
  std::string second;
  for (int i = 0; i < 400 && second.empty(); ++i) {
    auto handed = app_intents::QUEUE().ready("u1", "s1");
    if (!handed->empty())
      second = (*handed)[0]["requestId"].get<std::string>();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Cancelled only after the page has taken the request, so the withdrawal meets one that the
  // queue already knows.
  abandoned.cancel();
  abandoned.join();
  // The string belongs to the caller and must go back through tamblor_intents_free, which happens
  // only after the checks have read it.
  char* answer = tamblor_intents_poll(second.c_str());
  EXPECT_NE(std::string(answer).find("\"CANCELED\""), std::string::npos) << answer;
  tamblor_intents_free(answer);
}

// ---- the platform image codec

TEST(SystemCodec, FormatFollowsTransparencyAndImagesShrinkUpright) {
  ImageCodec& codec = system_image_codec();
  // Four bytes per pixel, so 4 by 2 pixels need 32 bytes.
  Image transparent{4, 2, 3, std::vector<std::uint8_t>(4 * 2 * 4, 0x80)};
  auto png = codec.encode(transparent, PNG_TYPE, 0.8);
  ASSERT_TRUE(png.has_value());
  auto back = codec.thumbnail(*png, 2048);
  ASSERT_TRUE(back.has_value());
  // Alpha info 3 survives the trip through PNG, whereas the opaque image below comes back from
  // JPEG with 5.
  EXPECT_EQ(back->alpha_info, 3);
  EXPECT_EQ(back->width, 4);

  // Larger than the limit on its longer side only. Shrinking to 2048 is a factor of 0.8, which
  // takes the height from 1920 to 1536 and keeps the proportions.
  Image big{2560, 1920, 5, std::vector<std::uint8_t>(2560u * 1920u * 4, 0xFF)};
  auto jpeg = codec.encode(big, JPEG_TYPE, 0.8);
  ASSERT_TRUE(jpeg.has_value());
  auto small = codec.thumbnail(*jpeg, 2048);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->width, 2048);
  EXPECT_EQ(small->height, 1536);
  EXPECT_EQ(small->alpha_info, 5);

  // The same JPEG with an EXIF block saying "rotate 90° clockwise" (orientation 6).
  const std::uint8_t exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0,
                               1,    0,    0x12, 0x01, 3,   0,   1,   0,   0, 0, 6,   0,   0,    0, 0, 0, 0, 0};
  std::vector<std::uint8_t> rotated = *jpeg;
  // Offset 2 is just behind the two-byte start marker that opens a JPEG stream; the original data
  // follows the block unchanged.
  rotated.insert(rotated.begin() + 2, std::begin(exif), std::end(exif));
  auto upright = codec.thumbnail(rotated, 2048);
  ASSERT_TRUE(upright.has_value());
  // The sides are swapped against the thumbnail above, 1536 by 2048 instead of 2048 by 1536, so
  // the rotation is applied to the pixels and the limit holds for the turned image.
  EXPECT_EQ(upright->width, 1536);
  EXPECT_EQ(upright->height, 2048);

  const std::uint8_t junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(codec.thumbnail(junk, 2048).has_value());
  // Forty bytes still begin like a JPEG but end long before the image does, so this must be
  // refused for being incomplete, not for an unknown format.
  std::vector<std::uint8_t> cut(jpeg->begin(), jpeg->begin() + 40);
  EXPECT_FALSE(codec.thumbnail(cut, 2048).has_value());
}

}  // namespace
