// Resolve and cancel of the same request racing from two threads, with submits, polls and
// cancels of other requests going on beside them. What the race must never do: let both
// win (resolve reported stored while the cancel's answer is what stays, or the other way
// round), let a cancel that came after a finished resolve replace its answer, let a resolve
// that came after a finished cancel be stored, or let a poll see an answer change once it
// has one. Built by the tsan preset too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "integrations/apple/function_interface.h"
#include "integrations/apple/queue.h"

namespace {

using app_intents::Json;

std::string take(char* s) {
  std::string out = s ? s : "<null>";
  tamblor_intents_free(s);
  return out;
}

std::string submit(const std::string& id) {
  return take(tamblor_intents_submit((R"({"requestId":")" + id + R"(","action":"open_today","payload":{}})").c_str()));
}

TEST(QueueRace, ResolveAndCancelOfOneRequestNeverBothWin) {
  app_intents::reset_queue_for_tests();
  const std::string pending = R"({"status":"pending"})";
  const std::string resolved = R"({"status":"success","data":{"id":"t"}})";
  const std::string canceled = base::json::compact(app_intents::failure("CANCELED", app_intents::CANCELED_MESSAGE));
  // Rounds of three kinds: the two at once; the resolve finished before the cancel starts;
  // the cancel finished before the resolve starts.
  enum class Order { together, resolve_first, cancel_first };
  for (int round = 0; round < 150; ++round) {
    const Order order = static_cast<Order>(round % 3);
    const std::string id = "r" + std::to_string(round);
    ASSERT_EQ(submit(id), pending);
    ASSERT_TRUE(app_intents::QUEUE().ready("u", "s").ok());

    std::atomic<bool> go{false}, resolve_done{false}, cancel_done{false};
    base::Status resolve_status;
    std::vector<std::string> seen;  // by the poller, in order
    std::string other_after_cancel;
    auto wait_for = [](const std::atomic<bool>& flag) {
      while (!flag.load()) std::this_thread::yield();
    };
    std::thread page([&] {
      wait_for(go);
      if (order == Order::cancel_first) wait_for(cancel_done);
      resolve_status = app_intents::QUEUE().resolve(id, "u", "s", Json::parse(resolved));
      resolve_done.store(true);
    });
    std::thread module([&] {
      wait_for(go);
      if (order == Order::resolve_first) wait_for(resolve_done);
      tamblor_intents_cancel(id.c_str());
      cancel_done.store(true);
    });
    std::thread poller([&] {
      wait_for(go);
      for (int i = 0; i < 20; ++i) seen.push_back(take(tamblor_intents_poll(id.c_str())));
    });
    std::thread other([&] {
      wait_for(go);
      const std::string other_id = "other" + std::to_string(round);
      submit(other_id);
      tamblor_intents_cancel(other_id.c_str());
      other_after_cancel = take(tamblor_intents_poll(other_id.c_str()));
    });
    go.store(true);
    page.join();
    module.join();
    poller.join();
    other.join();

    SCOPED_TRACE("round " + std::to_string(round));
    const std::string final_answer = take(tamblor_intents_poll(id.c_str()));
    // Exactly one side won, and the stored answer is the winner's.
    if (resolve_status.ok()) {
      EXPECT_EQ(final_answer, resolved);
    } else {
      EXPECT_EQ(resolve_status.error(), "Request already completed or expired");
      EXPECT_EQ(final_answer, canceled);
    }
    // Whoever finished before the other began has won.
    if (order == Order::resolve_first) {
      EXPECT_TRUE(resolve_status.ok()) << "a cancel after the resolve replaced its answer";
    }
    if (order == Order::cancel_first) {
      EXPECT_FALSE(resolve_status.ok()) << "a resolve after the cancel was stored";
    }
    // A poll sees pending until the answer, then only that answer.
    bool answered = false;
    for (const auto& a : seen) {
      if (a == pending) {
        EXPECT_FALSE(answered) << "pending again after an answer";
        continue;
      }
      EXPECT_EQ(a, final_answer) << "a poll saw an answer that did not stay";
      answered = true;
    }
    EXPECT_EQ(take(tamblor_intents_poll(id.c_str())), final_answer) << "the answer changed after the race";
    // A cancel of another request, racing with all of this, took effect at once.
    EXPECT_EQ(other_after_cancel, canceled);
  }
}

}  // namespace
