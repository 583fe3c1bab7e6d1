// The qualification: its generations, the gate, and the revocations.
#include "fixture.h"

namespace bridge_test {
namespace {

// Qualify and revoke step one shared counter, so a number once given is not given again. The first
// qualify gives 1, the revoke takes 2 and the next qualify gives 3. Two revokes in a row take 4
// and 5, though the second finds nothing qualified, and the last qualify gives 6.
TEST(Qualify, GenerationsAdvanceOnQualifyAndRevoke) {
  BridgeApp t;
  EXPECT_EQ(t.qualify(), 1u);
  t.http().revoke();
  EXPECT_EQ(t.qualify(), 3u);
  t.http().revoke();
  t.http().revoke();
  EXPECT_EQ(t.qualify(), 6u);
}

// An origin that does not parse as a URL answers INVALID_ORIGIN, and one that parses but is
// written differently from its own serialisation answers INVALID_QUALIFICATION. The last two rows
// fix the order: with an empty owner, "nope" still gets the origin's code, so the origin is parsed
// before the owner is judged.
TEST(Qualify, TheOriginMustBeItsOwnSerialisation) {
  BridgeApp t;
  struct Case {
    const char* owner;
    const char* origin;
    const char* code;
  } cases[] = {
      {"o", "https://www.tamblor.com/", "DESKTOP_INVALID_QUALIFICATION"},
      {"o", "https://www.tamblor.com:443", "DESKTOP_INVALID_QUALIFICATION"},
      {"o", "https://WWW.tamblor.com", "DESKTOP_INVALID_QUALIFICATION"},
      {"o", "https://u:p@www.tamblor.com", "DESKTOP_INVALID_QUALIFICATION"},
      {"o", "ftp://www.tamblor.com", "DESKTOP_INVALID_QUALIFICATION"},
      {"o", "www.tamblor.com", "DESKTOP_INVALID_ORIGIN"},
      {"", "nope", "DESKTOP_INVALID_ORIGIN"},
      {"", "https://www.tamblor.com", "DESKTOP_INVALID_QUALIFICATION"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.http().qualify(c.owner, c.origin).error(), c.code) << c.origin;
  // A failed qualify changes nothing: the first good one is still generation 1.
  EXPECT_EQ(t.qualify(), 1u);
  // Plain http and an explicit port that is not the scheme's default both pass, since this text is
  // already its own serialisation.
  EXPECT_EQ(*t.http().qualify("o", "http://localhost:3000"), 2u);
}

TEST(Gate, CallerFirstThenQualificationAndGeneration) {
  BridgeApp t;
  auto login = t.window("desktop-login", BASE + "/desktop-login");
  auto remote = t.window("tray", BASE + "/today");
  auto named = t.window("quick-add", "tamblor://user@localhost/today");
  // Nothing is qualified yet and 0 is no generation, still the answer is about the caller: the
  // caller's check comes before the state is looked at.
  for (auto* w : {&login, &remote, &named})
    EXPECT_EQ(desktop_http::qualification(t.app, *w, 0).error(), "DESKTOP_CALLER_DENIED") << w->label();
  // The main window passes the caller's check, so the missing qualification is the next thing to
  // be reported.
  EXPECT_EQ(desktop_http::qualification(t.app, t.main, 0).error(), "DESKTOP_NOT_QUALIFIED");
  const auto g = t.qualify();
  auto copy = desktop_http::qualification(t.app, t.main, g);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->owner_id, "owner-1");
  // The gate lets an unverified qualification through; whoever needs verification has to look at
  // this flag in the copy.
  EXPECT_FALSE(copy->remote_auth_verified);
  auto ported = t.window("tray2", "tamblor://localhost:99/x");
  EXPECT_EQ(desktop_http::qualification(t.app, ported, g).error(), "DESKTOP_CALLER_DENIED");  // not a business label
  // Qualifying again steps the counter from 1 to 2, which makes the g held here stale.
  t.qualify();
  EXPECT_EQ(desktop_http::qualification(t.app, t.main, g).error(), "DESKTOP_GENERATION_CHANGED");
}

TEST(Gate, AnotherBaseUrlIsAnotherGeneration) {
  BridgeApp t;
  // This goes to the state directly with another origin than the application's. The generation
  // passed to the gate below is the current one, so the refusal comes from the base URL alone.
  auto g = *t.http().qualify("o", "https://staging.example");
  EXPECT_EQ(desktop_http::qualification(t.app, t.main, g).error(), "DESKTOP_GENERATION_CHANGED");
  EXPECT_EQ(desktop_http::local_attachment_owner(t.app, t.main, g).error(), "DESKTOP_GENERATION_CHANGED");
  g = t.qualify("o2");
  EXPECT_EQ(*desktop_http::local_attachment_owner(t.app, t.main, g), "o2");  // verification not needed
}

TEST(Revocations, SignOutKeepsItsOwnEntryRejectNarrowsTheCurrentOne) {
  BridgeApp t;
  const auto g = t.qualify();
  // These handles stay outside the state, so the test can still ask whether a task was aborted
  // after its entry is gone.
  bridge_tasks::TaskHandle mine(bridge_tasks::new_signal()), other(bridge_tasks::new_signal());
  {
    // revoke_for_signout takes the state already unlocked by its caller, so the guard is held over
    // all the steps in this block.
    auto guard = t.http().inner.lock();
    (*guard)->in_flight["signout"] = {"main", g, mine, 1};
    (*guard)->in_flight["other"] = {"tray", g + 5, other, 2};
    // A wrong generation is refused before anything changes; both entries are still there
    // afterwards.
    EXPECT_EQ(desktop_http::revoke_for_signout(**guard, g + 1, "signout").error(), "DESKTOP_GENERATION_CHANGED");
    EXPECT_EQ((*guard)->in_flight.size(), 2u);
    // The sign-out's own request has to outlive the revocation it causes, so its id is spared. The
    // other entry goes although its window and its generation (g + 5) differ: neither is compared.
    ASSERT_TRUE(desktop_http::revoke_for_signout(**guard, g, "signout").ok());
    EXPECT_EQ((*guard)->in_flight.size(), 1u);
    EXPECT_TRUE((*guard)->in_flight.count("signout"));
    EXPECT_FALSE((*guard)->qualification.has_value());
    EXPECT_EQ((*guard)->generation_counter, g + 1);
    // The first call removed the qualification, so a repeat with the same g reports that it is
    // missing, not that the generation changed.
    EXPECT_EQ(desktop_http::revoke_for_signout(**guard, g, "signout").error(), "DESKTOP_NOT_QUALIFIED");
    (*guard)->in_flight.clear();
  }
  EXPECT_TRUE(other.aborted());
  EXPECT_FALSE(mine.aborted());

  const auto g2 = t.qualify();
  t.verify();
  // g was 1, the sign-out took 2 and g2 is 3. A rejection that belongs to generation 2 comes too
  // late and must not undo the verification of 3.
  desktop_http::reject_remote_auth(t.app, g2 - 1);
  EXPECT_TRUE(t.current().remote_auth_verified);
  // With the current generation the verification and the cookie identity go, while the
  // qualification itself can still be read.
  desktop_http::reject_remote_auth(t.app, g2);
  EXPECT_FALSE(t.current().remote_auth_verified);
  EXPECT_FALSE(t.current().cookie_identity.has_value());
}

TEST(Revocations, QualifyAbortsEveryRequestAndClearsTombstones) {
  BridgeApp t;
  const auto g = t.qualify();
  bridge_tasks::TaskHandle task(bridge_tasks::new_signal());
  {
    // The entries are put in by hand. The block ends before the next qualify, which needs this
    // same lock.
    auto guard = t.http().inner.lock();
    (*guard)->in_flight["a"] = {"main", g, task, 1};
    (*guard)->cancelled["b"] = {"main", g};
  }
  t.qualify();
  EXPECT_TRUE(task.aborted());
  auto guard = t.http().inner.lock();
  EXPECT_TRUE((*guard)->in_flight.empty());
  EXPECT_TRUE((*guard)->cancelled.empty());
}

TEST(Revocations, PoisonedLockAnswersUnavailableAndRevokesNothing) {
  BridgeApp t;
  t.qualify();
  { (*t.http().inner.lock()).poison(); }
  // 1 is the current generation and the caller is allowed, so the poisoned lock is the only reason
  // left for the refusal.
  EXPECT_EQ(desktop_http::qualification(t.app, t.main, 1).error(), "DESKTOP_STATE_UNAVAILABLE");
  EXPECT_EQ(t.http().qualify("o", BASE).error(), "DESKTOP_STATE_UNAVAILABLE");
  t.http().revoke();  // quietly nothing
  // Looking past the poison shows the qualification made at the start: neither the failed qualify
  // nor the revoke wrote to the state.
  auto g = t.http().inner.lock_ignoring_poison();
  EXPECT_TRUE(g->qualification.has_value());
  t.http().inner.clear_poison(g);
}

}  // namespace
}  // namespace bridge_test
