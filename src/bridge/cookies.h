// Cookie store access for the bridge: the cookie record it works with, the mapping to and
// from the framework's store cookies, the URL rule that picks a request's cookies, the Cookie
// header texts, the session cookie identity, and the guarded write of one cookie.
//
// The store is touched only on the main thread; the waiting side (a bridge task) waits with
// its stop signal and holds no lock while it waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "bridge/states.h"
#include "framework/app.h"
#include "framework/cookies.h"
#include "framework/window.h"

namespace desktop_cookies {

enum class SameSite { Strict, Lax, None };

// "session" and "absent" are different states.
enum class ExpiryKind { absent, session, at };

struct CookieRecord {
  std::string name;
  std::string value;
  std::optional<std::string> domain;  // kept as given; may begin with "."
  std::optional<std::string> path;
  ExpiryKind expiry = ExpiryKind::absent;
  std::int64_t expires_unix = 0;        // ExpiryKind::at: seconds since 1970, UTC
  std::optional<std::int64_t> max_age;  // whole seconds
  std::optional<bool> secure;
  std::optional<bool> http_only;
  std::optional<SameSite> same_site;
  bool operator==(const CookieRecord&) const = default;
};

using CookieList = std::vector<CookieRecord>;

inline constexpr std::string_view SESSION_COOKIE = "better-auth.session_token";
inline constexpr std::string_view SECURE_SESSION_COOKIE = "__Secure-better-auth.session_token";

// The store's cookie as a record: domain, path, Secure and HttpOnly always present; no
// expiry is a session cookie; an expiry outside the years -9999..9999 is left absent.
CookieRecord from_native(const fw::Cookie& cookie);
// The record as a store cookie: one leading "." of the domain removed; a max-age passed as
// it is and the expiry then left out; Secure and HttpOnly as the record has them, unset
// included. Nothing when the store would refuse it.
std::optional<fw::Cookie> into_native(const CookieRecord& record);

// Domain equal to the URL's domain (one leading "." aside, no parent domains); a Secure
// cookie only over https, or http to "localhost". Path, port and expiry are not looked at.
bool matches_url(const CookieRecord& cookie, const base::Url& url);
CookieList filter(CookieList cookies, const base::Url& url);

// Every cookie of the web view's store, or "DESKTOP_COOKIE_READ_FAILED". A stopped wait
// answers "DESKTOP_REQUEST_ABORTED".
base::Result<CookieList> all(const fw::App& app, const fw::Webview& webview, std::stop_token stop = {});
base::Result<CookieList> for_url(const fw::App& app, const fw::Webview& webview, const base::Url& url,
                                 std::stop_token stop = {});

// One "name=value" per cookie, in order, nothing filtered.
std::vector<std::string> cookie_header(const CookieList& cookies);
// The texts of cookie_header joined with "; ".
std::string joined_cookie_header(const CookieList& cookies);
// A Cookie header value the bridge may send: no byte below 0x20 but TAB, and no DEL.
bool valid_cookie_header(std::string_view value);

// The check that a cookie write runs on the main thread right before it changes the store:
// the action runs under the guard's state lock, or the check fails with a code.
class WriteGuard {
 public:
  virtual ~WriteGuard() = default;
  virtual base::Status check(const base::Url& page_url, const std::function<base::Status()>& action) = 0;
};

// Sets (or, with `removal`, deletes) one cookie in the web view's store once the store still
// shows `expected` for `url`, the page URL is readable and the guard passes.
base::Status write_guarded(const fw::App& app, const fw::Webview& webview, const base::Url& url,
                           const CookieRecord& cookie, bool removal, const desktop_http::CookieIdentity& expected,
                           std::shared_ptr<WriteGuard> guard, std::stop_token stop = {});

}  // namespace desktop_cookies

namespace desktop_http {

// SHA-256 of the session cookies' "name=value" texts, sorted and joined with ";".
CookieIdentity cookie_identity(const desktop_cookies::CookieList& cookies);

// Applies one successful write to the caller's copy of the URL's cookies.
void update_cookie_snapshot(desktop_cookies::CookieList& snapshot, const desktop_cookies::CookieRecord& cookie,
                            bool removal, const base::Url& url, std::int64_t now_unix);

}  // namespace desktop_http
