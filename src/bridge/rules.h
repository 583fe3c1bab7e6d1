// Which API requests of the local web application the bridge carries: the business-window
// caller rule, the path allow-list resolved onto the qualification's API origin, the method
// rule and the request header allow-list. No state, no lock, any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace desktop_http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view GET_SESSION_PATH = "/api/auth/get-session";
inline constexpr std::string_view SIGN_OUT_PATH = "/api/auth/sign-out";
inline constexpr std::string_view ATTACHMENT_VIEW_PATH = "/api/attachments/view";

// The window is a business window ("main", "tray", "quick-add") whose page is at the local
// bundle's scheme and host, without user name or password.
bool caller_allowed(std::string_view label, const base::Url& page_url);

// The absolute URL of the page's path on the API origin, or "DESKTOP_PATH_DENIED" /
// "DESKTOP_INVALID_ORIGIN".
base::Result<base::Url> validate_path(std::string_view api_origin, std::string_view page_path);

bool is_billing_read(std::string_view path);

// The method to send (GET, POST or HEAD, as the path allows), or "DESKTOP_METHOD_DENIED".
base::Result<std::string> method_rule(std::string_view method, std::string_view path);

// Lower-case names on the allow-list with their values in the page's order, or
// "DESKTOP_HEADER_DENIED".
base::Result<HeaderList> validate_headers(const HeaderList& pairs);

// TAB or 0x20..0xFF except DEL: a header value a page may send.
bool is_request_header_value(std::string_view value);
// TAB or 0x20..0x7E.
bool is_visible_ascii(std::string_view value);

}  // namespace desktop_http
