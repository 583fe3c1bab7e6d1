/*
 * Runs jobs in three ways: in posting order on one bound thread, on a fixed set of workers sharing
 * a queue, and on a new thread per job with a common stop token. All three log a job's exception
 * instead of letting it end the thread, and drop work offered after closing without reporting an
 * error. They differ in what closing does: the event loop destroys queued jobs unrun, the task
 * pool finishes them, and the stop pool requests a stop and joins its threads. A blocked poster
 * relies on the destruction of a dropped job to wake it.
 */
#include "framework/pools.h"

#include <cstdio>
#include <exception>

namespace fw {

namespace detail {
namespace {
thread_local bool t_worker = false;
}
bool on_framework_worker() { return t_worker; }
void mark_framework_worker() { t_worker = true; }
}  // namespace detail

namespace {
// Marks the waiter done when the job ran, or dropped when it was destroyed unrun.
struct WaitState {
  std::mutex mu;
  // The _any variant is needed for the wait overload that takes a stop token.
  std::condition_variable_any cv;
  bool finished = false;
  bool ran = false;
};
struct WaitedJob {
  std::function<void()> job;
  std::shared_ptr<WaitState> st;
  bool ran = false;
  ~WaitedJob() {
    {
      std::lock_guard lock(st->mu);
      st->finished = true;
      st->ran = ran;
    }
    st->cv.notify_all();
  }
};
}  // namespace

namespace detail {
// An exception leaving a std::thread function would call std::terminate, so it ends here. The
// caller can't tell a failed job from a finished one: post_and_wait returns true for both.
void run_guarded(const std::function<void()>& job, const char* where) {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: a job ended with an exception: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: a job ended with an unknown exception\n", where);
  }
}

bool post_and_wait(EventLoop& loop, std::function<void()> job, std::stop_token stop) {
  if (loop.is_main_thread()) {  // waiting here would never end
    run_guarded(job, "event loop");
    return true;
  }
  auto st = std::make_shared<WaitState>();
  {
    // This scope drops the local reference before the wait. Otherwise a closed loop could discard
    // its copy without running ~WaitedJob, and the wait would not end.
    auto w = std::make_shared<WaitedJob>();
    w->job = std::move(job);
    w->st = st;
    loop.post([w] {
      run_guarded(w->job, "event loop");
      w->ran = true;
    });
  }
  std::unique_lock lock(st->mu);
  // A stop request ends only the wait: the job stays queued and may still run after false is
  // returned.
  st->cv.wait(lock, stop, [&] { return st->finished; });
  return st->finished && st->ran;
}
}  // namespace detail

using detail::run_guarded;

QueueLoop::QueueLoop() : main_(std::this_thread::get_id()) {}

QueueLoop::~QueueLoop() { close(); }

void QueueLoop::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  // A job's captures may post again from their destructors, which would deadlock on mu_ if it were
  // still held.
  if (closed_) {
    lock.unlock();
    job = nullptr;  // destroyed outside the lock
    return;
  }
  queue_.push_back(std::move(job));
  lock.unlock();
  cv_.notify_all();
}

bool QueueLoop::post_and_wait(std::function<void()> job, std::stop_token stop) {
  return detail::post_and_wait(*this, std::move(job), std::move(stop));
}

bool QueueLoop::is_main_thread() const { return main_.load() == std::this_thread::get_id(); }

std::size_t QueueLoop::pump() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Jobs posted while this batch runs wait for the next pump, so a job that reposts itself can't
    // keep one call going forever.
    batch.swap(queue_);
  }
  std::size_t n = 0;
  while (!batch.empty()) {
    auto job = std::move(batch.front());
    batch.pop_front();
    run_guarded(job, "event loop");
    ++n;
  }
  return n;
}

bool QueueLoop::spin_until(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (pump() > 0) continue;
    if (done()) return true;
    std::unique_lock lock(mu_);
    if (queue_.empty()) {
      // The deadline is checked only when the queue is empty, so pending jobs run first even when
      // it has passed.
      if (Clock::now() >= deadline) return done();
      cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
      if (closed_ && queue_.empty()) return done();
    }
  }
}

void QueueLoop::quit() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that run() can't miss the wake-up between testing its condition and
    // going to sleep.
    quit_ = true;
  }
  cv_.notify_all();
}

void QueueLoop::run() {
  while (!quit_.load()) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || quit_.load() || closed_; });
      if (closed_ && queue_.empty()) return;
    }
    pump();
  }
}

void QueueLoop::bind_to_current_thread() { main_ = std::this_thread::get_id(); }

void QueueLoop::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  dropped.clear();  // unrun jobs are destroyed here, outside the lock
}

ThreadPool::ThreadPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([st = st_] {
      detail::mark_framework_worker();
      work(st);
    });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::spawn(std::function<void()> task) {
  std::unique_lock lock(st_->mu);
  if (st_->stopping) {
    lock.unlock();
    task = nullptr;  // destroyed outside the lock
    return;
  }
  st_->queue.push_back(std::move(task));
  lock.unlock();
  st_->cv.notify_one();
}

void ThreadPool::work(const std::shared_ptr<State>& st) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->stopping || !st->queue.empty(); });
      // Reached with an empty queue only when stopping, so tasks queued before shutdown still run.
      if (st->queue.empty()) return;
      task = std::move(st->queue.front());
      st->queue.pop_front();
    }
    run_guarded(task, "task pool");
  }
}

void ThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    // Taking the threads out makes a second shutdown find nothing to join.
    threads.swap(threads_);
  }
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
  }
  st_->cv.notify_all();
  bool on_own_worker = false;
  for (auto& t : threads) {
    // The last owner of the application may be a task itself: never join oneself.
    if (t.get_id() == std::this_thread::get_id()) {
      on_own_worker = true;
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  if (on_own_worker) {
    // The other workers are gone; what is still queued runs here, before the pool's owner goes.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(st_->mu);
        if (st_->queue.empty()) break;
        task = std::move(st_->queue.front());
        st_->queue.pop_front();
      }
      run_guarded(task, "task pool");
    }
  }
}

StopPool::~StopPool() { shutdown(); }

// The caller holds mu_. A set flag means the job has returned, so the join is brief.
void StopPool::reap_locked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void StopPool::spawn(std::function<void(std::stop_token)> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  reap_locked();
  auto& slot = jobs_.emplace_back();
  auto token = stop_.get_token();
  slot.thread = std::thread([done = slot.done, token, job = std::move(job)] {
    detail::mark_framework_worker();
    run_guarded([&] { job(token); }, "blocking pool");
    *done = true;
  });
}

void StopPool::shutdown() {
  std::list<Job> jobs;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stop_.request_stop();
    jobs.splice(jobs.end(), jobs_);
  }
  // Joined outside the lock; a job that ignores its token delays this until it returns.
  for (auto& j : jobs) {
    if (j.thread.get_id() == std::this_thread::get_id())
      j.thread.detach();
    else if (j.thread.joinable())
      j.thread.join();
  }
}

}  // namespace fw
