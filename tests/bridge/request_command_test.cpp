// The request command and its cancellation: ids, tombstones, the limit of 64 and aborts.
#include "bridge/execute.h"
#include "fixture.h"

namespace bridge_test {
namespace {

using test_support::Response;

// An application ready to send: qualified, then verified. The order matters, because a fresh
// qualification starts unverified.
struct Ready : BridgeApp {
  Ready() {
    session_cookie("SECRET-c");
    generation = qualify();
    verify();
  }
  // Starts a request whose answer the test collects later.
  std::shared_ptr<std::optional<desktop_bridge::EncodedAnswer>> start(const std::string& id, const std::string& path,
                                                                      fw::Window* from = nullptr) {
    // The slot and the mutex are shared with the callback, so both stay alive if an answer comes
    // after the test has let go of them.
    auto slot = std::make_shared<std::optional<desktop_bridge::EncodedAnswer>>();
    auto mu = mutex;
    fw::Window w = from ? *from : main;
    desktop_bridge::desktop_http_request(app, w, make_request(generation, path, "GET", id),
                                         [slot, mu](desktop_bridge::EncodedAnswer a) {
                                           // The answer may be delivered on another thread than
                                           // the one that polls the slot, so both sides take this
                                           // mutex.
                                           std::lock_guard lock(*mu);
                                           *slot = std::move(a);
                                         });
    return slot;
  }
  // Waits for the answer of a request begun with start. The lock is taken afresh for each look at
  // the slot, so that the callback can get in between two looks.
  desktop_bridge::EncodedAnswer finish(const std::shared_ptr<std::optional<desktop_bridge::EncodedAnswer>>& slot) {
    auto mu = mutex;
    EXPECT_TRUE(pump_until([&] {
      std::lock_guard lock(*mu);
      return slot->has_value();
    }));
    std::lock_guard lock(*mu);
    // This copies the answer and leaves the slot filled. If the wait ran out, the error "<no
    // answer>" stands in and matches none of the expected codes.
    return slot->value_or(base::err("<no answer>"));
  }
  // The lock is held for this one expression; a test must not call this, or tombstones, while it
  // holds a guard of its own.
  std::size_t in_flight() { return (*http().inner.lock())->in_flight.size(); }
  std::size_t tombstones() { return (*http().inner.lock())->cancelled.size(); }
  desktop_bridge::JsonAnswer cancel(const std::string& id, std::uint64_t g, fw::Window* from = nullptr) {
    return desktop_bridge::desktop_http_cancel(app, from ? *from : main, id, g);
  }

