// The login flow: caller rules, the login window, the session fetch and confirmation, the
// hand-over to the main window and the cancellation's sign-out.
#include <fstream>

#include "fixture.h"

namespace bridge_test {
namespace {

using desktop_startup::Mode;
using test_support::Response;

// Same name as the default of the fixture's session_cookie(), so a Set-Cookie built from it
// replaces the cookie a test planted instead of adding a second one.
const std::string SESSION = "__Secure-better-auth.session_token";

// A signed-in answer in which user.id and session.userId agree. The marked token sits at the top
// level and inside the session, so an answer passed on unfiltered fails the secret search at
// teardown; "extra" and "role" are fields the confirmed session must drop.
Response session_answer(const std::string& user, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = reply(200, {{"Content-Type", "application/json"}},
                 R"({"token":"SECRET-TOKEN","extra":1,"session":{"token":"SECRET-TOKEN","userId":")" + user +
                     R"(","expiresAt":"2030-01-01T00:00:00Z","id":"s1"},"user":{"email":"a@b","id":")" + user +
                     R"(","image":null,"role":"x"}})");
  // Appended one by one, so repeated Set-Cookie headers stay separate and keep their order.
  for (auto& h : headers) r.headers.push_back(h);
  return r;
}

// Calls the login commands directly, without the dispatcher. The completion-form ones go through
// await(), which pumps the loop until they answer and adds the answer to the texts searched for
// secrets. The mode is set here because opening is refused in LegacyRemote.
struct Login : BridgeApp {
  Login() { desktop_startup::set_mode(app, Mode::LocalQualified); }
  desktop_bridge::JsonAnswer open() { return desktop_bridge::desktop_open_login(app, main); }
  // Needs an open login window: the optional is dereferenced without a check.
  fw::Window login_window() { return *app.get_window("desktop-login"); }
  // Confirms as the login window, not as main. The handle is looked up on each call, so a window
  // replaced by a later open() is picked up.
  desktop_bridge::JsonAnswer confirm() {
    auto w = login_window();
    return await<desktop_bridge::JsonAnswer>(
        [&](desktop_bridge::JsonDone d) { desktop_bridge::desktop_login_confirm(app, w, std::move(d)); });
  }
  // The attempt number comes from the test, not from the record, so that an ended attempt can be
  // named on purpose.
  desktop_bridge::JsonAnswer commit(std::uint64_t attempt, std::string outcome) {
    return await<desktop_bridge::JsonAnswer>([&](desktop_bridge::JsonDone d) {
      desktop_bridge::desktop_login_commit(app, main, attempt, outcome, std::move(d));
    });
  }
  desktop_bridge::JsonAnswer cancel(std::uint64_t attempt) {
    return await<desktop_bridge::JsonAnswer>(
        [&](desktop_bridge::JsonDone d) { desktop_bridge::desktop_login_cancel(app, main, attempt, std::move(d)); });
  }
  // Copies the record while the lock's temporary lives, that is, until the end of this statement.
  // The copy does not follow later changes, so read it again after each step.
  desktop_login::Inner record() { return **login().inner.lock(); }
  std::filesystem::path root() { return *app.data_dir() / "desktop-offline"; }
  // Puts a local identity on disk for `owner`, whose id is repeated in ownerId, in the local user
  // and in the local session. Write it before confirm(): the confirmed user is compared with it,
  // and an equal owner gives reload false, another one reload true.
  void local_identity(const std::string& owner) {
    std::filesystem::create_directories(root());
    std::ofstream(root() / "activated.json") << "{}";
    Json r = {{"schemaVersion", 1},
              {"revoked", false},
              {"ownerId", owner},
              {"sourceOrigin", BASE},
              {"localSession", {{"user", {{"id", owner}}}, {"session", {{"userId", owner}}}}},
              {"runId", "r"}};
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // method returns.
    std::ofstream(root() / "qualification.json") << r.dump();
  }
  // Settles the flush that a confirmation for another owner leaves owed. Until then the pending
  // query answers null and a commit answers DESKTOP_FLUSH_PENDING.
  void flushed() {
    auto& s = app.state<desktop_startup::DesktopStartupState>();
    pump_until([&] {
      std::lock_guard lock(s.barrier_lock);
      return !s.barrier.pending.count("");
    });
    // The predicate's lock ended with each look, so that other work could change the set between
    // looks; it has to be taken again for the clearing.
    std::lock_guard lock(s.barrier_lock);
    s.barrier.pending.clear();
  }
  std::size_t events(const std::string& name) {
    std::size_t n = 0;
    for (auto& e : control().emitted()) n += e.event == name;
    return n;
  }
};

