// The caller rule, the path, method and header rules, and the request and response records.
#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/records.h"
#include "bridge/rules.h"

namespace {

using base::json::Json;
using namespace desktop_http;

const std::string ORIGIN = "https://www.tamblor.com";

// Label and URL must both fit. The label is compared exactly, so "Main" is refused, and the URL
// needs the local scheme and host without a user name; path, query, fragment and port play no
// part.
TEST(CallerRule, OnlyBusinessWindowsAtTheLocalBundle) {
  struct Case {
    const char* label;
    const char* url;
    bool allowed;
  } cases[] = {
      {"main", "tamblor://localhost/today?x=1#f", true},     {"tray", "tamblor://localhost/", true},
      {"quick-add", "tamblor://localhost:8080/a", true},  // the port is not examined
      {"desktop-login", "tamblor://localhost/today", false}, {"main", "https://www.tamblor.com/today", false},
      {"main", "tamblor://user@localhost/today", false},     {"main", "tamblor://other/today", false},
      {"Main", "tamblor://localhost/today", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(caller_allowed(c.label, *base::Url::parse(c.url)), c.allowed) << c.label << " " << c.url;
}

// The rule looks at the path after dot segments are resolved. "/api/trpc/../auth/sign-out" becomes
// "/api/auth/sign-out" and passes, while "/api/trpc/%2e%2e/%2e%2e/x" climbs twice to "/x" and is
// refused, since %2e counts as a dot. A prefix must end at a segment, so "/api/trpcx" fails, and
// an order id may hold letters, digits, "_" and "-" but no dot. A leading "//" would name another
// host.
TEST(PathRule, AllowListOnTheNormalisedPath) {
  struct Case {
    const char* path;
    const char* result;  // the resolved href, or the code
  } cases[] = {
      {"/api/trpc", "https://www.tamblor.com/api/trpc"},
      {"/api/trpc/a.b,c.d?batch=1&input=x", "https://www.tamblor.com/api/trpc/a.b,c.d?batch=1&input=x"},
      {"/api/trpc/../auth/sign-out", "https://www.tamblor.com/api/auth/sign-out"},
      {"/api/auth/get-session?disableCookieCache=true",
       "https://www.tamblor.com/api/auth/get-session?disableCookieCache=true"},
      {"/api/attachments/view", "https://www.tamblor.com/api/attachments/view"},
      {"/api/billing/orders/AB_1-2/detail", "https://www.tamblor.com/api/billing/orders/AB_1-2/detail"},
      {"/api/trpc/%2e%2e/%2e%2e/x", "DESKTOP_PATH_DENIED"},
      {"/api/../x", "DESKTOP_PATH_DENIED"},
      {"/api/trpcx", "DESKTOP_PATH_DENIED"},
      {"/API/trpc/x", "DESKTOP_PATH_DENIED"},
      {"/api", "DESKTOP_PATH_DENIED"},
      {"/api/", "DESKTOP_PATH_DENIED"},
      {"/api/billing/", "DESKTOP_PATH_DENIED"},
      {"/api/trpc#x", "DESKTOP_PATH_DENIED"},
      {"/api/trpc?a=\\", "DESKTOP_PATH_DENIED"},
      {"/api/billing/orders//detail", "DESKTOP_PATH_DENIED"},
      {"/api/billing/orders/a.b/detail", "DESKTOP_PATH_DENIED"},
      {"/api/billing/orders/a/detail/", "DESKTOP_PATH_DENIED"},
      {"/api/billing/orders/", "DESKTOP_PATH_DENIED"},
      {"//evil.example/api/trpc", "DESKTOP_PATH_DENIED"},
  };
  for (const auto& c : cases) {
    auto r = validate_path(ORIGIN, c.path);
    // The href and the error code are both text, so one column of the table can state either
    // outcome.
    EXPECT_EQ(r.ok() ? r->href() : r.error(), c.result) << c.path;
  }
  // The origin is parsed only once the page path passed its own checks.
  EXPECT_EQ(validate_path("not a url", "/api/trpc").error(), "DESKTOP_INVALID_ORIGIN");
  EXPECT_EQ(validate_path("not a url", "/x").error(), "DESKTOP_PATH_DENIED");
  EXPECT_EQ(validate_path("not a url", "/api/trpc#").error(), "DESKTOP_PATH_DENIED");
}

// Methods are compared exactly, so "get" is refused. Being one of the three is not enough: the
// catalogue and get-session refuse POST, and sign-out refuses GET. A bad method and a method that
// does not fit its path share one code.
TEST(MethodRule, ThreeMethodsAndThePathsThatTakeOnlyOne) {
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  } cases[] = {
      {"GET", "/api/trpc/x", true},
      {"HEAD", "/api/trpc/x", true},
      {"POST", "/api/attachments/view", true},
      {"GET", "/api/billing/catalog", true},
      {"get", "/api/trpc/x", false},
      {"PUT", "/api/trpc/x", false},
      {"DELETE", "/api/trpc/x", false},
      {"PATCH", "/api/trpc/x", false},
      {"", "/api/trpc/x", false},
      {"G T", "/api/trpc/x", false},
      {"POST", "/api/billing/catalog", false},
      {"GET", "/api/auth/sign-out", false},
      {"POST", "/api/auth/get-session", false},
      {"POST", "/api/auth/sign-out", true},
  };
  for (const auto& c : cases) {
    auto r = method_rule(c.method, c.path);
    EXPECT_EQ(r.ok(), c.allowed) << c.method << " " << c.path;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "DESKTOP_METHOD_DENIED");
    }
  }
}

