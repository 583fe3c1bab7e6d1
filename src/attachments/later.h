// How the transfer commands wait without holding a thread. A command that has done its own
// checks hands its completion to the transfer's worker and returns; the worker, on a thread
// of its own, answers it. Two pieces carry that:
//
// - Promise/Future: one answer, once. The worker holds the promise; the command puts its
//   continuation on the future. A promise that goes unanswered (the worker was aborted or
//   ended) gives the continuation nothing, which the command answers as its kind's aborted code.
// - Mailbox: a bounded channel of capacity 1 between commands and a worker. A send that finds
//   it full is parked with its continuation instead of waiting on a thread, and goes in when
//   the worker takes the item ahead of it, in the order the sends came; when the worker's
//   receiving end goes, every parked send is refused. Only the worker waits, on recv, with
//   its stop signal.
//
// Continuations run on whichever thread settles them (the command's own, or the worker's), so
// they never wait: a continuation that has to wait (a cookie read) moves to the task pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/channel.h"

namespace desktop_attachments {

namespace later_detail {
template <class T>
struct Shared {
  std::mutex mu;
  std::optional<T> value;
  bool settled = false;  // a value was set, or the promise went without one
  std::function<void(std::optional<T>)> then;
};

// Runs the continuation once both the outcome and the continuation are there.
template <class T>
void fire(std::unique_lock<std::mutex>& lock, Shared<T>& s) {
  if (!s.settled || !s.then) return;
  auto then = std::move(s.then);
  s.then = nullptr;
  std::optional<T> value = std::move(s.value);
  s.value.reset();
  lock.unlock();
  then(std::move(value));
}
}  // namespace later_detail

template <class T>
class Future;

// The answering end: set() once; dropping it unset settles it with nothing.
template <class T>
class Promise {
 public:
  Promise() = default;
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Promise() { drop(); }

  explicit operator bool() const { return s_ != nullptr; }
  // Gives the value to the continuation (now, or when it is put). Later calls do nothing.
  void set(T value) {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lock(s->mu);
    s->value = std::move(value);
    s->settled = true;
    later_detail::fire(lock, *s);
  }

 private:
  template <class U>
  friend std::pair<Promise<U>, Future<U>> make_promise();
  explicit Promise(std::shared_ptr<later_detail::Shared<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lock(s->mu);
    s->settled = true;
    later_detail::fire(lock, *s);
  }
  std::shared_ptr<later_detail::Shared<T>> s_;
};

// The waiting end: then() once, with the continuation of the value (nothing: no answer).
template <class T>
class Future {
 public:
  Future() = default;
  explicit operator bool() const { return s_ != nullptr; }
  void then(std::function<void(std::optional<T>)> continuation) {
    if (!s_) return continuation(std::nullopt);
    auto s = std::move(s_);
    std::unique_lock lock(s->mu);
    s->then = std::move(continuation);
    later_detail::fire(lock, *s);
  }

