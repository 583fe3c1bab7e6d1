/*
 * Moves cookies between the web view's store and the bridge's own records, and selects those that
 * belong to a URL. Reads and writes are posted to the application's loop while the calling thread
 * blocks on a one-slot channel, so they must not be called from the loop's own thread. A write
 * reads the store again, compares the session identity and passes the guard before it touches
 * anything. Callers keep their own cookie list in step afterwards with update_cookie_snapshot,
 * which uses the same matching rules.
 */
#include "bridge/cookies.h"

#include <algorithm>
#include <chrono>

#include "base/sha256.h"
#include "framework/channel.h"

namespace desktop_cookies {

namespace {

constexpr std::int64_t MIN_EXPIRY = -377'705'116'800;  // the year -9999
constexpr std::int64_t MAX_EXPIRY = 253'402'300'799;   // the end of the year 9999

bool is_ip_host(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') return true;
  return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The URL's domain: its host when that is a domain name.
std::optional<std::string> url_domain(const base::Url& url) {
  if (!url.has_host()) return std::nullopt;
  std::string host = url.host();
  if (host.empty() || is_ip_host(host)) return std::nullopt;
  return host;
}

std::string_view without_one_dot(std::string_view d) { return fw::without_leading_dot(d); }

// Decides whether two records name the same cookie; value, flags and expiry play no part.
// ".example.com" equals "example.com", but an absent domain or path equals only another absent
// one.
bool same_cookie(const CookieRecord& a, const CookieRecord& b) {
  if (a.name != b.name) return false;
  if (a.domain.has_value() != b.domain.has_value()) return false;
  if (a.domain && without_one_dot(*a.domain) != without_one_dot(*b.domain)) return false;
  return a.path == b.path;
}

CookieList convert(const std::vector<fw::Cookie>& native) {
  CookieList out;
  out.reserve(native.size());
  for (const auto& c : native) out.push_back(from_native(c));
  return out;
}

}  // namespace

CookieRecord from_native(const fw::Cookie& c) {
  CookieRecord r;
  r.name = c.name;
  r.value = c.value;
  r.domain = c.domain;
  r.path = c.path;
  // A store cookie always has both flags; one that left them to the store has them false.
  r.http_only = c.http_only.value_or(false);
  r.secure = c.secure.value_or(false);
  switch (c.same_site) {
    case fw::SameSite::Lax: r.same_site = SameSite::Lax; break;
    case fw::SameSite::Strict: r.same_site = SameSite::Strict; break;
    default: r.same_site = SameSite::None; break;
  }
  if (c.expiry != fw::CookieExpiry::at) {
    r.expiry = ExpiryKind::session;
  } else if (c.expires_unix >= MIN_EXPIRY && c.expires_unix <= MAX_EXPIRY) {
    r.expiry = ExpiryKind::at;
    r.expires_unix = c.expires_unix;
  } else {
    // A time out of range is not turned into a session cookie: 253402300800, one second past the
    // maximum, gives absent.
    r.expiry = ExpiryKind::absent;
  }
  return r;
}

std::optional<fw::Cookie> into_native(const CookieRecord& r) {
  fw::Cookie c;
  c.name = r.name;
  c.value = r.value;
  c.path = r.path.value_or("");
  // An absent domain becomes empty here, which makes the function return nothing at the end.
  c.domain = r.domain ? std::string(without_one_dot(*r.domain)) : std::string();
  // A max-age is the whole lifetime and the expiry is then not written; without either the
  // store is given no lifetime at all.
  c.expiry = fw::CookieExpiry::absent;
  if (r.max_age) {
    c.max_age = r.max_age;
  } else if (r.expiry == ExpiryKind::at) {
    c.expiry = fw::CookieExpiry::at;
    c.expires_unix = r.expires_unix;
  }
  c.secure = r.secure;
  c.http_only = r.http_only;
  // None and an absent value both become Unset, so a store cookie read as None is written back as
  // Unset.
  if (r.same_site == SameSite::Strict)
    c.same_site = fw::SameSite::Strict;
  else if (r.same_site == SameSite::Lax)
    c.same_site = fw::SameSite::Lax;
  else
    c.same_site = fw::SameSite::Unset;
  // The store takes no cookie without a name or a domain.
  if (c.name.empty() || c.domain.empty()) return std::nullopt;
  return c;
}

// A cookie for ".example.com" matches the host "example.com" but not "api.example.com". A cookie
// without a domain matches only a URL without one, that is, an IP address or no host.
bool matches_url(const CookieRecord& cookie, const base::Url& url) {
  auto domain = url_domain(url);
  if (cookie.domain) {
    if (!domain || without_one_dot(*cookie.domain) != *domain) return false;
  } else if (domain) {
    return false;
  }
  if (cookie.secure.value_or(false)) {
    const bool https = url.scheme() == "https";
    const bool local_http = url.scheme() == "http" && domain && *domain == "localhost";
    if (!https && !local_http) return false;
  }
  return true;
}

CookieList filter(CookieList cookies, const base::Url& url) {
  std::erase_if(cookies, [&](const CookieRecord& c) { return !matches_url(c, url); });
  return cookies;
}

base::Result<CookieList> all(const fw::App& app, const fw::Webview& webview, std::stop_token stop) {
  auto [tx, rx] = fw::make_channel<CookieList>(1);
  app.loop().post([webview, tx = std::move(tx)]() mutable {
    if (!webview.is_alive()) return;  // dropping the sender ends the wait with a failure
    webview.cookies().get_all([tx = std::move(tx)](base::Result<std::vector<fw::Cookie>> got) mutable {
      // A failed read sends nothing; once the last sender is gone, the wait below ends in its
      // default branch with the read failure code.
      if (!got) return;
      tx.try_send(convert(*got));
    });
  });
  std::optional<CookieList> out;
  switch (rx.recv(out, stop)) {
    case fw::RecvStatus::value: return std::move(*out);
    case fw::RecvStatus::stopped: return base::err("DESKTOP_REQUEST_ABORTED");
    default: return base::err("DESKTOP_COOKIE_READ_FAILED");
  }
}

base::Result<CookieList> for_url(const fw::App& app, const fw::Webview& webview, const base::Url& url,
                                 std::stop_token stop) {
  auto got = all(app, webview, stop);
  if (!got) return got;
  return filter(std::move(*got), url);
}

std::vector<std::string> cookie_header(const CookieList& cookies) {
  std::vector<std::string> out;
  out.reserve(cookies.size());
  for (const auto& c : cookies) out.push_back(c.name + "=" + c.value);
  return out;
}

std::string joined_cookie_header(const CookieList& cookies) {
  std::string out;
  for (const auto& text : cookie_header(cookies)) {
    // Each text holds at least "=", so out is empty only before the first one: a=1 and b=2 give
    // "a=1; b=2".
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

bool valid_cookie_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range test; as
    // unsigned they pass, so UTF-8 text is accepted.
    auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c != 0x7F);
  });
}

