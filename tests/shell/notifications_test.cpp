// Notification permission, delivery once per id, the waits on the centre's callbacks, and
// clicks reaching the main page.
#include <gtest/gtest.h>

#include <thread>

#include "config/build_settings.h"
#include "fixture.h"
#include "shell/notifications.h"

namespace shell_test {
namespace {

using desktop_notifications::NotificationTarget;
using fw::headless::Completion;

// Held as a std::string so that the tests can append paths and ports to it and cut its scheme off.
const std::string PROD = std::string(config::PRODUCTION_WEB_ORIGIN);

// Drives the notification commands as a page calls them, against a headless centre whose answers
// the test scripts. Time for the notification state is the manual clock, so a wait runs out when a
// test moves that clock, not by itself.
class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    t.mode(Mode::LocalQualified);
    t.app.state<desktop_notifications::NotificationState>().clock = &clock;
    t.page("main", PROD + "/today");
    // Status 2 reads as granted, so sends go through unless a test sets another status.
    centre().set_status(2);
  }
  fw::headless::HeadlessNotificationCenter& centre() { return t.desk().notifications(); }
  // A null `thing` is left out of the arguments altogether; a test that wants an explicit null has
  // to build its own call.
  fw::headless::PageAnswer send(const std::string& id, Json thing = nullptr, const std::string& label = "main") {
    Json args = {{"id", id}, {"title", "t"}, {"body", "b"}};
    if (!thing.is_null()) args["thingId"] = thing;
    return t.call(label, "desktop_send_notification", args);
  }
  // Starts a call, waits until its job waits on the clock, then moves the clock to `limit`.
  fw::headless::PageAnswer timed_out(const std::string& cmd, Json args, std::chrono::seconds limit) {
    // Taken before the call starts. Completions held from earlier calls in the same test stay in
    // the count, so a rise above this number shows that the new call has arrived.
    const auto before = centre().held();
    auto pending = t.control().page_call("main", cmd, std::move(args));
    wait_until_held(before);
    // Both sides of the limit are checked: for 10 s the clock first moves 9,999 ms, where an
    // answer would be too early, and then the last millisecond, which has to end the wait.
    clock.advance(limit - std::chrono::milliseconds(1));
    t.app.loop().pump();
    EXPECT_FALSE(pending.answered());
    clock.advance(std::chrono::milliseconds(1));
    auto a = pending.wait(t.app);
    // A missing answer becomes a failed one whose text equals none of the expected messages, so
    // the caller's comparison fails instead of an empty optional being read.
    return a.value_or(fw::headless::PageAnswer{false, "<no answer>"});
  }
  // Pumps until the centre holds one more completion and the job waits on the clock for it.
  void wait_until_held(std::size_t before) {
    // Real time, because the manual clock stands still here; a call that gets stuck fails the test
    // after 5 s instead of looping for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Both conditions matter before the clock moves: the centre has taken the request, and the job
    // is waiting. A wait that began after the advance could count its limit from the later time
    // and not run out.
    while ((centre().held() <= before || clock.waiters() < 1) && std::chrono::steady_clock::now() < deadline) {
      t.app.loop().pump();
    }
    // A failed ASSERT returns from this helper alone; the calling function carries on.
    ASSERT_GT(centre().held(), before);
    ASSERT_TRUE(clock.wait_for_waiters(1, std::chrono::milliseconds(5000)));
  }
  // Declared before `t`: members are destroyed in reverse order, so the clock whose address SetUp
  // stores in the application's state outlives the application.
  base::ManualClock clock;
  ShellApp t;
};

