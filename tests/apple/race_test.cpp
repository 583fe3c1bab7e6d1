// Resolve and cancel of the same request racing from two threads, with submits and polls of
// other requests going on beside them: exactly one of the two answers is stored, and every
// poll sees pending or that answer. Built by the tsan preset too.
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

TEST(QueueRace, ResolveAndCancelOfOneRequestStoreExactlyOneAnswer) {
  app_intents::reset_queue_for_tests();
  const std::string resolved = R"({"status":"success","data":{"id":"t"}})";
  const std::string canceled = base::json::compact(app_intents::failure("CANCELED", app_intents::CANCELED_MESSAGE));
  int resolve_won = 0, cancel_won = 0;
  for (int round = 0; round < 100; ++round) {
    const std::string id = "r" + std::to_string(round);
    ASSERT_EQ(
        take(tamblor_intents_submit((R"({"requestId":")" + id + R"(","action":"open_today","payload":{}})").c_str())),
        R"({"status":"pending"})");
    ASSERT_TRUE(app_intents::QUEUE().ready("u", "s").ok());

    std::atomic<bool> go{false};
    base::Status resolve_status;
    std::thread page([&] {
      while (!go.load()) std::this_thread::yield();
      resolve_status = app_intents::QUEUE().resolve(id, "u", "s", Json::parse(resolved));
    });
    std::thread module([&] {
      while (!go.load()) std::this_thread::yield();
      tamblor_intents_cancel(id.c_str());
    });
    std::thread poller([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        const std::string a = take(tamblor_intents_poll(id.c_str()));
        EXPECT_TRUE(a == R"({"status":"pending"})" || a == resolved || a == canceled) << a;
      }
    });
    std::thread other([&] {
      while (!go.load()) std::this_thread::yield();
      const std::string other_id = "other" + std::to_string(round);
      take(tamblor_intents_submit(
          (R"({"requestId":")" + other_id + R"(","action":"open_today","payload":{}})").c_str()));
      tamblor_intents_cancel(other_id.c_str());
    });
    go.store(true);
    page.join();
    module.join();
    poller.join();
    other.join();

    const std::string final_answer = take(tamblor_intents_poll(id.c_str()));
    if (resolve_status.ok()) {
      EXPECT_EQ(final_answer, resolved);
      ++resolve_won;
    } else {
      EXPECT_EQ(resolve_status.error(), "Request already completed or expired");
      EXPECT_EQ(final_answer, canceled);
      ++cancel_won;
    }
  }
  EXPECT_EQ(resolve_won + cancel_won, 100);
}

}  // namespace
