// Owners, limits, stale transfers and cancel tombstones, on the registry that uploads and
// downloads share, with a manual clock.
#include <gtest/gtest.h>

#include <memory>

#include "attachments/transfer_registry.h"

namespace {

using namespace desktop_attachments;
using namespace std::chrono_literals;

// Drives the shared registry through admission, cancelling, expiry and revocation, with time moved
// by hand. Each Record carries a shared flag that abort() sets, so a test holding a copy of the
// pointer can see an abort after the record has gone into the registry. The Registry fixture
// passes its own clock to each admit and cancel and turns the results into short strings.
// Cancelling an id that is not live leaves a tombstone, which a later begin of that id consumes,
// so the order of calls in each test matters.
struct Record : Owned {
  std::shared_ptr<bool> aborted = std::make_shared<bool>(false);
  void abort() const { *aborted = true; }
};

// In order: the code for a full registry, for a wrong owner or generation, and for a begin that
// meets its own tombstone.
constexpr KindCodes CODES{"BUSY", "OWNER_MISMATCH", "ABORTED"};

struct Registry {
  TransferRegistry<Record> r;
  Instant now = Instant{} + 1000h;
  // Returns the serial that admission hands out, which take and live need later together with the
  // id. When aborted is given, it receives the new record's flag before the record is handed over.
  base::Result<std::uint64_t> begin(const std::string& id, const std::string& owner = "main", std::uint64_t g = 1,
                                    std::shared_ptr<bool>* aborted = nullptr) {
    return r.admit(id, owner, g, CODES, now, [&] {
      Record rec;
      if (aborted) *aborted = rec.aborted;
      return rec;
    });
  }
  std::string cancel(const std::string& id, const std::string& owner = "main", std::uint64_t g = 1) {
    auto s = r.cancel(id, owner, g, CODES, now);
    return s.ok() ? "null" : s.error();
  }
  // Dereferences the lock's result without a check, so call it only while the pending lock is not
  // poisoned.
  std::size_t live() { return (*r.pending.lock())->entries.size(); }
};

std::string code(const base::Result<std::uint64_t>& r) { return r.ok() ? "ok" : r.error(); }

TEST(TransferRegistry, TombstonesAreObeyedWhateverTheirAgeAndBeforeTheLimit) {
  Registry t;
  EXPECT_EQ(t.cancel("a"), "null");
  EXPECT_EQ(t.cancel("a"), "null");  // replaced
  // Ten minutes is far beyond the 60 seconds after which a cancel drops old tombstones, yet begin
  // still obeys this one: it does not look at the age.
  t.now += 10min;
  EXPECT_EQ(code(t.begin("a")), "ABORTED");
  EXPECT_EQ(code(t.begin("a")), "ok");  // the tombstone went with the first begin

  EXPECT_EQ(t.cancel("b", "tray"), "null");
  EXPECT_EQ(code(t.begin("b", "main")), "OWNER_MISMATCH");
  // The generation is part of the ownership: the same window name with generation 2 does not match
  // a tombstone left by generation 1.
  EXPECT_EQ(t.cancel("c", "main", 1), "null");
  EXPECT_EQ(code(t.begin("c", "main", 2)), "OWNER_MISMATCH");

  // With "a" from main still live, these three from tray bring the total to 4. The limit is shared
  // between owners, so quick-add is refused below without having any transfer of its own.
  for (auto id : {"d", "e", "f"}) EXPECT_EQ(code(t.begin(id, "tray")), "ok");
  EXPECT_EQ(t.cancel("g"), "null");
  EXPECT_EQ(code(t.begin("g")), "ABORTED");  // 4 live, but the tombstone comes first
  EXPECT_EQ(code(t.begin("h", "quick-add")), "BUSY");
  EXPECT_EQ(code(t.begin("a")), "BUSY");
}

TEST(TransferRegistry, StaleAfterMoreThan600Seconds) {
  Registry t;
  std::shared_ptr<bool> first, second;
  ASSERT_TRUE(t.begin("a", "main", 1, &first).ok());
  t.now += 1ms;
  ASSERT_TRUE(t.begin("b", "main", 1, &second).ok());
  ASSERT_TRUE(t.begin("c").ok());
  ASSERT_TRUE(t.begin("d").ok());
  t.now += 600s;  // a: 600.001 s, b: exactly 600 s
  // Admission first aborts and drops the stale "a", leaving b, c and d. "e" then takes the fourth
  // place, which is why "f" is refused.
  EXPECT_EQ(code(t.begin("e")), "ok");
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(code(t.begin("f")), "BUSY");
}

TEST(TransferRegistry, CancelOwnersExpiryAndTheTombstoneLimit) {
  Registry t;
  std::shared_ptr<bool> aborted;
  ASSERT_TRUE(t.begin("live", "main", 1, &aborted).ok());
  EXPECT_EQ(t.cancel("live", "tray"), "OWNER_MISMATCH");
  EXPECT_EQ(t.cancel("live", "main", 2), "OWNER_MISMATCH");
  EXPECT_FALSE(*aborted);

  const Instant first = t.now;
  EXPECT_EQ(t.cancel("old"), "null");
  t.now += 100ms;
  // Together with "old" these make 128 tombstones, the limit. Replacing an existing one is refused
  // too once it is full, as "t5" shows.
  for (int i = 1; i < 128; ++i) EXPECT_EQ(t.cancel("t" + std::to_string(i)), "null");
  EXPECT_EQ(t.cancel("new"), "DESKTOP_CANCEL_BUSY");
  EXPECT_EQ(t.cancel("t5"), "DESKTOP_CANCEL_BUSY");
  EXPECT_EQ(t.cancel("live"), "null");  // a live transfer is still cancelled
  EXPECT_TRUE(*aborted);
  t.now = first + 59'900ms;
  EXPECT_EQ(t.cancel("new"), "DESKTOP_CANCEL_BUSY");  // 59.9 s: kept
  // Only "old" has reached 60 seconds; the others were left 100 ms later and are at 59.9. Dropping
  // it leaves 127, so "new" just fits.
  t.now = first + 60s;
  EXPECT_EQ(t.cancel("new"), "null");  // 60 s: "old" dropped
  EXPECT_EQ(code(t.begin("old")), "ok");
}

TEST(TransferRegistry, RemovalBySerialAndRevocation) {
  Registry t;
  auto first = t.begin("a");
  ASSERT_TRUE(first.ok());
  // Cancelling a live transfer removes it and leaves no tombstone, so the same id can begin again
  // at once.
  EXPECT_EQ(t.cancel("a"), "null");
  auto second = t.begin("a");
  ASSERT_TRUE(second.ok());
  // The first transfer's late removal leaves its successor alone.
  EXPECT_FALSE(t.r.take("a", *first).has_value());
  EXPECT_TRUE(t.r.live("a", *second));

  std::shared_ptr<bool> aborted;
  ASSERT_TRUE(t.begin("b", "main", 1, &aborted).ok());
  EXPECT_EQ(t.cancel("c"), "null");
  t.r.revoke(true);
  EXPECT_TRUE(*aborted);
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(code(t.begin("c")), "ok");  // no tombstone left
}

TEST(TransferRegistry, PoisonedLocksDuringRevocation) {
  for (bool hold : {true, false}) {
    Registry t;
    ASSERT_TRUE(t.begin("a").ok());
    EXPECT_EQ(t.cancel("b"), "null");
    // From here cancel and begin fail before changing anything, so "x" leaves no tombstone and "b"
    // is the only one that can be counted at the end.
    t.r.pending.lock_ignoring_poison().poison();
    EXPECT_EQ(t.cancel("x"), "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_EQ(code(t.begin("y")), "DESKTOP_STATE_UNAVAILABLE");
    // The flag matters only with the poisoned lock: in the test above, revoke(true) on a healthy
    // registry cleared the tombstones as well.
    t.r.revoke(hold);
    // Downloads keep their tombstones when the pending lock is poisoned; uploads drop them.
    EXPECT_EQ((*t.r.tombstones.lock())->size(), hold ? 1u : 0u) << hold;
  }
}

}  // namespace
