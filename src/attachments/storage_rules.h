// What a transfer may touch in the object store: the storage-key rule (a key lies under the
// signed-in owner's prefix) and the presigned-URL rule (an https URL on a host of the store's
// shape inside OBJECT_STORAGE_DOMAIN, whose path is exactly the key and whose query carries a
// signature). Pure functions; any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "net/http_types.h"

namespace desktop_attachment_download {

inline constexpr std::size_t MAX_KEY_BYTES = 2048;

// Success, or "DESKTOP_ATTACHMENT_KEY_DENIED".
base::Status validate_key(std::string_view key, std::string_view owner_id);

// The URL as the parser normalised it (the one to send to), or
// "DESKTOP_ATTACHMENT_REDIRECT_DENIED".
base::Result<base::Url> trusted_cos_redirect(std::string_view url, std::string_view key);

// The first Location of a 302 answer, which must be header text, through the URL rule.
base::Result<base::Url> redirect_target(const net::ResponseHead& head, std::string_view key);

// Every byte a tab or in 0x20..0x7E.
bool is_header_text(std::string_view value);

}  // namespace desktop_attachment_download
