#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/channel.h"
#include "framework/pools.h"
#include "test_support.h"

namespace {

using fwtest::deadline;

TEST(QueueLoop, PostAndWaitFromAWorkerRunsOnMainAndReturnsAfterwards) {
  fw::QueueLoop loop;
  fw::ThreadPool pool(2);
  std::atomic<bool> waited_ok{false};
  std::thread::id ran_on;
  std::atomic<bool> done{false};
  pool.spawn([&] {
    waited_ok = loop.post_and_wait([&] { ran_on = std::this_thread::get_id(); });
    loop.post([&] { done = true; });  // spin_until re-checks after each job
  });
  ASSERT_TRUE(loop.spin_until([&] { return done.load(); }, deadline()));
  EXPECT_TRUE(waited_ok);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(loop.is_main_thread());
}

TEST(QueueLoop, PostAndWaitEndsWhenTheLoopClosesOrStopIsRequested) {
  fw::QueueLoop loop;
  {
    std::stop_source stop;
    std::promise<bool> result;
    std::thread t([&] { result.set_value(loop.post_and_wait([] {}, stop.get_token())); });
    stop.request_stop();  // the main thread never pumps: only the stop can end the wait
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(fwtest::kWait), std::future_status::ready);
    EXPECT_FALSE(f.get());
    t.join();
  }
  {
    std::promise<bool> result;
    std::atomic<bool> ran{false};
    std::thread t([&] { result.set_value(loop.post_and_wait([&] { ran = true; })); });
    // Whether the job is queued before or after the close, it is destroyed unrun and the
    // waiter learns so.
    auto f = result.get_future();
    loop.close();
    ASSERT_EQ(f.wait_for(fwtest::kWait), std::future_status::ready);
    EXPECT_FALSE(f.get());
    EXPECT_FALSE(ran);
    t.join();
  }
}

TEST(QueueLoop, JobsAfterCloseAreDroppedUnrun) {
  fw::QueueLoop loop;
  loop.close();
  auto token = std::make_shared<int>(1);
  loop.post([token] { ADD_FAILURE() << "ran after close"; });
  EXPECT_EQ(token.use_count(), 1);  // the job and its captures were destroyed
  EXPECT_EQ(loop.pump(), 0u);
}

TEST(QueueLoop, QuitEndsRunAndSpinUntilHonoursItsDeadline) {
  fw::QueueLoop loop;
  int n = 0;
  loop.post([&] { ++n; });
  loop.post([&] { loop.quit(); });
  loop.run();
  EXPECT_EQ(n, 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.spin_until([] { return false; }, start + std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now(), start + std::chrono::milliseconds(20));
}

TEST(StopPool, ShutdownRequestsStopAndWaitsForEveryJob) {
  fw::StopPool pool;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    pool.spawn([&ended](std::stop_token stop) {
      // Blocks until stop: a wait on a channel no one ever writes to.
      auto [never_tx, never_rx] = fw::make_channel<int>(1);
      std::optional<int> v;
      EXPECT_EQ(never_rx.recv(v, stop), fw::RecvStatus::stopped);
      ++ended;
    });
  }
  pool.shutdown();
  EXPECT_EQ(ended, 3);
  bool ran = false;
  pool.spawn([&](std::stop_token) { ran = true; });  // dropped after shutdown
  EXPECT_FALSE(ran);
}

TEST(Channel, CapacityOneHoldsOneValueAndSendWaitsForRoom) {
  auto [tx, rx] = fw::make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));                                     // full
  std::thread t([tx = tx]() mutable { EXPECT_TRUE(tx.send(3)); });  // waits until 1 is taken
  std::optional<int> v;
  EXPECT_EQ(rx.recv(v, {}, deadline()), fw::RecvStatus::value);
  EXPECT_EQ(*v, 1);
  EXPECT_EQ(rx.recv(v, {}, deadline()), fw::RecvStatus::value);
  EXPECT_EQ(*v, 3);
  t.join();
}

TEST(Channel, ClosesWhenTheLastSenderGoesAfterItsValuesAreRead) {
  auto [tx, rx] = fw::make_channel<std::string>(2);
  {
    auto copy = tx;
    EXPECT_TRUE(copy.try_send("a"));
    tx = fw::Sender<std::string>();  // one copy still alive
  }
  std::optional<std::string> v;
  EXPECT_EQ(rx.recv(v, {}, deadline()), fw::RecvStatus::value);
  EXPECT_EQ(*v, "a");
  EXPECT_EQ(rx.recv(v, {}, deadline()), fw::RecvStatus::closed);
}

TEST(Channel, ReceiverGoneFailsSendsAndDeadlinesAndStopEndWaits) {
  {
    auto [tx, rx] = fw::make_channel<int>(1);
    rx.close();
    EXPECT_FALSE(tx.send(1));
    EXPECT_TRUE(tx.is_closed());
  }
  {
    auto [tx, rx] = fw::make_channel<int>(1);
    std::optional<int> v;
    EXPECT_EQ(rx.recv(v, {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
              fw::RecvStatus::timeout);
    std::stop_source stop;
    std::thread t([&] { stop.request_stop(); });
    EXPECT_EQ(rx.recv(v, stop.get_token(), deadline()), fw::RecvStatus::stopped);
    t.join();
  }
  {
    // A sender blocked on a full channel ends when stop is requested.
    auto [tx, rx] = fw::make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::stop_source stop;
    std::thread t([&] { stop.request_stop(); });
    EXPECT_FALSE(tx.send(2, stop.get_token()));
    t.join();
  }
}

}  // namespace

namespace {

// A pool whose last owner is one of its own tasks: that worker is let go rather than joined,
// and must not touch the freed pool afterwards; what was queued behind it still runs.
TEST(ThreadPool, APoolDestroyedByItsOwnTaskRunsWhatIsQueuedAndLetsTheWorkerGo) {
  auto [go_tx, go_rx] = fw::make_channel<int>(1);
  auto [ran_tx, ran_rx] = fw::make_channel<int>(4);
  {
    auto pool = std::make_shared<fw::ThreadPool>(1);
    pool->spawn([keep = pool, rx = std::make_shared<fw::Receiver<int>>(std::move(go_rx))]() mutable {
      std::optional<int> v;
      rx->recv(v, {}, deadline());
      keep.reset();  // the last owner: the pool's destructor runs on its only worker
    });
    pool->spawn([tx = ran_tx]() mutable { tx.try_send(2); });
    ran_tx = fw::Sender<int>();
  }
  go_tx.send(1);
  std::optional<int> v;
  ASSERT_EQ(ran_rx.recv(v, {}, deadline()), fw::RecvStatus::value);
  EXPECT_EQ(*v, 2);
  // Nothing queued is left behind holding its captures.
  EXPECT_EQ(ran_rx.recv(v, {}, deadline()), fw::RecvStatus::closed);
}

}  // namespace
