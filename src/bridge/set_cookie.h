// The reading of one Set-Cookie value into a cookie record: name=value, then the attributes
// Domain, Path, Expires (the cookie date forms browsers read), Max-Age, Secure, HttpOnly and
// SameSite; unknown attributes are skipped, an attribute with an unreadable value is ignored.
#pragma once

#include <optional>
#include <string_view>

#include "bridge/cookies.h"

namespace desktop_cookies {

// Nothing when the value has no "=" in its first part or an empty name.
std::optional<CookieRecord> parse_set_cookie(std::string_view value);

// Seconds since 1970 (UTC) of a cookie date ("Sun, 06 Nov 1994 08:49:37 GMT" and the other
// forms of RFC 6265 section 5.1.1); nothing when it is not one.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

}  // namespace desktop_cookies
