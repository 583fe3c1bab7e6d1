// The HTTP client against the HTTPS test service on 127.0.0.1.
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "https_test_server.h"

namespace {

using namespace std::chrono_literals;
using net::ErrorCode;
using test_support::deadline_in;
using test_support::Gate;
using test_support::HttpsTestServer;
using test_support::Response;
using ::testing::ElementsAre;

constexpr auto kWait = 5s;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpsTestServer server{{"objects.storage.test"}};
  net::HttpClient client{server.transport()};

  std::shared_ptr<net::Exchange> start(net::Request req) {
    auto ex = client.start(std::move(req));
    EXPECT_TRUE(ex.ok()) << (ex.ok() ? "" : ex.error().message);
    return ex.ok() ? *ex : nullptr;
  }
  std::shared_ptr<net::Exchange> get(const std::string& path) {
    net::Request req;
    req.url = server.url(path);
    return start(std::move(req));
  }
  static ErrorCode head_error(net::Exchange& ex, net::Deadline d = deadline_in(kWait)) {
    auto head = ex.wait_head(d);
    EXPECT_FALSE(head.ok());
    return head.ok() ? ErrorCode::invalid_request : head.error().code;
  }
  static std::string body(net::Exchange& ex) {
    auto all = ex.read_all_body(1 << 30, deadline_in(kWait));
    EXPECT_TRUE(all.ok()) << (all.ok() ? "" : all.error().message);
    return all.ok() ? *all : "";
  }
};

TEST(TlsBackend, LibcurlRunsOnOpenSsl) {
  EXPECT_TRUE(net::tls_backend_is_openssl()) << net::tls_backend_name();
  net::HttpClient client;
  EXPECT_FALSE(client.start_error().has_value());
}

// The request goes out with exactly the caller's headers; the answer comes back with its
// headers in order, repeated ones included.
TEST_F(HttpClientTest, SendsExactlyTheGivenHeadersAndKeepsRepeatedResponseHeaders) {
  Response r = Response::text(200, "hello");
  r.headers.emplace_back("Set-Cookie", "a=1; Path=/");
  r.headers.emplace_back("X-Mid", "m");
  r.headers.emplace_back("set-cookie", "b=2");
  server.route("/hello", r);

  net::Request req;
  req.url = server.url("/hello?x=1");
  req.headers = {{"Cookie", "s=abc"}, {"origin", "tamblor://localhost"}, {"X-Empty", ""}, {"X-Dup", "1"}, {"X-Dup", "2"}};
  auto ex = start(req);
  auto head = ex->wait_head(deadline_in(kWait));
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->reason, "OK");
  EXPECT_EQ(head->content_length, 5u);
  EXPECT_THAT(head->headers_named("set-cookie"), ElementsAre("a=1; Path=/", "b=2"));
  EXPECT_EQ(head->headers[0], (net::Header{"Content-Type", "text/plain"}));
  EXPECT_EQ(head->headers[2], (net::Header{"X-Mid", "m"}));
  EXPECT_EQ(body(*ex), "hello");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/hello?x=1");
  EXPECT_EQ(log[0].version, "HTTP/1.1");
  EXPECT_THAT(log[0].header_lines, ElementsAre("Host: www.tamblor.com", "Cookie: s=abc", "origin: tamblor://localhost",
                                               "X-Empty:", "X-Dup: 1", "X-Dup: 2"));
}

}  // namespace
