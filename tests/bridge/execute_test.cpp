// Bridged requests end to end against the HTTPS test service: what is sent, what the page
// receives, the verification of the qualification, the cookie write-back and the sign-out.
#include "fixture.h"
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/execute.h"

namespace bridge_test {
namespace {

using test_support::Response;

const std::string SESSION = "__Secure-better-auth.session_token";

Response session_answer(const std::string& user, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = Response::text(200,
                          R"({"token":"SECRET-TOKEN","user":{"id":")" + user +
                              R"(","email":"a@b"},"session":{"token":"SECRET-TOKEN","userId":")" + user + R"("}})",
                          "application/json");
  for (auto& h : headers) r.headers.push_back(h);
  return r;
}

// A qualified, verified bridge with a session cookie in the store.
struct Verified : BridgeApp {
  Verified() {
    session_cookie("SECRET-cookie-1");
    generation = qualify();
    verify();
  }
  std::uint64_t generation = 0;
};

TEST(Execute, CarriesTheStoreCookiesAndTheBundleOrigin) {
  Verified t;
  fw::Cookie other;
  other.name = "theme";
  other.value = "dark";
  other.domain = HOST;
  t.set_cookie(other);
  fw::Cookie elsewhere = other;
  elsewhere.domain = "tamblor.com";  // a parent domain: not sent
  t.set_cookie(elsewhere);
  t.server.route(
      "/api/trpc/things.list",
      reply(200,
            {{"Content-Type", "application/json"}, {"Set-Cookie-X", "1"}, {"X-Request-Id", "9"}, {"Retry-After", "3"}},
            "[1]"));
  auto r = make_request(t.generation, "/api/trpc/things.list?batch=1", "POST");
  r.headers = {{"Content-Type", "application/json"}, {"x-trpc-source", "desktop"}};
  r.body = std::vector<std::uint8_t>{'{', '}'};
  auto a = t.request(std::move(r));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->expanded(),
            R"({"status":200,"headers":[["content-type","application/json"],["retry-after","3"]],"body":[91,49,93]})");
  ASSERT_EQ(t.server.requests().size(), 1u);
  auto sent = t.server.requests()[0];
  EXPECT_EQ(sent.target, "/api/trpc/things.list?batch=1");
  EXPECT_EQ(sent.header("cookie"), SESSION + "=SECRET-cookie-1; theme=dark");
  EXPECT_EQ(sent.header("origin"), "tamblor://localhost");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, "{}");
}

TEST(Execute, UnverifiedOnlyTheAuthenticationPaths) {
  BridgeApp t;
  t.session_cookie("SECRET-cookie-1");
  auto g = t.qualify();
  t.server.route("/api/auth/get-session", session_answer("owner-1"));
  // Refused before the method is looked at, and nothing is sent.
  EXPECT_EQ(error_of(t.request(make_request(g, "/api/trpc/x", "PUT"))), "DESKTOP_REMOTE_AUTH_REQUIRED");
  EXPECT_EQ(t.server.requests().size(), 0u);
  auto a = t.request(make_request(g, "/api/auth/get-session?x=1"));
  ASSERT_TRUE(a.ok()) << a.error();
  auto page = answer_json(a);
  std::string body;
  for (auto& b : page["body"]) body += static_cast<char>(b.get<int>());
  EXPECT_EQ(body, R"({"session":{"userId":"owner-1"},"user":{"id":"owner-1","email":"a@b"}})");
  EXPECT_EQ(a->json.find("SECRET-TOKEN"), std::string::npos);
  for (const auto& part : a->bytes) EXPECT_EQ(part.bytes.find("SECRET-TOKEN"), std::string::npos);
  EXPECT_TRUE(t.current().remote_auth_verified);
  t.server.route("/api/trpc/x", Response::text(200, "ok"));
  EXPECT_TRUE(t.request(make_request(g, "/api/trpc/x")).ok());
}

