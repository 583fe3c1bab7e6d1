#include "bridge/tasks.h"

#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

namespace bridge_tasks {

namespace {

std::mutex& count_lock() {
  static std::mutex m;
  return m;
}
std::condition_variable& count_changed() {
  static std::condition_variable cv;
  return cv;
}
int& count() {
  static int n = 0;
  return n;
}

}  // namespace

void spawn(std::stop_source signal, std::function<void(std::stop_token)> work) {
  {
    std::lock_guard lock(count_lock());
    ++count();
  }
  std::thread([signal = std::move(signal), work = std::move(work)]() mutable {
    // No exception leaves a task thread.
    try {
      work(signal.get_token());
    } catch (const std::exception& e) {
      std::cerr << "[desktop-bridge] task failed: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "[desktop-bridge] task failed\n";
    }
    work = nullptr;  // whatever the task held goes before it is counted out
    std::lock_guard lock(count_lock());
    --count();
    count_changed().notify_all();
  }).detach();
}

int running() {
  std::lock_guard lock(count_lock());
  return count();
}

bool wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(count_lock());
  return count_changed().wait_for(lock, timeout, [] { return count() == 0; });
}

}  // namespace bridge_tasks