TEST(HeaderRule, AllowListAndValueBytes) {
  // Names are matched without regard to case and come out in lower case. Order and repeated names
  // are kept, and a value may be empty or hold a tab or bytes above 0x7f.
  auto ok = validate_headers({{"Content-Type", "application/json"},
                              {"X-TRPC-SOURCE", "desktop"},
                              {"accept", "a"},
                              {"accept", "b\tc"},
                              {"accept-language", "\xe4\xb8\xad"},
                              {"x-request-id", ""}});
  ASSERT_TRUE(ok.ok());
  HeaderList expected = {
      {"content-type", "application/json"}, {"x-trpc-source", "desktop"}, {"accept", "a"}, {"accept", "b\tc"},
      {"accept-language", "\xe4\xb8\xad"},  {"x-request-id", ""}};
  EXPECT_EQ(*ok, expected);
  // A line break or the DEL byte in a value is refused like an unlisted name. The last list shows
  // that one bad header refuses the whole list; its good neighbour is not passed on alone.
  for (HeaderList bad : std::vector<HeaderList>{{{"cookie", "a=b"}},
                                                {{"Origin", "x"}},
                                                {{"", "x"}},
                                                {{"x-other", "x"}},
                                                {{"accept", "a\nb"}},
                                                {{"accept", "a\x7f"}},
                                                {{"accept", "ok"}, {"authorization", "x"}}})
    EXPECT_EQ(validate_headers(bad).error(), "DESKTOP_HEADER_DENIED") << bad.back().first;
  EXPECT_TRUE(validate_headers({})->empty());
}

// The generation is the largest 64-bit unsigned value. A double cannot hold it exactly, so a
// decoder that went through floating point would change it. The array form takes the fields by
// position, and the object form ignores a key it does not know ("flag").
TEST(RequestRecord, ObjectAndArrayFormsDecodeAlike) {
  auto object = Json::parse(R"({"requestId":"r","generation":18446744073709551615,"path":"/api/trpc","method":"GET",
                                "headers":[["accept","x"]],"body":[0,255],"flag":true})");
  auto array = Json::parse(R"(["r",18446744073709551615,"/api/trpc","GET",[["accept","x"]],[0,255]])");
  auto a = decode_desktop_http_request(object);
  auto b = decode_desktop_http_request(array);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  for (const auto* r : {&*a, &*b}) {
    EXPECT_EQ(r->request_id, "r");
    EXPECT_EQ(r->generation, 18446744073709551615u);
    EXPECT_EQ(r->headers.size(), 1u);
    EXPECT_EQ(r->body, (std::vector<std::uint8_t>{0, 255}));
  }
}

// No key and null both mean no body, while [] is a body of zero bytes. The two must stay apart in
// the record.
TEST(RequestRecord, BodyAbsentNullAndEmpty) {
  auto base = R"({"requestId":"r","generation":1,"path":"/api/trpc","method":"GET","headers":[])";
  EXPECT_FALSE(decode_desktop_http_request(Json::parse(std::string(base) + "}"))->body.has_value());
  EXPECT_FALSE(decode_desktop_http_request(Json::parse(std::string(base) + ",\"body\":null}"))->body.has_value());
  auto empty = decode_desktop_http_request(Json::parse(std::string(base) + ",\"body\":[]}"));
  ASSERT_TRUE(empty->body.has_value());
  EXPECT_TRUE(empty->body->empty());
  // A repeated key: the last value counts.
  auto twice = decode_desktop_http_request(
      Json::parse(R"({"requestId":"r","generation":1,"path":"/a","method":"GET","headers":[],"path":"/api/b"})"));
  EXPECT_EQ(twice->path, "/api/b");
}