// Checks the address rules alone, without an application. The caller addresses are spelled out, so
// they match only while the configured production origin is the same as theirs.
TEST(LoginRules, LoginPageNavigationAndHelp) {
  using desktop_login::login_caller;
  auto u = [](const char* s) { return *base::Url::parse(s); };
  // Query and fragment do not count, but the path must match exactly: a trailing slash or a
  // further segment is refused. So are another host and user info in the address.
  EXPECT_TRUE(login_caller("desktop-login", u("https://tamblor.com/desktop-login?x=1#f"), BASE));
  EXPECT_FALSE(login_caller("desktop-login", u("https://tamblor.com/desktop-login/"), BASE));
  EXPECT_FALSE(login_caller("desktop-login", u("https://tamblor.com/desktop-login/x"), BASE));
  EXPECT_FALSE(login_caller("desktop-login", u("https://evil.example/desktop-login"), BASE));
  EXPECT_FALSE(login_caller("desktop-login", u("https://u@tamblor.com/desktop-login"), BASE));
  // The right address is not enough; the window's label must match too.
  EXPECT_FALSE(login_caller("main", u("https://tamblor.com/desktop-login"), BASE));

  const std::string idp = std::string(desktop_login::identity_provider_host());
  struct Case {
    std::string url;
    bool allowed;
  } nav[] = {
      {BASE + "/desktop-login?next=1", true},
      {BASE + "/api/auth/callback/google?code=1", true},
      {BASE + "/today", false},
      {BASE + "/desktop-login/", false},
      {"https://" + idp + "/o/oauth2?x", true},
      {"https://" + idp + ":443/any", true},
      {"https://" + idp + ":8443/any", false},
      {"http://" + idp + "/any", false},
      {"https://other.example/", false},
      {"https://u:p@" + idp + "/", false},
  };
  // On the product's origin only the login page and the sign-in callback pass, while the
  // provider's host passes with differing paths. Port 443 is the default for https and so the same
  // origin; 8443, plain http and user info are refused.
  for (const auto& c : nav) EXPECT_EQ(desktop_login::navigation_allowed(c.url, BASE), c.allowed) << c.url;
  EXPECT_TRUE(desktop_login::help_allowed(BASE + "/privacy#top", BASE));
  EXPECT_TRUE(desktop_login::help_allowed(BASE + "/forgot-password?x", BASE));
  EXPECT_FALSE(desktop_login::help_allowed(BASE + "/today", BASE));
  // A path that looks like a help page does not help on another host.
  EXPECT_FALSE(desktop_login::help_allowed("https://other.example/terms", BASE));
}

