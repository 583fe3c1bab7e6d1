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

constexpr auto kWait = 30s;  // waits that end early when things work; generous for loaded machines
// libcurl hands the write callback at most this much at once (CURL_MAX_WRITE_SIZE).
constexpr std::size_t kCurlMaxWrite = 16 * 1024;

// The server is declared before the client because members are built in that order and destroyed
// in reverse: the client needs server.transport() to exist, and it goes away before the server it
// talks to.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpsTestServer server{{"objects.storage.test"}};
  net::HttpClient client{server.transport()};

  // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
  // returns a value. A refused request is recorded as a failure and comes back as a null pointer.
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
  // If a head arrives after all, the EXPECT has already failed the test and invalid_request is
  // only a filler. No caller expects that code, so the comparison at the call site fails too.
  static ErrorCode head_error(net::Exchange& ex, net::Deadline d = deadline_in(kWait)) {
    auto head = ex.wait_head(d);
    EXPECT_FALSE(head.ok());
    return head.ok() ? ErrorCode::invalid_request : head.error().code;
  }
  // Collects what is left of the body, so after a read_body_chunk() it returns only the remainder.
  // The cap of 1 << 30 bytes is far above the bodies used here and is not meant to take effect.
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
  // Response::text() supplies Content-Type as the first header, so the three added below take
  // indexes 1 to 3. The two cookie names differ in case on purpose: headers_named() has to find
  // both.
  Response r = Response::text(200, "hello");
  r.headers.emplace_back("Set-Cookie", "a=1; Path=/");
  r.headers.emplace_back("X-Mid", "m");
  r.headers.emplace_back("set-cookie", "b=2");
  server.route("/hello", r);

  net::Request req;
  req.url = server.url("/hello?x=1");
  // X-Empty is the delicate one: libcurl reads a custom header line with nothing after the colon
  // as an order to leave that header out, so an empty value needs separate handling to reach the
  // wire.
  req.headers = {
      {"Cookie", "s=abc"}, {"origin", "tamblor://localhost"}, {"X-Empty", ""}, {"X-Dup", "1"}, {"X-Dup", "2"}};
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
  // ElementsAre compares the complete list in order. A User-Agent or Accept line, which libcurl
  // adds by default, would fail here, as would a change in the case of "origin" or a merging of
  // the two X-Dup lines.
  EXPECT_THAT(log[0].header_lines, ElementsAre("Host: tamblor.com", "Cookie: s=abc", "origin: tamblor://localhost",
                                               "X-Empty:", "X-Dup: 1", "X-Dup: 2"));
}

// Nothing that could change the framing of the request reaches the wire.
TEST_F(HttpClientTest, RefusesBadRequestsBeforeSendingAnything) {
  struct Case {
    const char* what;
    std::string method;
    std::string url;
    net::Header header;
  };
  const std::string ok_url = server.url("/x");
  // The NUL case passes an explicit length of 3, since building the string from the bare literal
  // would stop after "a" and test an ordinary value. Rows with a bad method or URL carry a
  // harmless header, so the refusal can only come from the part named in the label.
  const std::vector<Case> cases = {
      {"CR in a value", "GET", ok_url, {"X-A", "a\rb"}},
      {"LF in a value", "GET", ok_url, {"X-A", "a\nInjected: 1"}},
      {"NUL in a value", "GET", ok_url, {"X-A", std::string("a\0b", 3)}},
      {"space in a name", "GET", ok_url, {"X A", "1"}},
      {"colon in a name", "GET", ok_url, {"X:A", "1"}},
      {"empty name", "GET", ok_url, {"", "1"}},
      {"Host given", "GET", ok_url, {"host", "evil.test"}},
      {"Content-Length given", "GET", ok_url, {"Content-Length", "3"}},
      {"Transfer-Encoding given", "GET", ok_url, {"Transfer-Encoding", "chunked"}},
      {"method not a token", "GE T", ok_url, {"X-A", "1"}},
      {"plain http", "GET", "http://www.tamblor.com/x", {"X-A", "1"}},
      {"no host", "GET", "https:///x", {"X-A", "1"}},
      {"space in the URL", "GET", server.url("/a b"), {"X-A", "1"}},
  };
  // The refusal has to come from start() itself: the result holds an error and no exchange, so
  // there is nothing to wait on.
  for (const auto& c : cases) {
    net::Request req;
    req.method = c.method;
    req.url = c.url;
    req.headers = {c.header};
    auto ex = client.start(req);
    ASSERT_FALSE(ex.ok()) << c.what;
    EXPECT_EQ(ex.error().code, ErrorCode::invalid_request) << c.what;
  }
  // Checked once after the loop, so a single connection opened by any of the rows would show up
  // here.
  EXPECT_EQ(server.connections_accepted(), 0);
}

