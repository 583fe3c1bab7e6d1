#include "bridge/tasks.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bridge_tasks {

namespace {

// A thread that has run its task waits this long for another before it ends.
constexpr std::chrono::seconds IDLE_LIMIT{10};

struct Job {
  std::stop_source signal;
  std::function<void(std::stop_token)> work;
  std::uint64_t serial = 0;  // its entry among the live signals
};

// Threads are kept for the next task rather than made anew for each one: under load a new
// thread waits behind every runnable thread before its first run (milliseconds), while a
// woken one runs at once. A task never waits for a thread: when none is idle, one is made.
struct Pool {
  std::mutex mu;
  std::condition_variable work_ready;
  std::condition_variable count_changed;
  std::deque<Job> queue;
  int waiting = 0;  // threads waiting for a task
  int running = 0;  // tasks spawned and not yet ended
  // The signals of the tasks spawned and not yet ended, so that the end of the process can
  // stop them all.
  std::map<std::uint64_t, std::stop_source> live;
  std::uint64_t next_serial = 0;
  bool ending = false;
};

// Never destroyed: idle threads may still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

void run(Job job) {
  // No exception leaves a task.
  try {
    job.work(job.signal.get_token());
  } catch (const std::exception& e) {
    std::cerr << "[desktop-bridge] task failed: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "[desktop-bridge] task failed\n";
  }
  const std::uint64_t serial = job.serial;
  job = Job();  // whatever the task held goes before it is counted out
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.live.erase(serial);
  --p.running;
  p.count_changed.notify_all();
}

void worker(Job first) {
  run(std::move(first));
  Pool& p = pool();
  for (;;) {
    std::unique_lock lock(p.mu);
    ++p.waiting;
    const bool got = p.work_ready.wait_for(lock, IDLE_LIMIT, [&] { return !p.queue.empty(); });
    --p.waiting;
    if (!got) return;
    Job job = std::move(p.queue.front());
    p.queue.pop_front();
    lock.unlock();
    run(std::move(job));
  }
}

}  // namespace

void spawn(std::stop_source signal, std::function<void(std::stop_token)> work) {
  Pool& p = pool();
  std::unique_lock lock(p.mu);
  // A task spawned while the process ends (by a task that was itself stopped) starts stopped.
  // Its signal has no waits registered yet, so raising it under the lock runs nothing.
  if (p.ending) signal.request_stop();
  ++p.running;
  const std::uint64_t serial = ++p.next_serial;
  p.live.emplace(serial, signal);
  // Each queued task has a waiting thread of its own.
  if (p.waiting > static_cast<int>(p.queue.size())) {
    p.queue.push_back(Job{std::move(signal), std::move(work), serial});
    lock.unlock();
    p.work_ready.notify_one();
    return;
  }
  lock.unlock();
  try {
    std::thread(worker, Job{std::move(signal), std::move(work), serial}).detach();
  } catch (...) {
    std::lock_guard relock(p.mu);
    p.live.erase(serial);
    --p.running;
    p.count_changed.notify_all();
    throw;
  }
}

int running() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.running;
}

bool wait_idle(std::chrono::milliseconds timeout) {
  Pool& p = pool();
  std::unique_lock lock(p.mu);
  return p.count_changed.wait_for(lock, timeout, [&] { return p.running == 0; });
}

bool end_all(std::chrono::milliseconds limit) {
  Pool& p = pool();
  std::vector<std::stop_source> signals;
  {
    std::lock_guard lock(p.mu);
    p.ending = true;
    for (const auto& [serial, signal] : p.live) signals.push_back(signal);
  }
  // Raised outside the lock: a raised signal runs the wake-ups its task's waits registered.
  for (auto& signal : signals) signal.request_stop();
  signals.clear();
  return wait_idle(limit);
}

}  // namespace bridge_tasks
