// The per-profile cookie store. Reads and writes are asynchronous as in a real web engine;
// every callback runs on the main thread. Call the operations on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fw {

enum class SameSite { Unset, None, Lax, Strict };

// When a cookie ends. A cookie read from a store is a session cookie or ends at a time; one
// handed to the store may leave its expiry absent (it then lasts the session) or give a
// max-age instead.
enum class CookieExpiry { absent, session, at };

struct Cookie {
  std::string name;
  std::string value;
  // One leading "." is not part of the cookie's identity: ".a.com" and "a.com" name one cookie.
  std::string domain;
  std::string path = "/";
  // Unset leaves the choice to the store, which takes false; a cookie read from the store
  // always has both.
  std::optional<bool> secure;
  std::optional<bool> http_only;
  SameSite same_site = SameSite::Unset;
  CookieExpiry expiry = CookieExpiry::session;
  std::int64_t expires_unix = 0;  // CookieExpiry::at: seconds since 1970, UTC
  // On a write only: the lifetime from now in whole seconds, in place of the expiry; zero or
  // less removes the cookie. Never set on a cookie read from the store.
  std::optional<std::int64_t> max_age;
  bool operator==(const Cookie&) const = default;
};

inline std::string_view without_leading_dot(std::string_view domain) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  return domain;
}

// The store keeps at most one cookie of a name, a domain (one leading "." aside) and a path.
inline bool same_cookie(const Cookie& a, std::string_view name, std::string_view domain, std::string_view path) {
  return a.name == name && a.path == path && without_leading_dot(a.domain) == without_leading_dot(domain);
}

using CookiesCallback = std::function<void(base::Result<std::vector<Cookie>>)>;
using CookieStatusCallback = std::function<void(base::Status)>;

class CookieStore {
 public:
  virtual ~CookieStore() = default;
  virtual void get_all(CookiesCallback done) = 0;
  // The cookies a request to `url` would carry, by the store's own rule (domain, path and
  // secure matched). The bridge picks its requests' cookies by a rule of its own.
  virtual void get_for_url(std::string url, CookiesCallback done) = 0;
  // Adds the cookie, or replaces the same cookie (see same_cookie). One whose expiry has
  // passed, or whose max-age is zero or less, only removes the same cookie.
  virtual void set(Cookie cookie, CookieStatusCallback done) = 0;
  // Removes the same cookie; removing one that is not there succeeds.
  virtual void remove(std::string name, std::string domain, std::string path, CookieStatusCallback done) = 0;
};

}  // namespace fw
