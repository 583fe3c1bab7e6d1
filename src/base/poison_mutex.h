// A mutex around a value that refuses further locks once a holder failed while holding it:
// an exception that leaves the guard's scope, or an explicit poison(), marks the value as
// possibly half-changed. Callers answer their own "state unavailable" error instead of
// working on such a value.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/result.h"

namespace base {

inline constexpr const char* kPoisoned = "poisoned";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the value as unusable; later locks fail.
    void poison() const { owner_->poisoned_ = true; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // A guard, or the error "poisoned".
  Result<Guard> lock() {
    Guard g(this);
    if (poisoned_) return err(kPoisoned);
    return Result<Guard>(std::move(g));
  }

  // For recovery code that repairs or resets the value, then may clear_poison().
  Guard lock_ignoring_poison() { return Guard(this); }

  bool is_poisoned() const { return poisoned_; }
  // Call while holding a guard from lock_ignoring_poison(), or with no holder.
  void clear_poison(const Guard&) { poisoned_ = false; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace base