// Follows the attempt number through the window's life: 1 after both opens, 3 after a sign-out and
// a reopening, 4 once the window is closed.
TEST(LoginWindow, OpensOnceForItsAttemptAndItsDestructionEndsIt) {
  Login t;
  desktop_startup::set_mode(t.app, Mode::LegacyRemote);
  EXPECT_EQ(error_of(t.open()), "DESKTOP_CALLER_DENIED");
  desktop_startup::set_mode(t.app, Mode::LocalQualified);
  ASSERT_TRUE(t.open().ok());
  // The second open finds a live attempt and keeps it, hence still number 1 below.
  ASSERT_TRUE(t.open().ok());
  EXPECT_EQ(t.record().attempt_id, 1u);
  auto info = t.control().window_info("desktop-login");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->url, BASE + "/desktop-login");
  EXPECT_EQ(info->title, "登录 Tamblor");
  // Being on the product's origin does not suffice: inside the login window /today is refused.
  EXPECT_FALSE(t.control().navigate("desktop-login", BASE + "/today"));
  // Of these two requests only the help page is opened outside, with its fragment kept.
  t.control().new_window_request("desktop-login", BASE + "/privacy#x");
  t.control().new_window_request("desktop-login", BASE + "/today");
  ASSERT_EQ(t.control().opened().size(), 1u);
  EXPECT_EQ(t.control().opened()[0].target, BASE + "/privacy#x");

  // This handle is kept past the sign-out, to call from the old window once its attempt has ended.
  auto lw = t.login_window();
  auto ctx = desktop_bridge::desktop_login_context(t.app, lw);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(base::json::compact(*ctx), R"({"authOnly":true,"callbackPath":"/desktop-login"})");
  EXPECT_EQ(error_of(desktop_bridge::desktop_login_context(t.app, t.main)), "DESKTOP_CALLER_DENIED");

  // A sign-out leaves the window open for a stale attempt; the next open replaces it.
  desktop_login::invalidate(t.app);
  // Label and address are still right, so the answer is "stale" and not "caller denied".
  EXPECT_EQ(error_of(desktop_bridge::desktop_login_context(t.app, lw)), "DESKTOP_LOGIN_STALE");
  ASSERT_TRUE(t.open().ok());
  // Lets the old window's end be handled before the record is read; otherwise the check could pass
  // too early.
  t.app.loop().pump();
  EXPECT_EQ(t.record().attempt_id, 3u);
  EXPECT_TRUE(t.record().attempt_base_url.has_value());  // the old window's end left the new attempt alone
  ASSERT_TRUE(t.control().close_request("desktop-login"));
  t.app.loop().pump();
  EXPECT_EQ(t.record().attempt_id, 4u);
  EXPECT_FALSE(t.record().attempt_base_url.has_value());
}

// The stored owner and the confirmed user are both u1, so no local reset is needed and the
// hand-over is finished with "skipped".
TEST(LoginConfirm, SameOwnerHandsOverWithoutReset) {
  Login t;
  t.local_identity("u1");
  t.session_cookie("SECRET-login-cookie");
  ASSERT_TRUE(t.open().ok());
  t.server.route("/api/auth/get-session", session_answer("u1", {{"Set-Cookie", SESSION + "=SECRET-rotated; Secure"}}));
  auto a = t.confirm();
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(base::json::compact(*a), R"({"authenticated":true})");
  // The request carries the cookie as it was before the answer; the rotated value only shows in
  // the store afterwards.
  auto sent = t.server.requests().at(0);
  EXPECT_EQ(sent.target, "/api/auth/get-session?disableCookieCache=true");
  EXPECT_EQ(sent.header("origin"), BASE);
  EXPECT_EQ(sent.header("cookie"), SESSION + "=SECRET-login-cookie");
  auto rec = t.record();
  ASSERT_TRUE(rec.confirmed.has_value());
  EXPECT_FALSE(rec.confirmed->reload);
  // Compared as text, so a token, "extra" or "role" left in the session would fail here.
  EXPECT_EQ(
      base::json::compact(rec.confirmed->session),
      R"({"user":{"id":"u1","email":"a@b","image":null},"session":{"id":"s1","userId":"u1","expiresAt":"2030-01-01T00:00:00Z"}})");
  EXPECT_EQ(t.cookie_value(SESSION), "SECRET-rotated");
  EXPECT_EQ(t.events("desktop:login-preparation"), 1u);
  EXPECT_TRUE(t.confirm().ok());  // already confirmed: no second request
  EXPECT_EQ(t.server.requests().size(), 1u);

  auto pending = desktop_bridge::desktop_login_pending(t.app, t.main);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(base::json::compact(*pending), R"({"attemptId":1,"ownerId":"u1","reload":false})");
  // Without a reload only the exact word "skipped" is accepted, case included. A refused outcome
  // does not use the attempt up: the commit further down still succeeds with number 1.
  EXPECT_EQ(error_of(t.commit(1, "committed")), "DESKTOP_LOCAL_RESET_UNCONFIRMED");
  EXPECT_EQ(error_of(t.commit(1, "Skipped")), "DESKTOP_LOCAL_RESET_UNCONFIRMED");
  // A confirmation without a reset cannot be cancelled; one that needs a reset can, as the
  // cancellation test shows.
  EXPECT_EQ(error_of(t.cancel(1)), "DESKTOP_LOGIN_CANCEL_DENIED");
  ASSERT_TRUE(t.commit(1, "skipped").ok());
  EXPECT_EQ(t.events("desktop:login-completed"), 1u);
  t.app.loop().pump();
  EXPECT_FALSE(t.app.get_window("desktop-login").has_value());
  EXPECT_TRUE(desktop_bridge::desktop_login_pending(t.app, t.main)->is_null());
  EXPECT_EQ(error_of(t.commit(1, "skipped")), "DESKTOP_LOGIN_STALE");
}

