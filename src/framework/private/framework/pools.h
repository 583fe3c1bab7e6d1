// The framework's own event loop and pools: a guarded queue for the main thread, a small
// fixed task pool, and a blocking pool whose jobs see a stop request at shutdown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/event_loop.h"

namespace fw {

namespace detail {
// True on the framework's own worker threads (pools, listeners).
bool on_framework_worker();
void mark_framework_worker();
// Runs `job`; what it throws is reported on stderr under `where` and goes no further.
void run_guarded(const std::function<void()>& job, const char* where);
// A loop's post_and_wait, on its post: on the loop's main thread the job runs at once;
// elsewhere it is posted and waited for. True when it ran; false when the loop destroyed it
// unrun or `stop` was requested first.
bool post_and_wait(EventLoop& loop, std::function<void()> job, std::stop_token stop);
}  // namespace detail

// Its main thread is the thread that made it (or that last called bind_to_current_thread).
class QueueLoop final : public EventLoop {
 public:
  QueueLoop();
  ~QueueLoop() override;

  void post(std::function<void()> job) override;
  bool post_and_wait(std::function<void()> job, std::stop_token stop = {}) override;
  bool is_main_thread() const override;
  std::size_t pump() override;
  bool spin_until(const std::function<bool()>& done, Clock::time_point deadline) override;
  void quit() override;

  // main: runs jobs until quit().
  void run();
  // The calling thread becomes the main thread.
  void bind_to_current_thread();
  // From now on posts are dropped; queued jobs are destroyed unrun, waiters return false.
  void close();
  bool quit_requested() const { return quit_.load(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::thread::id> main_;
  std::atomic<bool> quit_{false};
  bool closed_ = false;
};

class ThreadPool final : public TaskPool {
 public:
  explicit ThreadPool(std::size_t threads = 4);
  ~ThreadPool() override;
  void spawn(std::function<void()> task) override;
  // Runs what is queued, then ends the workers. Later spawns are dropped. May be called
  // (or the pool destroyed) from one of its own tasks: that worker is then let go, and it
  // touches nothing of the pool afterwards.
  void shutdown();

 private:
  // Shared with the workers, so a worker let go by its own task outlives the pool safely.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

class StopPool final : public BlockingPool {
 public:
  StopPool() = default;
  ~StopPool() override;
  void spawn(std::function<void(std::stop_token stop)> job) override;
  // Requests stop of every job and waits for them. Later spawns are dropped.
  void shutdown();

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void reap_locked();
  std::mutex mu_;
  std::stop_source stop_;
  std::list<Job> jobs_;
  bool stopping_ = false;
};

}  // namespace fw
