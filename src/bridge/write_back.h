// Between a service answer and the page: the write-back of the cookies the answer sets into
// the calling web view's store, one guarded write at a time under the session cookie
// identity, and the removal of the session token from authentication answers.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "bridge/cookies.h"
#include "net/http_types.h"

namespace desktop_http {

// Writes every "set-cookie" value of `headers` (all validated before the first write) and
// answers the session cookie identity the store shows afterwards.
base::Result<CookieIdentity> apply_response_cookies(const fw::App& app, const fw::Webview& webview,
                                                    const base::Url& request_url,
                                                    const std::vector<net::Header>& headers,
                                                    const CookieIdentity& expected,
                                                    std::shared_ptr<desktop_cookies::WriteGuard> guard,
                                                    std::stop_token stop = {});

struct SanitizedAuth {
  std::string body;
  std::optional<std::string> owner_id;
};

// The answer without its `token` and `session.token`, written compactly, with `user.id` when
// it is a string; "DESKTOP_AUTH_RESPONSE_INVALID" when the body is not one JSON value.
base::Result<SanitizedAuth> sanitize_auth_body(std::string_view body);

}  // namespace desktop_http
