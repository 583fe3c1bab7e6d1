/*
 * Carries a sign-in from opening its window to handing the session to the main window.
 * DesktopLoginState holds one attempt at a time behind a lock, known by a counter and the base URL
 * it was opened for. Opening starts an attempt, confirming turns the window's cookies into a
 * confirmed session, and the main window then asks for it as pending and ends it by commit or
 * cancel. Confirm, commit and cancel run on bridge threads: they copy what they need, release the
 * lock for slow work, then lock again and recheck the attempt before changing it.
 */
#include <iostream>
#include <memory>
#include <utility>

#include "bridge/commands.h"
#include "bridge/login.h"
#include "bridge/main_thread.h"
#include "bridge/states.h"
#include "bridge/tasks.h"
#include "config/origins.h"
#include "framework/channel.h"
#include "framework/plugins.h"
#include "net/http_client.h"
#include "shell/desktop.h"
#include "startup/migration.h"
#include "startup/startup.h"

namespace desktop_bridge {

namespace {

using namespace desktop_login;

base::Err<std::string> fail(std::string code) { return base::err(std::move(code)); }

// Runs `work` on a bridge thread and hands its answer to `done` from there.
void in_task(std::function<JsonAnswer(std::stop_token)> work, JsonDone done) {
  bridge_tasks::spawn(bridge_tasks::new_signal(),
                      [work = std::move(work), done = std::move(done)](std::stop_token stop) { done(work(stop)); });
}

// Blocks until the task has answered. One slot is enough because a task answers once, and a
// receive that ends without a value becomes DESKTOP_STATE_UNAVAILABLE. It must not be used on the
// main thread for commit or cancel: those post work to the main loop and wait for it, while this
// call would be holding that loop up.
JsonAnswer wait_json(const std::function<void(JsonDone)>& start) {
  auto [tx, rx] = fw::make_channel<JsonAnswer>(1);
  start([tx = std::move(tx)](JsonAnswer a) mutable { tx.try_send(std::move(a)); });
  std::optional<JsonAnswer> got;
  if (rx.recv(got) == fw::RecvStatus::value) return std::move(*got);
  return fail("DESKTOP_STATE_UNAVAILABLE");
}

// Null when no login state is registered with the app; the commands answer that with
// DESKTOP_STATE_UNAVAILABLE.
DesktopLoginState* login_state(const fw::App& app) { return app.try_state<DesktopLoginState>(); }

// Ends the attempt under the lock already held.
void end_attempt(Inner& in) {
  // Raising the counter makes copies of the old number stale, so a confirm that is still fetching
  // is refused when it locks again. After attempt 7 ends the counter is 8 but there is no base
  // URL, so assert_attempt refuses 8 as well until a new window is opened.
  ++in.attempt_id;
  in.attempt_base_url.reset();
  in.confirmed.reset();
  in.busy = false;
}

}  // namespace

// Shows the sign-in window for the current base URL. A window whose attempt belongs to that URL is
// brought to the front with its attempt untouched; one for another URL is destroyed and replaced.
// The state is prepared before the window is built, so a page that calls back early already finds
// its attempt.
JsonAnswer desktop_open_login(fw::App& app, fw::Window& window) {
  if (auto s = require_local_caller(app, window, false); !s) return fail(s.error());
  const std::string base_url = desktop::current_base_url(app);
  auto* state = login_state(app);
  if (!state) return fail("DESKTOP_STATE_UNAVAILABLE");
  if (auto existing = app.get_window(LOGIN_LABEL)) {
    bool current = false;
    {
      // Held for the comparison only. Destroying the window leads to the Destroyed handler further
      // down, which takes this same lock, so it has to be free by then.
      auto guard = state->inner.lock();
      if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
      current = (*guard)->attempt_base_url && *(*guard)->attempt_base_url == base_url;
    }
    if (current) {
      if (!existing->show() || !existing->set_focus()) return fail("DESKTOP_LOGIN_WINDOW_FAILED");
      return Json(nullptr);
    }
    if (!existing->destroy()) return fail("DESKTOP_LOGIN_WINDOW_FAILED");
  }
  {
    auto guard = state->inner.lock();
    if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
    ++(*guard)->attempt_id;
    (*guard)->attempt_base_url = base_url;
    (*guard)->confirmed.reset();
    (*guard)->busy = false;
  }
  const std::string page = base_url + std::string(LOGIN_PATH);
  if (!base::Url::parse(page)) return fail("DESKTOP_INVALID_ORIGIN");
  // The window's attempt is known once the window exists; its destruction ends that attempt.
  auto attempt = std::make_shared<std::optional<std::uint64_t>>();
  fw::WindowConfig w;
  w.label = std::string(LOGIN_LABEL);
  w.url = page;
  w.title = "登录 Tamblor";
  w.width = 520;
  w.height = 760;
  // The base URL is captured by value, so the window stays tied to the address it was opened for
  // even if the app's current one changes.
  w.on_navigation = [base_url](const std::string& url) { return navigation_allowed(url, base_url); };
  // Only the help pages are passed on to the opener; for other addresses the handler does nothing.
  w.on_new_window = [app, base_url](const std::string& url) {
    if (help_allowed(url, base_url)) (void)app.opener().open_url(url);
  };
  w.on_window_event = [app, attempt](fw::Window&, fw::WindowEvent& e) {
    if (e.kind != fw::WindowEventKind::Destroyed || !attempt->has_value()) return;
    auto* s = app.try_state<DesktopLoginState>();
    if (!s) return;
    auto guard = s->inner.lock();
    if (!guard) return;
    if ((*guard)->attempt_id == **attempt) end_attempt(**guard);
  };
  auto built = app.build_window(std::move(w));
  if (!built) return fail("DESKTOP_LOGIN_WINDOW_FAILED");
  // Storing the number arms the Destroyed handler, which shares the pointer. Until then the
  // handler finds no value and returns without touching the state.
  auto guard = state->inner.lock();
  if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
  *attempt = (*guard)->attempt_id;
  return Json(nullptr);
}

// Gives the sign-in page its instructions. The attempt must be open and belong to the page's base
// URL, so a page left over from an ended attempt gets DESKTOP_LOGIN_STALE instead.
JsonAnswer desktop_login_context(fw::App& app, fw::Window& window) {
  auto base_url = require_login(app, window);
  if (!base_url) return fail(base_url.error());
  auto* state = login_state(app);
  if (!state) return fail("DESKTOP_STATE_UNAVAILABLE");
  auto guard = state->inner.lock();
  if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
  if (!(*guard)->attempt_base_url || *(*guard)->attempt_base_url != *base_url) return fail("DESKTOP_LOGIN_STALE");
  Json out = Json::object();
  out["authOnly"] = true;
  out["callbackPath"] = std::string(LOGIN_PATH);
  return out;
}

// Claims the attempt under the lock, fetches the session without it, then locks again to record
// the result. The page may call this repeatedly: once confirmed it is told so without another
// fetch, a call during a running fetch gets DESKTOP_LOGIN_BUSY, and authenticated false means
// there is no session yet and the page can ask again.
void desktop_login_confirm(fw::App& app, fw::Window& window, JsonDone done) {
  in_task(
      [app, window](std::stop_token stop) -> JsonAnswer {
        auto base_url = require_login(app, window, stop);
        if (!base_url) return fail(base_url.error());
        auto* state = login_state(app);
        if (!state) return fail("DESKTOP_STATE_UNAVAILABLE");
        std::uint64_t attempt_id = 0;
        {
          auto guard = state->inner.lock();
          if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
          Inner& in = **guard;
          if (!in.attempt_base_url || *in.attempt_base_url != *base_url) return fail("DESKTOP_LOGIN_STALE");
          if (in.confirmed) return Json{{"authenticated", true}};
          if (in.busy) return fail("DESKTOP_LOGIN_BUSY");
          // Set under the same lock as the tests above, so two calls cannot both start a fetch for
          // one attempt.
          in.busy = true;
          attempt_id = in.attempt_id;
        }
        auto fetched = fetch_session(app, window, attempt_id, *base_url, stop);
        // The page may have moved on during the fetch, so the caller is checked anew. Its error is
        // held back until the attempt has been matched and busy cleared; returning it here would
        // leave the attempt answering DESKTOP_LOGIN_BUSY.
        auto again = require_login(app, window, stop);
        {
          auto guard = state->inner.lock();
          if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
          Inner& in = **guard;
          const std::string now_base = desktop::current_base_url(app);
          // Comes before busy is cleared, because once the number has moved on that flag may
          // belong to a newer attempt with its own fetch running.
          if (in.attempt_id != attempt_id || !in.attempt_base_url || *in.attempt_base_url != now_base)
            return fail("DESKTOP_LOGIN_STALE");
          in.busy = false;
          if (!again) return fail(again.error());
          if (*again != *base_url) return fail("DESKTOP_LOGIN_STALE");
          if (!fetched) return fail(fetched.error());
          if (!*fetched) return Json{{"authenticated", false}};
          Confirmed confirmed = std::move(**fetched);
          // With reload set, the local data cannot simply go on under this session, so the old
          // identity is withdrawn before the new session is recorded. If that fails, confirmed
          // stays empty and the main window is not offered the session.
          if (confirmed.reload) {
            // The login lock first, then the transports and the local identity.
            revoke_transports(app);
            if (auto s = desktop_migration::revoke_local_identity(app); !s) return fail(s.error());
          }
          in.confirmed = std::move(confirmed);
        }
        // Sent with the lock released, since a listener may well respond with
        // desktop_login_pending, which needs the same lock.
        app.emit_to("main", "desktop:login-preparation", nullptr);
        return Json{{"authenticated", true}};
      },
      std::move(done));
}

JsonAnswer desktop_login_confirm(fw::App& app, fw::Window& window) {
  return wait_json([&](JsonDone done) { desktop_login_confirm(app, window, std::move(done)); });
}

// Tells the main window whether a confirmed session is waiting. Null is a normal answer and means
// there is nothing to take up yet. Reading does not use the session up: it stays until a commit
// succeeds or the attempt ends, so the question can be repeated.
JsonAnswer desktop_login_pending(fw::App& app, fw::Window& window) {
  if (auto s = require_local_caller(app, window, true); !s) return fail(s.error());
  auto* state = login_state(app);
  if (!state) return fail("DESKTOP_STATE_UNAVAILABLE");
  auto guard = state->inner.lock();
  if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
  const Inner& in = **guard;
  if (!in.attempt_base_url || *in.attempt_base_url != desktop::current_base_url(app)) return Json(nullptr);
  if (!in.confirmed) return Json(nullptr);
  // Commit makes the same test, so offering a reload session any earlier would only lead to
  // DESKTOP_FLUSH_PENDING. A session without reload does not wait for the barrier.
  if (in.confirmed->reload && !desktop_startup::flush_barrier_ready(app)) return Json(nullptr);
  Json out = Json::object();
  out["attemptId"] = in.attempt_id;
  out["ownerId"] = in.confirmed->owner_id;
  out["reload"] = in.confirmed->reload;
  return out;
}

// Turns a confirmed session into one that needs a reload, even if its owner matches the local
// data. From then on commit has to restore the local identity, and cancel, which refuses sessions
// without reload, becomes possible.
JsonAnswer desktop_login_lock(fw::App& app, fw::Window& window, std::uint64_t attempt_id) {
  if (auto s = require_local_caller(app, window, true); !s) return fail(s.error());
  auto* state = login_state(app);
  if (!state) return fail("DESKTOP_STATE_UNAVAILABLE");
  auto guard = state->inner.lock();
  if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
  Inner& in = **guard;
  if (auto s = assert_attempt(in, attempt_id, desktop::current_base_url(app)); !s) return fail(s.error());
  if (!in.confirmed) return fail("DESKTOP_LOGIN_NOT_CONFIRMED");
  // Set before the revocations, so if one of them fails the session can no longer be committed by
  // the path that merely notifies.
  in.confirmed->reload = true;
  revoke_transports(app);
  if (auto s = desktop_migration::revoke_local_identity(app); !s) return fail(s.error());
  return Json(nullptr);
}

// Completes a confirmed attempt. A reload session restores the local identity and sends the
// calling window to the entry page; one without reload only announces that login is complete.
// Errors before the final reset leave the confirmed session in place.
void desktop_login_commit(fw::App& app, fw::Window& window, std::uint64_t attempt_id, std::string outcome,
                          JsonDone done) {
  in_task(
      [app, window, attempt_id, outcome = std::move(outcome)](std::stop_token stop) -> JsonAnswer {
        if (auto s = require_local_caller(app, window, true, stop); !s) return fail(s.error());
        const std::string base_url = desktop::current_base_url(app);
        auto* state = login_state(app);
        if (!state) return fail("DESKTOP_STATE_UNAVAILABLE");
        desktop_http::CookieIdentity expected{};
        {
          auto guard = state->inner.lock();
          if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
          if (auto s = assert_attempt(**guard, attempt_id, base_url); !s) return fail(s.error());
          if (!(*guard)->confirmed) return fail("DESKTOP_LOGIN_NOT_CONFIRMED");
          // Noted before the cookies are read, so that the confirmed session and the window's
          // cookies can both be compared with one earlier value.
          expected = (*guard)->confirmed->cookie_identity;
        }
        // This waits for the main thread, so the login lock must be free here: work over there
        // that wanted the lock would leave both sides waiting for each other.
        auto login = bridge_main::find_window(app, LOGIN_LABEL, stop);
        if (!login) return fail("DESKTOP_LOGIN_STALE");
        if (auto s = validate_attempt(app, *login, attempt_id, base_url, stop); !s) return fail(s.error());
        auto url = base::Url::parse(base_url + "/api/auth/get-session");
        if (!url) return fail("DESKTOP_INVALID_ORIGIN");
        auto cookies = desktop_cookies::for_url(app, login->webview(), *url, stop);
        if (!cookies) return fail(cookies.error());
        // The cookie read can take a while, so the calling window and the sign-in window are both
        // checked a second time before the cookies are relied on.
        if (auto s = require_local_caller(app, window, true, stop); !s) return fail(s.error());
        if (auto s = validate_attempt(app, *login, attempt_id, base_url, stop); !s) return fail(s.error());
        {
          auto guard = state->inner.lock();
          if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
          Inner& in = **guard;
          if (auto s = assert_attempt(in, attempt_id, desktop::current_base_url(app)); !s) return fail(s.error());
          if (!in.confirmed) return fail("DESKTOP_LOGIN_NOT_CONFIRMED");
          const Confirmed copy = *in.confirmed;
          // The attempt number stays the same when somebody signs in again inside the window, so
          // it does not prove that the session is the same. The stored identity and the one
          // computed from the cookies must both equal the value noted earlier.
          if (copy.cookie_identity != expected) return fail("DESKTOP_AUTH_CHANGED_DURING_REQUEST");
          if (desktop_http::cookie_identity(*cookies) != expected) return fail("DESKTOP_AUTH_CHANGED_DURING_REQUEST");
          // For example, reload with "committed" or "skipped" restores, and no reload with
          // "skipped" notifies. No reload with "committed" fits neither and is refused, as is any
          // other outcome text.
          const bool restore = copy.reload && (outcome == "committed" || outcome == "skipped");
          const bool notify = !copy.reload && outcome == "skipped";
          if (!restore && !notify) return fail("DESKTOP_LOCAL_RESET_UNCONFIRMED");
          if (restore) {
            // The confirmed session is kept on this refusal, so the main window can commit again
            // once the barrier is ready.
            if (desktop_startup::mode(app) != desktop_startup::Mode::LocalLocked ||
                !desktop_startup::flush_barrier_ready(app))
              return fail("DESKTOP_FLUSH_PENDING");
            if (auto s = desktop_migration::restore_login_qualification(app, copy.owner_id, copy.session,
                                                                      "login-" + std::to_string(attempt_id));
                !s)
              return fail(s.error());
            base::Status restored = desktop_startup::identity_restored(app);
            if (restored) {
              // The navigation is only asked for here; the main thread carries it out.
              fw::Webview view = window.webview();
              const std::string entry = std::string(config::LOCAL_BUNDLE_ORIGIN) + "/today";
              app.loop().post([view, entry]() mutable { (void)view.navigate(entry); });
              if (!view.is_alive()) restored = base::err("DESKTOP_ENTRY_RELOAD_FAILED");
            }
            // The qualification has already been restored at this point, so it is withdrawn again
            // before the error goes out. Otherwise the local identity would stay active behind a
            // failed commit.
            if (!restored) {
              (void)desktop_migration::revoke_local_identity(app);
              return fail(restored.error());
            }
          } else {
            app.emit("desktop:login-completed", nullptr);
          }
          // A repeated commit now finds nothing to apply. The attempt number is left alone, so the
          // Destroyed handler still matches it and ends the attempt when the window closes.
          in.confirmed.reset();
        }
        // Run after the lock is released because the Destroyed handler takes it. The login itself
        // is complete by now, so a window that will not close is logged and does not change the
        // answer.
        auto destroyed = bridge_main::call<bool>(
            app, [login = *login]() mutable { return login.destroy().ok(); }, stop);
        if (!destroyed || !*destroyed) std::cerr << "[desktop-login] authenticated window could not close\n";
        return Json(nullptr);
      },
      std::move(done));
}

JsonAnswer desktop_login_commit(fw::App& app, fw::Window& window, std::uint64_t attempt_id, std::string outcome) {
  return wait_json(
      [&](JsonDone done) { desktop_login_commit(app, window, attempt_id, std::move(outcome), std::move(done)); });
}

// Abandons a confirmed reload session: ends the attempt, destroys the window and signs the session
// out at the service. The cookies are read first, because they come from the window's web view and
// are needed for the sign-out request after it is gone.
void desktop_login_cancel(fw::App& app, fw::Window& window, std::uint64_t attempt_id, JsonDone done) {
  in_task(
      [app, window, attempt_id](std::stop_token stop) -> JsonAnswer {
        if (auto s = require_local_caller(app, window, true, stop); !s) return fail(s.error());
        const std::string base_url = desktop::current_base_url(app);
        auto* state = login_state(app);
        if (!state) return fail("DESKTOP_STATE_UNAVAILABLE");
        Confirmed copy;
        {
          auto guard = state->inner.lock();
          if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
          if (auto s = assert_attempt(**guard, attempt_id, base_url); !s) return fail(s.error());
          if (!(*guard)->confirmed) return fail("DESKTOP_LOGIN_NOT_CONFIRMED");
          copy = *(*guard)->confirmed;
          if (!copy.reload) return fail("DESKTOP_LOGIN_CANCEL_DENIED");
        }
        auto login = bridge_main::find_window(app, LOGIN_LABEL, stop);
        if (!login) return fail("DESKTOP_LOGIN_STALE");
        auto url = base::Url::parse(base_url + "/api/auth/sign-out");
        if (!url) return fail("DESKTOP_INVALID_ORIGIN");
        auto cookies = desktop_cookies::for_url(app, login->webview(), *url, stop);
        if (!cookies) return fail(cookies.error());
        if (auto s = require_local_caller(app, window, true, stop); !s) return fail(s.error());
        if (auto s = validate_attempt(app, *login, attempt_id, base_url, stop); !s) return fail(s.error());
        // Stays empty when the window's cookies no longer match the confirmed session. They then
        // belong to a different sign-in, which this cancel must not sign out; the attempt is ended
        // all the same and no request is sent.
        std::optional<std::string> cookie_header;
        {
          auto guard = state->inner.lock();
          if (!guard) return fail("DESKTOP_STATE_UNAVAILABLE");
          Inner& in = **guard;
          if (auto s = assert_attempt(in, attempt_id, desktop::current_base_url(app)); !s) return fail(s.error());
          if (!in.confirmed) return fail("DESKTOP_LOGIN_NOT_CONFIRMED");
          if (in.confirmed->cookie_identity != copy.cookie_identity || in.confirmed->owner_id != copy.owner_id ||
              !in.confirmed->reload)
            return fail("DESKTOP_LOGIN_STALE");
          if (desktop_http::cookie_identity(*cookies) == copy.cookie_identity)
            cookie_header = desktop_cookies::joined_cookie_header(*cookies);
          // Ended before the request goes out, so a commit cannot take up a session that is being
          // signed out. A failed sign-out does not bring the attempt back.
          end_attempt(in);
        }
        // The half-finished session is signed out even when the window refuses to go: it must not
        // stay valid at the service. The window's failure is the answer afterwards.
        auto destroyed = bridge_main::call<bool>(
            app, [login = *login]() mutable { return login.destroy().ok(); }, stop);
        const bool window_failed = !destroyed || !*destroyed;
        // The answers below all pass through here, so a window failure replaces a success and a
        // sign-out error alike.
        auto answer = [&](JsonAnswer a) -> JsonAnswer {
          if (window_failed) return fail("DESKTOP_LOGIN_WINDOW_FAILED");
          return a;
        };
        if (!cookie_header) return answer(Json(nullptr));
        if (!desktop_cookies::valid_cookie_header(*cookie_header)) return answer(fail("DESKTOP_COOKIE_INVALID"));
        auto& http = app.state<desktop_http::DesktopHttpState>();
        auto client = http.client();
        if (!client || client->start_error()) return answer(fail("DESKTOP_HTTP_UNAVAILABLE"));
        net::Request req;
        req.method = "POST";
        req.url = url->href();
        req.headers = {{"Cookie", *cookie_header}, {"Origin", base_url}, {"Content-Type", "application/json"}};
        req.body = std::string("{}");
        req.total_timeout = http.settings().login_cancel_limit;
        auto started = client->start(std::move(req));
        if (!started) {
          return answer(fail(started.error().code == net::ErrorCode::unavailable
                                 ? "DESKTOP_HTTP_UNAVAILABLE"
                                 : "DESKTOP_LOGIN_CANCEL_NETWORK_FAILED"));
        }
        // Only the status counts, so the exchange is dropped once the head has arrived or the wait
        // has failed. The wait sets no deadline of its own and leaves the limit to total_timeout.
        auto head = (*started)->wait_head(net::no_deadline, stop);
        (*started)->abort();
        if (!head) return answer(fail("DESKTOP_LOGIN_CANCEL_NETWORK_FAILED"));
        if (head->status < 200 || head->status > 299) return answer(fail("DESKTOP_LOGIN_CANCEL_REJECTED"));
        return answer(Json(nullptr));
      },
      std::move(done));
}

JsonAnswer desktop_login_cancel(fw::App& app, fw::Window& window, std::uint64_t attempt_id) {
  return wait_json([&](JsonDone done) { desktop_login_cancel(app, window, attempt_id, std::move(done)); });
}

}  // namespace desktop_bridge