TEST(Execute, GetSessionRecordsTheRotatedSessionCookie) {
  BridgeApp t;
  t.session_cookie("SECRET-old");
  auto g = t.qualify();
  t.server.route("/api/auth/get-session",
                 session_answer("owner-1", {{"Set-Cookie", SESSION + "=SECRET-new; Path=/; Secure; HttpOnly"}}));
  ASSERT_TRUE(t.request(make_request(g, "/api/auth/get-session")).ok());
  EXPECT_EQ(t.cookie_value(SESSION), "SECRET-new");
  auto q = t.current();
  EXPECT_TRUE(q.remote_auth_verified);
  desktop_cookies::CookieRecord rotated;
  rotated.name = SESSION;
  rotated.value = "SECRET-new";
  EXPECT_EQ(q.cookie_identity, desktop_http::cookie_identity({rotated}));
  // The store holds one copy of the rotated cookie.
  int copies = 0;
  for (auto& c : t.store_cookies()) copies += c.name == SESSION;
  EXPECT_EQ(copies, 1);

  // Rotated again with a Domain attribute: stored in the form the snapshot reads back, so the
  // request does not see its own write as another sign-in.
  t.server.route(
      "/api/auth/get-session",
      session_answer("owner-1", {{"Set-Cookie", SESSION + "=SECRET-3; Domain=.tamblor.com; Path=/; Secure"}}));
  auto again = t.request(make_request(g, "/api/auth/get-session"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(t.cookie_value(SESSION), "SECRET-3");
  EXPECT_TRUE(t.current().remote_auth_verified);
  copies = 0;
  for (auto& c : t.store_cookies()) copies += c.name == SESSION;
  EXPECT_EQ(copies, 1);
}

TEST(Execute, GetSessionAnswersThatNameNobodyOrAnotherOwner) {
  Verified t;
  const auto recorded = t.current().cookie_identity;
  t.server.route("/api/auth/get-session", session_answer("intruder", {{"Set-Cookie", "theme=x; Path=/"}}));
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/auth/get-session"))), "DESKTOP_OWNER_MISMATCH");
  EXPECT_FALSE(t.current().remote_auth_verified);
  EXPECT_EQ(t.current().cookie_identity, recorded);
  EXPECT_FALSE(t.cookie_value("theme").has_value());  // nothing written back

  for (const char* body : {"null", ""}) {
    t.verify();
    t.server.route("/api/auth/get-session", Response::text(200, body, "application/json"));
    auto a = t.request(make_request(t.generation, "/api/auth/get-session"));
    ASSERT_TRUE(a.ok()) << body << ": " << a.error();
    EXPECT_EQ(answer_json(a)["body"].size(), std::string(body).size());
    EXPECT_FALSE(t.current().remote_auth_verified);
    EXPECT_FALSE(t.current().cookie_identity.has_value());
  }
  t.verify();
  t.server.route("/api/auth/get-session", Response::text(200, "<html>", "text/html"));
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/auth/get-session"))), "DESKTOP_AUTH_RESPONSE_INVALID");
  EXPECT_TRUE(t.current().remote_auth_verified);
}

TEST(Execute, UnauthorisedWritesItsCookiesThenUnverifies) {
  Verified t;
  t.server.route("/api/trpc/x", reply(401, {{"Set-Cookie", "theme=dark"}, {"Content-Type", "text/plain"}}, "no"));
  auto a = t.request(make_request(t.generation, "/api/trpc/x"));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(answer_json(a)["status"], 401);
  EXPECT_EQ(t.cookie_value("theme"), "dark");
  EXPECT_FALSE(t.current().remote_auth_verified);
  EXPECT_FALSE(t.current().cookie_identity.has_value());
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/x"))), "DESKTOP_REMOTE_AUTH_REQUIRED");
}

TEST(Execute, RefusedAnswersAndNetworkFailures) {
  Verified t;
  t.server.route("/api/trpc/r", reply(302, {{"Location", "/x"}, {"Set-Cookie", "theme=x"}}, ""));
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/r"))),
            "DESKTOP_REDIRECT_REQUIRES_DOWNLOAD_BRIDGE");
  EXPECT_FALSE(t.cookie_value("theme").has_value());
  Response big = Response::text(200, "x");
  big.content_length = "67108865";
  t.server.route("/api/trpc/big", big);
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/big"))), "DESKTOP_RESPONSE_TOO_LARGE");
  // No body: its announced length does not count.
  Response head = reply(200, {}, "");
  head.content_length = "99999999999";
  t.server.route("HEAD", "/api/trpc/head", head);
  auto h = t.request(make_request(t.generation, "/api/trpc/head", "HEAD"));
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(answer_json(h)["status"], 200);
  Response no_content = reply(204, {}, "");
  no_content.content_length = "99999999999";
  t.server.route("/api/trpc/none", no_content);
  auto n = t.request(make_request(t.generation, "/api/trpc/none"));
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(answer_json(n)["status"], 204);
  Response closed;
  closed.close_before_head = true;
  t.server.route("/api/trpc/closed", closed);
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/closed"))), "DESKTOP_NETWORK_FAILED");
  Response cut = Response::text(200, std::string(1000, 'x'));
  cut.truncate_after = 10;
  t.server.route("/api/trpc/cut", cut);
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/cut"))), "DESKTOP_RESPONSE_READ_FAILED");
}

TEST(Execute, BodyLimits) {
  Verified t;
  t.server.route("/api/trpc/up", Response::text(200, "ok"));
  auto r = make_request(t.generation, "/api/trpc/up", "POST");
  r.body = std::vector<std::uint8_t>(33'554'432, 'a');
  ASSERT_TRUE(t.request(r).ok());
  EXPECT_EQ(t.server.requests().back().body.size(), 33'554'432u);
  r.body->push_back('a');
  EXPECT_EQ(error_of(t.request(r)), "DESKTOP_REQUEST_TOO_LARGE");
  EXPECT_EQ(t.server.requests().size(), 1u);

  Response huge = Response::text(200, std::string(67'108'865, 'b'));
  huge.chunked = true;
  huge.chunk_size = 1 << 20;
  t.server.route("/api/trpc/huge", huge);
  // 64 MiB over TLS: slow under the sanitizers.
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/huge"), nullptr, 240s)),
            "DESKTOP_RESPONSE_TOO_LARGE");
}

