/*
 * Keeps track of which owner may send requests to which API origin, under a generation number.
 * Qualifying and revoking both raise that number and abort requests in flight, so a caller with an
 * older one is refused. Functions that receive an Inner rely on the caller's lock, while the rest
 * take it themselves. Settings and the HTTP client sit behind a second lock of their own.
 */
#include "bridge/qualification.h"

#include <utility>

#include "base/url.h"
#include "bridge/main_thread.h"
#include "bridge/rules.h"
#include "net/http_client.h"
#include "shell/desktop.h"

namespace desktop_http {

DesktopHttpState::DesktopHttpState() = default;
DesktopHttpState::~DesktopHttpState() = default;

// The origin must equal its own parsed form, so a trailing slash or path is refused. These tests
// come before any change, and a refused call leaves the earlier qualification and its requests
// running.
base::Result<std::uint64_t> DesktopHttpState::qualify(std::string owner_id, std::string api_origin) {
  auto parsed = base::Url::parse(api_origin);
  if (!parsed) return base::err("DESKTOP_INVALID_ORIGIN");
  if (owner_id.empty() || (parsed->scheme() != "https" && parsed->scheme() != "http") || !parsed->username().empty() ||
      !parsed->password().empty() || parsed->origin() != api_origin)
    return base::err("DESKTOP_INVALID_QUALIFICATION");
  auto guard = inner.lock();
  if (!guard) return base::err("DESKTOP_STATE_UNAVAILABLE");
  Inner& in = **guard;
  // Requests begun for the previous owner must not finish under the new one.
  for (auto& [id, entry] : in.in_flight) entry.task.abort();
  in.in_flight.clear();
  in.cancelled.clear();
  const std::uint64_t generation = ++in.generation_counter;
  in.qualification = Qualification{std::move(owner_id), std::move(api_origin), generation, false, std::nullopt};
  return generation;
}

void DesktopHttpState::revoke() {
  auto guard = inner.lock();
  if (!guard) return;
  Inner& in = **guard;
  in.qualification.reset();
  in.cancelled.clear();
  // Raised even though no qualification remains, so a number is not handed out twice: revoking at
  // 4 makes 5, and the next qualify returns 6.
  ++in.generation_counter;
  for (auto& [id, entry] : in.in_flight) entry.task.abort();
  in.in_flight.clear();
}

void DesktopHttpState::configure(Settings settings) {
  std::lock_guard lock(settings_lock_);
  settings_ = std::move(settings);
  // The next call to client() builds one with the new transport settings. Anyone still holding the
  // old client keeps it alive until they let go.
  client_.reset();
}

Settings DesktopHttpState::settings() const {
  std::lock_guard lock(settings_lock_);
  return settings_;
}

std::shared_ptr<net::HttpClient> DesktopHttpState::client() {
  std::lock_guard lock(settings_lock_);
  if (!client_) client_ = std::make_shared<net::HttpClient>(settings_.transport);
  return client_;
}

// Returns a clone that stays usable after the lock is released, though it may be out of date by
// then.
base::Result<Qualification> qualification(const fw::App& app, const fw::Window& window, std::uint64_t generation,
                                          std::stop_token stop) {
  auto url = bridge_main::page_url(app, window.webview(), stop);
  if (!url) return base::err("DESKTOP_CALLER_DENIED");
  auto parsed = base::Url::parse(*url);
  if (!parsed || !caller_allowed(window.label(), *parsed)) return base::err("DESKTOP_CALLER_DENIED");
  auto* state = app.try_state<DesktopHttpState>();
  if (!state) return base::err("DESKTOP_STATE_UNAVAILABLE");
  auto guard = state->inner.lock();
  if (!guard) return base::err("DESKTOP_STATE_UNAVAILABLE");
  const Inner& in = **guard;
  if (!in.qualification) return base::err("DESKTOP_NOT_QUALIFIED");
  if (in.qualification->generation != generation) return base::err("DESKTOP_GENERATION_CHANGED");
  // Bridge lock first, the shell's lock second.
  if (desktop::current_base_url(app) != in.qualification->api_origin) return base::err("DESKTOP_GENERATION_CHANGED");
  return in.qualification->clone();
}

// Works like revoke but spares the request named by request_id, so that it can still finish. The
// caller must hold the lock.
base::Status revoke_for_signout(Inner& in, std::uint64_t generation, const std::string& request_id) {
  if (!in.qualification) return base::err("DESKTOP_NOT_QUALIFIED");
  if (in.qualification->generation != generation) return base::err("DESKTOP_GENERATION_CHANGED");
  in.qualification.reset();
  in.cancelled.clear();
  ++in.generation_counter;
  for (auto it = in.in_flight.begin(); it != in.in_flight.end();) {
    if (it->first == request_id) {
      ++it;
      continue;
    }
    it->second.task.abort();
    it = in.in_flight.erase(it);
  }
  return {};
}

void reject_remote_auth(const fw::App& app, std::uint64_t generation) {
  auto* state = app.try_state<DesktopHttpState>();
  if (!state) return;
  auto guard = state->inner.lock();
  if (!guard) return;
  auto& q = (*guard)->qualification;
  // A late rejection from an older generation must not clear the verification of the current one.
  // The qualification itself stays in force.
  if (q && q->generation == generation) {
    q->remote_auth_verified = false;
    q->cookie_identity.reset();
  }
}

// The pointer leads into the locked state, so it is valid only while the caller keeps the lock and
// the qualification is not reset.
base::Result<Qualification*> active_qualification(Inner& in, std::uint64_t generation) {
  if (!in.qualification) return base::err("DESKTOP_NOT_QUALIFIED");
  if (in.qualification->generation != generation) return base::err("DESKTOP_GENERATION_CHANGED");
  return &*in.qualification;
}

base::Result<std::string> local_attachment_owner(const fw::App& app, const fw::Window& window,
                                                 std::uint64_t generation) {
  auto q = qualification(app, window, generation);
  if (!q) return base::err(std::move(q).error());
  return std::move(q->owner_id);
}

}  // namespace desktop_http
