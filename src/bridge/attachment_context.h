// The snapshot that long-running transfers (sync streams, attachment uploads and downloads)
// take of who is signed in and which cookies prove it, and its re-check after their
// network steps.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "bridge/states.h"
#include "framework/app.h"
#include "framework/window.h"

namespace desktop_http {

struct AttachmentContext {
  std::string owner_id;
  std::string api_origin;
  std::string cookie_header;  // secret: never logged or shown
  CookieIdentity cookie_identity{};
  std::uint64_t generation = 0;
};

base::Result<AttachmentContext> attachment_context(const fw::App& app, const fw::Window& window,
                                                   std::uint64_t generation, std::stop_token stop = {});
// Derives the context again; "DESKTOP_ATTACHMENT_IDENTITY_CHANGED" when the owner or the
// session cookies differ from `context`'s.
base::Status validate_attachment_context(const fw::App& app, const fw::Window& window, const AttachmentContext& context,
                                         std::stop_token stop = {});

}  // namespace desktop_http