// The stored owner differs from the confirmed user. Confirming revokes the transports and locks
// the mode at once; only the commit, after the flush, writes the new identity and unlocks.
TEST(LoginConfirm, AnotherOwnerRevokesFirstThenRestoresOnCommit) {
  Login t;
  t.local_identity("old-owner");
  t.session_cookie("SECRET-login-cookie");
  // Gives the transports a live generation, so that the revocation below has something to end.
  t.qualify("old-owner");
  ASSERT_TRUE(t.open().ok());
  t.server.route("/api/auth/get-session", session_answer("u2"));
  ASSERT_TRUE(t.confirm().ok());
  EXPECT_FALSE(t.current().generation);  // the transports were revoked
  EXPECT_EQ(desktop_startup::current_mode(t.app), Mode::LocalLocked);
  EXPECT_TRUE(t.record().confirmed->reload);
  EXPECT_TRUE(desktop_bridge::desktop_login_pending(t.app, t.main)->is_null());  // a flush is owed
  // Refused for now, yet the attempt survives: the same commit succeeds after the flush.
  EXPECT_EQ(error_of(t.commit(1, "committed")), "DESKTOP_FLUSH_PENDING");
  t.flushed();
  auto pending = desktop_bridge::desktop_login_pending(t.app, t.main);
  EXPECT_EQ(base::json::compact(*pending), R"({"attemptId":1,"ownerId":"u2","reload":true})");
  ASSERT_TRUE(t.commit(1, "committed").ok());
  std::ifstream in(t.root() / "qualification.json");
  auto written = Json::parse(in);
  EXPECT_EQ(written["ownerId"], "u2");
  // The run id is built from the attempt number, here 1.
  EXPECT_EQ(written["runId"], "login-1");
  EXPECT_TRUE(desktop_migration::valid_qualification(written, BASE));
  EXPECT_EQ(desktop_startup::current_mode(t.app), Mode::LocalQualified);
}

