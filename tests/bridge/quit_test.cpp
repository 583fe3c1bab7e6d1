// Quitting the application while bridged requests are in flight, in a process of its own that
// ends as the desktop application ends.
#include <gtest/gtest.h>

#include <chrono>

#include "app/process.h"

namespace bridge_test {
namespace {

using namespace std::chrono_literals;

// The answer waits for room that other answers hold, with 30 s left of its time limit: the
// quit ends the request (its wait too) and the process is gone at once, not when the limit
// runs out (within a second on an idle machine; a loaded one stretches the sanitizers' exit).
TEST(Quit, AnAnswerWaitingForRoomDoesNotHoldUpTheExit) {
  app_test::Child probe({QUIT_PROBE});
  ASSERT_TRUE(probe.started());
  auto line = probe.read_until("waiting", 30s);
  ASSERT_TRUE(line.has_value()) << probe.stderr_text();
  ASSERT_EQ(*line, "waiting");
  const auto quit = std::chrono::steady_clock::now();
  const int status = probe.wait(20s);
  const auto took = std::chrono::steady_clock::now() - quit;
  EXPECT_EQ(status, 0) << probe.stderr_text();
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(probe.read_line(1s), "answer: DESKTOP_REQUEST_ABORTED");
}

}  // namespace
}  // namespace bridge_test
