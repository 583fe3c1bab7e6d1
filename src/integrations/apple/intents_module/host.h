// The intent host: runs an intent's perform on a thread of its own with a stop signal, as
// the system runs App Intents on its task threads, never on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace TamblorAppIntents {

class IntentHost {
 public:
  // A running intent. Dropping it cancels the run and waits for it to end.
  class Run {
   public:
    Run() = default;
    Run(Run&&) noexcept = default;
    Run& operator=(Run&&) noexcept = default;
    ~Run() = default;

    // Asks the intent to stop; it ends at its next check.
    void cancel() {
      if (thread_) thread_->request_stop();
    }
    // Waits for the intent to end.
    void join() {
      if (thread_ && thread_->joinable()) thread_->join();
    }

   private:
    friend class IntentHost;
    std::unique_ptr<std::jthread> thread_;
  };

  // `perform` runs on a new thread; its result is its own business (it reports through what
  // it captured). An exception from it ends the process, as an uncaught one would.
  static Run start(std::function<void(std::stop_token)> perform) {
    Run run;
    run.thread_ =
        std::make_unique<std::jthread>([perform = std::move(perform)](std::stop_token stop) { perform(stop); });
    return run;
  }
};

}  // namespace TamblorAppIntents