// Methods and bodies: the framing headers are the only ones the client adds.
TEST_F(HttpClientTest, FramesEachMethodAndBody) {
  server.route("/m", Response::text(200, "body"));
  // An empty net::RequestBody and an empty upload are told apart by method: GET, HEAD and DELETE
  // send no length line, while POST without a body announces a length of 0.
  struct Case {
    std::string method;
    net::RequestBody body;
    std::vector<std::string> extra_lines;  // after Host
    std::string sent_body;
    std::string received_body;
  };
  const std::vector<Case> cases = {
      {"GET", {}, {}, "", "body"},
      {"HEAD", {}, {}, "", ""},
      {"DELETE", {}, {}, "", "body"},
      {"POST", {}, {"Content-Length: 0"}, "", "body"},
      {"POST", std::string("{\"a\":1}"), {"Content-Length: 7"}, "{\"a\":1}", "body"},
      {"PUT", std::string("xyz"), {"Content-Length: 3"}, "xyz", "body"},
  };
  // The server's log grows across the loop, so pass i waits until i + 1 requests are logged and
  // then reads entry i. Skipping a row would shift the later ones.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    net::Request req;
    req.method = c.method;
    req.url = server.url("/m");
    req.body = c.body;
    auto ex = start(req);
    auto head = ex->wait_head(deadline_in(kWait));
    ASSERT_TRUE(head.ok()) << c.method << ": " << head.error().message;
    // Holds for HEAD as well: the announced length of 4 is reported although no body bytes follow,
    // and body() then has to end at once with an empty string.
    EXPECT_EQ(head->content_length, 4u);
    EXPECT_EQ(body(*ex), c.received_body) << c.method;
    ASSERT_TRUE(server.wait_for_requests(i + 1, deadline_in(kWait)));
    auto logged = server.requests()[i];
    std::vector<std::string> lines = {"Host: tamblor.com"};
    lines.insert(lines.end(), c.extra_lines.begin(), c.extra_lines.end());
    EXPECT_EQ(logged.method, c.method);
    EXPECT_EQ(logged.header_lines, lines) << c.method;
    EXPECT_EQ(logged.body, c.sent_body) << c.method;
  }
}

TEST_F(HttpClientTest, VerifiesTheServerCertificate) {
  server.route("/x", Response::text(200, "ok"));
  struct Case {
    const char* what;
    bool trust_test_ca;
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"production host, test CA", true, server.url("/x"), true},
      {"other certificate name, test CA", true, server.url_for("objects.storage.test", "/x"), true},
      {"system trust store only", false, server.url("/x"), false},
      {"host not named by the certificate", true, "https://elsewhere.test/x", false},
  };
  // Trust settings belong to the transport a client is built from, so each row makes its own
  // client instead of using the fixture's.
  for (const auto& c : cases) {
    auto transport = server.transport();
    // Without this mapping elsewhere.test would fail to resolve or connect. Sending it to the test
    // server lets the handshake start, so the name in the certificate is the only thing left to
    // object to.
    transport.connect_to.push_back({"elsewhere.test", 443, "127.0.0.1", server.port()});
    if (!c.trust_test_ca) transport.ca_file.clear();
    net::HttpClient other(transport);
    net::Request req;
    req.url = c.url;
    auto ex = other.start(req);
    // A certificate problem is not a bad request: start() succeeds, and the failure is delivered
    // by wait_head().
    ASSERT_TRUE(ex.ok()) << c.what;
    auto head = (*ex)->wait_head(deadline_in(kWait));
    EXPECT_EQ(head.ok(), c.ok) << c.what << ": " << (head.ok() ? "" : head.error().message);
    if (!c.ok && !head.ok()) {
      EXPECT_EQ(head.error().code, ErrorCode::tls_failed) << c.what;
    }
  }
}

