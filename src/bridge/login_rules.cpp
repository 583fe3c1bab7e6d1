/*
 * Decides who may call the login commands, whether an attempt is still current, and where the
 * sign-in window may go. Callers are judged by window label, page URL and startup mode, attempts
 * by number and base URL together. The commands repeat these checks after waiting, because page,
 * mode and attempt can all change in the meantime. Functions that receive an Inner expect the
 * login lock to be held already; the others that need the state take it themselves.
 */
#include <utility>

#include "bridge/bridge_settings.h"
#include "bridge/login.h"
#include "bridge/main_thread.h"
#include "bridge/transfer_revocations.h"
#include "config/origins.h"
#include "shell/desktop.h"
#include "startup/startup.h"

namespace desktop_login {

namespace {

// The locked mode counts too, since signing in is what leads out of it.
bool local_mode(const fw::App& app) {
  auto m = desktop_startup::mode(app);
  return m == desktop_startup::Mode::LocalQualified || m == desktop_startup::Mode::LocalLocked;
}

}  // namespace

// Ends whatever attempt is open. A confirm that is still fetching sees the changed number at its
// next lock and answers DESKTOP_LOGIN_STALE.
void invalidate(const fw::App& app) {
  auto* state = app.try_state<DesktopLoginState>();
  if (!state) return;
  auto guard = state->inner.lock();
  if (!guard) return;
  Inner& in = **guard;
  ++in.attempt_id;
  in.attempt_base_url.reset();
  in.confirmed.reset();
  in.busy = false;
}

// The base URL must be a bare origin, because it is compared with the page's origin as a whole; a
// trailing slash or path in it would make no page match.
bool login_caller(std::string_view label, const base::Url& page_url, std::string_view base_url) {
  if (label != LOGIN_LABEL) return false;
  if (page_url.origin() != base_url) return false;
  if (page_url.path() != LOGIN_PATH) return false;
  return page_url.username().empty() && page_url.password().empty();
}

// Returns the base URL that the page was matched against, so callers can go on with that value and
// notice if the current one changes later.
base::Result<std::string> require_login(const fw::App& app, const fw::Window& window, std::stop_token stop) {
  std::string base_url = desktop::current_base_url(app);
  if (!local_mode(app)) return base::err("DESKTOP_CALLER_DENIED");
  auto url = bridge_main::page_url(app, window.webview(), stop);
  if (!url) return base::err("DESKTOP_CALLER_DENIED");
  auto parsed = base::Url::parse(*url);
  if (!parsed || !login_caller(window.label(), *parsed, base_url)) return base::err("DESKTOP_CALLER_DENIED");
  return base_url;
}

// With main_only false the tray and quick-add windows are admitted as well. The page itself must
// come from the local bundle in either case, so a known label showing a remote page is refused.
base::Status require_local_caller(const fw::App& app, const fw::Window& window, bool main_only, std::stop_token stop) {
  auto url = bridge_main::page_url(app, window.webview(), stop);
  if (!url) return base::err("DESKTOP_CALLER_DENIED");
  if (!local_mode(app)) return base::err("DESKTOP_CALLER_DENIED");
  const std::string& label = window.label();
  if (main_only ? label != "main" : (label != "main" && label != "tray" && label != "quick-add"))
    return base::err("DESKTOP_CALLER_DENIED");
  auto parsed = base::Url::parse(*url);
  if (!parsed) return base::err("DESKTOP_CALLER_DENIED");
  // The scheme is the text before the URL's first colon.
  const std::string scheme = url->substr(0, url->find(':'));
  if (scheme != config::LOCAL_BUNDLE_SCHEME || !parsed->has_host() || parsed->host() != "localhost")
    return base::err("DESKTOP_CALLER_DENIED");
  if (parsed->port()) return base::err("DESKTOP_CALLER_DENIED");
  if (!parsed->username().empty() || !parsed->password().empty()) return base::err("DESKTOP_CALLER_DENIED");
  return {};
}

// With attempt 5 open, a caller holding 4 is stale. So is one holding 5 if the base URL it passes
// differs from the attempt's, or if the attempt has been ended and has none.
base::Status assert_attempt(const Inner& in, std::uint64_t attempt_id, std::string_view base_url) {
  if (in.attempt_id != attempt_id || !in.attempt_base_url || *in.attempt_base_url != base_url)
    return base::err("DESKTOP_LOGIN_STALE");
  return {};
}

// The check and the operation share the caller's lock, so the attempt cannot change between them.
// The operation must not take that lock again.
base::Status with_attempt(Inner& in, std::uint64_t attempt_id, std::string_view base_url,
                          const std::function<base::Status(Inner&)>& operation) {
  if (auto s = assert_attempt(in, attempt_id, base_url); !s) return s;
  return operation(in);
}

base::Status validate_attempt(const fw::App& app, const fw::Window& login_window, std::uint64_t attempt_id,
                              std::string_view base_url, std::stop_token stop) {
  auto base = require_login(app, login_window, stop);
  if (!base) return base::err(base.error());
  if (*base != base_url) return base::err("DESKTOP_LOGIN_STALE");
  auto* state = app.try_state<DesktopLoginState>();
  if (!state) return base::err("DESKTOP_STATE_UNAVAILABLE");
  auto guard = state->inner.lock();
  if (!guard) return base::err("DESKTOP_STATE_UNAVAILABLE");
  return assert_attempt(**guard, attempt_id, base_url);
}

// On the base origin just the login and callback paths pass. Elsewhere the identity provider's
// host is accepted, and then only over https and without a port; an address that does not parse or
// carries credentials is refused.
bool navigation_allowed(const std::string& url, const std::string& base_url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return false;
  if (!parsed->username().empty() || !parsed->password().empty()) return false;
  if (parsed->origin() == base_url) return parsed->path() == LOGIN_PATH || parsed->path() == CALLBACK_PATH;
  return parsed->scheme() == "https" && parsed->host() == bridge_settings::IDENTITY_PROVIDER_HOST && !parsed->port();
}

bool help_allowed(const std::string& url, const std::string& base_url) {
  auto parsed = base::Url::parse(url);
  if (!parsed || parsed->origin() != base_url) return false;
  const std::string path = parsed->path();
  return path == "/terms" || path == "/privacy" || path == "/forgot-password";
}

std::string_view identity_provider_host() { return bridge_settings::IDENTITY_PROVIDER_HOST; }

// Runs the action only while the attempt still stands. It runs under the login lock, so invalidate
// cannot slip in between the test and the write, and for that reason the action must not need the
// login lock itself.
base::Status LoginWriteGuard::check(const base::Url& page_url, const std::function<base::Status()>& action) {
  if (!local_mode(app_)) return base::err("DESKTOP_LOGIN_STALE");
  if (desktop::current_base_url(app_) != base_url_) return base::err("DESKTOP_LOGIN_STALE");
  if (!login_caller(label_, page_url, base_url_)) return base::err("DESKTOP_LOGIN_STALE");
  auto* state = app_.try_state<DesktopLoginState>();
  if (!state) return base::err("DESKTOP_STATE_UNAVAILABLE");
  auto guard = state->inner.lock();
  if (!guard) return base::err("DESKTOP_STATE_UNAVAILABLE");
  return with_attempt(**guard, attempt_id_, base_url_, [&](Inner&) { return action(); });
}

// Confirm and lock call this with the login lock held, so nothing reached from here may ask for
// that lock. States that are not registered are skipped.
void revoke_transports(const fw::App& app) {
  if (auto* http = app.try_state<desktop_http::DesktopHttpState>()) http->revoke();
  const auto& transfers = desktop_http::transfer_revocations(app);
  transfers.revoke_downloads(app);
  transfers.revoke_uploads(app);
  if (auto* sync = app.try_state<desktop_sync::DesktopSyncState>()) sync->revoke();
  transfers.revoke_local_attachments(app);
}

}  // namespace desktop_login
