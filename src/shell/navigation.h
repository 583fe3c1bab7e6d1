// Which pages belong to the application. Pure predicates on parsed URLs; any thread.
#pragma once

#include "base/url.h"

namespace desktop_environment {

// The URL has a host and it is "localhost", "127.0.0.1" or "[::1]" (as serialised).
bool is_loopback(const base::Url& url);

// The service's own web pages: https on a production host at port 443, without user name
// or password; with `allow_local`, also http or https on a loopback host at any port but 0.
bool is_trusted_web_url(const base::Url& url, bool allow_local);

}  // namespace desktop_environment

namespace navigation {

// The embedded bundle and the start page (host "localhost"), or a trusted web page of the
// service. Loopback development servers are not admitted.
bool is_allowed_navigation(const base::Url& url);

// The same, with loopback development servers admitted.
bool is_internal_url(const base::Url& url);

}  // namespace navigation