TEST_F(HttpClientTest, NothingListeningIsAConnectFailure) {
  // The inner server exists only to obtain a port number. It is destroyed at the end of the block,
  // before the client tries that port.
  std::uint16_t closed_port;
  {
    HttpsTestServer gone;
    closed_port = gone.port();
  }
  auto transport = server.transport();
  // Assigns the whole list instead of appending, so the mapping to the running fixture server is
  // gone and cannot rescue the connection.
  transport.connect_to = {{"www.tamblor.com", 443, "127.0.0.1", closed_port}};
  net::HttpClient other(transport);
  net::Request req;
  req.url = server.url("/x");
  auto ex = other.start(req);
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(head_error(**ex), ErrorCode::connect_failed);
}

TEST_F(HttpClientTest, HandsRedirectsBackWithoutFollowingThem) {
  server.route("/from", Response::redirect(302, server.url("/to")));
  server.route("/to", Response::text(200, "followed"));
  auto ex = get("/from");
  auto head = ex->wait_head(deadline_in(kWait));
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(head->status, 302);
  EXPECT_EQ(head->header("location"), server.url("/to"));
  EXPECT_EQ(body(*ex), "moved");
  // The log is counted only after the connection has closed. Counting straight after the body
  // could miss a second request that was still on its way.
  ASSERT_TRUE(server.wait_connections_closed(1, deadline_in(kWait)));
  EXPECT_EQ(server.requests().size(), 1u);
}

// The head is there while the body is still held back by the server.
TEST_F(HttpClientTest, HeadArrivesBeforeTheBody) {
  Response r = Response::text(200, "first-second");
  r.stall_in_body = std::make_shared<Gate>();
  // "first-" is 6 bytes long, so the server stops exactly between the two words, and the chunk
  // read below can be compared with a fixed string.
  r.stall_after_bytes = 6;
  server.route("/slow", r);
  auto ex = get("/slow");
  auto head = ex->wait_head(deadline_in(kWait));
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  // Asks for up to 100 bytes but gets 6: the call returns what has arrived and does not wait to
  // fill the requested size.
  auto first = ex->read_body_chunk(100, deadline_in(kWait));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(**first, "first-");
  // This wait is meant to run out, hence the short deadline. wait_expired ends only the call, not
  // the exchange, which is why the rest of the body can still be read once the gate opens.
  auto none_yet = ex->read_body_chunk(100, deadline_in(50ms));
  ASSERT_FALSE(none_yet.ok());
  EXPECT_EQ(none_yet.error().code, ErrorCode::wait_expired);
  r.stall_in_body->open();
  EXPECT_EQ(body(*ex), "second");
}

// abort() from another thread ends every kind of wait at once, in every phase.
TEST_F(HttpClientTest, AbortEndsTheExchangeInEveryPhase) {
  enum class Phase { connect, head, body };
  // A fresh server and client for each phase keep the stalls apart and let the count of closed
  // connections start from zero.
  for (Phase phase : {Phase::connect, Phase::head, Phase::body}) {
    HttpsTestServer s;
    net::HttpClient c(s.transport());
    auto gate = std::make_shared<Gate>();
    Response r = Response::text(200, std::string(100000, 'b'));
    // The handshake comes before any request, so this stall is set on the server, while the other
    // two belong to the response.
    if (phase == Phase::connect) s.stall_handshakes(gate);
    if (phase == Phase::head) r.stall_before_head = gate;
    if (phase == Phase::body) {
      r.stall_in_body = gate;
      r.stall_after_bytes = 1000;
    }
    s.route("/x", r);
    net::Request req;
    req.url = s.url("/x");
    auto ex = *c.start(req);
    // Makes sure the exchange has really got as far as the phase under test. Without it the abort
    // could land earlier, for example before the connection is made, and the later phases would go
    // untested.
    ASSERT_TRUE(gate->wait_reached(deadline_in(kWait)));
    if (phase == Phase::body) {
      ASSERT_TRUE(ex->wait_head(deadline_in(kWait)).ok());
    }
    // The abort may run before or after this thread starts waiting. Both orders have to give the
    // same result, so no synchronisation is needed between them.
    std::thread aborter([&] { ex->abort(); });
    net::Result<std::optional<std::string>> got = net::fail(ErrorCode::invalid_request, "");
    // Up to 1000 bytes precede the stall and may be handed out first, so reads are repeated until
    // one fails. The value given to got above is a placeholder that the first pass overwrites.
    if (phase == Phase::body) {
      do {
        got = ex->read_body_chunk(1 << 20, deadline_in(kWait));
      } while (got.ok());
      EXPECT_EQ(got.error().code, ErrorCode::aborted);
    } else {
      EXPECT_EQ(head_error(*ex), ErrorCode::aborted);
    }
    aborter.join();
    // The aborted state sticks: a later wait_head() reports it too, even in the body phase, where
    // the same call had already delivered a head.
    EXPECT_EQ(head_error(*ex), ErrorCode::aborted);
    // The connection is dropped; the server sees it go once its stall ends.
    gate->open();
    EXPECT_TRUE(s.wait_connections_closed(1, deadline_in(kWait)));
  }
}

