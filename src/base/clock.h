// Injectable time. Every timeout, expiry and stall rule reads a Clock, so tests move a
// ManualClock instead of sleeping. Waits that such rules need go through the clock too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

namespace base {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;

  // Waits on `cv` (with `lock` held on entry and exit) until `pred` holds or the clock
  // reaches `deadline`; answers pred() at the end, as condition_variable::wait_until does.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                          const std::function<bool()>& pred) = 0;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
                const std::function<bool()>& pred) {
    return wait_until(cv, lock, steady_now() + timeout, pred);
  }

  // Blocks the calling thread until the clock reaches `deadline`.
  virtual void sleep_until(SteadyTime deadline) = 0;
  void sleep_for(std::chrono::nanoseconds d) { sleep_until(steady_now() + d); }
};

// The machine's clocks.
Clock& real_clock();

// A clock that moves only when told. Waiters wake when the time is advanced past their
// deadline or their condition variable is notified.
class ManualClock : public Clock {
 public:
  ManualClock();
  // Starts at the given system time (the steady time starts at an arbitrary fixed point).
  explicit ManualClock(SystemTime system_start);

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                  const std::function<bool()>& pred) override;
  void sleep_until(SteadyTime deadline) override;

  // Moves both clocks forward and wakes the waiters.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone (as when the user changes the system time).
  void set_system(SystemTime t);

  // Threads currently blocked in wait_until or sleep_until.
  int waiters() const;
  // Blocks (in real time, up to `real_timeout`) until at least `n` threads wait; answers
  // whether they did. Lets a test advance only once a worker has started its wait.
  bool wait_for_waiters(int n, std::chrono::milliseconds real_timeout) const;

 private:
  void add_waiter(std::condition_variable* cv);
  void remove_waiter(std::condition_variable* cv);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::chrono::nanoseconds offset_{0};
  SystemTime system_;
  std::multiset<std::condition_variable*> waiting_;
};

}  // namespace base
