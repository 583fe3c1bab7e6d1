// Bounded channels between tasks (capacity 1 is the common case). A channel closes when
// its last sender goes; a receiver then gets nothing. Waits honour a stop token and a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace fw {

// Listed in the order recv() tests them: a waiting value wins over a closed channel, that over a
// stop, and a timeout is what remains.
enum class RecvStatus { value, closed, stopped, timeout };

namespace detail {
// The state both ends share, kept alive by whichever end goes last. After make_channel has set it
// up, it is read and changed only with `mu` held.
template <class T>
struct ChannelCore {
  std::mutex mu;
  // Senders waiting for room and a receiver waiting for a value sleep on this one variable, so
  // changes use notify_all: notify_one could wake the wrong side. The _any kind is needed for
  // waits that take a stop token.
  std::condition_variable_any cv;
  std::deque<T> items;
  std::size_t capacity = 1;
  // Counts the Sender objects that hold this core; at zero the channel is closed for the receiver.
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 1);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { add(); }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      drop();
      core_ = o.core_;
      add();
    }
    return *this;
  }
  // The moved-from Sender is left empty and its count passes to this one, so neither add() nor
  // drop() is called.
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // any: waits while the channel is full. False when the receiver is gone or `stop` fired.
  bool send(T value, std::stop_token stop = {}) {
    if (!core_) return false;
    std::unique_lock lock(core_->mu);
    // A stop ends only the waiting. The predicate is tested once more then, so a value still goes
    // in if there is room, even when the stop came first.
    if (!core_->cv.wait(lock, stop, [&] { return core_->receiver_gone || core_->items.size() < core_->capacity; }))
      return false;
    if (core_->receiver_gone) return false;
    core_->items.push_back(std::move(value));
    core_->cv.notify_all();
    return true;
  }
  // any: never waits. False when full or the receiver is gone.
  bool try_send(T value) {
    // `value` is taken by value, so a refused one is destroyed with the parameter; a caller who
    // wants to retry must keep a copy.
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    if (core_->receiver_gone || core_->items.size() >= core_->capacity) return false;
    core_->items.push_back(std::move(value));
    core_->cv.notify_all();
    return true;
  }
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->receiver_gone;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { add(); }
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void drop() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mu);
      --core_->senders;
    }
    // Notifies before letting the core go, since this may be its last holder. The wake-up lets a
    // waiting receiver see that the count has reached zero.
    core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // any: waits for a value until the channel closes, `stop` fires or `deadline` passes.
  RecvStatus recv(std::optional<T>& out, std::stop_token stop = {},
                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    out.reset();
    if (!core_) return RecvStatus::closed;
    std::unique_lock lock(core_->mu);
    auto ready = [&] { return !core_->items.empty() || core_->senders == 0; };
    // time_point::max() stands for "no deadline" and takes the wait without a clock, so that the
    // largest time never enters a clock conversion.
    bool ok = deadline == std::chrono::steady_clock::time_point::max()
                  ? core_->cv.wait(lock, stop, ready)
                  : core_->cv.wait_until(lock, stop, deadline, ready);
    // The queue is looked at before the reason the wait ended, so nothing sent is lost when the
    // senders go. With capacity 2, a sender that sends 1 and 2 and then goes gives the receiver 1,
    // 2 and only then `closed`.
    if (!core_->items.empty()) {
      out = std::move(core_->items.front());
      core_->items.pop_front();
      // Taking an item makes room, which a sender blocked in send() may be waiting for.
      core_->cv.notify_all();
      return RecvStatus::value;
    }
    if (core_->senders == 0) return RecvStatus::closed;
    if (stop.stop_requested()) return RecvStatus::stopped;
    (void)ok;
    return RecvStatus::timeout;
  }
  // With no deadline, an empty result means closed or stopped; callers who must tell these apart
  // use the other overload.
  std::optional<T> recv(std::stop_token stop = {}) {
    std::optional<T> out;
    recv(out, stop);
    return out;
  }
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mu);
      // Set under the lock together with dropping the unread items, so a sender woken from a full
      // queue finds the receiver gone and returns false instead of queueing a value nobody will
      // take.
      core_->receiver_gone = true;
      core_->items.clear();
    }
    core_->cv.notify_all();
    core_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  // A capacity of 0 becomes 1, because with 0 the size test in send() could never pass and each
  // sender would wait for good.
  core->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace fw
