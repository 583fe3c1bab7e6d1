/*
 * Asks the service whether the sign-in window's cookies stand for a session and builds the
 * Confirmed record from its answer. The cookies go out with a GET, the JSON is checked and cut
 * down, and the response's cookies are applied to the window. Attempt and cookies are checked
 * again around the slow steps, so an answer counts only for the sign-in it was requested for. An
 * empty optional means nobody is signed in; an error means that could not be settled. The login
 * state is not changed here, as the caller records the result under its lock.
 */
#include <utility>

#include "bridge/login.h"
#include "bridge/write_back.h"
#include "net/http_client.h"
#include "startup/migration.h"
#include "startup/startup.h"

namespace desktop_login {

namespace {

using base::json::Json;

// 1 MiB, applied to the request, to the announced length and to the bytes as they arrive, because
// a response need not announce its length.
constexpr std::uint64_t MAX_SESSION_BODY = 1'048'576;

base::Err<std::string> fail(std::string code) { return base::err(std::move(code)); }

// The listed members of `from`, in the listed order; missing ones left out.
Json pick(const Json& from, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys)
    if (auto it = from.find(k); it != from.end()) out[k] = *it;
  return out;
}

}  // namespace

// Returns the owner id with a reduced copy of the answer. The two ids must agree: user.id "u1"
// with session.userId "u2" is invalid, and so is an empty id. The expiry must be a string, but its
// date is not examined. Members outside the two lists do not reach the stored record.
base::Result<std::pair<std::string, Json>> sanitize_session(Json answer) {
  // Gives null for a value that is not an object as well as for a missing key, so odd answers end
  // in an error code and not in an exception.
  auto member = [](const Json& o, const char* key) -> const Json* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  const Json* user = member(answer, "user");
  const Json* id = user ? member(*user, "id") : nullptr;
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
    return fail("DESKTOP_LOGIN_SESSION_INVALID");
  const std::string owner = id->get<std::string>();
  const Json* session = member(answer, "session");
  const Json* user_id = session ? member(*session, "userId") : nullptr;
  if (!user_id || !user_id->is_string() || user_id->get<std::string>() != owner)
    return fail("DESKTOP_LOGIN_SESSION_INVALID");
  // The session pointer cannot be null here, since without a session there is no user id and the
  // test above has already returned.
  const Json* expires = member(*session, "expiresAt");
  if (!expires || !expires->is_string()) return fail("DESKTOP_LOGIN_SESSION_INVALID");
  Json out = Json::object();
  out["user"] = pick(*user, {"id", "name", "email", "emailVerified", "image", "createdAt", "updatedAt"});
  out["session"] = pick(*session, {"id", "userId", "expiresAt", "createdAt", "updatedAt"});
  return std::pair{owner, std::move(out)};
}