// As many answers of unknown length at once as a page may have in flight, together more than
// their room (here 96 MiB, above the response limit as the shared room is): each takes room as
// its bytes come and waits when there is none, and every one arrives whole; none is refused
// below the response limit and none waits forever.
TEST(Execute, AnswersOfUnknownLengthWaitForRoom) {
  Verified t;
  // Their 128 MiB over TLS cost some fifteen seconds of processor time under the sanitizers,
  // beyond the application's minute for one request on a small machine busy with other tests;
  // what is tested is the wait for room, not that limit.
  desktop_http::Settings settings = t.http().settings();
  settings.request_limit = 240s;
  t.http().configure(settings);
  constexpr std::uint64_t SIZE = 2u << 20;
  constexpr int COUNT = static_cast<int>(desktop_http::MAX_IN_FLIGHT);
  desktop_http::ResponseBudget budget(96u << 20);
  // Every body waits near its end until all are on their way (or for a while, should some wait
  // for room and the connection not take their bytes meanwhile), so that together they hold
  // more than the room.
  auto gate = std::make_shared<test_support::Gate>();
  Response chunked;
  chunked.chunked = true;
  chunked.generated_body = SIZE;
  chunked.stall_in_body = gate;
  chunked.stall_after_bytes = SIZE * 7 / 8;
  t.server.route("/api/trpc/chunked", chunked);
  std::mutex mu;
  std::map<std::string, int> outcomes;
  std::atomic<int> settled = 0;
  std::vector<std::thread> requests;
  for (int i = 0; i < COUNT; ++i)
    requests.emplace_back([&, i] {
      desktop_http::ResponseWriter page_form;
      desktop_http::ResponseBudget::Hold hold(budget);
      auto r = desktop_http::execute(t.app, t.main, make_request(t.generation, "/api/trpc/chunked", "GET", "c" + std::to_string(i)),
                                     {}, &page_form, &hold);
      std::string what = r.ok() ? "ok" : r.error();
      if (r.ok()) {
        auto answer = page_form.finish();
        const std::string& body = answer.bytes.at(0).bytes;
        if (body.size() != SIZE || body.compare(SIZE - 100, 100, test_support::pattern_bytes(SIZE - 100, 100)))
          what = "wrong body";
      }
      {
        std::lock_guard lock(mu);
        ++outcomes[what];
      }
      ++settled;  // the answer and its room go here, as once the page has it
    });
  t.pump_until([&] { return gate->reached() == COUNT; }, 5s);
  gate->open();
  EXPECT_TRUE(t.pump_until([&] { return settled == COUNT; }, 300s));
  for (auto& r : requests) r.join();
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"ok", COUNT}}));
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(Execute, SessionChangedUnderneath) {
  Verified t;
  // Changed by somebody else after verification: refused before anything is sent.
  t.session_cookie("SECRET-cookie-2");
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/x"))), "DESKTOP_REMOTE_AUTH_REQUIRED");
  t.verify();
  // Changed while the request is on the network.
  fw::App app = t.app;
  fw::Webview view = t.main.webview();
  t.server.route("/api/trpc/x", [app, view](const test_support::LoggedRequest&) {
    app.loop().post([view] {
      fw::Cookie c;
      c.name = SESSION;
      c.value = "SECRET-cookie-3";
      c.domain = HOST;
      c.secure = true;
      view.cookies().set(c, [](base::Status) {});
    });
    return Response::text(200, "ok");
  });
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/x"))), "DESKTOP_AUTH_CHANGED_DURING_REQUEST");
}

