#include "startup/serial_queue.h"

#include <utility>

namespace desktop_migration {

void SerialQueue::push(fw::TaskPool& pool, std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    spawn = !running_ && !scheduled_;
    if (spawn) scheduled_ = true;
  }
  if (!spawn) return;
  pool.spawn([self = shared_from_this()] {
    std::unique_lock lock(self->mu_);
    self->scheduled_ = false;
    // A drain may have taken the jobs over meanwhile.
    if (!self->running_) self->run(lock);
  });
}

void SerialQueue::drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !running_; });
  if (!jobs_.empty()) run(lock);
}

void SerialQueue::run(std::unique_lock<std::mutex>& lock) {
  running_ = true;
  while (!jobs_.empty()) {
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // A job that throws is dropped (its completion goes uncalled); the queue goes on.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // what it holds goes before the next job runs
    lock.lock();
  }
  running_ = false;
  lock.unlock();
  idle_.notify_all();
  lock.lock();
}

}  // namespace desktop_migration