base::Status write_guarded(const fw::App& app, const fw::Webview& webview, const base::Url& url,
                           const CookieRecord& cookie, bool removal, const desktop_http::CookieIdentity& expected,
                           std::shared_ptr<WriteGuard> guard, std::stop_token stop) {
  using Outcome = base::Status;
  auto [tx, rx] = fw::make_channel<Outcome>(1);
  // Everything is captured by value because a stopped wait lets the caller return, and its
  // references end, before these callbacks run.
  app.loop().post([webview, url, cookie, removal, expected, guard = std::move(guard), tx = std::move(tx)]() mutable {
    if (tx.is_closed() || !webview.is_alive()) return;
    webview.cookies().get_all(
        [webview, url, cookie, removal, expected, guard, tx](base::Result<std::vector<fw::Cookie>> got) mutable {
          if (tx.is_closed()) return;  // the waiting task went: nothing is checked or written
          if (!got || !webview.is_alive()) return;
          auto& store = webview.cookies();
          auto current = filter(convert(*got), url);
          // Only session cookies count here, so a change to another cookie of this URL does not
          // block the write.
          if (desktop_http::cookie_identity(current) != expected) {
            tx.try_send(Outcome(base::err("DESKTOP_AUTH_CHANGED_DURING_REQUEST")));
            return;
          }
          auto page = webview.url();
          std::optional<base::Url> page_url;
          if (page) {
            auto parsed = base::Url::parse(*page);
            if (parsed) page_url = std::move(*parsed);
          }
          if (!page_url) {
            tx.try_send(Outcome(base::err("DESKTOP_CALLER_DENIED")));
            return;
          }
          auto native = into_native(cookie);
          if (!native) {
            tx.try_send(Outcome(base::err("DESKTOP_COOKIE_WRITE_FAILED")));
            return;
          }
          // The store answers the write on the main thread; a write it refuses is a failure.
          auto done = [tx](base::Status st) mutable {
            tx.try_send(st ? Outcome() : Outcome(base::err("DESKTOP_COOKIE_WRITE_FAILED")));
          };
          // The store counts domains that differ by one leading "." as one cookie's, as the
          // bridge does, so the write replaces or removes the copy the snapshot holds.
          auto action = [&]() -> base::Status {
            // The lambda borrows locals of this callback, so the guard has to run it before check
            // returns. It only starts the write and reports success at once; the store's real
            // answer comes through done.
            if (removal) {
              store.remove(native->name, native->domain, native->path, done);
            } else {
              store.set(*native, done);
            }
            return {};
          };
          auto checked = guard->check(*page_url, action);
          // Only a refusal is sent from here. After a passed check the waiting side gets its
          // answer from done, and an extra success here could claim the single slot first.
          if (!checked) tx.try_send(Outcome(base::err(checked.error())));
        });
  });
  std::optional<Outcome> out;
  auto status = rx.recv(out, stop);
  // Closing makes the is_closed tests above true, so steps that have not run yet leave the store
  // alone. A write already handed to the store is not undone, so an aborted result does not prove
  // that the cookie is unchanged.
  rx.close();
  if (status == fw::RecvStatus::value) return std::move(*out);
  if (status == fw::RecvStatus::stopped) return base::err("DESKTOP_REQUEST_ABORTED");
  return base::err("DESKTOP_COOKIE_WRITE_FAILED");
}

}  // namespace desktop_cookies

