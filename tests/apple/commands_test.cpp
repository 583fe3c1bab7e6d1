// The four C functions called directly (every returned string freed here, once: the ASan
// build checks it) and the six page commands through the dispatcher of a headless app.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/memory_release.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "core/fixture.h"
#include "integrations/apple/app_intents.h"
#include "integrations/apple/calendar.h"
#include "integrations/apple/calendar_files.h"
#include "integrations/apple/function_interface.h"
#include "integrations/apple/queue.h"
#include "shell/desktop.h"

namespace {

using app_intents::Json;
using namespace std::chrono_literals;

// Copies the text before freeing it, so the returned string no longer depends on the module's
// buffer. A null answer records a failure and comes back as "<null>": building a std::string from
// a null pointer is undefined, and a function that returns a value can't use ASSERT.
std::string take(char* s) {
  EXPECT_NE(s, nullptr);
  if (!s) return "<null>";
  std::string out = s;
  tamblor_intents_free(s);
  return out;
}

// The id and the action are pasted between quotes as they are, so one containing a quote or a
// backslash would break the request's JSON. The payload is pasted without quotes and must itself
// be valid JSON. The concatenated temporary lives until the call returns, which keeps c_str()
// valid for it.
std::string submit(const std::string& id, const std::string& action = "open_today", const std::string& payload = "{}") {
  return take(tamblor_intents_submit(
      (R"({"requestId":")" + id + R"(","action":")" + action + R"(","payload":)" + payload + "}").c_str()));
}
std::string poll(const std::string& id) { return take(tamblor_intents_poll(id.c_str())); }

constexpr const char* PENDING = R"({"status":"pending"})";

// The queue and APP are shared by the whole process, so both are reset before each test; otherwise
// an id such as "r" would meet what an earlier test left behind. No test here moves the clock, so
// no answer depends on time passing.
struct FunctionInterface : ::testing::Test {
  base::ManualClock clock;
  void SetUp() override {
    app_intents::reset_queue_for_tests(clock);
    app_intents::APP.reset_for_tests();
  }
};

// Null and unknown ids are different cases: a null pointer is INVALID_INPUT, while an empty id
// counts as an id that nobody submitted and is answered EXPIRED.
TEST_F(FunctionInterface, NullArgumentsAndTheExactCancelAnswer) {
  EXPECT_EQ(take(tamblor_intents_submit(nullptr)),
            R"({"status":"error","error":{"code":"INVALID_INPUT","message":"Missing request"}})");
  EXPECT_EQ(take(tamblor_intents_poll(nullptr)),
            R"({"status":"error","error":{"code":"INVALID_INPUT","message":"Missing request ID"}})");
  // Neither call returns anything, so the check is simply that null gets through both without a
  // crash.
  tamblor_intents_free(nullptr);
  tamblor_intents_cancel(nullptr);
  EXPECT_EQ(poll(""), R"({"status":"error","error":{"code":"EXPIRED","message":"Request expired"}})");

  EXPECT_EQ(submit("r"), PENDING);
  // Canceling an unknown id must leave the other requests alone: "r" is still pending afterwards.
  tamblor_intents_cancel("never-submitted");
  EXPECT_EQ(poll("r"), PENDING);
  tamblor_intents_cancel("r");
  // The second cancel finds the request already canceled and must not change the stored answer or
  // drop it.
  tamblor_intents_cancel("r");
  const std::string canceled =
      R"({"status":"error","error":{"code":"CANCELED","message":"Action canceled. Check Tamblor for any write already completed."}})";
  // Polled without take() so that strlen measures the returned buffer itself. The ASSERT has to
  // come before strlen, which may not be given null; take() then frees this same pointer, so
  // nothing else may free it.
  char* raw = tamblor_intents_poll("r");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(std::strlen(raw), canceled.size()) << "one terminating NUL right after the text";
  EXPECT_EQ(take(raw), canceled);
}

// A byte that is not valid UTF-8 is replaced by U+FFFD (EF BF BD) before ids are compared, so
// "a\xFF" "b" and "a\xFE" "b" both name the request submitted as a, U+FFFD, b. The literals are
// split because b is a hex digit and would otherwise be read as part of the \x escape.
TEST_F(FunctionInterface, InvalidUtf8InAnIdMatchesOnlyTheReplacedForm) {
  EXPECT_EQ(submit("a\xEF\xBF\xBD"
                   "b"),
            PENDING);
  EXPECT_EQ(poll("a\xFF"
                 "b"),
            PENDING);
  // A different bad byte from the one just polled with, yet it cancels the same request.
  tamblor_intents_cancel(
      "a\xFE"
      "b");
  EXPECT_NE(poll("a\xEF\xBF\xBD"
                 "b")
                .find("CANCELED"),
            std::string::npos);
}

TEST_F(FunctionInterface, StoredAnswersComeOutEscapedAndWhole) {
  EXPECT_EQ(submit("r"), PENDING);
  // A session is made ready first, and resolve below names the same owner and session as this
  // call.
  ASSERT_TRUE(app_intents::QUEUE().ready("u1", "s1").ok());
  // The length is given because the text holds a NUL, at which a plain literal would end. The 7
  // bytes are a, NUL, the quote, the newline and the three bytes of one Chinese character.
  Json result = {{"status", "error"}, {"error", {{"code", "X"}, {"message", std::string("a\0\"\n\xE4\xB8\xAD", 7)}}}};
  ASSERT_TRUE(app_intents::QUEUE().resolve("r", "u1", "s1", result).ok());
  EXPECT_EQ(poll("r"), "{\"status\":\"error\",\"error\":{\"code\":\"X\",\"message\":\"a\\u0000\\\"\\n\xE4\xB8\xAD\"}}");
}

// Once the queue is poisoned, new and already accepted requests get the same answer: "s" was never
// taken in, "r" was pending before.
TEST_F(FunctionInterface, APoisonedQueueAnswersUnavailableAndCancelDoesNothing) {
  EXPECT_EQ(submit("r"), PENDING);
  app_intents::QUEUE().poison();
  const std::string unavailable =
      R"({"status":"error","error":{"code":"UNAVAILABLE","message":"Intent queue unavailable"}})";
  EXPECT_EQ(submit("s"), unavailable);
  EXPECT_EQ(poll("r"), unavailable);
  // Cancel has no way to report an error, so returning normally is all that can be checked.
  tamblor_intents_cancel("r");
}

// ---- through the application

struct AppCommands : ::testing::Test {
  base::ManualClock clock;
  core_test::TestApp t = core_test::make_app();
  std::string service;

