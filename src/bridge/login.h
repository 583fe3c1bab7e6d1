// The login flow: its state and caller rules, the login window, the session fetch, the
// confirmation, the hand-over to the main window and its cancellation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "bridge/cookies.h"
#include "bridge/states.h"
#include "framework/app.h"
#include "framework/window.h"

namespace desktop_login {

inline constexpr std::string_view LOGIN_LABEL = "desktop-login";
inline constexpr std::string_view LOGIN_PATH = "/desktop-login";
inline constexpr std::string_view CALLBACK_PATH = "/api/auth/callback/google";

// Ends the current attempt. Never fails; a poisoned lock changes nothing.
void invalidate(const fw::App& app);

// The login page: window "desktop-login", same origin as the base URL, path exactly
// "/desktop-login", no credentials.
bool login_caller(std::string_view label, const base::Url& page_url, std::string_view base_url);
// The current base URL when the window shows the login page in a local mode, else
// "DESKTOP_CALLER_DENIED".
base::Result<std::string> require_login(const fw::App& app, const fw::Window& window, std::stop_token stop = {});
// A business window ("main" alone with `main_only`) at the local bundle, in a local mode.
base::Status require_local_caller(const fw::App& app, const fw::Window& window, bool main_only,
                                  std::stop_token stop = {});

// Under the caller's lock.
base::Status assert_attempt(const Inner& inner, std::uint64_t attempt_id, std::string_view base_url);
base::Status with_attempt(Inner& inner, std::uint64_t attempt_id, std::string_view base_url,
                          const std::function<base::Status(Inner&)>& operation);
// Takes the lock itself.
base::Status validate_attempt(const fw::App& app, const fw::Window& login_window, std::uint64_t attempt_id,
                              std::string_view base_url, std::stop_token stop = {});

// The login window's rules.
bool navigation_allowed(const std::string& url, const std::string& base_url);
bool help_allowed(const std::string& url, const std::string& base_url);

// The identity provider's sign-in host (a build setting).
std::string_view identity_provider_host();

// The session of the login window's cookies: a Confirmed, none (nobody signed in), or a code.
base::Result<std::optional<Confirmed>> fetch_session(const fw::App& app, const fw::Window& login_window,
                                                     std::uint64_t attempt_id, const std::string& base_url,
                                                     std::stop_token stop = {});
// (owner id, sanitised session), or "DESKTOP_LOGIN_SESSION_INVALID".
base::Result<std::pair<std::string, base::json::Json>> sanitize_session(base::json::Json answer);

// The write check of one session fetch.
class LoginWriteGuard final : public desktop_cookies::WriteGuard {
 public:
  LoginWriteGuard(fw::App app, std::string base_url, std::string label, std::uint64_t attempt_id)
      : app_(std::move(app)), base_url_(std::move(base_url)), label_(std::move(label)), attempt_id_(attempt_id) {}
  base::Status check(const base::Url& page_url, const std::function<base::Status()>& action) override;

 private:
  fw::App app_;
  std::string base_url_;
  std::string label_;
  std::uint64_t attempt_id_;
};

// The five transport revocations, in their order.
void revoke_transports(const fw::App& app);

}  // namespace desktop_login
