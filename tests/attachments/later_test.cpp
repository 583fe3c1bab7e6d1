// The promise and the mailbox through which the transfer commands wait without a thread.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "attachments/later.h"

namespace desktop_attachments {
namespace {

// One list collects the answers of all three blocks, so the final comparison checks their order as
// well as their number.
TEST(Later, APromiseAnswersOnceWhicheverEndComesFirst) {
  std::vector<std::optional<int>> heard;
  auto listen = [&](std::optional<int> v) { heard.push_back(v); };
  {
    auto [promise, future] = make_promise<int>();
    promise.set(1);
    promise.set(2);  // a second answer is dropped
    // The answer was set before anyone listened, so it must be kept and handed over on
    // registration. The next block registers first and sets afterwards.
    future.then(listen);
  }
  {
    auto [promise, future] = make_promise<int>();
    future.then(listen);
    promise.set(3);
  }
  { auto dropped = promise_for<int>(listen); }  // unanswered: nothing
  EXPECT_EQ(heard, (std::vector<std::optional<int>>{1, 3, std::nullopt}));
}

// The mailbox holds one message. send() answers true when the message went in, false when it was
// refused, and nullopt when it was parked, in which case the callback tells the outcome later.
TEST(Later, FullSendsParkInOrderAndAreRefusedWhenTheReceiverGoes) {
  auto [tx, rx] = make_mailbox<std::string>();
  std::vector<std::string> told;
  EXPECT_EQ(tx.send("a"), std::optional<bool>(true));
  EXPECT_EQ(tx.send("b", [&](bool in) { told.push_back(in ? "b in" : "b refused"); }), std::nullopt);
  EXPECT_EQ(tx.send("c", [&](bool in) { told.push_back(in ? "c in" : "c refused"); }), std::nullopt);
  std::optional<std::string> got;
  ASSERT_EQ(rx.recv(got), fw::RecvStatus::value);
  EXPECT_EQ(got, "a");
  // Taking "a" freed the slot, so "b" moved in and its sender was told before recv() returned. "c"
  // still waits its turn.
  EXPECT_EQ(told, (std::vector<std::string>{"b in"}));
  ASSERT_EQ(rx.recv(got), fw::RecvStatus::value);
  EXPECT_EQ(got, "b");
  EXPECT_EQ(told, (std::vector<std::string>{"b in", "c in"}));
  // "c" now fills the slot, so "d" parks behind it.
  EXPECT_EQ(tx.send("d", [&](bool in) { told.push_back(in ? "d in" : "d refused"); }), std::nullopt);
  rx.close();  // "c" is dropped with the slot, "d" is refused
  EXPECT_EQ(told, (std::vector<std::string>{"b in", "c in", "d refused"}));
  // With the receiver closed, the refusal comes back at once and no callback is needed.
  EXPECT_EQ(tx.send("e"), std::optional<bool>(false));
}

TEST(Later, TheReceiverSeesTheLastSenderGoAndItsStop) {
  auto [tx, rx] = make_mailbox<int>();
  std::optional<int> got;
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  // The sender is alive and the mailbox empty, so only the stop can end this wait. The result is
  // the same whether the request comes before or during recv().
  EXPECT_EQ(rx.recv(got, stop.get_token()), fw::RecvStatus::stopped);
  stopper.join();
  ASSERT_EQ(tx.send(7), std::optional<bool>(true));
  // The only sender is moved into the thread and released there. Joining before the next recv()
  // makes sure the sender is gone by then.
  std::jthread dropper([sender = std::move(tx)]() mutable { sender = {}; });
  dropper.join();
  ASSERT_EQ(rx.recv(got), fw::RecvStatus::value);  // what was sent before is still there
  EXPECT_EQ(got, 7);
  EXPECT_EQ(rx.recv(got), fw::RecvStatus::closed);
}

}  // namespace
}  // namespace desktop_attachments
