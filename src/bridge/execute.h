// One bridged API request, from the checks through the exchange with the service to the
// cookie write-back and the qualification's verification.
#pragma once

#include <cstdint>
#include <memory>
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
// success whose writer has begun is answered with the writer's text.
base::Result<DesktopHttpResponse> execute(const fw::App& app, const fw::Window& window,
                                          const DesktopHttpRequest& request, std::stop_token stop = {},
                                          ResponseWriter* page_form = nullptr);

}  // namespace desktop_http