// 1.0 and 1e3 are refused although their values are whole: the way the number is written decides.
// An array must have all six elements, so a missing body has to be written as null there, and a
// seventh is refused, unlike an unknown key in an object. The first row lacks two fields and the
// message names requestId.
TEST(RequestRecord, Refusals) {
  struct Case {
    const char* json;
    const char* reason;
  } cases[] = {
      {R"({"generation":1,"method":"GET","headers":[]})", "missing field `requestId`"},
      {R"({"requestId":"r","path":"/","method":"GET","headers":[]})", "missing field `generation`"},
      {R"({"requestId":"r","generation":-1,"path":"/","method":"GET","headers":[]})",
       "invalid value: integer -1, expected u64"},
      {R"({"requestId":"r","generation":1.0,"path":"/","method":"GET","headers":[]})", "invalid type: floating point"},
      {R"({"requestId":"r","generation":1e3,"path":"/","method":"GET","headers":[]})", "invalid type: floating point"},
      {R"({"requestId":"r","generation":"7","path":"/","method":"GET","headers":[]})",
       "invalid type: string \"7\", expected u64"},
      {R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[["a"]]})", "expected a tuple of size 2"},
      {R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[["a","b","c"]]})",
       "expected a tuple of size 2"},
      {R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[["a",1]]})",
       "invalid type: integer 1, expected a string"},
      {R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[],"body":[256]})", "expected u8"},
      {R"({"requestId":"r","generation":1,"path":"/","method":"GET","headers":[],"body":[-1]})", "expected u8"},
      {R"(["r",1,"/","GET",[]])", "invalid length 5, expected struct DesktopHttpRequest with 6 elements"},
      {R"(["r",1,"/","GET",[],null,7])", "invalid length 7, expected fewer elements in array"},
      {R"("request")", "expected struct DesktopHttpRequest"},
      {R"(null)", "expected struct DesktopHttpRequest"},
      {R"(5)", "expected struct DesktopHttpRequest"},
      {R"(true)", "expected struct DesktopHttpRequest"},
  };
  for (const auto& c : cases) {
    auto r = decode_desktop_http_request(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    // A part of the message is enough here, since the decoder may put more text around the reason.
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.json << " -> " << r.error();
  }
}

// Unlike a request's headers, a bad response header is dropped alone: "max\x80" and "bad\r" go and
// the others stay. An empty value is kept.
TEST(ResponseRecord, HeaderFilterAndEncoding) {
  std::vector<net::Header> headers = {
      {"Content-Type", "text/plain\tx"}, {"set-cookie", "a=b"}, {"x-request-id", "1"},
      {"cache-control", "no-cache"},     {"Retry-After", "5"},  {"cache-control", "max\x80"},
      {"content-type", "bad\r"},         {"cache-control", ""}};
  // The result is grouped by name and not in the order of arrival: the empty cache-control came
  // after Retry-After but is listed before it.
  auto kept = response_headers(headers);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "text/plain\tx"}, {"cache-control", "no-cache"}, {"cache-control", ""}, {"retry-after", "5"}};
  EXPECT_EQ(kept, expected);

  DesktopHttpResponse empty;
  empty.status = 204;
  // An empty body is written as [], not as null.
  EXPECT_EQ(encode_desktop_http_response(empty), R"({"status":204,"headers":[],"body":[]})");
  // The length is given because the first byte is zero, where a plain literal would end. The
  // second byte must come out as 255; read as a signed char it would be -1.
  DesktopHttpResponse full{200, {{"content-type", "a\"b"}}, std::string("\x00\xff", 2)};
  EXPECT_EQ(encode_desktop_http_response(full), R"({"status":200,"headers":[["content-type","a\"b"]],"body":[0,255]})");
}

// A body of unknown size, read in chunks: once past 1 MiB it has the room of its limit and is
// never moved to grow again (each move would be a copy, and doubling holds up to twice the
// bytes); a small one keeps a small buffer, and the writer's body is the bytes that came.
TEST(ResponseRecord, AnUnknownBodyTakesItsLimitOnceItIsLarge) {
  // 8 MiB, twice what the loop below appends, so the buffer never has a reason to grow past it.
  constexpr std::size_t LIMIT = 8 << 20;
  const std::string chunk(64 * 1024, 'z');
  std::string body;
  const char* settled = nullptr;
  while (body.size() + chunk.size() <= 4 << 20) {
    // The room has to be made before the append; otherwise the string would grow by its own rule
    // and might move.
    reserve_body(body, chunk.size(), LIMIT);
    body += chunk;
    // Sixteen chunks of 64 KiB make exactly 1 MiB, which still counts as small. The seventeenth
    // crosses it.
    if (body.size() <= 1 << 20) {
      EXPECT_LT(body.capacity(), LIMIT);
    } else if (!settled) {
      // The address is noted at the seventeenth chunk, and the 47 chunks after it must find the
      // bytes at the same place.
      settled = body.data();
      EXPECT_GE(body.capacity(), LIMIT);
    } else {
      EXPECT_EQ(body.data(), settled) << "moved at " << body.size();
    }
  }

  ResponseWriter writer;
  writer.begin(200, {}, 0, LIMIT);
  // 40 chunks make 2.5 MiB, past the 1 MiB mark and below the limit, so the writer should have
  // switched to the large buffer.
  for (int i = 0; i < 40; ++i) writer.append_body(chunk);
  const auto answer = writer.finish();
  // The body comes out as one piece. Its capacity of at least 8 MiB for 2.5 MiB of bytes shows
  // that the reserved buffer itself was handed over, not a copy cut to size.
  ASSERT_EQ(answer.bytes.size(), 1u);
  EXPECT_EQ(answer.bytes[0].bytes, std::string(40 * chunk.size(), 'z'));
  EXPECT_GE(answer.bytes[0].bytes.capacity(), LIMIT);
}

}  // namespace