  void SetUp() override {
    app_intents::reset_queue_for_tests(clock);
    app_intents::APP.reset_for_tests();
    service = desktop::current_base_url(t.app);
  }
  // The application handle in APP is dropped here, while t still exists, because gtest destroys
  // the fixture's members only after TearDown. Left in place, it would reach past this test's
  // application.
  void TearDown() override { app_intents::APP.reset_for_tests(); }

  fw::headless::PageAnswer call(const std::string& label, const std::string& cmd, Json args) {
    return t.call(label, cmd, std::move(args));
  }
  // Counts over everything emitted since the application was made, not since the last call, so
  // expected numbers add up within a test. An event with another target or with a payload is not
  // counted.
  std::size_t pending_events() {
    std::size_t n = 0;
    for (const auto& e : t.control().emitted())
      if (e.event == "tamblor:app-intent-pending" && e.target == "main" && e.payload.is_null()) ++n;
    return n;
  }
};

// The window's label and its URL are checked separately, and the label's error comes first:
// quick-add on a bundled page fails both checks and is told about the main window.
TEST_F(AppCommands, OnlyTheMainWindowOnTheServiceOriginPasses) {
  struct Case {
    const char* label;
    std::string url;
    const char* error;  // "" passes
  };
  // The last case keeps the service's host and changes only https to http, so the scheme has to be
  // part of the comparison.
  const Case cases[] = {
      {"main", service + "/today", ""},
      {"tray", service + "/desktop/tray", "App Intents require the main window"},
      {"quick-add", "tamblor://localhost/index.html", "App Intents require the main window"},
      {"main", "tamblor://localhost/index.html", "Inactive Tamblor environment"},
      {"main", "tamblor-start://localhost/index.html", "Inactive Tamblor environment"},
      {"main", "https://elsewhere.example/today", "Inactive Tamblor environment"},
      {"main", "http://" + service.substr(std::strlen("https://")) + "/today", "Inactive Tamblor environment"},
  };
  for (const auto& c : cases) {
    // The label "main" comes up in several cases, so the previous window must go before the next
    // one is opened.
    for (auto& w : t.app.windows()) (void)w.destroy();
    t.window(c.label, c.url);
    // The arguments are complete for each command, so a refusal can only come from the check of
    // the calling window.
    for (const auto& [cmd, args] :
         {std::pair{"desktop_intents_unready", Json{{"sessionId", "s"}}},
          std::pair{"desktop_intents_pull", Json{{"ownerId", nullptr}, {"sessionId", "s"}}},
          std::pair{"desktop_intents_validate", Json{{"requestId", "r"}, {"ownerId", "u"}, {"sessionId", "s"}}}}) {
      auto a = call(c.label, cmd, args);
      // A passing caller may still be told "Unknown or expired request", since "r" was never
      // submitted. That error also proves the command got beyond the check of the window.
      if (*c.error == 0) {
        EXPECT_TRUE(a.ok || a.text == "Unknown or expired request") << c.url << " " << cmd << ": " << a.text;
      } else {
        EXPECT_FALSE(a.ok) << c.url << " " << cmd;
        EXPECT_EQ(a.text, c.error) << c.url << " " << cmd;
      }
    }
  }
}

TEST_F(AppCommands, ARequestTravelsFromTheModuleToThePageAndBack) {
  t.window("main", service + "/today");
  // Before the setup hook kept the handle nothing is posted.
  EXPECT_EQ(submit("early"), PENDING);
  // Runs whatever may have been posted, so that the count of zero means nothing was sent rather
  // than not delivered yet.
  t.app.loop().pump();
  EXPECT_EQ(pending_events(), 0u);

  ASSERT_TRUE(app_intents::APP.set(t.app));
  EXPECT_EQ(submit("r", "open_thing", R"({"thingId":"t1","expectedOwnerId":"u1"})"), PENDING);
  // The same id with the same payload in another key order is accepted as the same request, not as
  // a conflict. It announces itself again, hence two events, but adds no second record.
  EXPECT_EQ(submit("r", "open_thing", R"({"expectedOwnerId":"u1","thingId":"t1"})"), PENDING);
  EXPECT_TRUE(t.app.loop().spin_until([&] { return pending_events() == 2; },
                                      std::chrono::steady_clock::now() + std::chrono::seconds(10)));

  auto pulled = call("main", "desktop_intents_ready", Json{{"ownerId", "u1"}, {"sessionId", "s1"}});
  ASSERT_TRUE(pulled.ok) << pulled.text;
  auto records = base::json::parse(pulled.text);
  // The two records are "early", which waited in the queue although no event announced it, and
  // "r", which was submitted twice.
  ASSERT_EQ(records->size(), 2u);

  auto valid =
      call("main", "desktop_intents_validate", Json{{"requestId", "r"}, {"ownerId", "u1"}, {"sessionId", "s1"}});
  EXPECT_TRUE(valid.ok) << valid.text;
  // A command that succeeds without a value answers the page with the JSON text null.
  EXPECT_EQ(valid.text, "null");
  const Json result = {{"status", "success"}, {"data", {{"id", "t1"}, {"title", "Milk"}, {"ownerId", "u1"}}}};
  auto resolved = call("main", "desktop_intents_resolve",
                       Json{{"requestId", "r"}, {"ownerId", "u1"}, {"sessionId", "s1"}, {"result", result}});
  EXPECT_TRUE(resolved.ok) << resolved.text;
  EXPECT_EQ(poll("r"), base::json::compact(result));

  auto missing = call("main", "desktop_intents_ready", Json{{"ownerId", "u1"}, {"sessionId", ""}});
  EXPECT_EQ(missing.text, "Missing session");
  // Ending the session settles what it had pulled and not resolved: "early" changes from pending
  // to SESSION_CHANGED, while "r" already had its result.
  auto gone = call("main", "desktop_intents_unready", Json{{"sessionId", "s1"}});
  EXPECT_TRUE(gone.ok);
  EXPECT_NE(poll("early").find("SESSION_CHANGED"), std::string::npos);
}

// ---- the calendar import command

struct CalendarCommand : AppCommands {
  // Shared with every store the source opens, so a test can change the data or the status here and
  // the next import sees it.
  std::shared_ptr<apple_calendar::MemoryCalendarStore> store = std::make_shared<apple_calendar::MemoryCalendarStore>();
  // The base SetUp runs first. The source is then handed to the application as managed state,
  // which lets a test replace its open function later through try_state.
  void SetUp() override {
    AppCommands::SetUp();
    auto source = std::make_shared<apple_calendar::CalendarStoreSource>();
    source->open = [s = store] { return std::make_unique<Forward>(s); };
    t.app.manage(source);
    // One calendar with no source and no events. The last flag is true and shows up in the answer
    // as "readOnly":false.
    store->data.push_back({{"c1", "Work", std::nullopt, true}, {}});
  }
  // Each import opens a store; this one answers from the test's.
  struct Forward : apple_calendar::CalendarStore {
    explicit Forward(std::shared_ptr<apple_calendar::MemoryCalendarStore> s) : s(std::move(s)) {}
    std::shared_ptr<apple_calendar::MemoryCalendarStore> s;
    apple_calendar::Authorization authorization_status() override { return s->authorization_status(); }
    base::Result<apple_calendar::Authorization> request_full_access() override { return s->request_full_access(); }
    base::Result<std::vector<apple_calendar::CalendarRecord>> calendars() override { return s->calendars(); }
    base::Result<std::vector<apple_calendar::EventRecord>> events(const std::string& id, apple_calendar::SystemTime a,
                                                                  apple_calendar::SystemTime b) override {
      return s->events(id, a, b);
    }
  };
};

TEST_F(CalendarCommand, TheMainThreadKeepsRunningWhileTheCalendarsAreRead) {
  t.window("main", "tamblor://localhost/index.html");
  // Each read happens off the main thread and waits until the main loop has run a job posted
  // meanwhile: a read on the main thread, or one the main thread waited for, would wait in
  // vain and answer so. The page's answer comes only after those jobs ran.
  struct WaitsForTheMainThread : Forward {
    WaitsForTheMainThread(std::shared_ptr<apple_calendar::MemoryCalendarStore> s, fw::EventLoop& loop,
                          std::shared_ptr<std::atomic<int>> ran)
        : Forward(std::move(s)), loop(loop), ran(std::move(ran)) {}
    fw::EventLoop& loop;
    std::shared_ptr<std::atomic<int>> ran;
    // Returns an error instead of hanging when the main loop never runs the job. Each override
    // passes that error on, so it becomes the text of the page's answer and says which rule was
    // broken.
    base::Status main_thread_ran() {
      if (loop.is_main_thread()) return base::err("the calendars were read on the main thread");
      // Held by shared_ptr because the job may still run after this function has given up and
      // returned.
      auto done = std::make_shared<std::atomic<bool>>(false);
      loop.post([done, ran = ran] {
        // Counted before done is set, so the count already includes this job when the reading
        // thread goes on.
        ran->fetch_add(1);
        done->store(true);
      });
      // Shorter than the 20 seconds the test waits for the page's answer, so a stalled main loop
      // is reported by this function's own message.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (!done->load()) return base::err("the main thread stood still while the calendars were read");
      return {};
    }
    base::Result<std::vector<apple_calendar::CalendarRecord>> calendars() override {
      if (auto s = main_thread_ran(); !s) return base::err(s.error());
      return Forward::calendars();
    }
    base::Result<std::vector<apple_calendar::EventRecord>> events(const std::string& id, apple_calendar::SystemTime a,
                                                                  apple_calendar::SystemTime b) override {
      if (auto s = main_thread_ran(); !s) return base::err(s.error());
      return Forward::events(id, a, b);
    }
  };
  auto ran = std::make_shared<std::atomic<int>>(0);
  t.app.try_state<apple_calendar::CalendarStoreSource>()->open = [s = store, loop = &t.app.loop(), ran] {
    return std::make_unique<WaitsForTheMainThread>(s, *loop, ran);
  };
  // Stays -1 unless the answer arrives. The count is taken inside the callback, at the moment of
  // settling; reading it after wait() could include jobs that ran later.
  int ran_at_answer = -1;
  auto pending = t.control().page_call("main", "import_apple_calendar", Json{{"params", Json::object()}});
  pending.on_settled([&](const std::optional<fw::headless::PageAnswer>&) { ran_at_answer = ran->load(); });
  auto a = pending.wait(t.app, 20s);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->ok) << a->text;
  EXPECT_EQ(a->text, R"({"calendars":[{"id":"c1","title":"Work","source":null,"readOnly":false}],"events":[]})");
  // One job for calendars() and one for events() of the only calendar, c1, make two.
  EXPECT_EQ(ran_at_answer, 2) << "the list of calendars and the one calendar's events were each read off the main thread";
}

