// The per-profile cookie store. Reads and writes are asynchronous as in a real web engine;
// every callback runs on the main thread. Call the operations on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace fw {

enum class SameSite { Unset, None, Lax, Strict };

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // a leading "." matches sub-domains
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::Unset;
  std::optional<int64_t> expires_unix;  // none: a session cookie
  bool operator==(const Cookie&) const = default;
};

using CookiesCallback = std::function<void(base::Result<std::vector<Cookie>>)>;
using CookieStatusCallback = std::function<void(base::Status)>;

class CookieStore {
 public:
  virtual ~CookieStore() = default;
  virtual void get_all(CookiesCallback done) = 0;
  // The cookies a request to `url` would carry (domain, path and secure matched).
  virtual void get_for_url(std::string url, CookiesCallback done) = 0;
  // Adds or replaces the cookie with the same name, domain and path.
  virtual void set(Cookie cookie, CookieStatusCallback done) = 0;
  virtual void remove(std::string name, std::string domain, std::string path, CookieStatusCallback done) = 0;
};

}  // namespace fw