base::Result<std::optional<Confirmed>> fetch_session(const fw::App& app, const fw::Window& login_window,
                                                     std::uint64_t attempt_id, const std::string& base_url,
                                                     std::stop_token stop) {
  auto url = base::Url::parse(base_url + "/api/auth/get-session?disableCookieCache=true");
  if (!url) return fail("DESKTOP_INVALID_ORIGIN");
  // Tests page, base URL and attempt number in one go. Running it on both sides of a cookie read
  // makes sure that the cookies were taken while this attempt was current.
  auto check = [&]() { return validate_attempt(app, login_window, attempt_id, base_url, stop); };
  if (auto s = check(); !s) return fail(s.error());
  auto cookies = desktop_cookies::for_url(app, login_window.webview(), *url, stop);
  if (!cookies) return fail(cookies.error());
  if (auto s = check(); !s) return fail(s.error());
  // Compared with a second read after the response. A difference means that the window's sign-in
  // changed meanwhile and the answer describes an older one.
  const desktop_http::CookieIdentity before = desktop_http::cookie_identity(*cookies);
  const std::string cookie_value = desktop_cookies::joined_cookie_header(*cookies);
  if (!desktop_cookies::valid_cookie_header(cookie_value)) return fail("DESKTOP_COOKIE_INVALID");

  auto& http = app.state<desktop_http::DesktopHttpState>();
  auto client = http.client();
  if (!client || client->start_error()) return fail("DESKTOP_HTTP_UNAVAILABLE");
  net::Request req;
  req.method = "GET";
  req.url = url->href();
  // Sent always, empty when no cookie applies.
  req.headers = {{"Cookie", cookie_value}, {"Origin", base_url}};
  req.total_timeout = http.settings().session_fetch_limit;
  req.max_response_bytes = MAX_SESSION_BODY;
  auto started = client->start(std::move(req));
  if (!started) {
    return fail(started.error().code == net::ErrorCode::unavailable ? "DESKTOP_HTTP_UNAVAILABLE"
                                                                    : "DESKTOP_NETWORK_FAILED");
  }
  std::shared_ptr<net::Exchange> exchange = std::move(*started);
  auto head = exchange->wait_head(net::no_deadline, stop);
  if (!head) return fail("DESKTOP_NETWORK_FAILED");
  // A normal answer while the user has not finished signing in, so it is reported as no session
  // and not as a failure.
  if (head->status == 401 || head->status == 403) return std::optional<Confirmed>();
  if (head->status < 200 || head->status > 299) return fail("DESKTOP_LOGIN_SESSION_REJECTED");
  if (head->content_length && *head->content_length > MAX_SESSION_BODY) return fail("DESKTOP_LOGIN_SESSION_TOO_LARGE");
  // Copied because the exchange is released before the response's cookies are applied.
  const std::vector<net::Header> headers = head->headers;
  std::string body;
  for (;;) {
    auto chunk = exchange->read_body_chunk(64 * 1024, net::no_deadline, stop);
    if (!chunk) {
      if (chunk.error().code == net::ErrorCode::too_large) return fail("DESKTOP_LOGIN_SESSION_TOO_LARGE");
      return fail("DESKTOP_RESPONSE_READ_FAILED");
    }
    if (!*chunk) break;
    // Tested before appending, so the text never grows past the limit. With 1,000,000 bytes held,
    // a chunk of 65,536 would make 1,065,536 and is refused.
    if (body.size() + (*chunk)->size() > MAX_SESSION_BODY) return fail("DESKTOP_LOGIN_SESSION_TOO_LARGE");
    body += **chunk;
  }
  exchange.reset();
  base::json::ParseOptions options;
  options.max_depth = 64;
  auto parsed = base::json::parse(body, options);
  if (!parsed) return fail("DESKTOP_LOGIN_SESSION_INVALID");
  // A JSON null, or an object with no user, is how being signed out looks here. A user that is
  // present but malformed goes on to sanitize_session and becomes an error.
  if (!parsed->is_object()) return std::optional<Confirmed>();
  auto user = parsed->find("user");
  if (user == parsed->end() || user->is_null()) return std::optional<Confirmed>();
  auto sanitized = sanitize_session(std::move(*parsed));
  if (!sanitized) return fail(sanitized.error());
  if (auto s = check(); !s) return fail(s.error());
  auto again = desktop_cookies::for_url(app, login_window.webview(), *url, stop);
  if (!again) return fail(again.error());
  if (auto s = check(); !s) return fail(s.error());
  if (desktop_http::cookie_identity(*again) != before) return fail("DESKTOP_AUTH_CHANGED_DURING_REQUEST");
  // Carries the attempt's number, base URL and window label along, so they can be tested once more
  // at the moment the cookies are written.
  auto guard = std::make_shared<LoginWriteGuard>(app, base_url, login_window.label(), attempt_id);
  auto after = desktop_http::apply_response_cookies(app, login_window.webview(), *url, headers, before, guard, stop);
  if (!after) return fail(after.error());
  if (auto s = check(); !s) return fail(s.error());

  // The local data can go on with this session only for its own owner, and never while locked.
  bool owner_differs = true;
  // Without a local qualification the owner counts as different. If the local owner equals the
  // session's, reload depends on the lock mode alone.
  if (auto local = desktop_migration::local_qualification(app)) {
    auto it = local->find("ownerId");
    owner_differs = it == local->end() || !it->is_string() || it->get<std::string>() != sanitized->first;
  }
  const bool locked = desktop_startup::mode(app) == desktop_startup::Mode::LocalLocked;
  Confirmed out;
  out.owner_id = std::move(sanitized->first);
  out.session = std::move(sanitized->second);
  // The identity as it stands after the response's cookies were applied, because commit and cancel
  // compare it with what they later read from the window.
  out.cookie_identity = *after;
  out.reload = locked || owner_differs;
  return std::optional<Confirmed>(std::move(out));
}

}  // namespace desktop_login