TEST_F(HttpClientTest, StopTokenEndsTheWaitButNotTheExchange) {
  auto gate = std::make_shared<Gate>();
  Response r = Response::text(200, "late");
  r.stall_before_head = gate;
  server.route("/x", r);
  auto ex = get("/x");
  // Once the gate is reached the server holds the head back, so the wait below cannot succeed and
  // only the stop request can end it early.
  ASSERT_TRUE(gate->wait_reached(deadline_in(kWait)));
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  auto head = ex->wait_head(deadline_in(kWait), stop.get_token());
  stopper.join();
  ASSERT_FALSE(head.ok());
  // wait_cancelled, not aborted: the token belongs to this one call. The exchange is untouched,
  // and the second wait_head() below gets the head from it.
  EXPECT_EQ(head.error().code, ErrorCode::wait_cancelled);
  gate->open();
  ASSERT_TRUE(ex->wait_head(deadline_in(kWait)).ok());
  EXPECT_EQ(body(*ex), "late");
}

// None of the three gates is opened in this test, so only a time limit can end these exchanges.
// The waits themselves last up to kWait and would report wait_expired instead of timeout, which
// shows which of the two limits fired.
TEST_F(HttpClientTest, TimeLimits) {
  auto handshake_gate = std::make_shared<Gate>();
  auto head_gate = std::make_shared<Gate>();
  auto body_gate = std::make_shared<Gate>();
  Response stalled_head = Response::text(200, "x");
  stalled_head.stall_before_head = head_gate;
  server.route("/head", stalled_head);
  Response stalled_body = Response::text(200, "0123456789");
  stalled_body.stall_in_body = body_gate;
  stalled_body.stall_after_bytes = 3;
  server.route("/body", stalled_body);

  // Connect limit: the TLS handshake never completes.
  {
    HttpsTestServer s;
    s.stall_handshakes(handshake_gate);
    net::HttpClient c(s.transport());
    net::Request req;
    req.url = s.url("/");
    // Only the connect limit is set here, so the timeout cannot come from the total limit tested
    // further down.
    req.connect_timeout = 200ms;
    auto ex = *c.start(req);
    EXPECT_EQ(head_error(*ex), ErrorCode::timeout);
  }
  // Total limit, before the head and while the body is read.
  net::Request req;
  req.url = server.url("/head");
  req.total_timeout = 200ms;
  EXPECT_EQ(head_error(*start(req)), ErrorCode::timeout);
  // The same Request is reused with a new path and limit. start() takes its argument by value, so
  // the exchange already started is not affected.
  req.url = server.url("/body");
  req.total_timeout = 1s;  // room for the handshake and the head on a loaded machine
  auto ex = start(req);
  ASSERT_TRUE(ex->wait_head(deadline_in(kWait)).ok());
  auto first = ex->read_body_chunk(100, deadline_in(kWait));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(**first, "012");
  // The clock of total_timeout keeps running after the head and the first bytes have arrived: this
  // read starts well but is cut off when the whole second is used up.
  auto rest = ex->read_body_chunk(100, deadline_in(kWait));
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().code, ErrorCode::timeout);
}

