#include "base/memory_release.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAMBLOR_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMBLOR_OWN_ALLOCATOR 1
#endif

namespace base::memory {

namespace {

using Clock = std::chrono::steady_clock;

struct Releaser {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;  // bytes noted since the last release
  std::uint64_t notes = 0;  // counts every note, so the quiet wait sees new ones
  std::uint64_t released = 0;
  bool started = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return pending >= RELEASE_AFTER_BYTES; });
      // Until the burst is over: no note for QUIET.
      for (std::uint64_t seen = notes - 1; seen != notes;) {
        seen = notes;
        cv.wait_until(lock, Clock::now() + QUIET, [&] { return notes != seen; });
      }
      pending = 0;
      lock.unlock();
#if defined(__GLIBC__) && !defined(TAMBLOR_OWN_ALLOCATOR)
      // Every arena: free chunks' pages go back (MADV_DONTNEED), and the main arena's top.
      malloc_trim(0);
#endif
      lock.lock();
      ++released;
    }
  }
};

// Never destroyed: its thread may still be waiting when the process ends.
Releaser& releaser() {
  static Releaser* r = new Releaser();
  return *r;
}

}  // namespace

void note_large_work(std::size_t bytes) {
  Releaser& r = releaser();
  bool wake = false;
  {
    std::lock_guard lock(r.mu);
    ++r.notes;
    const bool was_below = r.pending < RELEASE_AFTER_BYTES;
    r.pending += bytes;
    wake = was_below && r.pending >= RELEASE_AFTER_BYTES;
    if (!r.started) {
      r.started = true;
      try {
        std::thread([&r] { r.run(); }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the memory stays with the allocator, as it would without this.
      }
    }
  }
  if (wake) r.cv.notify_one();
}

std::uint64_t releases() {
  Releaser& r = releaser();
  std::lock_guard lock(r.mu);
  return r.released;
}

bool releases_to_system() {
#if defined(__GLIBC__) && !defined(TAMBLOR_OWN_ALLOCATOR)
  return true;
#else
  return false;
#endif
}

}  // namespace base::memory
