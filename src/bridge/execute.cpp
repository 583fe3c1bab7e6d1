/*
 * Carries one bridged request from its checks to its answer, and keeps the byte budget that all
 * response bodies share. execute checks the qualification again after each slow step, because the
 * lock on the state is not held while cookies are read or the network is awaited. Between those
 * checks it sends the request with the webview's cookies, reads the body against a Hold, and
 * writes response cookies back through BridgeWriteGuard. Only then does it update the verification
 * that later requests depend on. A successful sign-out leaves this path early and goes to the
 * revocations instead.
 */
#include "bridge/execute.h"

#include <algorithm>

#include "base/memory_release.h"
#include "bridge/login.h"
#include "bridge/qualification.h"
#include "bridge/rules.h"
#include "bridge/transfer_revocations.h"
#include "bridge/write_back.h"
#include "config/origins.h"
#include "net/http_client.h"
#include "shell/desktop.h"
#include "startup/migration.h"

namespace desktop_http {

namespace {

constexpr std::size_t READ_CHUNK = 256 * 1024;

base::Err<std::string> fail(std::string code) { return base::err(std::move(code)); }

// These two paths may run before the remote session is verified, and their successful bodies are
// sanitised before the page gets them.
bool is_auth_path(const std::string& path) { return path == GET_SESSION_PATH || path == SIGN_OUT_PATH; }

// The revocations that follow a successful sign-out, in their order; the local identity's
// result is the run's.
base::Result<DesktopHttpResponse> sign_out(const fw::App& app, const DesktopHttpRequest& request, int status) {
  auto& state = app.state<DesktopHttpState>();
  {
    // The lock covers only this first revocation and is dropped at the end of the block. If it
    // fails, none of the steps below run.
    auto guard = state.inner.lock();
    if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
    if (auto s = revoke_for_signout(**guard, request.generation, request.request_id); !s) return fail(s.error());
  }
  desktop_login::invalidate(app);
  // The status is kept rather than returned at once, so a failure here still lets the transfers
  // and the sync be revoked before it is reported.
  base::Status identity = desktop_migration::revoke_local_identity(app);
  const auto& transfers = transfer_revocations(app);
  transfers.revoke_downloads(app);
  transfers.revoke_uploads(app);
  if (auto* sync = app.try_state<desktop_sync::DesktopSyncState>()) sync->revoke();
  transfers.revoke_local_attachments(app);
  if (!identity) return fail(identity.error());
  DesktopHttpResponse out;
  out.status = static_cast<std::uint16_t>(status);
  out.headers = {{"content-type", "application/json"}};
  out.body = R"({"success":true})";
  return out;
}

}  // namespace

// The action runs while the state's lock is still held, so the qualification just compared cannot
// be replaced under that lock before the write is done.
base::Status BridgeWriteGuard::check(const base::Url& page_url, const std::function<base::Status()>& action) {
  if (!caller_allowed(label_, page_url)) return base::err("DESKTOP_CALLER_DENIED");
  const std::string base = desktop::current_base_url(app_);
  auto* state = app_.try_state<DesktopHttpState>();
  if (!state) return base::err("DESKTOP_STATE_UNAVAILABLE");
  auto guard = state->inner.lock();
  if (!guard) return base::err("DESKTOP_STATE_UNAVAILABLE");
  const auto& q = (*guard)->qualification;
  if (!q) return base::err("DESKTOP_NOT_QUALIFIED");
  if (q->generation != generation_ || q->api_origin != base) return base::err("DESKTOP_GENERATION_CHANGED");
  return action();
}

// Never destroyed: a request's thread may still wait on it for room while the process ends,
// and a condition variable destroyed under a waiter holds the exit until the waiter leaves.
ResponseBudget& ResponseBudget::shared() {
  static ResponseBudget* budget = new ResponseBudget(MAX_HELD_RESPONSE_BYTES);
  return *budget;
}

namespace {

// Called after a wait ended with its condition still false. A requested stop wins over a deadline
// that has passed as well.
ResponseBudget::Refusal wait_refusal(const std::stop_token& stop) {
  return stop.stop_requested() ? ResponseBudget::Refusal::stopped : ResponseBudget::Refusal::expired;
}

}  // namespace

ResponseBudget::Refusal ResponseBudget::Hold::take(std::size_t bytes, std::stop_token stop,
                                                   std::chrono::steady_clock::time_point deadline) {
  // A body without an announced length comes here with 0 bytes and passes without the lock; grow
  // takes its room later.
  if (bytes == 0) return Refusal::none;
  std::unique_lock lock(budget_->mu_);
  auto fits = [&] { return budget_->used_ + bytes <= budget_->capacity_; };
  if (!fits()) {
    // A request above the whole capacity could never be met, so waiting would only use up the
    // deadline.
    if (held_ > 0 || bytes > budget_->capacity_) return Refusal::too_large;
    // Declared after the lock and so destroyed before it, which keeps both changes of the count
    // under the mutex, also when the wait fails.
    const Waiting waiting(*budget_);
    if (!budget_->room_.wait_until(lock, stop, deadline, fits)) return wait_refusal(stop);
  }
  budget_->used_ += bytes;
  held_ += bytes;
  return Refusal::none;
}

ResponseBudget::Refusal ResponseBudget::Hold::grow(std::size_t bytes, std::size_t limit, std::stop_token stop,
                                                   std::chrono::steady_clock::time_point deadline) {
  if (bytes == 0) return Refusal::none;
  std::unique_lock lock(budget_->mu_);
  // The cap matters to leaves_room_locked: a hold whose limit exceeded the capacity could never be
  // shown to finish.
  limit_ = std::min(limit, budget_->capacity_);
  // Keeps the hold's bytes within limit_, on which the unsigned subtraction limit - held in
  // leaves_room_locked relies.
  if (held_ + bytes > limit_) return Refusal::too_large;
  // Two separate conditions: the bytes must fit now beside everything held, whole bodies included,
  // and the growing bodies must still be able to finish afterwards.
  auto may = [&] { return budget_->used_ + bytes <= budget_->capacity_ && budget_->leaves_room_locked(*this, bytes); };
  if (!may()) {
    const Waiting waiting(*budget_);
    if (!budget_->room_.wait_until(lock, stop, deadline, may)) return wait_refusal(stop);
  }
  // A hold joins the list only once its first bytes are granted, so one still waiting for them
  // does not weigh on the others. The list keeps a plain pointer, which settle or release removes
  // before the hold is gone.
  if (!growing_) {
    growing_ = true;
    budget_->growing_.push_back(this);
  }
  budget_->used_ += bytes;
  held_ += bytes;
  return Refusal::none;
}

// The check of the banker's rule: the bodies that are whole give their room back in the end,
// and the growing ones are let through one after another, the one nearest its limit first,
// each giving back its room once it is whole.
bool ResponseBudget::leaves_room_locked(const Hold& self, std::size_t more) const {
  std::vector<std::pair<std::size_t, std::size_t>> holds;  // held, limit
  holds.reserve(growing_.size() + 1);
  std::size_t growing_bytes = self.held_ + more;
  holds.emplace_back(self.held_ + more, self.limit_);
  for (const Hold* h : growing_) {
    // Already entered above with the extra bytes; counting it twice would overstate what is held.
    if (h == &self) continue;
    growing_bytes += h->held_;
    holds.emplace_back(h->held_, h->limit_);
  }
  // Also keeps the subtraction for room below from wrapping around.
  if (growing_bytes > capacity_) return false;
  // Smallest remaining need first: if that one does not fit in the free room, no other does, so a
  // single pass decides.
  std::sort(holds.begin(), holds.end(),
            [](const auto& a, const auto& b) { return a.second - a.first < b.second - b.first; });
  std::size_t room = capacity_ - growing_bytes;
  for (const auto& [held, limit] : holds) {
    if (limit - held > room) return false;
    // A finished body returns its whole limit, of which limit - held was lent from room, so the
    // net gain is what it held before.
    room += held;
  }
  return true;
}

void ResponseBudget::drop_grower_locked(Hold& hold) {
  if (!hold.growing_) return;
  hold.growing_ = false;
  std::erase(growing_, &hold);
}

// used_ does not change here, yet waiters must be woken: a whole body no longer counts among the
// growing ones, which can make leaves_room_locked true for another hold.
void ResponseBudget::Hold::settle() {
  {
    std::lock_guard lock(budget_->mu_);
    if (!growing_) return;
    budget_->drop_grower_locked(*this);
  }
  budget_->room_.notify_all();
}

void ResponseBudget::Hold::release() {
  std::size_t given_back = 0;
  {
    std::lock_guard lock(budget_->mu_);
    // Makes a second call harmless, such as the destructor's after an explicit release.
    if (held_ == 0 && !growing_) return;
    budget_->drop_grower_locked(*this);
    budget_->used_ -= held_;
    given_back = held_;
    held_ = 0;
  }
  // All waiters are woken because each waits for a different size and condition; one woken alone
  // might not fit while another would.
  budget_->room_.notify_all();
  // The body's memory, freed with its answer, goes back to the system after the burst.
  base::memory::note_large_work(given_back);
}

std::size_t ResponseBudget::Hold::held() const {
  std::lock_guard lock(budget_->mu_);
  return held_;
}

base::Result<DesktopHttpResponse> execute(const fw::App& app, const fw::Window& window,
                                          const DesktopHttpRequest& request, std::stop_token stop,
                                          ResponseWriter* page_form, ResponseBudget::Hold* given_hold) {
  // Without a caller's hold the room is given back when this function returns, even though the
  // body lives on in the response.
  ResponseBudget::Hold own_hold;
  ResponseBudget::Hold& hold = given_hold ? *given_hold : own_hold;
  auto aborted = [&] { return stop.stop_requested(); };
  auto first = qualification(app, window, request.generation, stop);
  // A stop is tested before the step's own error, here and after the later waits, so a stopped run
  // answers with the abort code whatever the step returned.
  if (aborted()) return fail("DESKTOP_REQUEST_ABORTED");
  if (!first) return fail(first.error());
  auto url = validate_path(first->api_origin, request.path);
  if (!url) return fail(url.error());
  const std::string path = url->path();
  const bool get_session = path == GET_SESSION_PATH;
  const bool signing_out = path == SIGN_OUT_PATH;
  const bool auth_path = is_auth_path(path);
  // The authentication paths are exempt because a successful session request is what sets the
  // verification, at the end of this function.
  if (!first->remote_auth_verified && !auth_path) return fail("DESKTOP_REMOTE_AUTH_REQUIRED");
  auto method = method_rule(request.method, path);
  if (!method) return fail(method.error());
  if (request.body && request.body->size() > MAX_REQUEST_BODY) return fail("DESKTOP_REQUEST_TOO_LARGE");
  auto headers = validate_headers(request.headers);
  if (!headers) return fail(headers.error());

  auto cookies = desktop_cookies::for_url(app, window.webview(), *url, stop);
  if (aborted()) return fail("DESKTOP_REQUEST_ABORTED");
  if (!cookies) return fail(cookies.error());
  // Verification may have been withdrawn while the cookies were read. The later comparisons of
  // cookie identity and owner use this newer copy.
  auto second = qualification(app, window, request.generation, stop);
  if (aborted()) return fail("DESKTOP_REQUEST_ABORTED");
  if (!second) return fail(second.error());
  if (!second->remote_auth_verified && !auth_path) return fail("DESKTOP_REMOTE_AUTH_REQUIRED");
  const CookieIdentity before = cookie_identity(*cookies);
  // The cookies must still be those of the verified session; after a 401 or 403 the stored
  // identity is empty and this refuses too.
  if (!auth_path && (!second->cookie_identity || *second->cookie_identity != before))
    return fail("DESKTOP_REMOTE_AUTH_REQUIRED");

  net::Request req;
  req.method = *method;
  req.url = url->href();
  for (auto& [name, value] : *headers) {
    // The page's own values are dropped; the webview's cookies and the fixed bundle origin are set
    // below in their place.
    if (name == "cookie" || name == "origin") continue;
    req.headers.push_back({name, value});
  }
  const std::string cookie_value = desktop_cookies::joined_cookie_header(*cookies);
  if (!cookie_value.empty()) {
    if (!desktop_cookies::valid_cookie_header(cookie_value)) return fail("DESKTOP_COOKIE_INVALID");
    req.headers.push_back({"cookie", cookie_value});
  }
  req.headers.push_back({"origin", std::string(config::LOCAL_BUNDLE_ORIGIN)});
  if (request.body) req.body = std::string(reinterpret_cast<const char*>(request.body->data()), request.body->size());
  auto& state = app.state<DesktopHttpState>();
  const Settings settings = state.settings();
  req.total_timeout = settings.request_limit;
  req.max_response_bytes = MAX_RESPONSE_BODY;

  auto client = state.client();
  if (!client || client->start_error()) return fail("DESKTOP_HTTP_UNAVAILABLE");
  // The request's time limit runs from here, for the exchange and for every wait for room.
  const auto deadline = std::chrono::steady_clock::now() + settings.request_limit;
  auto started = client->start(std::move(req));
  if (!started) {
    if (started.error().code == net::ErrorCode::unavailable) return fail("DESKTOP_HTTP_UNAVAILABLE");
    return fail("DESKTOP_NETWORK_FAILED");
  }
  std::shared_ptr<net::Exchange> exchange = std::move(*started);
  auto head = exchange->wait_head(net::no_deadline, stop);
  if (aborted()) return fail("DESKTOP_REQUEST_ABORTED");
  if (!head) return fail("DESKTOP_NETWORK_FAILED");
  const int status = head->status;

  // The head alone decides: the rest of the exchange is dropped, and neither the body nor the
  // response's cookies are processed. A sign-out with another status goes on below like any other
  // answer.
  if (signing_out && status >= 200 && status <= 299) {
    exchange->abort();
    return sign_out(app, request, status);
  }
  if (status >= 300 && status <= 399) return fail("DESKTOP_REDIRECT_REQUIRES_DOWNLOAD_BRIDGE");
  // HEAD, 204 and 304 answers carry no body, whatever length they announce.
  const bool bodiless = *method == "HEAD" || status == 204 || status == 304;
  if (!bodiless && head->content_length && *head->content_length > MAX_RESPONSE_BODY)
    return fail("DESKTOP_RESPONSE_TOO_LARGE");
  // A room that cannot be had in time is the time limit reached while reading the body.
  auto refused = [&](ResponseBudget::Refusal why) {
    if (aborted() || why == ResponseBudget::Refusal::stopped) return fail("DESKTOP_REQUEST_ABORTED");
    if (why == ResponseBudget::Refusal::too_large) return fail("DESKTOP_RESPONSE_TOO_LARGE");
    return fail("DESKTOP_RESPONSE_READ_FAILED");
  };
  // An announced length, already held to the limit, sizes the buffer once, and takes its room in
  // the shared budget at once (waiting, within the request's time, for other answers to go). A
  // body of unknown length takes its room as it comes.
  const bool known = !bodiless && head->content_length;
  const std::size_t announced = known ? static_cast<std::size_t>(*head->content_length) : 0;
  if (auto why = hold.take(announced, stop, deadline); why != ResponseBudget::Refusal::none) return refused(why);
  // Off the authentication paths the body reaches the page as it came, so with a writer it is
  // written in its page form while the rest of it is still on the way, and not kept as bytes.
  ResponseWriter* stream = auth_path ? nullptr : page_form;
  // An error after this point leaves a half-written page form, so the caller must look at the
  // result before it uses the writer.
  if (stream)
    stream->begin(static_cast<std::uint16_t>(status), response_headers(head->headers), announced, MAX_RESPONSE_BODY);
  std::string body;
  if (!stream) body.reserve(announced);
  std::size_t held = 0;
  for (;;) {
    auto chunk = exchange->read_body_chunk(READ_CHUNK, net::no_deadline, stop);
    if (aborted()) return fail("DESKTOP_REQUEST_ABORTED");
    if (!chunk) {
      if (chunk.error().code == net::ErrorCode::too_large) return fail("DESKTOP_RESPONSE_TOO_LARGE");
      return fail("DESKTOP_RESPONSE_READ_FAILED");
    }
    if (!*chunk) break;
    // Counted here as well because a body may come without an announced length. The test precedes
    // the append, so the limit itself is allowed and one byte more is not.
    if (held + (*chunk)->size() > MAX_RESPONSE_BODY) return fail("DESKTOP_RESPONSE_TOO_LARGE");
    held += (*chunk)->size();
    // An announced body took all its room before the loop; the others must get theirs before the
    // chunk is kept.
    if (!known) {
      auto why = hold.grow((*chunk)->size(), MAX_RESPONSE_BODY, stop, deadline);
      if (why != ResponseBudget::Refusal::none) return refused(why);
    }
    if (stream) {
      stream->append_body(**chunk);
    } else {
      if (!announced) reserve_body(body, (*chunk)->size(), MAX_RESPONSE_BODY);
      body += **chunk;
    }
  }
  exchange.reset();
  // Done before the cookie checks, so other growing bodies need not wait for them. For an
  // announced body it does nothing.
  hold.settle();

  // The session must be the one the request was sent with.
  if (auto q = qualification(app, window, request.generation, stop); !q)
    return fail(aborted() ? "DESKTOP_REQUEST_ABORTED" : q.error());
  auto after_cookies = desktop_cookies::for_url(app, window.webview(), *url, stop);
  if (aborted()) return fail("DESKTOP_REQUEST_ABORTED");
  if (!after_cookies) return fail(after_cookies.error());
  // Repeated because the qualification may have changed while the cookies were being read.
  if (auto q = qualification(app, window, request.generation, stop); !q)
    return fail(aborted() ? "DESKTOP_REQUEST_ABORTED" : q.error());
  // If the cookies now belong to another session, the answer is discarded instead of being handed
  // to that session.
  if (cookie_identity(*after_cookies) != before) return fail("DESKTOP_AUTH_CHANGED_DURING_REQUEST");

  std::optional<std::string> owner;
  const bool success = status >= 200 && status <= 299;
  if (auth_path && success && !body.empty()) {
    auto sanitized = sanitize_auth_body(body);
    if (!sanitized) return fail(sanitized.error());
    body = std::move(sanitized->body);
    owner = std::move(sanitized->owner_id);
  }
  // Returns before the write-back, so no cookie from a session with a different owner is stored.
  if (get_session && success && owner && *owner != second->owner_id) {
    auto guard = state.inner.lock();
    if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
    // Only the qualification this request ran under loses its verification.
    if (auto& q = (*guard)->qualification; q && q->generation == request.generation) q->remote_auth_verified = false;
    return fail("DESKTOP_OWNER_MISMATCH");
  }

  auto guard_ptr = std::make_shared<BridgeWriteGuard>(app, window.label(), request.generation);
  // Returns the identity of the cookies after the write. Storing that one below, not the one sent,
  // lets the next request pass its comparison when the service has renewed a cookie.
  auto identity_after = apply_response_cookies(app, window.webview(), *url, head->headers, before, guard_ptr, stop);
  if (aborted()) return fail("DESKTOP_REQUEST_ABORTED");
  if (!identity_after) return fail(identity_after.error());

  if (auto q = qualification(app, window, request.generation, stop); !q)
    return fail(aborted() ? "DESKTOP_REQUEST_ABORTED" : q.error());
  {
    auto guard = state.inner.lock();
    if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
    // Looked up again under the lock, since the qualification could have been replaced after the
    // check just above.
    auto installed = active_qualification(**guard, request.generation);
    if (!installed) return fail(installed.error());
    Qualification& q = **installed;
    // Applies to every path. The page still receives this answer, but later requests off the
    // authentication paths are refused until a session request succeeds.
    if (status == 401 || status == 403) {
      q.remote_auth_verified = false;
      q.cookie_identity.reset();
    }
    if (get_session && success) {
      // A successful answer that names no owner means nobody is signed in, so earlier verification
      // is withdrawn.
      if (!owner) {
        q.remote_auth_verified = false;
        q.cookie_identity.reset();
      } else {
        q.remote_auth_verified = true;
        q.cookie_identity = *identity_after;
      }
    }
  }

  DesktopHttpResponse out;
  out.status = static_cast<std::uint16_t>(status);
  out.headers = response_headers(head->headers);
  out.body = std::move(body);
  return out;
}

}  // namespace desktop_http
