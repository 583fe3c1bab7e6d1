// The session-cookie report and its expiry text.
#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "fixture.h"

namespace shell_test {
namespace {

const std::string DOMAIN = std::string(config::SERVICE_COOKIE_DOMAIN);

// Without an expiry argument the cookie keeps its default expiry, which the report gives as a null
// expiresAt. The fixed value is a marker that the test searches for in the answer.
fw::Cookie cookie(std::string name, std::string domain, bool secure = true, std::optional<int64_t> expires = {}) {
  fw::Cookie c;
  c.name = std::move(name);
  c.value = "secret-value";
  c.domain = std::move(domain);
  c.secure = secure;
  if (expires) {
    c.expiry = fw::CookieExpiry::at;
    c.expires_unix = *expires;
  }
  return c;
}

// The cases fix what counts as a match: the name is compared with its case, and a cookie for the
// bare domain counts with or without the leading dot, while one for the www host does not.
// Unrelated cookies ahead of the match are passed over.
TEST(CookieDiagnostics, ReportsTheFirstSessionCookieWithoutItsValue) {
  const Json none = {{"present", false}, {"secure", nullptr}, {"expiresAt", nullptr}, {"storeError", nullptr}};
  struct Case {
    const char* what;
    std::vector<fw::Cookie> cookies;
    Json answer;
  };
  const Case cases[] = {
      {"no cookies", {}, none},
      {"host-only on the production host", {cookie("better-auth.session_token", "www." + DOMAIN)}, none},
      {"another letter case", {cookie("Better-Auth.session_token", "." + DOMAIN)}, none},
      {"the secure one for the domain, a session cookie",
       {cookie("__Secure-better-auth.session_token", "." + DOMAIN)},
       {{"present", true}, {"secure", true}, {"expiresAt", nullptr}, {"storeError", nullptr}}},
      {"host-only on the bare domain, with an expiry",
       {cookie("other", DOMAIN), cookie("better-auth.session_token", DOMAIN, false, 1801382709)},
       {{"present", true},
        {"secure", false},
        {"expiresAt", "2027-01-31 8:05:09.0 +00:00:00"},
        {"storeError", nullptr}}},
  };
  for (const auto& c : cases) {
    // A new application for each case keeps one case's cookies out of the next.
    ShellApp t;
    t.page("main", BUNDLE + "/today");
    auto& store = t.app.get_window("main")->webview().cookies();
    for (const auto& k : c.cookies) store.set(k, [](base::Status) {});
    // The store takes its cookies through callbacks, so the loop gets a turn before the report
    // reads them.
    t.app.loop().pump();
    auto a = t.call("main", "get_session_cookie_diagnostics");
    ASSERT_TRUE(a.ok) << c.what << ": " << a.text;
    EXPECT_EQ(a.json(), c.answer) << c.what;
    EXPECT_EQ(a.text.find("secret-value"), std::string::npos);
  }
}

TEST(CookieDiagnostics, StoreFailuresAndAMissingMainWindowAreAnswers) {
  ShellApp t;
  t.page("other", BUNDLE + "/desktop/tray");
  // This has to be asked before the main page is made below. The call itself succeeds and the
  // problem is carried in storeError.
  EXPECT_EQ(t.call("other", "get_session_cookie_diagnostics").json()["storeError"], "main webview unavailable");
  t.page("main", BUNDLE + "/today");
  t.control().cookies_fail_next("DESKTOP_COOKIE_READ_FAILED");
  EXPECT_EQ(t.call("main", "get_session_cookie_diagnostics").json()["storeError"], "DESKTOP_COOKIE_READ_FAILED");
}

// Hours have no leading zero, while minutes and seconds do. One second past the end of 9999 moves
// to a signed five-digit year, and -1 rounds down to the last second of the previous day instead
// of towards zero.
TEST(CookieDiagnostics, ExpiryText) {
  EXPECT_EQ(desktop::cookie_expiry_text(0), "1970-01-01 0:00:00.0 +00:00:00");
  EXPECT_EQ(desktop::cookie_expiry_text(951782400), "2000-02-29 0:00:00.0 +00:00:00");
  EXPECT_EQ(desktop::cookie_expiry_text(253402300799), "9999-12-31 23:59:59.0 +00:00:00");
  EXPECT_EQ(desktop::cookie_expiry_text(253402300800), "+10000-01-01 0:00:00.0 +00:00:00");
  EXPECT_EQ(desktop::cookie_expiry_text(-1), "1969-12-31 23:59:59.0 +00:00:00");
}

}  // namespace
}  // namespace shell_test
