// The main-thread event loop and the two worker pools.
//
// Thread affinity is part of each contract: "main" means main-thread only, "any" means any
// thread. Windows, web views and cookie stores are touched only on the main thread; other
// threads post to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace fw {

using Clock = std::chrono::steady_clock;

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // any: queue `job` to run on the main thread. A job that never runs (the loop ended) is
  // destroyed without running, on whichever thread drops it.
  virtual void post(std::function<void()> job) = 0;
  // any except main: run `job` on the main thread and wait until it has run. Returns false
  // when the loop ended before the job could run, or `stop` was requested while waiting.
  // Never call it while holding a lock that main-thread code may take.
  virtual bool post_and_wait(std::function<void()> job, std::stop_token stop = {}) = 0;
  // any
  virtual bool is_main_thread() const = 0;

  // main: run every job queued so far (tests and the headless driver drive the loop this way).
  virtual std::size_t pump() = 0;
  // main: pump until `done()` is true or the deadline passes; true when done. `done` is
  // checked after each job, so another thread makes it true through post().
  virtual bool spin_until(const std::function<bool()>& done, Clock::time_point deadline) = 0;
  // any: make run() return after the current job.
  virtual void quit() = 0;
};

// The asynchronous task pool: short tasks, many at once.
class TaskPool {
 public:
  virtual ~TaskPool() = default;
  // any
  virtual void spawn(std::function<void()> task) = 0;
};

// The blocking pool: jobs that wait on the system (permission dialogs, file copies).
// `stop` is requested when the application shuts down; a job's own waits should honour it.
class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  // any
  virtual void spawn(std::function<void(std::stop_token stop)> job) = 0;
};

}  // namespace fw
