// One bridged API request, from the checks through the exchange with the service to the
// cookie write-back and the qualification's verification.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "bridge/cookies.h"
#include "bridge/records.h"
#include "framework/app.h"
#include "framework/window.h"

namespace desktop_http {

inline constexpr std::size_t MAX_REQUEST_BODY = 33'554'432;
inline constexpr std::uint64_t MAX_RESPONSE_BODY = 67'108'864;

// What the bodies of all bridged responses in flight may hold together: with 64 requests in
// flight and 64 MiB each, a page could otherwise make the process hold gigabytes.
inline constexpr std::size_t MAX_HELD_RESPONSE_BYTES = 268'435'456;

// The shared room of the response bodies. any thread.
//
// A body of known size takes its room whole before it is read. A body of unknown size takes
// room as its bytes come, up to its limit; it waits whenever the room it asks for would leave
// the bodies still growing unable to reach their limits one after another (counting the room
// every whole body gives back once the page has it). So room is never split among growing
// bodies in a way that makes them wait for each other: the one that holds the most can always
// go on, and every body within its limit arrives.
class ResponseBudget {
 public:
  explicit ResponseBudget(std::size_t capacity) : capacity_(capacity) {}
  // The one every bridged request shares.
  static ResponseBudget& shared();

  // Why a take found no room.
  enum class Refusal { none, too_large, stopped, expired };

  // One response's share of the room; given back when it goes.
  class Hold {
   public:
    explicit Hold(ResponseBudget& budget = ResponseBudget::shared()) : budget_(&budget) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    // A body of known size: takes `bytes` more. While this hold has nothing yet it waits for
    // room (until `stop` or `deadline`); once it holds some, a take that finds no room fails at
    // once, so that no two holders ever wait for each other.
    Refusal take(std::size_t bytes, std::stop_token stop, std::chrono::steady_clock::time_point deadline);
    // A body of unknown size that may come to `limit` bytes: takes `bytes` more, waiting (until
    // `stop` or `deadline`) while they do not fit or would leave the growing bodies stuck.
    Refusal grow(std::size_t bytes, std::size_t limit, std::stop_token stop,
                 std::chrono::steady_clock::time_point deadline);
    // The body is whole: the hold takes no more and keeps what it has until it goes.
    void settle();
    void release();
    std::size_t held() const;

   private:
    friend class ResponseBudget;
    ResponseBudget* budget_;
    std::size_t held_ = 0;   // under the budget's lock
    std::size_t limit_ = 0;  // while growing: the most it may come to
    bool growing_ = false;
  };

  std::size_t in_use() const {
    std::lock_guard lock(mu_);
    return used_;
  }
  // How many takes and grows wait for room now.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  // Counts one wait for room while it lasts; under the budget's lock.
  struct Waiting {
    explicit Waiting(ResponseBudget& b) : budget(b) { ++budget.waiting_; }
    ~Waiting() { --budget.waiting_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ResponseBudget& budget;
  };

  // Whether, with `more` bytes given to `self`, every growing hold can still reach its limit.
  bool leaves_room_locked(const Hold& self, std::size_t more) const;
  void drop_grower_locked(Hold& hold);

  mutable std::mutex mu_;
  std::condition_variable_any room_;
  const std::size_t capacity_;
  std::size_t used_ = 0;
  std::size_t waiting_ = 0;
  std::vector<Hold*> growing_;
};

// The write check of one bridged request: the window's page is still a business page, the
// qualification of the request's generation is installed and the base URL is its origin.
class BridgeWriteGuard final : public desktop_cookies::WriteGuard {
 public:
  BridgeWriteGuard(fw::App app, std::string label, std::uint64_t generation)
      : app_(std::move(app)), label_(std::move(label)), generation_(generation) {}
  base::Status check(const base::Url& page_url, const std::function<base::Status()>& action) override;

 private:
  fw::App app_;
  std::string label_;
  std::uint64_t generation_;
};

// Runs the request; a stopped run answers "DESKTOP_REQUEST_ABORTED". With `page_form`, a
// body that passes to the page unchanged (every path but the authentication paths) is written
// there as the answer's JSON text while it arrives, and the response's `body` stays empty: a
// success whose writer has begun is answered with the writer's text. The body's bytes are taken
// from `hold` (a hold of its own when none is given), which the caller keeps until the answer is
// handed on: a body waits for room within the request's time limit, and only one past the
// response limit fails "DESKTOP_RESPONSE_TOO_LARGE".
base::Result<DesktopHttpResponse> execute(const fw::App& app, const fw::Window& window,
                                          const DesktopHttpRequest& request, std::stop_token stop = {},
                                          ResponseWriter* page_form = nullptr,
                                          ResponseBudget::Hold* hold = nullptr);

}  // namespace desktop_http
