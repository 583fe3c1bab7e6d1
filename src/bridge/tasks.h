// The bridge's long-lived work (bridged requests, sync streams, login exchanges) runs on
// threads of its own, never on the application's fixed task pool, where a request waiting
// sixty seconds on the network could starve every other command. Each task has a stop
// signal; every wait of the task honours it, and aborting only raises it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace bridge_tasks {

// Aborts the task it names. Copyable; aborting never waits and may be done under a lock.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::stop_source source) : source_(std::move(source)) {}
  void abort() const {
    if (source_.stop_possible()) source_.request_stop();
  }
  bool aborted() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

// A fresh stop signal, so that the handle can be stored before the task starts.
inline std::stop_source new_signal() { return std::stop_source(); }

// Runs `work` on a thread of its own with the signal's token: an idle thread of an earlier
// task, else a new one.
void spawn(std::stop_source signal, std::function<void(std::stop_token)> work);

// How many spawned tasks are still running (tests wait for this to reach 0 before they tear
// an application down).
int running();
bool wait_idle(std::chrono::milliseconds timeout);

// The process is ending: raises the stop signal of every task still running, and of every
// task spawned from now on, so that each wait of theirs ends (a request waiting for room, a
// stream, a login exchange); then waits up to `limit` for them to end. Answers whether all
// did. Nothing clears it.
bool end_all(std::chrono::milliseconds limit);

}  // namespace bridge_tasks