 private:
  template <class U>
  friend std::pair<Promise<U>, Future<U>> make_promise();
  explicit Future(std::shared_ptr<later_detail::Shared<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<later_detail::Shared<T>> s_;
};

template <class T>
std::pair<Promise<T>, Future<T>> make_promise() {
  auto s = std::make_shared<later_detail::Shared<T>>();
  return {Promise<T>(s), Future<T>(s)};
}

// A promise whose continuation is `done` at once.
template <class T>
Promise<T> promise_for(std::function<void(std::optional<T>)> done) {
  auto [promise, future] = make_promise<T>();
  future.then(std::move(done));
  return std::move(promise);
}

// ---- the mailbox

namespace mailbox_detail {
template <class T>
struct Core {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> slot;  // the one item the mailbox holds
  // Sends that found the slot taken, with what to tell each once it went in or was refused.
  std::deque<std::pair<T, std::function<void(bool)>>> parked;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace mailbox_detail

template <class T>
class MailboxReceiver;

template <class T>
class MailboxSender {
 public:
  MailboxSender() = default;
  MailboxSender(const MailboxSender& o) : c_(o.c_) { add(); }
  MailboxSender& operator=(const MailboxSender& o) {
    if (this != &o) {
      drop();
      c_ = o.c_;
      add();
    }
    return *this;
  }
  MailboxSender(MailboxSender&& o) noexcept : c_(std::move(o.c_)) {}
  MailboxSender& operator=(MailboxSender&& o) noexcept {
    if (this != &o) {
      drop();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~MailboxSender() { drop(); }

  // Puts `value` in when the slot is free (true) or refuses it when the receiver is gone
  // (false); otherwise parks it and answers nothing: `parked_outcome` is then told later, on
  // the receiver's thread, whether it went in. A refused value is dropped.
  std::optional<bool> send(T value, std::function<void(bool)> parked_outcome = nullptr) {
    if (!c_) return false;
    std::unique_lock lock(c_->mu);
    if (c_->receiver_gone) {
      lock.unlock();
      return false;  // `value` goes here, without the lock
    }
    if (!c_->slot) {
      c_->slot = std::move(value);
      c_->cv.notify_all();
      return true;
    }
    c_->parked.emplace_back(std::move(value), std::move(parked_outcome));
    return std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<MailboxSender<U>, MailboxReceiver<U>> make_mailbox();
  explicit MailboxSender(std::shared_ptr<mailbox_detail::Core<T>> c) : c_(std::move(c)) { add(); }
  void add() {
    if (!c_) return;
    std::lock_guard lock(c_->mu);
    ++c_->senders;
  }
  void drop() {
    if (!c_) return;
    {
      std::lock_guard lock(c_->mu);
      --c_->senders;
    }
    c_->cv.notify_all();
    c_.reset();
  }
  std::shared_ptr<mailbox_detail::Core<T>> c_;
};

template <class T>
class MailboxReceiver {
 public:
  MailboxReceiver() = default;
  MailboxReceiver(MailboxReceiver&&) noexcept = default;
  MailboxReceiver& operator=(MailboxReceiver&& o) noexcept {
    if (this != &o) {
      close();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~MailboxReceiver() { close(); }

  // Waits for the next item until every sender is gone (closed) or `stop` fires (stopped).
  // Taking it lets the first parked send in.
  fw::RecvStatus recv(std::optional<T>& out, std::stop_token stop = {}) {
    out.reset();
    if (!c_) return fw::RecvStatus::closed;
    std::unique_lock lock(c_->mu);
    c_->cv.wait(lock, stop, [&] { return c_->slot.has_value() || c_->senders == 0; });
    if (!c_->slot) return stop.stop_requested() ? fw::RecvStatus::stopped : fw::RecvStatus::closed;
    out = std::move(c_->slot);
    c_->slot.reset();
    std::function<void(bool)> admitted;
    if (!c_->parked.empty()) {
      c_->slot = std::move(c_->parked.front().first);
      admitted = std::move(c_->parked.front().second);
      c_->parked.pop_front();
    }
    lock.unlock();
    if (admitted) admitted(true);
    return fw::RecvStatus::value;
  }

  // The receiving end goes: the item in the slot is dropped and every parked send refused.
  void close() {
    if (!c_) return;
    auto c = std::move(c_);
    std::optional<T> slot;
    std::deque<std::pair<T, std::function<void(bool)>>> parked;
    {
      std::lock_guard lock(c->mu);
      c->receiver_gone = true;
      slot = std::move(c->slot);
      c->slot.reset();
      parked.swap(c->parked);
    }
    slot.reset();
    for (auto& [value, outcome] : parked) {
      T dropped = std::move(value);
      (void)dropped;
      if (outcome) outcome(false);
    }
  }

 private:
  template <class U>
  friend std::pair<MailboxSender<U>, MailboxReceiver<U>> make_mailbox();
  explicit MailboxReceiver(std::shared_ptr<mailbox_detail::Core<T>> c) : c_(std::move(c)) {}
  std::shared_ptr<mailbox_detail::Core<T>> c_;
};

template <class T>
std::pair<MailboxSender<T>, MailboxReceiver<T>> make_mailbox() {
  auto c = std::make_shared<mailbox_detail::Core<T>>();
  return {MailboxSender<T>(c), MailboxReceiver<T>(c)};
}

// The blocking form of a command's completion form, for callers on threads of their own:
// starts it and waits for its answer; an answer that never comes is `aborted`.
template <class R, class Start>
R wait_for(Start&& start, const char* aborted) {
  auto [tx, rx] = fw::make_channel<R>(1);
  start([tx = std::move(tx)](R answer) mutable { tx.try_send(std::move(answer)); });
  std::optional<R> got;
  if (rx.recv(got) == fw::RecvStatus::value) return std::move(*got);
  return base::err(aborted);
}

}  // namespace desktop_attachments
