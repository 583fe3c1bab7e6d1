// Jobs that run one at a time, in the order they were queued, off the main thread: the staged
// chunk writes of a migration run, whose offsets are checked against the length the chunk
// before them left on disk.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "framework/event_loop.h"

namespace desktop_migration {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  // any: queues `job` behind those before it; a task of `pool` runs them.
  void push(fw::TaskPool& pool, std::function<void()> job);

  // any, but never from a job: returns once every job queued so far has run. It waits for the
  // job that is running, then runs what is left itself, so it never needs a free thread of the
  // pool (a thread of the pool may be the one that waits).
  void drain();

 private:
  // With `lock` held and no job running: runs jobs until none is left.
  void run(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;    // a thread is running jobs
  bool scheduled_ = false;  // a task of the pool is on its way to run them
};

}  // namespace desktop_migration