TEST(LoginConfirm, NobodySignedInAndRefusedAnswers) {
  Login t;
  ASSERT_TRUE(t.open().ok());
  // A 401 means nobody is signed in, which is an answer and not an error. Its cookie is not
  // stored, and the busy mark is cleared so that the next confirmation can run.
  t.server.route("/api/auth/get-session", reply(401, {{"Set-Cookie", "x=1"}}, ""));
  EXPECT_EQ(base::json::compact(*t.confirm()), R"({"authenticated":false})");
  EXPECT_FALSE(t.cookie_value("x").has_value());
  EXPECT_FALSE(t.record().busy);
  struct Case {
    Response answer;
    const char* result;
  } cases[] = {
      {reply(302, {{"Location", "/"}}, ""), "DESKTOP_LOGIN_SESSION_REJECTED"},
      {reply(200, {}, ""), "DESKTOP_LOGIN_SESSION_INVALID"},
      {reply(200, {}, "null"), "false"},
      {reply(200, {}, "[]"), "false"},
      {reply(200, {}, R"({"user":null})"), "false"},
      {reply(200, {}, R"({"user":{"id":""},"session":{"userId":"","expiresAt":"x"}})"),
       "DESKTOP_LOGIN_SESSION_INVALID"},
      {reply(200, {}, R"({"user":{"id":"a"},"session":{"userId":"b","expiresAt":"x"}})"),
       "DESKTOP_LOGIN_SESSION_INVALID"},
      {reply(200, {}, R"({"user":{"id":"a"},"session":{"userId":"a","expiresAt":5}})"),
       "DESKTOP_LOGIN_SESSION_INVALID"},
      {reply(200, {}, std::string(1'048'577, ' ')), "DESKTOP_LOGIN_SESSION_TOO_LARGE"},
      {session_answer("a", {{"Set-Cookie", "ok=1"}, {"Set-Cookie", "y=1; Domain=com"}}),
       "DESKTOP_COOKIE_DOMAIN_DENIED"},
  };
  // One attempt serves every row, since none of them confirms it. A null, an array or a null user
  // reads as signed out; an empty id, differing ids or a numeric expiry is invalid. The blank body
  // has 1,048,577 bytes, one more than 1 MiB, and is refused for its size.
  for (auto& c : cases) {
    t.server.route("/api/auth/get-session", c.answer);
    auto a = t.confirm();
    std::string got = a.ok() ? ((*a)["authenticated"].get<bool>() ? "true" : "false") : a.error();
    EXPECT_EQ(got, c.result) << c.answer.status << " " << c.answer.body.substr(0, 60);
  }
  // The last row's first cookie was acceptable, but the second was refused for its domain, so
  // neither may be stored.
  EXPECT_FALSE(t.cookie_value("ok").has_value());
  // Only the login page may confirm.
  ASSERT_TRUE(
      t.control().navigate("desktop-login", "https://" + std::string(desktop_login::identity_provider_host()) + "/x"));
  // The window is the right one, but it now shows the provider's page.
  EXPECT_EQ(error_of(t.confirm()), "DESKTOP_CALLER_DENIED");
}

// Cancelling ends the attempt whether or not the server accepts the sign-out, and sends a sign-out
// only while the session cookie is still the confirmed one.
TEST(LoginCancel, SignsTheHalfFinishedSessionOut) {
  Login t;
  t.session_cookie("SECRET-login-cookie");
  // A second, ordinary cookie shows that the sign-out carries more than the session cookie.
  fw::Cookie theme;
  theme.name = "theme";
  theme.value = "dark";
  theme.domain = HOST;
  t.set_cookie(theme);
  ASSERT_TRUE(t.open().ok());
  t.server.route("/api/auth/get-session", session_answer("u3"));  // no local identity: a reset is needed
  ASSERT_TRUE(t.confirm().ok());
  // A wrong number leaves the attempt alone, so the cancellation of number 1 below still reaches
  // the server.
  EXPECT_EQ(error_of(t.cancel(7)), "DESKTOP_LOGIN_STALE");
  t.server.route("/api/auth/sign-out", reply(302, {{"Location", "/"}}, ""));
  // A redirect does not count as a sign-out. The error is reported, but the window and the attempt
  // are gone all the same.
  EXPECT_EQ(error_of(t.cancel(1)), "DESKTOP_LOGIN_CANCEL_REJECTED");
  auto sent = t.server.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path(), "/api/auth/sign-out");
  EXPECT_EQ(sent.header("cookie"), SESSION + "=SECRET-login-cookie; theme=dark");
  EXPECT_EQ(sent.header("origin"), BASE);
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, "{}");
  t.app.loop().pump();
  EXPECT_FALSE(t.app.get_window("desktop-login").has_value());
  EXPECT_FALSE(t.record().attempt_base_url.has_value());
  EXPECT_EQ(error_of(t.cancel(1)), "DESKTOP_LOGIN_STALE");

  // A session cookie changed since the confirmation: the attempt ends, nothing is sent.
  ASSERT_TRUE(t.open().ok());
  ASSERT_TRUE(t.confirm().ok());
  // Counted after the confirmation's own request, so that only a sign-out could raise it.
  const auto sent_before = t.server.requests().size();
  // Stands for another sign-in in the meantime: a sign-out sent now would carry that session's
  // cookie.
  t.session_cookie("SECRET-someone-else");
  const auto attempt = t.record().attempt_id;
  EXPECT_TRUE(t.cancel(attempt).ok());
  EXPECT_EQ(t.server.requests().size(), sent_before);
}

