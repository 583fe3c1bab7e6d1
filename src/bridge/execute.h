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
class ResponseBudget {
 public:
  explicit ResponseBudget(std::size_t capacity) : capacity_(capacity) {}
  // The one every bridged request shares.
  static ResponseBudget& shared();

  // One response's share of the room; given back when it goes.
  class Hold {
   public:
    explicit Hold(ResponseBudget& budget = ResponseBudget::shared()) : budget_(&budget) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    // Takes `bytes` more. While this hold has nothing yet it waits for room (until `stop` or
    // `deadline`); once it holds some, a take that finds no room fails at once, so that no two
    // holders ever wait for each other. False: no room.
    bool take(std::size_t bytes, std::stop_token stop, std::chrono::steady_clock::time_point deadline);
    void release();
    std::size_t held() const { return held_; }

   private:
    ResponseBudget* budget_;
    std::size_t held_ = 0;
  };

  std::size_t in_use() const {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any room_;
  const std::size_t capacity_;
  std::size_t used_ = 0;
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
// from `hold` as they arrive (a hold of its own when none is given), which the caller keeps
// until the answer is handed on; a body that finds no room fails "DESKTOP_RESPONSE_TOO_LARGE".
base::Result<DesktopHttpResponse> execute(const fw::App& app, const fw::Window& window,
                                          const DesktopHttpRequest& request, std::stop_token stop = {},
                                          ResponseWriter* page_form = nullptr,
                                          ResponseBudget::Hold* hold = nullptr);

}  // namespace desktop_http