namespace desktop_http {

CookieIdentity cookie_identity(const desktop_cookies::CookieList& cookies) {
  std::vector<std::string> texts;
  for (const auto& c : cookies)
    if (c.name == desktop_cookies::SESSION_COOKIE || c.name == desktop_cookies::SECURE_SESSION_COOKIE)
      texts.push_back(c.name + "=" + c.value);
  // Sorting makes the hash independent of the order in which the store lists cookies. With no
  // session cookie the hash is that of empty text, which is still a comparable identity.
  std::stable_sort(texts.begin(), texts.end());
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += ';';
    joined += texts[i];
  }
  return base::sha256(joined);
}

void update_cookie_snapshot(desktop_cookies::CookieList& snapshot, const desktop_cookies::CookieRecord& cookie,
                            bool removal, const base::Url& url, std::int64_t now_unix) {
  // The old copy goes first in every case, so an expired or non-matching replacement also removes
  // it. A replacement that is kept moves to the end of the list.
  std::erase_if(snapshot,
                [&](const desktop_cookies::CookieRecord& c) { return desktop_cookies::same_cookie(c, cookie); });
  if (removal) return;
  // An expiry equal to the current second already counts as past: at now 1000, a cookie expiring
  // at 1000 is dropped and one at 1001 stays.
  if (!cookie.max_age && cookie.expiry == desktop_cookies::ExpiryKind::at && cookie.expires_unix <= now_unix) return;
  if (desktop_cookies::matches_url(cookie, url)) snapshot.push_back(cookie);
}

}  // namespace desktop_http
