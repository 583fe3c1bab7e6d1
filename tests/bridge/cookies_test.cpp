// The cookie record, the URL rule, the Cookie header, the session identity, the Set-Cookie
// reading, the snapshot update and the removal of the token from authentication answers.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "bridge/cookies.h"
#include "bridge/set_cookie.h"
#include "bridge/write_back.h"

namespace {

using namespace desktop_cookies;

// The defaults make a record that belongs to the host used in these tests, with Secure unset.
// Path, lifetime and SameSite keep the record's own defaults, so a test that depends on them sets
// them afterwards. Passing nullopt as the domain gives a record without one, as the IP host rows
// need.
CookieRecord cookie(std::string name, std::string value, std::optional<std::string> domain = "www.tamblor.com",
                    std::optional<bool> secure = std::nullopt) {
  CookieRecord c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.secure = secure;
  return c;
}

// The text must be a URL that parses, because the result is dereferenced without a check.
base::Url url(const char* text) { return *base::Url::parse(text); }

TEST(CookieUrlRule, DomainAndSecure) {
  struct Case {
    std::optional<std::string> domain;
    std::optional<bool> secure;
    const char* url;
    bool matches;
  } cases[] = {
      {"www.tamblor.com", std::nullopt, "https://www.tamblor.com/api", true},
      {".www.tamblor.com", std::nullopt, "https://www.tamblor.com/api", true},
      {"www.tamblor.com", std::nullopt, "https://sub.www.tamblor.com/api", false},
      {".www.tamblor.com", std::nullopt, "https://sub.www.tamblor.com/api", false},
      {"tamblor.com", std::nullopt, "https://www.tamblor.com/api", false},  // no parent domains
      {".tamblor.com", std::nullopt, "https://www.tamblor.com/api", false},
      {"127.0.0.1", std::nullopt, "https://127.0.0.1/api", false},  // an IP host has no domain
      {std::nullopt, std::nullopt, "https://127.0.0.1/api", true},
      {std::nullopt, std::nullopt, "https://www.tamblor.com/api", false},
      {"www.tamblor.com", true, "https://www.tamblor.com/", true},
      {"www.tamblor.com", true, "http://www.tamblor.com/", false},
      {"localhost", true, "http://localhost:3000/", true},
      {"www.tamblor.com", false, "http://www.tamblor.com/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches_url(cookie("n", "v", c.domain, c.secure), url(c.url)), c.matches)
        << c.domain.value_or("<none>") << " " << c.url;
}

TEST(CookieHeader, EveryCookieInStoreOrder) {
  // The name a appears twice with different values. Both must be sent, in list order, so the
  // header builder may neither merge by name nor sort.
  CookieList list = {cookie("a", "1"), cookie("b", "2"), cookie("a", "3")};
  EXPECT_EQ(cookie_header(list), (std::vector<std::string>{"a=1", "b=2", "a=3"}));
  EXPECT_EQ(joined_cookie_header(list), "a=1; b=2; a=3");
  EXPECT_EQ(joined_cookie_header({}), "");
  // Line breaks and DEL (0x7f) make the whole header invalid, while a tab and a byte above 0x7f
  // such as 0xe4 pass.
  EXPECT_FALSE(valid_cookie_header("a=b\r\n"));
  EXPECT_FALSE(valid_cookie_header("a=\x7f"));
  EXPECT_TRUE(valid_cookie_header("a=b\t; c=\xe4"));
}

TEST(CookieIdentity, SessionCookiesOnlyOrderFree) {
  using desktop_http::cookie_identity;
  // This is the reference for "no session cookie": a list holding just an unrelated cookie must
  // give the same identity, so a change of theme does not look like another sign-in.
  const auto none = cookie_identity({});
  EXPECT_EQ(none, base::sha256(""));
  EXPECT_EQ(cookie_identity({cookie("theme", "dark")}), none);

  auto s1 = cookie("better-auth.session_token", "abc");
  auto s2 = cookie("__Secure-better-auth.session_token", "xyz");
  EXPECT_EQ(cookie_identity({s1, cookie("x", "1"), s2}), cookie_identity({s2, s1}));
  // The hashed text is each name=value pair, sorted and joined with semicolons. The __Secure- name
  // comes first because an underscore (0x5f) sorts before a lower-case b (0x62).
  EXPECT_EQ(cookie_identity({s2, s1}),
            base::sha256("__Secure-better-auth.session_token=xyz;better-auth.session_token=abc"));
  EXPECT_NE(cookie_identity({s1}), cookie_identity({s1, s2}));
  // Two session cookies may share a name under different paths. Both count, the path stays out of
  // the hashed text, and the value settles the order: def is passed first, yet abc is hashed
  // first.
  auto other_path = s1;
  other_path.path = "/api";
  other_path.value = "def";
  EXPECT_EQ(cookie_identity({other_path, s1}),
            base::sha256("better-auth.session_token=abc;better-auth.session_token=def"));
  // Case matters.
  EXPECT_EQ(cookie_identity({cookie("Better-Auth.session_token", "abc")}), none);
}

TEST(StoreCookies, FromTheStore) {
  fw::Cookie native;
  native.name = "n";
  native.value = "v";
  native.domain = ".www.tamblor.com";
  native.path = "/";
  native.secure = true;  // HttpOnly left unset reads as false
  native.same_site = fw::SameSite::Unset;
  auto r = from_native(native);
  // The dot is kept when reading from the store; into_native is the direction that strips it.
  EXPECT_EQ(r.domain, ".www.tamblor.com");
  EXPECT_EQ(r.secure, true);
  EXPECT_EQ(r.http_only, false);
  // An unset SameSite is read as None, so the record cannot tell the two apart.
  EXPECT_EQ(r.same_site, SameSite::None);
  EXPECT_EQ(r.expiry, ExpiryKind::session);
  EXPECT_FALSE(r.max_age.has_value());
  native.expiry = fw::CookieExpiry::at;
  // A date this late is dropped rather than clamped: the record reads as having no expiry, not as
  // a session cookie.
  native.expires_unix = 253'402'300'800;  // after the year 9999
  EXPECT_EQ(from_native(native).expiry, ExpiryKind::absent);
  native.expires_unix = 1'700'000'000;
  EXPECT_EQ(from_native(native).expiry, ExpiryKind::at);
  EXPECT_EQ(from_native(native).expires_unix, 1'700'000'000);
}

TEST(StoreCookies, IntoTheStoreCarriesTheFlagsAndOneLifetime) {
  // The first four fields after the label are put into the record, and the last two are what the
  // native cookie must then hold. Max-age wins over a date, so at most one lifetime is passed on.
  struct Case {
    const char* what;
    std::optional<std::int64_t> max_age;
    ExpiryKind expiry;
    std::optional<bool> secure, http_only;
    // what the store is given
    std::optional<std::int64_t> native_max_age;
    fw::CookieExpiry native_expiry;
  };
  const Case cases[] = {
      {"max-age, and the expiry left out", 60, ExpiryKind::at, true, false, 60, fw::CookieExpiry::absent},
      {"a removing max-age", -5, ExpiryKind::session, std::nullopt, true, -5, fw::CookieExpiry::absent},
      {"a date-time only", std::nullopt, ExpiryKind::at, false, std::nullopt, std::nullopt, fw::CookieExpiry::at},
      {"a session: no lifetime", std::nullopt, ExpiryKind::session, std::nullopt, std::nullopt, std::nullopt,
       fw::CookieExpiry::absent},
      {"absent: no lifetime", std::nullopt, ExpiryKind::absent, true, true, std::nullopt, fw::CookieExpiry::absent},
  };
  for (const auto& c : cases) {
    CookieRecord r = cookie("n", "v", ".www.tamblor.com");
    r.max_age = c.max_age;
    r.expiry = c.expiry;
    // The first row has both max-age 60 and this date, which proves that the date is left out and
    // not merely missing from the input.
    r.expires_unix = c.expiry == ExpiryKind::at ? 5 : 0;
    r.secure = c.secure;
    r.http_only = c.http_only;
    auto n = into_native(r);
    ASSERT_TRUE(n.has_value()) << c.what;
    EXPECT_EQ(n->domain, "www.tamblor.com") << c.what;  // one leading dot removed
    EXPECT_EQ(n->max_age, c.native_max_age) << c.what;
    EXPECT_EQ(n->expiry, c.native_expiry) << c.what;
    if (c.native_expiry == fw::CookieExpiry::at) {
      EXPECT_EQ(n->expires_unix, 5) << c.what;
    }
    // An unset flag must arrive unset, not as false, so these compare the optionals themselves.
    EXPECT_EQ(n->secure, c.secure) << c.what;
    EXPECT_EQ(n->http_only, c.http_only) << c.what;
  }
  // Without a domain there is no native cookie at all; the conversion does not make one up.
  EXPECT_FALSE(into_native(cookie("n", "v", std::nullopt)).has_value());
}

TEST(SetCookie, Attributes) {
  // The parser reports attributes as written: both leading dots and the negative Max-Age come
  // through unchanged, and judging them is left to later steps.
  auto c = parse_set_cookie("sid=abc; Domain=..www.tamblor.com; Path=/api; Max-Age=-5; Secure; HttpOnly; SameSite=Lax");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "abc");
  EXPECT_EQ(c->domain, "..www.tamblor.com");
  EXPECT_EQ(c->path, "/api");
  EXPECT_EQ(c->max_age, -5);
  EXPECT_EQ(c->secure, true);
  EXPECT_EQ(c->http_only, true);
  EXPECT_EQ(c->same_site, SameSite::Lax);

  auto dated = parse_set_cookie("a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(dated->expiry, ExpiryKind::at);
  EXPECT_EQ(dated->expires_unix, 784111777);
  // The same instant in the two older HTTP date forms. The two-digit year 94 means 1994, and the
  // asctime form, which names no zone, is read as GMT.
  EXPECT_EQ(parse_cookie_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_cookie_date("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_FALSE(parse_cookie_date("tomorrow").has_value());

  // An empty value still makes a cookie, whereas a missing equals sign or an empty name, checked
  // below, makes the parse fail.
  auto plain = parse_set_cookie("a=");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->domain.has_value());
  EXPECT_FALSE(plain->path.has_value());
  EXPECT_EQ(plain->expiry, ExpiryKind::absent);
  EXPECT_FALSE(parse_set_cookie("novalue").has_value());
  EXPECT_FALSE(parse_set_cookie("=v").has_value());
}

TEST(CookieSnapshot, SameCookieReplacedOthersKept) {
  const auto u = url("https://www.tamblor.com/api/trpc");
  CookieList snap = {cookie("a", "1"), cookie("b", "2")};
  snap[0].path = "/";
  // The domain differs from the stored one by its leading dot alone, so this must count as the
  // same cookie: name, path and dotless domain agree.
  auto again = cookie("a", "9", ".www.tamblor.com");
  again.path = "/";
  desktop_http::update_cookie_snapshot(snap, again, false, u, 1000);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].name, "b");
  EXPECT_EQ(snap[1].value, "9");  // replaced, and moved to the end

  // Another path makes another cookie, so this one is added next to the a stored under /.
  auto beside = cookie("a", "7");
  beside.path = "/other";
  desktop_http::update_cookie_snapshot(snap, beside, false, u, 1000);
  EXPECT_EQ(snap.size(), 3u);

  desktop_http::update_cookie_snapshot(snap, beside, true, u, 1000);  // a removal adds nothing
  EXPECT_EQ(snap.size(), 2u);

  // No path is set here, as on the stored b, so the two are the same cookie and the expired one
  // takes b out, leaving one entry.
  auto expired = cookie("b", "x");
  expired.expiry = ExpiryKind::at;
  expired.expires_unix = 1000;  // equal to now counts as expired
  desktop_http::update_cookie_snapshot(snap, expired, false, u, 1000);
  EXPECT_EQ(snap.size(), 1u);

  auto kept = expired;
  kept.max_age = 10;  // a positive max-age keeps a cookie whose expiry is past
  desktop_http::update_cookie_snapshot(snap, kept, false, u, 1000);
  EXPECT_EQ(snap.size(), 2u);

  // The host fits, but a secure cookie does not match plain http, so the size stays at 2.
  auto insecure_url = url("http://www.tamblor.com/api");
  auto secure = cookie("s", "1", "www.tamblor.com", true);
  desktop_http::update_cookie_snapshot(snap, secure, false, insecure_url, 1000);
  EXPECT_EQ(snap.size(), 2u);  // does not match the URL: not added
}

TEST(AuthAnswer, TokenRemovedOwnerRead) {
  auto s = desktop_http::sanitize_auth_body(
      R"({"token":"T","user":{"id":"u1","name":"N"},"session":{"token":"T2","userId":"u1"}})");
  ASSERT_TRUE(s.ok());
  // The last member, session, stands where the removed token was, ahead of user. This is not
  // alphabetical order: the get-session test in execute_test.cpp expects id before email.
  EXPECT_EQ(s->body, R"({"session":{"userId":"u1"},"user":{"id":"u1","name":"N"}})");
  EXPECT_EQ(s->owner_id, "u1");
  // The search works because the input has a capital T nowhere but in the two token values.
  EXPECT_EQ(s->body.find("T"), std::string::npos);

  // Bodies without a token keep their content but are written out again without spacing. None
  // yields an owner, not even the last one, since its user id is the number 5 and not a string.
  struct Case {
    const char* in;
    const char* out;
  } unchanged[] = {{"null", "null"},
                   {" [1, 2] ", "[1,2]"},
                   {"\"s\"", "\"s\""},
                   {"{\n  \"user\": {\"id\": 5}\n}", R"({"user":{"id":5}})"}};
  for (const auto& c : unchanged) {
    auto r = desktop_http::sanitize_auth_body(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->body, c.out);
    EXPECT_FALSE(r->owner_id.has_value());
  }
  // Text that is not JSON is an error, and so is an empty body here. The get-session request in
  // execute_test.cpp accepts an empty answer, so its caller has to deal with that case outside
  // this function.
  EXPECT_EQ(desktop_http::sanitize_auth_body("<html>").error(), "DESKTOP_AUTH_RESPONSE_INVALID");
  EXPECT_EQ(desktop_http::sanitize_auth_body("").error(), "DESKTOP_AUTH_RESPONSE_INVALID");
}

}  // namespace