TEST_F(HttpClientTest, ByteLevelFaultsBecomeErrors) {
  Response closed;
  closed.close_before_head = true;
  server.route("/closed", closed);
  Response lying = Response::text(200, "only-this");
  // Announces 1000 bytes for a body of 9, so the connection ends while the client still expects
  // more.
  lying.content_length = "1000";
  server.route("/lying", lying);
  Response cut = Response::text(200, std::string(5000, 'c'));
  cut.chunked = true;
  cut.chunk_size = 1000;
  // 2500 is not a multiple of the chunk size of 1000, so the cut does not fall on a chunk
  // boundary, and the closing empty chunk that marks a complete body never comes.
  cut.truncate_after = 2500;
  server.route("/cut", cut);
  Response garbage;
  garbage.raw = "NOT HTTP AT ALL\r\n\r\n";
  server.route("/garbage", garbage);
  Response conflicting = Response::text(200, "abc");
  // The body has 3 bytes, and this line adds a second length of 4. Two lengths that disagree leave
  // the end of the body undefined, so the exchange has to fail before a head is handed out.
  conflicting.headers.emplace_back("Content-Length", "4");
  server.route("/conflicting", conflicting);

  EXPECT_EQ(head_error(*get("/closed")), ErrorCode::network);
  EXPECT_EQ(head_error(*get("/garbage")), ErrorCode::protocol);
  EXPECT_EQ(head_error(*get("/conflicting")), ErrorCode::protocol);

  // A body cut short hands out what came, then fails.
  for (const char* path : {"/lying", "/cut"}) {
    auto ex = get(path);
    ASSERT_TRUE(ex->wait_head(deadline_in(kWait)).ok()) << path;
    std::string got;
    // Reads have three outcomes: a value holds data, an empty optional marks the proper end, and
    // an error means failure. The loop stops on the last two, and the assertion after it tells
    // them apart. The initial value is overwritten before it is looked at.
    net::Result<std::optional<std::string>> chunk = std::optional<std::string>();
    while ((chunk = ex->read_body_chunk(1 << 20, deadline_in(kWait))).ok() && chunk->has_value()) got += **chunk;
    ASSERT_FALSE(chunk.ok()) << path << " ended cleanly";
    EXPECT_EQ(chunk.error().code, ErrorCode::truncated) << path;
    EXPECT_FALSE(got.empty()) << path;
    // One bound serves both paths: /lying can give 9 bytes at most, and /cut has to stay below its
    // full 5000.
    EXPECT_LT(got.size(), 5000u) << path;
  }
}

TEST_F(HttpClientTest, ResponseSizeCap) {
  const std::uint64_t cap = 100000;
  struct Case {
    const char* what;
    std::size_t size;
    bool chunked;
    bool ok;
    std::string method = "GET";
    // Defaults to the size member declared above it, so rows that leave it out expect the full
    // body. The HEAD row sets 0, because its announced length of 100001 is never followed by data
    // and must not count against the cap.
    std::uint64_t received = size;
  };
  const std::vector<Case> cases = {
      {"announced, exactly the cap", cap, false, true},
      {"announced, one byte over", cap + 1, false, false},
      {"unannounced, exactly the cap", cap, true, true},
      {"unannounced, one byte over", cap + 1, true, false},
      {"HEAD announcing more than the cap", cap + 1, false, true, "HEAD", 0},
  };
  for (const auto& c : cases) {
    Response r = Response::text(200, std::string(c.size, 'z'));
    r.chunked = c.chunked;
    // 14 chunks of 7000 make 98000, so the final chunk carries 2000 bytes at the cap and 2001 when
    // one over. The limit is therefore crossed inside a chunk, not at its edge.
    r.chunk_size = 7000;
    server.route("/big", r);
    net::Request req;
    req.method = c.method;
    req.url = server.url("/big");
    req.max_response_bytes = cap;
    auto ex = start(req);
    // The head is delivered even when its announced length is over the cap. The error waits for
    // the first body read, so a caller can still look at the status.
    ASSERT_TRUE(ex->wait_head(deadline_in(kWait)).ok()) << c.what;
    std::uint64_t got = 0;
    net::Result<std::optional<std::string>> chunk = std::optional<std::string>();
    while ((chunk = ex->read_body_chunk(1 << 20, deadline_in(kWait))).ok() && chunk->has_value())
      got += (*chunk)->size();
    EXPECT_EQ(chunk.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(got, c.received) << c.what;
    } else {
      EXPECT_EQ(chunk.error().code, ErrorCode::too_large) << c.what;
      EXPECT_LE(got, cap) << c.what;
      // An announced length over the cap fails before any byte is handed out.
      if (!c.chunked) {
        EXPECT_EQ(got, 0u) << c.what;
      }
    }
  }
}

