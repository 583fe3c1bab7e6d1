// The attachment context and its re-check, and the guarded write's refusals.
#include <thread>

#include "bridge/attachment_context.h"
#include "bridge/execute.h"
#include "fixture.h"

namespace bridge_test {
namespace {

// Runs `work` on a thread of its own while the main loop is pumped.
template <class T>
T off_main(BridgeApp& t, std::function<T()> work) {
  std::optional<T> out;
  std::mutex mu;
  std::thread th([&] {
    T v = work();
    std::lock_guard lock(mu);
    out = std::move(v);
  });
  t.pump_until([&] {
    std::lock_guard lock(mu);
    return out.has_value();
  });
  th.join();
  return std::move(*out);
}

struct Context : BridgeApp {
  Context() {
    session_cookie("SECRET-s1");
    generation = qualify();
    verify();
  }
  base::Result<desktop_http::AttachmentContext> take() {
    return off_main<base::Result<desktop_http::AttachmentContext>>(
        *this, [&] { return desktop_http::attachment_context(app, main, generation); });
  }
  base::Status validate(const desktop_http::AttachmentContext& c) {
    return off_main<base::Status>(*this, [&] { return desktop_http::validate_attachment_context(app, main, c); });
  }
  std::uint64_t generation = 0;
};

TEST(AttachmentContext, TakenFromTheVerifiedQualification) {
  Context t;
  auto c = t.take();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->owner_id, "owner-1");
  EXPECT_EQ(c->cookie_header, "__Secure-better-auth.session_token=SECRET-s1");
  EXPECT_EQ(c->generation, t.generation);

  // Other cookies do not matter; the holder's header stays as it was taken.
  fw::Cookie theme;
  theme.name = "theme";
  theme.value = "x";
  theme.domain = HOST;
  t.set_cookie(theme);
  EXPECT_TRUE(t.validate(*c).ok());

  // A replaced session: unverified while the qualification records the old one, another
  // identity once it was verified again.
  t.session_cookie("SECRET-s2");
  EXPECT_EQ(t.validate(*c).error(), "DESKTOP_REMOTE_AUTH_REQUIRED");
  t.verify();
  EXPECT_EQ(t.validate(*c).error(), "DESKTOP_ATTACHMENT_IDENTITY_CHANGED");

  desktop_http::reject_remote_auth(t.app, t.generation);
  EXPECT_EQ(t.validate(*c).error(), "DESKTOP_REMOTE_AUTH_REQUIRED");
  t.qualify();
  EXPECT_EQ(t.validate(*c).error(), "DESKTOP_GENERATION_CHANGED");
}

TEST(AttachmentContext, NotVerifiedReadsNoCookieRevokedDuringTheRead) {
  Context t;
  desktop_http::reject_remote_auth(t.app, t.generation);
  t.control().cookies_fail_next("would fail a read");
  EXPECT_EQ(t.take().error(), "DESKTOP_REMOTE_AUTH_REQUIRED");
  t.verify();
  t.control().cookies_fail_next("read failed");  // the read above never happened
  EXPECT_EQ(t.take().error(), "DESKTOP_COOKIE_READ_FAILED");

  t.control().cookies_hold(true);
  std::optional<base::Result<desktop_http::AttachmentContext>> got;
  std::mutex mu;
  std::thread th([&] {
    auto r = desktop_http::attachment_context(t.app, t.main, t.generation);
    std::lock_guard lock(mu);
    got = std::move(r);
  });
  t.pump_until([] { return false; }, 50ms);  // the read is held by the store
  t.http().revoke();
  t.control().cookies_hold(false);
  t.control().cookies_release();
  t.pump_until([&] {
    std::lock_guard lock(mu);
    return got.has_value();
  });
  th.join();
  EXPECT_EQ(got->error(), "DESKTOP_NOT_QUALIFIED");
}

TEST(GuardedWrite, RefusedAfterRevocationAndWhenTheStoreFails) {
  Context t;
  auto url = *base::Url::parse(BASE + "/api/trpc");
  desktop_cookies::CookieRecord c;
  c.name = "theme";
  c.value = "new";
  c.domain = HOST;
  c.path = "/";
  auto expected = desktop_http::cookie_identity(desktop_cookies::filter(t.store_cookies(), url));
  auto write = [&](std::uint64_t generation) {
    auto guard = std::make_shared<desktop_http::BridgeWriteGuard>(t.app, "main", generation);
    return off_main<base::Status>(
        t, [&] { return desktop_cookies::write_guarded(t.app, t.main.webview(), url, c, false, expected, guard); });
  };
  EXPECT_EQ(write(t.generation + 1).error(), "DESKTOP_GENERATION_CHANGED");
  EXPECT_FALSE(t.cookie_value("theme").has_value());
  auto other = expected;
  other[0] ^= 1;
  {
    auto guard = std::make_shared<desktop_http::BridgeWriteGuard>(t.app, "main", t.generation);
    auto r = off_main<base::Status>(
        t, [&] { return desktop_cookies::write_guarded(t.app, t.main.webview(), url, c, false, other, guard); });
    EXPECT_EQ(r.error(), "DESKTOP_AUTH_CHANGED_DURING_REQUEST");
  }

  // The store's read passes, then the store refuses the write itself.
  t.control().cookies_hold(true);
  std::optional<base::Status> got;
  std::mutex mu;
  auto guard = std::make_shared<desktop_http::BridgeWriteGuard>(t.app, "main", t.generation);
  std::thread th([&] {
    auto r = desktop_cookies::write_guarded(t.app, t.main.webview(), url, c, false, expected, guard);
    std::lock_guard lock(mu);
    got = std::move(r);
  });
  t.pump_until([] { return false; }, 50ms);
  t.control().cookies_hold(false);
  t.control().cookies_release();               // the read runs; its answer is queued
  t.control().cookies_fail_next("disk full");  // and the write that follows fails
  t.pump_until([&] {
    std::lock_guard lock(mu);
    return got.has_value();
  });
  th.join();
  EXPECT_EQ(got->error(), "DESKTOP_COOKIE_WRITE_FAILED");
  EXPECT_TRUE(write(t.generation).ok());
  EXPECT_EQ(t.cookie_value("theme"), "new");
  // A page that left the bundle.
  t.control().page_load("main", BASE + "/today", fw::PageLoadStage::Started);
  EXPECT_EQ(write(t.generation).error(), "DESKTOP_CALLER_DENIED");
}

}  // namespace
}  // namespace bridge_test
