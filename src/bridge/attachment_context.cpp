/*
 * Ties a signed-in owner to the cookies for the attachment URL by putting the cookie read between
 * two qualification calls. The first supplies the origin for that URL, and the second must report
 * the same session identity as the cookies just read. Validation repeats all of this for the
 * stored generation and compares the results. The first step to fail ends the sequence.
 */
#include "bridge/attachment_context.h"

#include "bridge/cookies.h"
#include "bridge/qualification.h"
#include "bridge/rules.h"

namespace desktop_http {

base::Result<AttachmentContext> attachment_context(const fw::App& app, const fw::Window& window,
                                                   std::uint64_t generation, std::stop_token stop) {
  auto first = qualification(app, window, generation, stop);
  if (!first) return base::err(std::move(first).error());
  if (!first->remote_auth_verified) return base::err("DESKTOP_REMOTE_AUTH_REQUIRED");
  auto url = validate_path(first->api_origin, ATTACHMENT_VIEW_PATH);
  if (!url) return base::err(std::move(url).error());
  auto cookies = desktop_cookies::for_url(app, window.webview(), *url, stop);
  if (!cookies) return base::err(std::move(cookies).error());
  auto second = qualification(app, window, generation, stop);
  if (!second) return base::err(std::move(second).error());
  if (!second->remote_auth_verified) return base::err("DESKTOP_REMOTE_AUTH_REQUIRED");
  const CookieIdentity identity = cookie_identity(*cookies);
  // The identity is hashed from the same list that fills the header; a second qualification
  // without an identity fails like a differing one.
  if (!second->cookie_identity || *second->cookie_identity != identity)
    return base::err("DESKTOP_REMOTE_AUTH_REQUIRED");
  return AttachmentContext{second->owner_id, second->api_origin, desktop_cookies::joined_cookie_header(*cookies),
                           identity, generation};
}

base::Status validate_attachment_context(const fw::App& app, const fw::Window& window, const AttachmentContext& context,
                                         std::stop_token stop) {
  auto fresh = attachment_context(app, window, context.generation, stop);
  if (!fresh) return base::err(std::move(fresh).error());
  // Cookies other than the session ones may change meanwhile, since the identity leaves them out.
  if (fresh->owner_id != context.owner_id || fresh->cookie_identity != context.cookie_identity)
    return base::err("DESKTOP_ATTACHMENT_IDENTITY_CHANGED");
  return {};
}

}  // namespace desktop_http