  // Set once by the constructor. A test that qualifies or revokes afterwards holds a stale number
  // here.
  std::uint64_t generation = 0;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

TEST(RequestCommand, IdLengthInBytes) {
  Ready t;
  t.server.route("/api/trpc/x", Response::text(200, "ok"));
  EXPECT_TRUE(t.request(make_request(t.generation, "/api/trpc/x", "GET", std::string(100, 'a'))).ok());
  std::string wide;
  // 34 characters of three bytes each make 102 bytes: over the limit of 100 if bytes are counted,
  // well under it if characters were.
  for (int i = 0; i < 34; ++i) wide += "\xe4\xb8\xad";
  for (const std::string& id : {std::string(), std::string(101, 'a'), wide})
    EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/x", "GET", id))), "DESKTOP_REQUEST_ID_INVALID");
}

TEST(RequestCommand, CancelBeforeTheRequestLeavesATombstone) {
  Ready t;
  auto tray = t.window("tray", PAGE);
  t.server.route("/api/trpc/x", Response::text(200, "ok"));
  // No request has this id yet, so the cancel is answered as a success and remembered as a
  // tombstone for the request to come.
  EXPECT_TRUE(t.cancel("early", t.generation).ok());
  // A request refused by the gate does not consume it.
  EXPECT_EQ(error_of(t.request(make_request(t.generation + 7, "/api/trpc/x", "GET", "early"))),
            "DESKTOP_GENERATION_CHANGED");
  // This request meets the tombstone and uses it up. It ends before anything is sent, as the
  // server's empty list shows, and the same id then works normally.
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/x", "GET", "early"))), "DESKTOP_REQUEST_ABORTED");
  EXPECT_EQ(t.server.requests().size(), 0u);
  EXPECT_TRUE(t.request(make_request(t.generation, "/api/trpc/x", "GET", "early")).ok());

  EXPECT_TRUE(t.cancel("other", t.generation, &tray).ok());
  EXPECT_TRUE(t.cancel("other", t.generation).ok());  // the second cancel's owner counts
  // The second cancel replaced the first one's entry under the same id, so there is one tombstone
  // and it belongs to the main window.
  EXPECT_EQ(t.tombstones(), 1u);
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/x", "GET", "other"), &tray)),
            "DESKTOP_REQUEST_OWNER_MISMATCH");
  // The mismatch used up the tombstone as well: it is removed even when the request comes from
  // another window than the cancel did.
  EXPECT_EQ(t.tombstones(), 0u);
}

TEST(RequestCommand, TombstoneLimitAndIdsNoRequestCouldCarry) {
  Ready t;
  // Answered, but nothing is kept: no request could ever consume them.
  EXPECT_TRUE(t.cancel("", t.generation).ok());
  // 101 bytes is one more than a request id may have.
  EXPECT_TRUE(t.cancel(std::string(101, 'x'), t.generation).ok());
  EXPECT_EQ(t.tombstones(), 0u);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(t.cancel("id" + std::to_string(i), t.generation).ok());
  EXPECT_EQ(error_of(t.cancel("one-more", t.generation)), "DESKTOP_CANCEL_BUSY");
  // id5 already has a tombstone, but at 128 the limit is checked first, so even a repeated cancel
  // that would add no entry is refused.
  EXPECT_EQ(error_of(t.cancel("id5", t.generation)), "DESKTOP_CANCEL_BUSY");
  // A new generation drops the tombstones, which frees the room again.
  t.qualify();
  EXPECT_EQ(t.tombstones(), 0u);
}

TEST(RequestCommand, SixtyFourInFlightThenBusyCancelAndRevocation) {
  Ready t;
  auto gate = std::make_shared<test_support::Gate>();
  Response held = Response::text(200, "late");
  // The server holds back even the head of its answer, so none of the 64 requests can finish by
  // itself and free a place.
  held.stall_before_head = gate;
  t.server.route("/api/trpc/held", held);
  std::vector<std::shared_ptr<std::optional<desktop_bridge::EncodedAnswer>>> slots;
  for (int i = 0; i < 64; ++i) slots.push_back(t.start("h" + std::to_string(i), "/api/trpc/held"));
  // Waiting until the server has seen all 64 makes sure that the later cancels hit requests
  // already sent, not ones still starting.
  ASSERT_TRUE(t.pump_until([&] { return t.server.requests().size() >= 64; }, 30s));
  EXPECT_EQ(t.in_flight(), 64u);
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/held", "GET", "h65"))), "DESKTOP_REQUEST_BUSY");
  // h3 is in flight already; a duplicate id gets the same code as a full table.
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/held", "GET", "h3"))), "DESKTOP_REQUEST_BUSY");
  // A tombstone is still answered at the limit.
  ASSERT_TRUE(t.cancel("late", t.generation).ok());
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/trpc/held", "GET", "late"))),
            "DESKTOP_REQUEST_ABORTED");

  auto tray = t.window("tray", PAGE);
  // The owner and the generation are both checked before an abort, so neither of these two calls
  // touches h0.
  EXPECT_EQ(error_of(t.cancel("h0", t.generation, &tray)), "DESKTOP_REQUEST_OWNER_MISMATCH");
  EXPECT_EQ(error_of(t.cancel("h0", t.generation + 1)), "DESKTOP_GENERATION_CHANGED");
  // One abort frees one place, 64 to 63, and the others go on.
  ASSERT_TRUE(t.cancel("h1", t.generation).ok());
  EXPECT_EQ(error_of(t.finish(slots[1])), "DESKTOP_REQUEST_ABORTED");
  EXPECT_EQ(t.in_flight(), 63u);