TEST_F(Notifications, PermissionStatesAndRequests) {
  struct Case {
    int64_t status;
    fw::headless::PageAnswer answer;
  };
  // Statuses 2, 3 and 4 all read as granted. A number outside 0 to 4, on either side, is an error
  // that names the number rather than being taken for a denial.
  for (const Case& c : {Case{0, {true, "\"default\""}}, Case{1, {true, "\"denied\""}}, Case{2, {true, "\"granted\""}},
                        Case{3, {true, "\"granted\""}}, Case{4, {true, "\"granted\""}},
                        Case{7, {false, "Unknown notification authorization status: 7"}},
                        Case{-1, {false, "Unknown notification authorization status: -1"}}}) {
    centre().set_status(c.status);
    auto a = t.call("main", "desktop_notification_permission");
    EXPECT_EQ(a.ok, c.answer.ok) << c.status;
    EXPECT_EQ(a.text, c.answer.text) << c.status;
  }
  centre().set_status(0);
  centre().script_request(1);
  EXPECT_EQ(t.call("main", "desktop_request_notification_permission").text, "\"denied\"");
  // One entry: a single request has reached the centre so far, with these option bits.
  EXPECT_EQ(centre().requested_options(), std::vector<uint32_t>{6});
  // Decided already: the stored state comes back.
  centre().script_request(2);
  EXPECT_EQ(t.call("main", "desktop_request_notification_permission").text, "\"denied\"");
  // The scripted error comes back although the status is already decided, so the command still
  // makes its request then and does not answer from the stored status alone.
  centre().script_request(2, "The operation couldn’t be completed.");
  EXPECT_EQ(t.call("main", "desktop_request_notification_permission").text, "The operation couldn’t be completed.");
}

TEST_F(Notifications, EachIdIsDeliveredOncePerOrigin) {
  EXPECT_EQ(send("a", "thing-1").text, "true");
  // Another thingId does not make the notification new: the id has gone out already, so the answer
  // is `false` and the first content stays.
  EXPECT_EQ(send("a", "thing-2").text, "false");
  ASSERT_EQ(centre().delivered().size(), 1u);
  const auto d = centre().delivered()[0];
  EXPECT_EQ(d.identifier, R"({"id":"a","origin":")" + PROD + R"(","thing_id":"thing-1"})");
  EXPECT_EQ(d.content.title, "t");
  EXPECT_TRUE(d.content.default_sound);
  // thingId absent and null give the same identifier.
  EXPECT_EQ(send("b").text, "true");
  // Built by hand because send() would drop the null. The empty title and body are accepted too.
  EXPECT_EQ(
      t.call("main", "desktop_send_notification", {{"id", "c"}, {"title", ""}, {"body", ""}, {"thingId", nullptr}})
          .text,
      "true");
  EXPECT_EQ(centre().delivered()[2].identifier, R"({"id":"c","origin":")" + PROD + R"(","thing_id":null})");

  // Without permission nothing is shown and nothing recorded; afterwards the id goes out.
  centre().set_status(0);
  EXPECT_EQ(send("d").text, "Notification permission not granted");
  centre().set_status(2);
  EXPECT_EQ(send("d").text, "true");
  // A failed delivery records nothing either.
  centre().script_add_error("no space");
  EXPECT_EQ(send("e").text, "no space");
  centre().script_add_error(std::nullopt);
  EXPECT_EQ(send("e").text, "true");
}

TEST_F(Notifications, ConcurrentSendsOfOneIdDeliverItOnce) {
  // Both calls are started before either is waited for, so the second can arrive while the first
  // is still undelivered. Which one wins is not fixed, hence the multiset of answers.
  std::vector<fw::headless::PageCall> calls;
  for (int i = 0; i < 2; ++i)
    calls.push_back(
        t.control().page_call("main", "desktop_send_notification", Json{{"id", "x"}, {"title", "t"}, {"body", "b"}}));
  std::multiset<std::string> answers;
  for (auto& c : calls) answers.insert(c.wait(t.app)->text);
  EXPECT_EQ(answers, (std::multiset<std::string>{"false", "true"}));
  EXPECT_EQ(centre().delivered().size(), 1u);
}

