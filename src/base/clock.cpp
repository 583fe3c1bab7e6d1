/*
 * Supplies time from the machine's clocks or from a clock moved by hand. ManualClock keeps its
 * steady offset, its system time and the condition variables being waited on under mu_. A wait
 * registers its condition variable, then alternates between testing the predicate, reading the
 * manual time and a short real wait; advance() moves the time and notifies whatever is registered.
 * changed_ serves the threads that watch the number of waiters.
 */
#include "base/clock.h"

#include <thread>

namespace base {

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                  const std::function<bool()>& pred) override {
    return cv.wait_until(lock, deadline, pred);
  }
  void sleep_until(SteadyTime deadline) override { std::this_thread::sleep_until(deadline); }
};

// A notify from advance() can fall between a waiter's check of the time and its wait;
// waiters therefore also look again after this much real time.
constexpr auto kRecheck = std::chrono::milliseconds(5);

const Clock::SteadyTime kSteadyStart = Clock::SteadyTime(std::chrono::hours(1));

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock() : ManualClock(SystemTime(std::chrono::seconds(1'800'000'000))) {}  // 2027-01-15

ManualClock::ManualClock(SystemTime system_start) : system_(system_start) {}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard l(mu_);
  return kSteadyStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset_);
}

Clock::SystemTime ManualClock::system_now() const {
  std::lock_guard l(mu_);
  return system_;
}

void ManualClock::add_waiter(std::condition_variable* cv) {
  std::lock_guard l(mu_);
  // Several threads may wait on one condition variable, and each adds its own entry.
  waiting_.insert(cv);
  changed_.notify_all();
}

void ManualClock::remove_waiter(std::condition_variable* cv) {
  std::lock_guard l(mu_);
  // Erasing by iterator drops one entry; erasing by value would drop those of other threads
  // waiting on the same variable.
  waiting_.erase(waiting_.find(cv));
  changed_.notify_all();
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                             const std::function<bool()>& pred) {
  add_waiter(&cv);
  bool result;
  for (;;) {
    // Runs with the caller's lock held but not mu_, so the predicate may read this clock.
    if (pred()) {
      result = true;
      break;
    }
    if (steady_now() >= deadline) {
      // Asked again because a predicate that reads the clock may have turned true since the first
      // test.
      result = pred();
      break;
    }
    cv.wait_for(lock, kRecheck);
  }
  remove_waiter(&cv);
  return result;
}

void ManualClock::sleep_until(SteadyTime deadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  wait_until(cv, lock, deadline, [] { return false; });
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  offset_ += d;
  system_ += std::chrono::duration_cast<SystemTime::duration>(d);
  // The pointers are valid here: a waiter needs mu_ to remove itself before it returns.
  for (auto* cv : waiting_) cv->notify_all();
  changed_.notify_all();
}

// Steady deadlines do not move; waiters are woken so that predicates reading the system time are
// tested again.
void ManualClock::set_system(SystemTime t) {
  std::lock_guard l(mu_);
  system_ = t;
  for (auto* cv : waiting_) cv->notify_all();
}

int ManualClock::waiters() const {
  std::lock_guard l(mu_);
  return static_cast<int>(waiting_.size());
}

bool ManualClock::wait_for_waiters(int n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock l(mu_);
  return changed_.wait_for(l, real_timeout, [&] { return static_cast<int>(waiting_.size()) >= n; });
}

}  // namespace base