TEST(Execute, CookieHeaderAndWriteBackRules) {
  Verified t;
  fw::Cookie bad;
  bad.name = "bad";
  bad.value = "a\nb";
  bad.domain = HOST;
  t.set_cookie(bad);
  t.server.route("/api/trpc/x", Response::text(200, "ok"));
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/x"))), "DESKTOP_COOKIE_INVALID");
  bad.value = "fine";
  t.set_cookie(bad);

  struct Case {
    const char* set_cookie;
    const char* code;
  } cases[] = {
      {"a=1; Domain=com", "DESKTOP_COOKIE_DOMAIN_DENIED"},
      {"a=1; Domain=sub.tamblor.com", "DESKTOP_COOKIE_DOMAIN_DENIED"},
      {"a=1; Domain=TAMBLOR.com", "DESKTOP_COOKIE_DOMAIN_DENIED"},
      {"a=\xc3\xa9", "DESKTOP_COOKIE_WRITE_FAILED"},
      {"no-equals", "DESKTOP_COOKIE_WRITE_FAILED"},
  };
  for (const auto& c : cases) {
    t.server.route("/api/trpc/x", reply(200, {{"Set-Cookie", "first=1"}, {"Set-Cookie", c.set_cookie}}, "ok"));
    EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/x"))), c.code) << c.set_cookie;
    EXPECT_FALSE(t.cookie_value("first").has_value()) << "written before every value passed";
  }
  t.server.route("/api/trpc/x", reply(200,
                                      {{"Set-Cookie", "a=1; Domain=..tamblor.com"},
                                       {"Set-Cookie", "b=1"},
                                       {"Set-Cookie", "b=2"},
                                       {"Set-Cookie", "c=1; Expires=Thu, 01 Jan 1970 00:00:10 GMT"}},
                                      "ok"));
  ASSERT_TRUE(t.request(make_request(t.generation, "/api/trpc/x")).ok());
  EXPECT_EQ(t.cookie_value("a"), "1");
  EXPECT_EQ(t.cookie_value("b"), "2");
  for (auto& c : t.store_cookies())
    if (c.name == "b") {
      EXPECT_EQ(c.domain, HOST);
      EXPECT_EQ(c.path, "/");
    }
  t.server.route(
      "/api/trpc/x",
      reply(200,
            {{"Set-Cookie", "a=; Max-Age=0"}, {"Set-Cookie", "b=; Max-Age=-1"}, {"Set-Cookie", "gone=; Max-Age=0"}},
            "ok"));
  ASSERT_TRUE(t.request(make_request(t.generation, "/api/trpc/x")).ok());
  EXPECT_FALSE(t.cookie_value("a").has_value());
  EXPECT_FALSE(t.cookie_value("b").has_value());
}

