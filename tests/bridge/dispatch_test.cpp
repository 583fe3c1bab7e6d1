// The bridge's commands as the pages reach them: through the product dispatcher, decoded from
// the page's arguments, answered by the real handlers.
#include "fixture.h"

namespace bridge_test {
namespace {

using test_support::Response;

const std::string SESSION = "__Secure-better-auth.session_token";

Json request_args(std::uint64_t generation, const std::string& path, const std::string& id = "r1") {
  return Json{
      {"request",
       {{"requestId", id}, {"generation", generation}, {"path", path}, {"method", "GET"}, {"headers", Json::array()}}}};
}

TEST(Dispatch, ABridgedRequestAnswersTheServiceThroughThePageCall) {
  BridgeApp t;
  t.session_cookie("SECRET-cookie-1");
  const auto g = t.qualify();
  t.verify();
  t.server.route("/api/trpc/things.list", reply(200, {{"Content-Type", "application/json"}}, "[7]"));
  auto a = t.call("main", "desktop_http_request", request_args(g, "/api/trpc/things.list"));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->ok) << a->text;
  EXPECT_EQ(a->text, R"({"status":200,"headers":[["content-type","application/json"]],"body":[91,55,93]})");
  ASSERT_EQ(t.server.requests().size(), 1u);
  EXPECT_EQ(t.server.requests()[0].header("cookie"), SESSION + "=SECRET-cookie-1");
}

// The body is written in its page form while it arrives: whatever pieces it comes in, with or
// without a length, the page gets the record's one JSON text.
TEST(Dispatch, ABodyWrittenAsItArrivesIsTheRecordsText) {
  BridgeApp t;
  t.session_cookie("SECRET-cookie-1");
  const auto g = t.qualify();
  t.verify();
  std::string big(600 * 1024, '\0');  // more than two of the bridge's read chunks
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  struct Case {
    std::string path;
    test_support::Response answer;
    desktop_http::DesktopHttpResponse expected;
  };
  test_support::Response chunked;
  chunked.status = 200;
  chunked.headers = {{"Content-Type", "application/octet-stream"}};
  chunked.stream = std::make_shared<test_support::BodyStream>();
  chunked.stream->push(big.substr(0, 1000));
  chunked.stream->push(big.substr(1000));
  chunked.stream->finish();
  std::vector<Case> cases;
  cases.push_back({"/api/trpc/sized",
                   reply(200, {{"Content-Type", "application/octet-stream"}}, big),
                   {200, {{"content-type", "application/octet-stream"}}, big}});
  cases.push_back({"/api/trpc/chunked", chunked, {200, {{"content-type", "application/octet-stream"}}, big}});
  cases.push_back({"/api/trpc/empty", reply(404, {}, ""), {404, {}, ""}});
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    t.server.route(c.path, c.answer);
    auto a = t.call("main", "desktop_http_request", request_args(g, c.path, "w" + std::to_string(++n)));
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->ok) << a->text.substr(0, 200);
    EXPECT_TRUE(a->text == desktop_http::encode_desktop_http_response(c.expected)) << a->text.substr(0, 200);
  }
}

TEST(Dispatch, EveryCommandRefusesACallerOutsideItsRule) {
  BridgeApp t;
  t.qualify();
  // A business label on a remote page, and the login window's label on the bundle: the
  // bridge's and the login's caller rules each refuse one of them.
  t.window("tray", BASE + "/today");
  t.window("desktop-login", PAGE);
  const Json generation1 = {{"generation", 1}};
  struct Case {
    std::string label;
    std::string cmd;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tray", "desktop_http_request", request_args(1, "/api/trpc/x"), "DESKTOP_CALLER_DENIED"},
      {"desktop-login", "desktop_http_request", request_args(1, "/api/trpc/x"), "DESKTOP_CALLER_DENIED"},
      {"tray", "desktop_http_cancel", {{"requestId", "r"}, {"generation", 1}}, "DESKTOP_CALLER_DENIED"},
      {"tray", "desktop_sync_unsubscribe", {{"generation", 1}, {"subscriptionId", "s"}}, "DESKTOP_CALLER_DENIED"},
      {"desktop-login", "desktop_open_login", Json::object(), "DESKTOP_CALLER_DENIED"},
      {"desktop-login", "desktop_login_context", Json::object(), "DESKTOP_CALLER_DENIED"},
      {"desktop-login", "desktop_login_confirm", Json::object(), "DESKTOP_CALLER_DENIED"},
      {"tray", "desktop_login_lock", {{"attemptId", 1}}, "DESKTOP_CALLER_DENIED"},
      {"tray", "desktop_login_pending", Json::object(), "DESKTOP_CALLER_DENIED"},
      {"tray", "desktop_login_commit", {{"attemptId", 1}, {"outcome", "committed"}}, "DESKTOP_CALLER_DENIED"},
      {"tray", "desktop_login_cancel", {{"attemptId", 1}}, "DESKTOP_CALLER_DENIED"},
  };
  for (const auto& c : cases) {
    auto a = t.call(c.label, c.cmd, c.args);
    ASSERT_TRUE(a.has_value()) << c.cmd;
    EXPECT_FALSE(a->ok) << c.label << " " << c.cmd;
    EXPECT_EQ(a->text, c.error) << c.label << " " << c.cmd;
  }
  EXPECT_EQ(t.server.requests().size(), 0u);
}

// Requests that wait on the network hold a thread of the bridge's own, not a worker of the
// task pool: with more of them stalled than the pool has workers, a task command of another
// subsystem still answers.
TEST(Dispatch, StalledRequestsLeaveTheTaskPoolFree) {
  BridgeApp t;
  t.session_cookie("SECRET-cookie-1");
  const auto g = t.qualify();
  t.verify();
  auto gate = std::make_shared<test_support::Gate>();
  Response stalled = Response::text(200, "late");
  stalled.stall_before_head = gate;
  t.server.route("/api/trpc/slow", stalled);
  constexpr int STALLED = 12;
  std::vector<fw::headless::PageCall> calls;
  for (int i = 0; i < STALLED; ++i)
    calls.push_back(t.control().page_call("main", "desktop_http_request",
                                          request_args(g, "/api/trpc/slow", "r" + std::to_string(i))));
  ASSERT_TRUE(t.pump_until([&] { return gate->reached() == STALLED; }, std::chrono::seconds(30)));
  auto other = t.call("main", "get_session_cookie_diagnostics", Json::object(), std::chrono::seconds(30));
  ASSERT_TRUE(other.has_value()) << "a task command waited behind the stalled requests";
  EXPECT_TRUE(other->ok) << other->text;
  gate->open();
  for (auto& c : calls) {
    auto a = c.wait(t.app, std::chrono::seconds(60));
    ASSERT_TRUE(a.has_value());
    t.saw(a->text);
    EXPECT_TRUE(a->ok) << a->text;
  }
}

}  // namespace
}  // namespace bridge_test