  t.http().revoke();
  // Slot 1 was collected above. The gate is still closed here, so these answers come from the
  // revocation and not from the server.
  for (int i = 2; i < 64; ++i) EXPECT_EQ(error_of(t.finish(slots[i])), "DESKTOP_REQUEST_ABORTED") << i;
  EXPECT_EQ(t.in_flight(), 0u);
  gate->open();
  // h0 survived the other window's cancel until the revocation.
  EXPECT_EQ(error_of(t.finish(slots[0])), "DESKTOP_REQUEST_ABORTED");
}

TEST(RequestCommand, AnIdIsFreeAgainAtOnceAfterItsCancel) {
  Ready t;
  auto gate = std::make_shared<test_support::Gate>();
  Response held = Response::text(200, "first");
  // The first answer stops after its head and before any byte of its body, so the cancel finds the
  // request in the middle of reading.
  held.stall_in_body = gate;
  held.stall_after_bytes = 0;
  t.server.route("/api/trpc/a", held);
  auto second_gate = std::make_shared<test_support::Gate>();
  Response held2 = Response::text(200, "second");
  held2.stall_before_head = second_gate;
  t.server.route("/api/trpc/b", held2);

  auto first = t.start("same", "/api/trpc/a");
  ASSERT_TRUE(t.pump_until([&] { return gate->reached() > 0; }));
  ASSERT_TRUE(t.cancel("same", t.generation).ok());
  EXPECT_EQ(error_of(t.finish(first)), "DESKTOP_REQUEST_ABORTED");
  auto second = t.start("same", "/api/trpc/b");
  // The successor must have reached the server before the first answer is let go, so that both are
  // at work at once.
  ASSERT_TRUE(t.pump_until([&] { return second_gate->reached() > 0; }));
  // The cancelled request's remains may now wind down while its successor runs under the same id.
  // A clean-up that removed entries by id alone would take the successor's entry, and its cancel
  // below would then find nothing to abort.
  gate->open();
  EXPECT_TRUE(bridge_tasks::running() >= 1);
  EXPECT_EQ(t.in_flight(), 1u);  // the successor's entry is still there, cancellable
  ASSERT_TRUE(t.cancel("same", t.generation).ok());
  EXPECT_EQ(error_of(t.finish(second)), "DESKTOP_REQUEST_ABORTED");
  second_gate->open();
}

TEST(RequestCommand, ExecutionFailuresRemoveTheEntry) {
  Ready t;
  // The path is refused after the gate has been passed. The entry has to go on this way out too,
  // or the id would stay taken.
  EXPECT_EQ(error_of(t.request(make_request(t.generation, "/api/nope", "GET", "p"))), "DESKTOP_PATH_DENIED");
  EXPECT_EQ(t.in_flight(), 0u);
  EXPECT_TRUE(t.cancel("p", t.generation).ok());
  EXPECT_EQ(t.tombstones(), 1u);  // not in flight any more: the cancel is remembered
}

// The body's room in the budget of all answers in flight goes with the answer: a task that
// has ended still has its answer on the way to the page, and that answer still takes memory.
TEST(RequestCommand, AnAnswerKeepsItsBodysRoomUntilItIsDropped) {
  Ready t;
  constexpr std::size_t SIZE = 100'000;
  t.server.route("/api/trpc/held", Response::text(200, std::string(SIZE, 'x')));
  // The budget is shared by the whole process, so the exact numbers below hold only while no other
  // answer is alive.
  auto& budget = desktop_http::ResponseBudget::shared();
  {
    auto slot = t.start("held", "/api/trpc/held");
    auto answer = t.finish(slot);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // Once no task is running, whatever is still in use is held by the answer and not by the
    // request's task.
    ASSERT_TRUE(bridge_tasks::wait_idle(30s));
    EXPECT_EQ(budget.in_use(), SIZE);
    // finish returned a copy, so two answers existed and yet SIZE was counted once: copies share
    // one hold. Dropping the slot's copy leaves the local one holding the room, and the end of the
    // block drops that.
    slot->reset();
    EXPECT_EQ(budget.in_use(), SIZE);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace bridge_test