TEST_F(HttpClientTest, ReadAllBodyHoldsItsOwnCap) {
  Response r = Response::text(200, std::string(5000, 'q'));
  r.chunked = true;
  r.chunk_size = 999;
  server.route("/b", r);
  // The argument is the cap under test, as the request sets none. With chunks of 999 bytes, five
  // make 4995 and the last brings 5 more, so at 4999 it is only the final chunk that goes over.
  for (std::uint64_t max : {5000u, 4999u}) {
    auto ex = get("/b");
    auto all = ex->read_all_body(max, deadline_in(kWait));
    ASSERT_EQ(all.ok(), max == 5000u) << max;
    if (!all.ok()) {
      EXPECT_EQ(all.error().code, ErrorCode::too_large);
    }
  }
}

// A reader that falls behind pauses the download instead of buffering the whole body.
TEST_F(HttpClientTest, StreamedDownloadPausesWhileTheReaderIsBehind) {
  std::string big(4 << 20, '\0');
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e and so on through all 26 before
  // repeating. Neighbouring bytes differ, and a lost, doubled or swapped piece shows up in the
  // comparison at the end.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  server.route("/big", Response::text(200, big, "application/octet-stream"));
  net::Request req;
  req.url = server.url("/big");
  req.receive_buffer_bytes = 64 * 1024;
  auto ex = start(req);
  ASSERT_TRUE(ex->wait_head(deadline_in(kWait)).ok());
  // Nothing is read from the body yet, so the buffer can only fill. The pause is polled for, and
  // as the loop also ends when time runs out, it has to be asserted separately afterwards.
  auto until = deadline_in(kWait);
  while (!ex->receive_paused() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(ex->receive_paused());
  // A write that begins just under the limit is still taken whole, so the buffer may exceed 65536
  // by one write of 16384, giving 81920 at most.
  EXPECT_LE(ex->buffered_bytes(), 64u * 1024 + kCurlMaxWrite);
  std::string got;
  // Reading has to make the paused download resume by itself; otherwise a read would run into its
  // deadline once the buffered part is used up. Data chunks are never empty, so only the empty
  // optional means the end.
  for (;;) {
    auto chunk = ex->read_body_chunk(10000, deadline_in(kWait));
    ASSERT_TRUE(chunk.ok()) << chunk.error().message;
    if (!chunk->has_value()) break;
    ASSERT_LE((*chunk)->size(), 10000u);
    ASSERT_FALSE((*chunk)->empty());
    got += **chunk;
  }
  EXPECT_EQ(got.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 4 MiB.
  EXPECT_TRUE(got == big);
}

TEST_F(HttpClientTest, ManyExchangesShareTheIoThread) {
  // The handler answers with the request's own target, so a response delivered to the wrong
  // exchange is noticed.
  server.route("/n", [](const test_support::LoggedRequest& r) { return Response::text(200, r.target); });
  std::vector<std::shared_ptr<net::Exchange>> all;
  // All 16 are started before the first one is waited for, so they are in progress together.
  for (int i = 0; i < 16; ++i) all.push_back(get("/n?i=" + std::to_string(i)));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(all[i]->wait_head(deadline_in(kWait)).ok());
    EXPECT_EQ(body(*all[i]), "/n?i=" + std::to_string(i));
  }
}

TEST_F(HttpClientTest, ExchangesOutlivingTheirClientEndAborted) {
  auto gate = std::make_shared<Gate>();
  Response r = Response::text(200, "x");
  r.stall_before_head = gate;
  server.route("/x", r);
  std::shared_ptr<net::Exchange> ex;
  {
    // The client dies at the end of this block while the server still holds the head back. The
    // shared pointer outside keeps the exchange object alive, and its waits must then end instead
    // of hanging.
    net::HttpClient c(server.transport());
    net::Request req;
    req.url = server.url("/x");
    ex = *c.start(req);
    ASSERT_TRUE(gate->wait_reached(deadline_in(kWait)));
  }
  EXPECT_EQ(head_error(*ex), ErrorCode::aborted);
  ex->abort();  // harmless after the client is gone
  gate->open();
}

// The request body leaves as the writer hands it over, not when it finishes; with a declared
// length the last byte waits for finish_body().
TEST_F(HttpClientTest, StreamedUploadGoesOutWhileItIsWritten) {
  server.route("/put",
               [](const test_support::LoggedRequest& r) { return Response::text(201, std::to_string(r.body.size())); });
  const std::string a(300000, 'a'), b(1000, 'b');
  net::Request req;
  req.method = "PUT";
  req.url = server.url_for("objects.storage.test", "/put");
  req.headers = {{"Content-Type", "image/png"}};
  // Declares 300000 + 1000 = 301000 bytes, the figure expected in the Content-Length line below.
  req.body = net::StreamedBody{a.size() + b.size()};
  auto ex = start(req);
  ASSERT_TRUE(ex->write_body_chunk(a, deadline_in(kWait)).ok());
  // The server has all of the first part before the second is written, which rules out a client
  // that collects the body first.
  ASSERT_TRUE(server.wait_body_bytes(a.size(), deadline_in(kWait)));
  ASSERT_TRUE(ex->write_body_chunk(b, deadline_in(kWait)).ok());
  // 300999 of the 301000 bytes arrive. The one held back keeps the request incomplete, so the
  // server neither logs nor answers it, as the next checks show.
  ASSERT_TRUE(server.wait_body_bytes(a.size() + b.size() - 1, deadline_in(kWait)));
  auto early = ex->wait_head(deadline_in(50ms));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().code, ErrorCode::wait_expired);
  EXPECT_TRUE(server.requests().empty());
  ASSERT_TRUE(ex->finish_body().ok());
  auto head = ex->wait_head(deadline_in(kWait));
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(head->status, 201);
  EXPECT_EQ(body(*ex), std::to_string(a.size() + b.size()));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_THAT(log[0].header_lines,
              ElementsAre("Host: objects.storage.test", "Content-Type: image/png", "Content-Length: 301000"));
  EXPECT_TRUE(log[0].body == a + b);
}

