// The poisonable mutex and the manual clock.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/poison_mutex.h"

namespace {

using namespace std::chrono_literals;

TEST(PoisonMutex, GuardsTheValue) {
  base::PoisonMutex<int> m(1);
  {
    // lock() gives a result around the guard, so the first star below unwraps the result and the
    // second reaches the int.
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    **g += 1;
  }
  // The temporary guard dies at the end of this statement, so the mutex is free again on the next
  // line.
  EXPECT_EQ(**m.lock(), 2);
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, AnExceptionWhileHoldingPoisonsIt) {
  base::PoisonMutex<std::vector<int>> m;
  try {
    auto g = m.lock();
    (*g)->push_back(1);
    // Unwinding destroys g before the handler runs, so the poisoning has already happened when it
    // is checked below.
    throw std::runtime_error("half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned");

  // An exception thrown and caught inside the scope does not poison it.
  base::PoisonMutex<int> n;
  {
    auto g = n.lock();
    try {
      throw 1;
    } catch (int) {
    }
  }
  EXPECT_FALSE(n.is_poisoned());
}

TEST(PoisonMutex, ExplicitPoisonAndRecovery) {
  base::PoisonMutex<int> m(5);
  (*m.lock()).poison();
  EXPECT_FALSE(m.lock().ok());
  {
    auto g = m.lock_ignoring_poison();
    EXPECT_EQ(*g, 5);
    *g = 0;
    // The reset takes the guard, so it happens while the mutex is still held and after the value
    // was repaired to 0; the next plain lock() succeeds and sees that 0.
    m.clear_poison(g);
  }
  EXPECT_EQ(**m.lock(), 0);
}

TEST(PoisonMutex, ExcludesOtherThreads) {
  base::PoisonMutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each increment locks for one statement only. With 4 threads of 10000 increments, a single
      // lost update would leave the sum below 40000.
      for (int i = 0; i < 10000; ++i) **m.lock() += 1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**m.lock(), 40000);
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  base::ManualClock clock;
  auto s0 = clock.steady_now();
  auto w0 = clock.system_now();
  clock.advance(90s);
  EXPECT_EQ(clock.steady_now() - s0, 90s);
  EXPECT_EQ(clock.system_now() - w0, 90s);
  clock.set_system(w0);  // the wall clock can go back; the steady one does not
  EXPECT_EQ(clock.system_now(), w0);
  EXPECT_EQ(clock.steady_now() - s0, 90s);
}

TEST(ManualClock, WaitEndsAtTheDeadlineOrWhenTheConditionHolds) {
  base::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  // Stays -1 until a waiter writes its outcome: 1 for a timeout, 0 when the condition held.
  int timed_out = -1;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    timed_out = clock.wait_for(cv, lock, 90s, [&] { return flag; }) ? 0 : 1;
  });
  // The clock may move only once the thread is waiting; an earlier advance would pass before the
  // 90s deadline was set, and the wait would then outlast the advances below.
  ASSERT_TRUE(clock.wait_for_waiters(1, 10s));
  clock.advance(89s);
  EXPECT_EQ(clock.waiters(), 1);  // not yet
  clock.advance(1s);
  waiter.join();
  EXPECT_EQ(timed_out, 1);

  std::thread second([&] {
    std::unique_lock lock(mu);
    timed_out = clock.wait_for(cv, lock, 90s, [&] { return flag; }) ? 0 : 1;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1, 10s));
  {
    // Setting the flag under mu keeps the change from falling between the waiter's check and its
    // sleep, where the notification would be missed.
    std::lock_guard l(mu);
    flag = true;
  }
  cv.notify_all();
  second.join();
  EXPECT_EQ(timed_out, 0);

  std::thread sleeper([&] { clock.sleep_for(150ms); });
  ASSERT_TRUE(clock.wait_for_waiters(1, 10s));
  clock.advance(150ms);
  sleeper.join();
}

TEST(RealClock, WaitsInRealTime) {
  auto& clock = base::real_clock();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  auto start = clock.steady_now();
  // The condition never holds, so only the deadline can end this wait, and the result is false.
  EXPECT_FALSE(clock.wait_for(cv, lock, 1ms, [] { return false; }));
  EXPECT_GE(clock.steady_now() - start, 1ms);
}

}  // namespace