TEST_F(CalendarCommand, AWindowClosedDuringAnImportGetsNothingAndNothingBreaks) {
  t.window("main", "tamblor://localhost/index.html");
  // The listing of calendars holds until the test lets it go; the store reports its end.
  // Each report wakes the main loop, which the test spins until it sees it.
  struct Gate {
    explicit Gate(fw::EventLoop& loop) : loop(loop) {}
    fw::EventLoop& loop;
    std::atomic<bool> reading{false}, open{false}, closed{false}, waited_in_vain{false};
    // The flag is set before the empty job is posted, so when the job wakes the loop, the
    // condition being spun on already sees it.
    void report(std::atomic<bool>& flag) {
      flag.store(true);
      loop.post([] {});
    }
  };
  struct HeldRead : Forward {
    HeldRead(std::shared_ptr<apple_calendar::MemoryCalendarStore> s, std::shared_ptr<Gate> g)
        : Forward(std::move(s)), gate(std::move(g)) {}
    // The import owns its store, so the store's destruction marks the end of the import's work
    // with it. The gate is a member and still exists while this body runs.
    ~HeldRead() override { gate->report(gate->closed); }
    std::shared_ptr<Gate> gate;
    base::Result<std::vector<apple_calendar::CalendarRecord>> calendars() override {
      gate->report(gate->reading);
      // A command that held the main thread until the read ended would never let it go.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!gate->open.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      // Tells a read that was let go from one that gave up after 10 seconds. By then reading is
      // true in both cases, so that flag alone would not show a blocked main thread.
      if (!gate->open.load()) gate->waited_in_vain.store(true);
      return Forward::calendars();
    }
  };
  auto gate = std::make_shared<Gate>(t.app.loop());
  t.app.try_state<apple_calendar::CalendarStoreSource>()->open = [s = store, gate] {
    return std::make_unique<HeldRead>(s, gate);
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto pending = t.control().page_call("main", "import_apple_calendar", Json{{"params", Json::object()}});
  ASSERT_TRUE(t.app.loop().spin_until([&] { return gate->reading.load(); }, deadline));
  ASSERT_FALSE(gate->waited_in_vain.load()) << "the main thread waited for the read";

  // The outer optional says whether the callback ran, the inner one whether it brought an answer.
  // A closed window's call must settle with the outer set and the inner empty.
  std::optional<std::optional<fw::headless::PageAnswer>> settled;
  pending.on_settled([&](const std::optional<fw::headless::PageAnswer>& a) { settled = a; });
  for (auto& w : t.app.windows()) {
    if (w.label() == "main") {
      ASSERT_TRUE(w.destroy().ok());
    }
  }
  // The main thread goes on meanwhile: another window can open under the same label.
  t.window("main", "tamblor://localhost/index.html");
  gate->open.store(true);
  ASSERT_TRUE(t.app.loop().spin_until([&] { return gate->closed.load(); }, deadline));
  // The store's end may be reported before the import's last jobs on the main loop have run.
  // Pumping once more gives a stray answer the chance to show itself before the checks.
  t.app.loop().pump();
  ASSERT_TRUE(settled.has_value());
  EXPECT_FALSE(settled->has_value()) << "the closed window's page was answered: " << (*settled)->text;
  EXPECT_FALSE(pending.answered());

  // The new page's own import is answered as usual.
  auto a = call("main", "import_apple_calendar", Json{{"params", Json::object()}});
  EXPECT_TRUE(a.ok) << a.text;
}

// Both conditions must hold: the label "main", and a URL on the bundle or on the service. A user
// name and password in the bundle's URL are enough for a refusal, and each refusal has the same
// text, whichever condition failed.
TEST_F(CalendarCommand, OnlyTheMainWindowOfTheBundleOrTheServiceReadsCalendars) {
  const std::pair<std::pair<const char*, std::string>, bool> cases[] = {
      {{"main", "tamblor://localhost/index.html"}, true}, {{"main", service + "/calendar"}, true},
      {{"tray", "tamblor://localhost/tray.html"}, false}, {{"desktop-login", service + "/login"}, false},
      {{"main", "https://elsewhere.example/"}, false},    {{"main", "tamblor://user:pw@localhost/index.html"}, false},
  };
  for (const auto& [where, allowed] : cases) {
    for (auto& w : t.app.windows()) (void)w.destroy();
    t.window(where.first, where.second);
    auto a = call(where.first, "import_apple_calendar", Json{{"params", Json::object()}});
    EXPECT_EQ(a.ok, allowed) << where.first << " " << where.second << ": " << a.text;
    if (!allowed) {
      EXPECT_EQ(a.text, "DESKTOP_CALLER_DENIED");
    }
  }
}

// The parameters may be an object or an array with one place per field. The array must have
// exactly four places, so four nulls mean the same as an empty object, while three or five are
// refused by length.
TEST_F(CalendarCommand, ParamsInBothFormsAndWhatIsRefused) {
  t.window("main", "tamblor://localhost/index.html");
  auto object = call("main", "import_apple_calendar", Json{{"params", Json::object()}});
  auto array =
      call("main", "import_apple_calendar", Json{{"params", Json::array({nullptr, nullptr, nullptr, nullptr})}});
  ASSERT_TRUE(object.ok) << object.text;
  EXPECT_EQ(object.text, array.text);
  EXPECT_EQ(object.text, R"({"calendars":[{"id":"c1","title":"Work","source":null,"readOnly":false}],"events":[]})");

  // A number written with a fraction or an exponent is refused even when its value is whole, as
  // 30.0 and 3e1 are. 9223372036854775808 is 2^63, one more than an i64 can hold.
  const std::pair<Json, const char*> refused[] = {
      {nullptr, "invalid type: null, expected struct AppleCalendarImportParams"},
      {Json::array({nullptr, nullptr, nullptr}), "invalid length 3"},
      {Json::array({nullptr, nullptr, nullptr, nullptr, nullptr}), "invalid length 5"},
      {Json::parse(R"({"days":30.0})"), "invalid type: floating point 30.0, expected i64"},
      {Json::parse(R"({"days":3e1})"), "expected i64"},
      {Json::parse(R"({"days":9223372036854775808})"), "invalid value: integer 9223372036854775808, expected i64"},
      {Json::parse(R"({"calendarIds":["a",1]})"), "expected a string"},
      {Json::parse(R"([1,null,null,null])"), "expected a string"},
  };
  for (const auto& [params, reason] : refused) {
    auto a = call("main", "import_apple_calendar", Json{{"params", params}});
    EXPECT_FALSE(a.ok) << params.dump();
    // Every refusal starts by naming the argument and the command; the reason is looked for
    // separately because several entries give only part of it.
    EXPECT_NE(a.text.find("invalid args `params` for command `import_apple_calendar`: "), std::string::npos) << a.text;
    EXPECT_NE(a.text.find(reason), std::string::npos) << params.dump() << ": " << a.text;
  }
  // A key given twice, as the page wrote it (a tree would keep the last value only).
  for (const char* args : {R"({"params":{"days":1,"days":1}})", R"({"params":{"start":null,"end":null,"start":null}})",
                           R"({"params":{"other":1,"other":1}})"}) {
    // Sent as raw text, since a Json value could not carry the repeated key this far. Even
    // "other", a key that is ignored when given once, is refused when given twice.
    auto answered = t.control().page_call("main", "import_apple_calendar", *fw::ArgsText::make(args)).wait(t.app, 20s);
    ASSERT_TRUE(answered.has_value()) << args;
    const auto& a = *answered;
    EXPECT_FALSE(a.ok) << args;
    EXPECT_EQ(a.text.rfind("invalid args `params` for command `import_apple_calendar`: duplicate field `", 0), 0u)
        << a.text;
  }
  auto missing = call("main", "import_apple_calendar", Json::object());
  EXPECT_FALSE(missing.ok);
  // Negative days decode; the import then refuses the range. Other keys are ignored.
  auto negative = call("main", "import_apple_calendar", Json{{"params", {{"days", -1}, {"other", true}}}});
  EXPECT_EQ(negative.text, "Start date must be before end date.");
  // The start date is unreadable too, yet the answer is about authorization: access is checked
  // before the dates are looked at.
  store->status = apple_calendar::Authorization::denied;
  auto denied = call("main", "import_apple_calendar", Json{{"params", {{"start", "not a date"}}}});
  EXPECT_EQ(denied.text, "Authorization denied");
}

// What reading and describing a large import took goes back to the system once imports go
// quiet, counted from when the page has the answer: an answer of many megabytes is written
// into the page's script and handed over long after the import wrote it, and what that took
// would otherwise stay with the process.
TEST_F(CalendarCommand, WhatALargeImportTookGoesBackAfterThePageHasTheAnswer) {
  t.window("main", "tamblor://localhost/index.html");
  // With 1,000 characters in each of 20,000 titles, the answer holds at least 20 million
  // characters.
  const std::string padding(1000, 'x');
  // Inside the range asked for below, which starts on 1 December and lasts 30 days, so every event
  // ends up in the answer.
  const auto day = *base::parse_rfc3339("2026-12-02T00:00:00Z");
  for (int i = 0; i < 20'000; ++i)
    store->data[0].events.push_back({"e" + std::to_string(i), padding, {}, {}, day, day + 1h, false, {}});
  // The main thread is busy for a while once the events are read, so the answer reaches the
  // page two seconds after the import wrote it: longer than the quiet a release waits for.
  struct BusyAfterwards : Forward {
    BusyAfterwards(std::shared_ptr<apple_calendar::MemoryCalendarStore> s, fw::EventLoop& loop)
        : Forward(std::move(s)), loop(loop) {}
    fw::EventLoop& loop;
    base::Result<std::vector<apple_calendar::EventRecord>> events(const std::string& id, apple_calendar::SystemTime a,
                                                                  apple_calendar::SystemTime b) override {
      // Posted before the events are read, so the sleep is already queued on the main loop when
      // the import hands over its answer, which has to wait behind it.
      loop.post([] { std::this_thread::sleep_for(2s); });
      return Forward::events(id, a, b);
    }
  };
  t.app.try_state<apple_calendar::CalendarStoreSource>()->open = [s = store, loop = &t.app.loop()] {
    return std::make_unique<BusyAfterwards>(s, *loop);
  };
  std::optional<std::uint64_t> at_answer;
  auto pending = t.control().page_call("main", "import_apple_calendar",
                                       Json{{"params", {{"start", "2026-12-01T00:00:00Z"}, {"days", 30}}}});
  // The number of releases is taken as the page gets its answer, so one that happened earlier,
  // during the two busy seconds, does not count as the one expected.
  pending.on_settled([&](const std::optional<fw::headless::PageAnswer>&) { at_answer = base::memory::releases(); });
  auto a = pending.wait(t.app, 30s);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->ok) << a->text.substr(0, 200);
  // Makes sure the answer alone is larger than the amount that calls for a release; with a smaller
  // one the wait below would prove nothing.
  ASSERT_GT(a->text.size(), base::memory::RELEASE_AFTER_BYTES);
  ASSERT_TRUE(at_answer.has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Only sleeps and never pumps the main loop, so the release has to come about without the main
  // thread's help.
  while (base::memory::releases() <= *at_answer && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(base::memory::releases(), *at_answer) << "no release after the page had the answer";
}

// ---- imports side by side, and quitting during one

TEST(CalendarImports, OneDoesNotHoldUpAnotherAndQuittingEndsOneUnderWay) {
  namespace fs = std::filesystem;
  // Declared first and so destroyed last, after the application and the stores that read these
  // files.
  base_test::TempDir tmp;
  // A calendar of eight files of 200,000 events each (of other dates), which takes seconds
  // to read, and a small one.
  const fs::path large = tmp / "large", small = tmp / "small";
  fs::create_directories(large / "archive");
  fs::create_directories(small);
  {
    // The inner scope closes the file, so all of it is written before the links to it are made and
    // read.
    std::ofstream out(large / "archive" / "0.ics", std::ios::binary);
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    for (int i = 0; i < 200'000; ++i)
      out << "BEGIN:VEVENT\r\nUID:e" << i << "@archive\r\nDTSTART:20200101T000000Z\r\nDURATION:PT1M\r\n"
          << "SUMMARY:Archived " << i << "\r\nEND:VEVENT\r\n";
    out << "END:VCALENDAR\r\n";
  }
  // Seven links beside 0.ics give eight names to read, while only one file is written to disk.
  for (int i = 1; i < 8; ++i)
    fs::create_symlink(large / "archive" / "0.ics", large / "archive" / (std::to_string(i) + ".ics"));
  {
    std::ofstream out(small / "small.ics", std::ios::binary);
    out << "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:one@small\r\nDTSTART:20261201T100000Z\r\n"
           "DURATION:PT1H\r\nSUMMARY:One\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }
  struct Seen {
    std::atomic<bool> reading{false}, ended{false};
  };
  // Shared with the watched store, whose destructor writes to it while the application is being
  // torn down.
  auto seen = std::make_shared<Seen>();
  // Reports when it begins to read events; each report wakes the main loop.
  struct Watched : apple_calendar::FileCalendarStore {
    Watched(fs::path root, std::shared_ptr<Seen> seen, fw::EventLoop& loop)
        : FileCalendarStore(std::move(root)), seen(std::move(seen)), loop(loop) {}
    // Only sets the flag and posts nothing, unlike events(): the loop may be going away by now,
    // and the test checks this flag by sleeping, not by spinning the loop.
    ~Watched() override { seen->ended = true; }
    base::Result<std::vector<apple_calendar::EventRecord>> events(const std::string& id, apple_calendar::SystemTime a,
                                                                  apple_calendar::SystemTime b) override {
      seen->reading = true;
      loop.post([] {});
      return FileCalendarStore::events(id, a, b);
    }
    std::shared_ptr<Seen> seen;
    fw::EventLoop& loop;
  };

  // An optional, so that the application can be destroyed in the middle of the test and the time
  // this takes measured.
  std::optional<test_support::TestApp> t;
  t.emplace(test_support::build_app());
  auto source = std::make_shared<apple_calendar::CalendarStoreSource>();
  int opened = 0;
  // The first import to open a store gets the large calendar, each later one the small. The
  // function refers to the test's locals, so it must not be called once the test has returned.
  source->open = [&]() -> std::unique_ptr<apple_calendar::CalendarStore> {
    if (opened++ == 0) return std::make_unique<Watched>(large, seen, t->app.loop());
    return std::make_unique<apple_calendar::FileCalendarStore>(small);
  };
  t->app.manage(source);
  t->window("main", "tamblor://localhost/index.html");
  const Json params{{"params", {{"start", "2026-12-01T00:00:00Z"}, {"days", 30}}}};

  auto first = t->control().page_call("main", "import_apple_calendar", params);
  // The second import starts only once the first is known to be reading events, so the two really
  // overlap.
  ASSERT_TRUE(t->app.loop().spin_until([&] { return seen->reading.load(); }, std::chrono::steady_clock::now() + 20s));
  auto second = t->call("main", "import_apple_calendar", params, 20s);
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_NE(second.text.find(R"("title":"One")"), std::string::npos) << second.text;
  EXPECT_FALSE(first.answered()) << "the large calendar was read before the small one was answered";

  // Quitting: the application's last handle goes (here, or on the worker that ends the small
  // import's call just after), and its teardown stops the import and waits for it.
  const auto began = std::chrono::steady_clock::now();
  for (auto& w : t->app.windows()) (void)w.destroy();
  t.reset();
  while (!seen->ended.load() && std::chrono::steady_clock::now() - began < 30s) std::this_thread::sleep_for(1ms);
  // The loop above waits up to 30 seconds although the limit is one second, so an import that
  // ended late is told apart from one that did not end at all.
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(seen->ended.load()) << "the import outlived the application";
  EXPECT_LT(took, 1s) << "the teardown waited for the import to end on its own";
}

}  // namespace
