// The allocator's memory after a burst: kept while the work goes on, given back once it is over.
// A binary of its own, so that the allocator is set up before any thread has taken an arena,
// as the application does at start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <barrier>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/memory_release.h"
#include "bridge/execute.h"
#include "core/app.h"

namespace {

using Clock = std::chrono::steady_clock;

bool wait_for_release(std::uint64_t after, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (base::memory::releases() > after) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::memory::releases() > after;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The room of a bridged answer given back counts toward the burst; once the burst is over, one
// release runs off the calling thread.
TEST(MemoryRelease, AnAnswersBodyGivenBackLeadsToARelease) {
  const auto before = base::memory::releases();
  desktop_http::ResponseBudget budget(base::memory::RELEASE_AFTER_BYTES);
  {
    desktop_http::ResponseBudget::Hold hold(budget);
    ASSERT_EQ(hold.take(base::memory::RELEASE_AFTER_BYTES, {}, Clock::now()),
              desktop_http::ResponseBudget::Refusal::none);
  }
  EXPECT_TRUE(wait_for_release(before));
}

// 64 threads each free a large buffer while small allocations of theirs stay (as a burst of
// requests leaves them): with an arena per thread (whose free top no release returns), or
// without the release, the idle process keeps it all.
TEST(MemoryRelease, TheIdleProcessGivesABurstBack) {
  if (!base::memory::releases_to_system()) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  constexpr int THREADS = 64;
  constexpr std::size_t EACH = 4u << 20;
  constexpr std::size_t BOUND = 128u << 20;
  const std::size_t baseline = resident_bytes();
  std::vector<std::unique_ptr<std::string>> survivors(THREADS);
  std::barrier all_held(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      survivors[i] = std::make_unique<std::string>(100, 'y');
      auto big = std::make_unique<std::string>(EACH, 'x');
      all_held.arrive_and_wait();
      big.reset();
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(resident_bytes(), baseline + THREADS * EACH / 2);  // the burst did take its memory
  const auto before = base::memory::releases();
  base::memory::note_large_work(THREADS * EACH);
  ASSERT_TRUE(wait_for_release(before));
  EXPECT_LE(resident_bytes(), baseline + BOUND) << "baseline " << (baseline >> 20) << " MiB";
}

}  // namespace

int main(int argc, char** argv) {
  core::tune_allocator();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