TEST(SignOut, SuccessRevokesEverythingAndAnswersTheFixedBody) {
  Verified t;
  {
    auto g = t.login().inner.lock();
    (*g)->attempt_base_url = BASE;
    (*g)->attempt_id = 4;
  }
  desktop_startup::set_mode(t.app, desktop_startup::Mode::LocalQualified);
  t.server.route("/api/auth/sign-out",
                 reply(204, {{"Set-Cookie", SESSION + "=; Max-Age=0"}, {"Content-Type", "text/plain"}}, ""));
  auto a = t.request(make_request(t.generation, "/api/auth/sign-out", "POST"));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(
      a->expanded(),
      R"({"status":204,"headers":[["content-type","application/json"]],"body":[123,34,115,117,99,99,101,115,115,34,58,116,114,117,101,125]})");
  EXPECT_EQ(t.cookie_value(SESSION), "SECRET-cookie-1");  // the answer's cookies are not applied
  EXPECT_FALSE(t.current().generation);
  {
    auto g = t.http().inner.lock();
    EXPECT_EQ((*g)->generation_counter, t.generation + 1);
    auto l = t.login().inner.lock();
    EXPECT_EQ((*l)->attempt_id, 5u);
    EXPECT_FALSE((*l)->attempt_base_url.has_value());
  }
  EXPECT_EQ(desktop_startup::current_mode(t.app), desktop_startup::Mode::LocalLocked);
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/x"))), "DESKTOP_NOT_QUALIFIED");
}

