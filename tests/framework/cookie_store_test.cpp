// The headless cookie store's records: the flags a write may leave to the store, the three
// lifetimes (session, a time, a max-age), and one cookie per name, path and domain with one
// leading "." aside. Every answer comes later, on the main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "framework/cookies.h"
#include "test_support.h"

namespace {

// Whole seconds, the unit `expires_unix` is written in, so the tests can compare the two directly.
std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Flags, lifetime and path stay as a default `fw::Cookie` has them, so a test sets only the fields
// it is about.
fw::Cookie cookie(std::string name, std::string domain = "www.tamblor.com", std::string value = "v") {
  fw::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  return c;
}

// Each test gets a fresh app with one window, "main", and so starts from an empty store. The
// helpers turn the store's callbacks into plain return values by running the app until the answer
// arrives.
class CookieStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = fw::AppBuilder().build(fwtest::context());
    ASSERT_TRUE(built);
    app = *built;
    ASSERT_TRUE(app.build_window(fwtest::window("main")));
    // Borrowed from the webview, not owned, so it is for use only while the window lives.
    store = &app.get_webview("main")->cookies();
  }
  void TearDown() override {
    for (auto& w : app.windows()) (void)w.destroy();
  }

  // If no answer comes, the result is an error, so a caller's `ASSERT_TRUE` fails as well.
  base::Status set(fw::Cookie c) {
    std::optional<base::Status> got;
    store->set(std::move(c), [&](base::Status st) { got = std::move(st); });
    EXPECT_FALSE(got.has_value());  // never inside the call
    EXPECT_TRUE(fwtest::settle(app, [&] { return got.has_value(); }));
    return got.value_or(base::err("no answer"));
  }
  // The default path is the one a cookie written without a path is found under; a cookie at "/api"
  // has to be named with its own path.
  base::Status remove(std::string name, std::string domain, std::string path = "/") {
    std::optional<base::Status> got;
    store->remove(std::move(name), std::move(domain), std::move(path), [&](base::Status st) { got = std::move(st); });
    EXPECT_TRUE(fwtest::settle(app, [&] { return got.has_value(); }));
    return got.value_or(base::err("no answer"));
  }
  // A failed read comes back as an empty list, which the callers' size checks then catch.
  std::vector<fw::Cookie> all() {
    std::optional<std::vector<fw::Cookie>> got;
    std::thread::id on;
    store->get_all([&](base::Result<std::vector<fw::Cookie>> r) {
      on = std::this_thread::get_id();
      got = r ? *r : std::vector<fw::Cookie>{};
    });
    EXPECT_TRUE(fwtest::settle(app, [&] { return got.has_value(); }));
    EXPECT_EQ(on, std::this_thread::get_id());  // the test's thread is the main thread
    return got.value_or(std::vector<fw::Cookie>{});
  }

  fw::App app;
  fw::CookieStore* store = nullptr;
};

TEST_F(CookieStore, FlagsLeftUnsetAreReadBackAsFalseAndSetOnesAsGiven) {
  auto plain = cookie("plain");
  auto flagged = cookie("flagged");
  flagged.secure = true;
  flagged.http_only = true;
  auto cleared = cookie("cleared");
  cleared.secure = false;
  cleared.http_only = false;
  // The checks below index by position: they count on `get_all` listing cookies in the order they
  // were first written.
  for (auto* c : {&plain, &flagged, &cleared}) ASSERT_TRUE(set(*c));
  auto got = all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].secure, false);
  EXPECT_EQ(got[0].http_only, false);
  EXPECT_EQ(got[1].secure, true);
  EXPECT_EQ(got[1].http_only, true);
  EXPECT_EQ(got[2].secure, false);
  EXPECT_EQ(got[2].http_only, false);
}

TEST_F(CookieStore, LifetimesSessionTimeAndMaxAge) {
  // Taken before the writes, so it is a lower bound for the time the store reads. The expiry of
  // "aged" must fall between this value plus 600 and a later reading plus 600.
  const auto now = now_unix();
  auto absent = cookie("absent");
  absent.expiry = fw::CookieExpiry::absent;
  auto dated = cookie("dated");
  dated.expiry = fw::CookieExpiry::at;
  dated.expires_unix = now + 3600;
  auto aged = cookie("aged");
  aged.max_age = 600;
  aged.expiry = fw::CookieExpiry::at;  // a max-age wins over an expiry
  aged.expires_unix = now - 10;
  auto huge = cookie("huge");
  // Added to the current time this would pass the top of the 64-bit range; the store has to stop
  // at the maximum instead.
  huge.max_age = std::numeric_limits<std::int64_t>::max();
  for (auto* c : {&absent, &dated, &aged, &huge}) ASSERT_TRUE(set(*c));
  auto got = all();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].expiry, fw::CookieExpiry::session);  // no lifetime given: the session
  EXPECT_EQ(got[1].expiry, fw::CookieExpiry::at);
  EXPECT_EQ(got[1].expires_unix, now + 3600);
  EXPECT_EQ(got[2].expiry, fw::CookieExpiry::at);
  EXPECT_GE(got[2].expires_unix, now + 600);
  EXPECT_LE(got[2].expires_unix, now_unix() + 600);
  EXPECT_EQ(got[3].expires_unix, std::numeric_limits<std::int64_t>::max());  // no overflow
  // A max-age is turned into a time when written, and only that time is read back.
  for (const auto& c : got) EXPECT_FALSE(c.max_age.has_value()) << c.name;

  // A max-age of zero or less, and an expiry already passed, remove the cookie they name.
  struct Ending {
    // The names repeat cookies set above with the same default domain and path, so each write hits
    // an existing one. `expires` counts only where `max_age` is empty.
    const char* name;
    std::optional<std::int64_t> max_age;
    std::int64_t expires;
  } endings[] = {{"absent", 0, 0}, {"dated", -5, 0}, {"aged", std::nullopt, now - 1}};
  for (const auto& e : endings) {
    auto c = cookie(e.name);
    c.max_age = e.max_age;
    if (!e.max_age) {
      c.expiry = fw::CookieExpiry::at;
      c.expires_unix = e.expires;
    }
    ASSERT_TRUE(set(c)) << e.name;
  }
  got = all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "huge");
}

TEST_F(CookieStore, DomainsThatDifferByOneLeadingDotNameOneCookie) {
  ASSERT_TRUE(set(cookie("sid", ".www.tamblor.com", "old")));
  ASSERT_TRUE(set(cookie("sid", "www.tamblor.com", "new")));         // replaces the dotted copy
  ASSERT_TRUE(set(cookie("sid", "..www.tamblor.com", "two dots")));  // another domain
  auto other_path = cookie("sid", "www.tamblor.com", "api");
  other_path.path = "/api";
  ASSERT_TRUE(set(other_path));
  auto got = all();
  ASSERT_EQ(got.size(), 3u);
  // The replacing write brings its own spelling of the domain, so the dot of the first write is
  // gone.
  EXPECT_EQ(got[0].domain, "www.tamblor.com");
  EXPECT_EQ(got[0].value, "new");
  EXPECT_EQ(got[1].value, "two dots");
  EXPECT_EQ(got[2].value, "api");

  ASSERT_TRUE(remove("sid", ".www.tamblor.com"));  // the undotted copy goes
  ASSERT_TRUE(remove("sid", "www.tamblor.com"));   // nothing left to remove: still a success
  got = all();
  // The cookie with two dots differs by domain and the one at "/api" by path, so neither removal
  // touches them.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, "two dots");
  EXPECT_EQ(got[1].value, "api");
}

}  // namespace