// The platform refuses to destroy the login window: the commit still answers and says so on
// standard error; the cancellation still signs the half-finished session out, then answers
// the window's failure; the window of an ended attempt that will not go keeps a new attempt
// from starting.
TEST(LoginWindow, AWindowThatWillNotGo) {
  Login t;
  t.local_identity("u1");
  t.session_cookie("SECRET-login-cookie");
  ASSERT_TRUE(t.open().ok());
  t.server.route("/api/auth/get-session", session_answer("u1"));
  ASSERT_TRUE(t.confirm().ok());
  t.control().fail_destroy("desktop-login", "the window server is busy");
  ASSERT_TRUE(t.commit(1, "skipped").ok());
  EXPECT_NE(t.cerr_.text().find("[desktop-login] authenticated window could not close\n"), std::string::npos);
  EXPECT_TRUE(t.app.get_window("desktop-login").has_value());
  // The commit is complete although its window stayed, so a later confirmation asks the server
  // again.
  EXPECT_FALSE(t.record().confirmed.has_value());

  // The window stayed, and with it its attempt: opening shows it again.
  ASSERT_TRUE(t.open().ok());

  // A confirmation that needs a reset, then a cancellation whose window will not go.
  t.server.route("/api/auth/get-session", session_answer("u3"));
  // u3 is not the stored u1, so this confirmation needs a reset and can be cancelled.
  ASSERT_TRUE(t.confirm().ok());
  const auto attempt = t.record().attempt_id;
  t.server.route("/api/auth/sign-out", reply(200, {}, ""));
  t.control().fail_destroy("desktop-login", "the window server is busy");
  const auto sent_before = t.server.requests().size();
  // The server accepted the sign-out with 200, so the error left to report is the window's. The
  // request count below proves the sign-out was still sent.
  EXPECT_EQ(error_of(t.cancel(attempt)), "DESKTOP_LOGIN_WINDOW_FAILED");
  ASSERT_EQ(t.server.requests().size(), sent_before + 1);
  auto sign_out = t.server.requests().back();
  EXPECT_EQ(sign_out.path(), "/api/auth/sign-out");
  EXPECT_EQ(sign_out.header("cookie"), SESSION + "=SECRET-login-cookie");
  EXPECT_TRUE(t.app.get_window("desktop-login").has_value());
  // The attempt is over even though its window is still there, which is why a second cancellation
  // is stale.
  EXPECT_FALSE(t.record().attempt_base_url.has_value());
  EXPECT_EQ(error_of(t.cancel(attempt)), "DESKTOP_LOGIN_STALE");

  // The window of an ended attempt must go before a new one opens.
  EXPECT_EQ(error_of(t.open()), "DESKTOP_LOGIN_WINDOW_FAILED");
  // Lifts the failure, so the next open can remove the leftover window and start anew.
  t.control().fail_destroy("desktop-login", "");
  ASSERT_TRUE(t.open().ok());
  EXPECT_GT(t.record().attempt_id, attempt);  // a new attempt
}

}  // namespace
}  // namespace bridge_test