TEST_F(Notifications, OnlyTheServiceOriginAndTheLocalMainPageMaySend) {
  t.page("quick-add", BUNDLE + "/desktop/quick-add");
  t.page("other", "https://example.com/");
  // The quick-add page is refused although it comes from the bundle and the mode is local: among
  // the bundle's pages the label counts as well as the origin.
  EXPECT_EQ(send("a", nullptr, "quick-add").text, "Notification source belongs to an inactive environment");
  EXPECT_EQ(send("a", nullptr, "other").text, "Notification source belongs to an inactive environment");
  EXPECT_TRUE(centre().delivered().empty());
  // The main window's page of the bundle, while the mode is local.
  ShellApp local;
  local.mode(Mode::LocalQualified);
  local.page("main", BUNDLE + "/today");
  local.desk().notifications().set_status(2);
  EXPECT_EQ(local.call("main", "desktop_send_notification", {{"id", "a"}, {"title", "t"}, {"body", "b"}}).text, "true");
  EXPECT_EQ(local.desk().notifications().delivered()[0].identifier,
            R"({"id":"a","origin":"tamblor://localhost","thing_id":null})");
  // The mode is looked at on each send: the page that was allowed a moment ago is refused without
  // being loaded again.
  local.mode(Mode::LegacyRemote);
  EXPECT_EQ(local.call("main", "desktop_send_notification", {{"id", "b"}, {"title", "t"}, {"body", "b"}}).text,
            "Notification source belongs to an inactive environment");
}

TEST_F(Notifications, WaitsEndAtTheirLimitsAndLateOrDroppedAnswersAreHandled) {
  centre().set_mode_status(Completion::Never);
  EXPECT_EQ(timed_out("desktop_notification_permission", Json::object(), std::chrono::seconds(10)).text,
            "Notification permission query: timed out waiting on channel");
  // One callback is silenced at a time, so that the wait being timed is the one named in the
  // expected message.
  centre().set_mode_status(Completion::Answer);
  centre().set_status(0);
  centre().set_mode_request(Completion::Never);
  EXPECT_EQ(timed_out("desktop_request_notification_permission", Json::object(), std::chrono::seconds(120)).text,
            "Notification permission request: timed out waiting on channel");
  // Back to granted, since a send without permission is refused before it gets as far as the
  // delivery wait.
  centre().set_status(2);
  centre().set_mode_add(Completion::Never);
  EXPECT_EQ(
      timed_out("desktop_send_notification", {{"id", "late"}, {"title", "t"}, {"body", "b"}}, std::chrono::seconds(10))
          .text,
      "Notification delivery: timed out waiting on channel");
  centre().set_mode_add(Completion::Drop);
  // A dropped callback ends the wait at once, without the clock moving. Reusing the id `late` also
  // shows that the timed-out send recorded nothing, or the answer would be `false`.
  EXPECT_EQ(send("late").text, "Notification delivery: channel is empty and sending half is closed");
  // A late answer from another thread arrives before the limit.
  centre().set_mode_add(Completion::Hold);
  const auto before = centre().held();
  auto pending =
      t.control().page_call("main", "desktop_send_notification", Json{{"id", "late"}, {"title", "t"}, {"body", "b"}});
  wait_until_held(before);
  // The clock is not moved here, so the limit cannot end the wait; the answer given on the other
  // thread has to.
  std::thread([&] { centre().release_held(); }).join();
  EXPECT_EQ(pending.wait(t.app)->text, "true");
  EXPECT_EQ(centre().delivered().size(), 3u);  // the timed-out and dropped ones may still show
}

TEST_F(Notifications, WithoutAPackagedCentreTheCommandsSaySoAndSettingsStillOpen) {
  ShellApp bare;
  bare.desk().set_packaged(false);
  bare.page("main", PROD + "/today");
  EXPECT_EQ(bare.call("main", "desktop_notification_permission").text, desktop_notifications::NOT_PACKAGED);
  EXPECT_EQ(bare.call("main", "desktop_send_notification", {{"id", "a"}, {"title", "t"}, {"body", "b"}}).text,
            desktop_notifications::NOT_PACKAGED);
  // Opening the settings does not need the packaged centre; `null` is the command's success
  // answer.
  EXPECT_EQ(bare.call("main", "desktop_open_notification_settings").text, "null");
  bare.desk().script_notification_settings(1);
  EXPECT_EQ(bare.call("main", "desktop_open_notification_settings").text, "Unable to open notification settings");
}

class Clicks : public Notifications {
 protected:
  // Plays the system's part in a click. The completion handler has to have run exactly once by the
  // time did_receive returns, and that holds for clicks that are ignored too.
  void click(const std::string& identifier, const std::string& action = fw::DEFAULT_ACTION) {
    auto delegate = centre().delegate();
    ASSERT_TRUE(delegate);
    int done = 0;
    delegate->did_receive(action, identifier, [&] { ++done; });
    EXPECT_EQ(done, 1);
  }
  // The id is the same for every click, so what tells them apart in these tests is the origin, the
  // item and the token.
  std::string target(const std::optional<std::string>& thing, const std::string& origin = PROD) {
    return NotificationTarget{"n", origin, thing}.to_identifier();
  }
  Json ready() { return t.call("main", "desktop_notification_ready").json(); }
  Json ack(uint64_t token) { return t.call("main", "desktop_notification_acknowledge", {{"token", token}}).json(); }
};

TEST_F(Clicks, PendingClickIsPulledAndAcknowledgedByToken) {
  click(target("A"));
  EXPECT_EQ(ready(), (Json{{"token", 1}, {"thingId", "A"}}));
  // Pulling does not consume the click: the same token comes back until it is acknowledged.
  EXPECT_EQ(ready(), (Json{{"token", 1}, {"thingId", "A"}}));
  EXPECT_EQ(ack(1), Json(nullptr));
  EXPECT_EQ(ready(), Json(nullptr));
  click(target("A"));
  click(target("B"));
  // The click on A took token 2 and B replaced it with token 3; the latest click is the one kept.
  EXPECT_EQ(ready(), (Json{{"token", 3}, {"thingId", "B"}}));
  // Acknowledging the replaced token must not clear the newer click, which the page may not have
  // seen yet.
  ack(2);
  EXPECT_EQ(ready()["token"], 3);
  ack(3);
  EXPECT_EQ(ready(), Json(nullptr));
  const auto wakes = t.events("tamblor:notification-click");
  ASSERT_EQ(wakes.size(), 3u);
  EXPECT_EQ(wakes[0].target, "main");
  // The event carries no item. It tells the page to pull, so a page that missed it can still fetch
  // the click later.
  EXPECT_EQ(wakes[0].payload, Json(nullptr));
}

TEST_F(Clicks, ForeignOriginsBadIdentifiersAndDismissalsDoNothing) {
  click(target("A"));
  // The origin must match exactly: another host, an explicit port and the http scheme (substr(5)
  // drops the letters of `https`) are all refused. So are text that is not JSON, a missing origin
  // and an origin given twice.
  for (const std::string& id :
       {target("B", "https://example.com"), target("B", PROD + ":443"), target("B", "http" + PROD.substr(5)),
        std::string("not json"), std::string(R"({"id":"n","thing_id":"B"})"),
        std::string(R"({"id":"n","origin":")" + PROD + R"(","origin":"x","thing_id":"B"})")}) {
    click(id);
  }
  click(target("B"), fw::DISMISS_ACTION);
  EXPECT_EQ(ready(), (Json{{"token", 1}, {"thingId", "A"}}));
  EXPECT_EQ(t.events("tamblor:notification-click").size(), 1u);
  // The positional form decodes as well.
  click(R"(["n", ")" + PROD + R"(", "C"])");
  EXPECT_EQ(ready()["thingId"], "C");
}

TEST_F(Clicks, AClickWithoutAnItemWakesTheMainPageAndRebuildsTheWindow) {
  click(target("A"));
  click(target(std::nullopt));
  // The click without an item takes no token and leaves A pending, though it does wake the page.
  EXPECT_EQ(ready(), (Json{{"token", 1}, {"thingId", "A"}}));  // still the earlier click
  EXPECT_EQ(t.events("tamblor:notification-click").size(), 2u);
  // With no main window the click rebuilds it; the click stays pending for the new page.
  ASSERT_TRUE(t.app.get_window("main")->destroy().ok());
  click(target("Z"));
  ASSERT_TRUE(t.app.get_window("main"));
  // The window is rebuilt at the bundle's page, not at the production address the destroyed one
  // showed.
  EXPECT_EQ(t.info("main").url, BUNDLE + "/today");
  // Other windows may not pull or acknowledge.
  t.page("tray", BUNDLE + "/desktop/tray");
  EXPECT_EQ(t.call("tray", "desktop_notification_ready").text, "Notification activation requires the main window");
  EXPECT_EQ(t.call("tray", "desktop_notification_acknowledge", {{"token", 2}}).text,
            "Notification activation requires the main window");
  // The rebuilt main page at the bundle pulls only clicks of the bundle's origin.
  EXPECT_EQ(ready(), Json(nullptr));
  click(target("L", BUNDLE));
  // Tokens so far: A took 1, the click without an item none, Z 2 and L 3.
  EXPECT_EQ(ready(), (Json{{"token", 3}, {"thingId", "L"}}));
}

TEST_F(Clicks, PresentationIsBannerListAndSound) {
  // Starts at 0, so a handler that did not run before will_present returned fails the check.
  uint32_t options = 0;
  centre().delegate()->will_present("x", [&](uint32_t o) { options = o; });
  // 26 is 16 + 8 + 2, one bit for each of the three ways of presenting.
  EXPECT_EQ(options, 26u);
}

}  // namespace
}  // namespace shell_test