TEST(SignOut, AFailedSignOutRevokesNothing) {
  Verified t;
  t.server.route("/api/auth/sign-out", Response::text(500, "oops"));
  auto a = t.request(make_request(t.generation, "/api/auth/sign-out", "POST"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(answer_json(a)["status"], 500);
  EXPECT_EQ(answer_json(a)["body"].size(), 4u);
  EXPECT_EQ(t.current().generation, t.generation);
}

TEST(SignOut, AFailedIdentityRevocationIsTheAnswer) {
  Verified t;
  auto root = *t.app.data_dir() / "desktop-offline";
  std::filesystem::create_directories(root / "qualification.json" / "blocker");  // neither replaced nor removed
  t.server.route("/api/auth/sign-out", Response::text(200, "{}"));
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/auth/sign-out", "POST"))),
            "MIGRATION_REVOCATION_FAILED");
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/x"))), "DESKTOP_NOT_QUALIFIED");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace bridge_test

// The shared room of response bodies: a first take waits for room, a later one never does (so
// no two answers wait on each other), and room given back lets a waiting answer in.
TEST(ResponseBudget, WaitsForRoomOnlyWhileHoldingNothing) {
  using desktop_http::ResponseBudget;
  using Refusal = ResponseBudget::Refusal;
  using Clock = std::chrono::steady_clock;
  ResponseBudget budget(1000);
  ResponseBudget::Hold a(budget), b(budget);
  const auto now = Clock::now();
  EXPECT_EQ(a.take(600, {}, now), Refusal::none);
  EXPECT_EQ(b.take(600, {}, now), Refusal::expired);  // no room by the deadline
  EXPECT_EQ(b.take(400, {}, now), Refusal::none);
  EXPECT_EQ(b.take(1, {}, Clock::now() + std::chrono::hours(1)), Refusal::too_large);  // holds some: fails at once
  EXPECT_EQ(ResponseBudget::Hold(budget).take(1001, {}, Clock::now() + std::chrono::hours(1)), Refusal::too_large);
  EXPECT_EQ(budget.in_use(), 1000u);

  ResponseBudget::Hold c(budget);
  Refusal got = Refusal::expired;
  std::thread waiter([&] { got = c.take(500, {}, Clock::now() + std::chrono::seconds(30)); });
  a.release();
  waiter.join();
  EXPECT_EQ(got, Refusal::none);
  EXPECT_EQ(budget.in_use(), 900u);

  // A stopped request stops waiting.
  std::stop_source stop;
  ResponseBudget::Hold d(budget);
  Refusal stopped_got = Refusal::none;
  std::thread stopped([&] { stopped_got = d.take(500, stop.get_token(), Clock::now() + std::chrono::hours(1)); });
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(stopped_got, Refusal::stopped);
  b.release();
  c.release();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Bodies of unknown length take room as they come and wait for it when there is none; a
// growth that would leave the growing bodies waiting for each other waits too, while the one
// nearest its limit goes on.
TEST(ResponseBudget, GrowingBodiesWaitButNeverForEachOther) {
  using desktop_http::ResponseBudget;
  using Refusal = ResponseBudget::Refusal;
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t LIMIT = 600;
  ResponseBudget budget(1000);
  ResponseBudget::Hold a(budget), b(budget);
  const auto now = Clock::now();
  EXPECT_EQ(a.grow(500, LIMIT, {}, now), Refusal::none);
  EXPECT_EQ(b.grow(400, LIMIT, {}, now), Refusal::none);
  // 50 more for b would leave 50 free: a could not reach its limit, nor b, so both would wait.
  EXPECT_EQ(b.grow(50, LIMIT, {}, now), Refusal::expired);
  EXPECT_EQ(a.grow(100, LIMIT, {}, now), Refusal::none);  // a can still reach its limit
  EXPECT_EQ(a.grow(1, LIMIT, {}, now), Refusal::too_large);  // past its own limit
  // b waits for room, and gets it once a's whole body is given back.
  Refusal got = Refusal::expired;
  std::thread waiter([&] { got = b.grow(200, LIMIT, {}, Clock::now() + std::chrono::seconds(30)); });
  a.settle();
  a.release();
  waiter.join();
  EXPECT_EQ(got, Refusal::none);
  EXPECT_EQ(budget.in_use(), 600u);
  // A whole body only gives its room back: b, settled, holds no claim on more.
  b.settle();
  ResponseBudget::Hold c(budget);
  EXPECT_EQ(c.grow(400, LIMIT, {}, now), Refusal::none);
  std::stop_source stop;
  Refusal stopped_got = Refusal::none;
  std::thread stopped([&] { stopped_got = c.grow(1, LIMIT, stop.get_token(), Clock::now() + std::chrono::hours(1)); });
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(stopped_got, Refusal::stopped);

  // Many at once, each growing in small steps to a size of its own within the limit and given
  // back a moment after it is whole: every one arrives.
  b.release();
  c.release();
  std::vector<std::thread> bodies;
  std::atomic<int> arrived = 0;
  for (int i = 0; i < 48; ++i)
    bodies.emplace_back([&, i] {
      ResponseBudget::Hold h(budget);
      const std::size_t size = 100 + (i * 37) % 500;
      for (std::size_t got = 0; got < size; got += 10)
        if (h.grow(10, LIMIT, {}, Clock::now() + std::chrono::seconds(30)) != Refusal::none) return;
      h.settle();
      std::this_thread::yield();
      ++arrived;
    });
  for (auto& t : bodies) t.join();
  EXPECT_EQ(arrived, 48);
  EXPECT_EQ(budget.in_use(), 0u);
}