TEST_F(HttpClientTest, StreamedUploadFraming) {
  server.route("/up", [](const test_support::LoggedRequest& r) { return Response::text(200, r.body); });
  struct Case {
    const char* what;
    // No value means the total is not known in advance. That has to select chunked framing,
    // whereas 0 is a real length and is announced as such.
    std::optional<std::uint64_t> length;
    std::vector<std::string> chunks;
    std::string framing_line;
  };
  const std::vector<Case> cases = {
      {"declared empty", 0, {}, "Content-Length: 0"},
      {"declared, several chunks", 6, {"ab", "", "cd", "ef"}, "Content-Length: 6"},
      {"unknown length goes chunked", std::nullopt, {"hello ", "world"}, "Transfer-Encoding: chunked"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    net::Request req;
    req.method = "POST";
    req.url = server.url("/up");
    req.body = net::StreamedBody{c.length};
    auto ex = start(req);
    std::string all;
    // The empty piece in the second row must be accepted and add nothing: 2 + 0 + 2 + 2 gives the
    // declared 6. Under chunked framing an empty chunk would mark the end of the body.
    for (const auto& chunk : c.chunks) {
      ASSERT_TRUE(ex->write_body_chunk(chunk, deadline_in(kWait)).ok()) << c.what;
      all += chunk;
    }
    ASSERT_TRUE(ex->finish_body().ok()) << c.what;
    auto head = ex->wait_head(deadline_in(kWait));
    ASSERT_TRUE(head.ok()) << c.what << ": " << head.error().message;
    EXPECT_EQ(body(*ex), all) << c.what;
    ASSERT_TRUE(server.wait_for_requests(i + 1, deadline_in(kWait)));
    auto logged = server.requests()[i];
    EXPECT_THAT(logged.header_lines, ElementsAre("Host: tamblor.com", c.framing_line)) << c.what;
    EXPECT_EQ(logged.body, all) << c.what;
  }
}

// A body that breaks its length or is failed by its writer never reaches the server whole.
TEST_F(HttpClientTest, StreamedUploadFailures) {
  server.route("/up", Response::text(200, "stored"));
  enum class Act { fail_midway, fail_after_all_bytes, overlong, short_finish };
  for (Act act : {Act::fail_midway, Act::fail_after_all_bytes, Act::overlong, Act::short_finish}) {
    // Each act gets its own server, so the empty log and the single closed connection checked at
    // the end belong to this upload alone.
    HttpsTestServer s;
    s.route("/up", Response::text(200, "stored"));
    net::HttpClient c(s.transport());
    net::Request req;
    req.method = "PUT";
    req.url = s.url("/up");
    req.body = net::StreamedBody{10};
    auto ex = *c.start(req);
    // Half of the declared 10 bytes. The acts below differ in what follows: nothing more, the
    // exact rest, too much, or an early finish.
    ASSERT_TRUE(ex->write_body_chunk("12345", deadline_in(kWait)).ok());
    std::string expected_message;
    switch (act) {
      case Act::fail_midway:
        ex->fail_body("DESKTOP_UPLOAD_INCOMPLETE");
        expected_message = "DESKTOP_UPLOAD_INCOMPLETE";
        break;
      case Act::fail_after_all_bytes:
        ASSERT_TRUE(ex->write_body_chunk("67890", deadline_in(kWait)).ok());
        // Although all 10 bytes are written, only 9 go out before finish_body(). That is what lets
        // fail_body() still spoil the request at this point.
        ASSERT_TRUE(s.wait_body_bytes(9, deadline_in(kWait)));
        ex->fail_body("DESKTOP_REMOTE_AUTH_REQUIRED");
        expected_message = "DESKTOP_REMOTE_AUTH_REQUIRED";
        break;
      case Act::overlong: {
        // 5 + 6 makes 11 against a declared 10, so the write itself is refused, without waiting
        // for finish_body().
        auto w = ex->write_body_chunk("678901", deadline_in(kWait));
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error().code, ErrorCode::upload_failed);
        break;
      }
      case Act::short_finish: {
        // Finishing at 5 of 10 bytes is an error for the caller as well as for the exchange.
        auto f = ex->finish_body();
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().code, ErrorCode::upload_failed);
        break;
      }
    }
    auto head = ex->wait_head(deadline_in(kWait));
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().code, ErrorCode::upload_failed);
    // The text given to fail_body() comes back unchanged as the error message, so the writer's
    // reason reaches whoever waits for the head. The other two acts check only the code.
    if (!expected_message.empty()) {
      EXPECT_EQ(head.error().message, expected_message);
    }
    auto later = ex->write_body_chunk("x", deadline_in(kWait));
    EXPECT_FALSE(later.ok());
    // The log is read after the connection has closed, when no more of the body can arrive to
    // complete the request.
    ASSERT_TRUE(s.wait_connections_closed(1, deadline_in(kWait)));
    EXPECT_TRUE(s.requests().empty());
  }
}

TEST_F(HttpClientTest, AbortWakesABlockedBodyWriter) {
  auto gate = std::make_shared<Gate>();
  server.stall_handshakes(gate);  // nothing is taken from the body while the handshake stalls
  net::Request req;
  req.method = "PUT";
  req.url = server.url("/up");
  req.body = net::StreamedBody{};
  auto ex = start(req);
  // The first write returns although nothing has been sent yet; it is the second that has to wait
  // for the first to be taken. If the abort comes before that second call, the result is the same.
  ASSERT_TRUE(ex->write_body_chunk("first", deadline_in(kWait)).ok());
  ASSERT_TRUE(gate->wait_reached(deadline_in(kWait)));
  std::thread aborter([&] { ex->abort(); });
  auto second = ex->write_body_chunk("second", deadline_in(kWait));
  aborter.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, ErrorCode::aborted);
  gate->open();
}

}  // namespace
