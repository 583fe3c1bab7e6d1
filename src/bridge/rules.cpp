/*
 * Decides whether a page's API request may go out, judging the caller, the path, the method and
 * the headers separately. The functions depend on their arguments and constants alone, and the
 * validating ones answer a refusal with a fixed code that gives no detail. The path list and the
 * method rule share is_billing_read and the path constants, so a path added only to path_allowed
 * accepts GET, POST and HEAD until method_rule narrows it.
 */
#include "bridge/rules.h"

#include <algorithm>
#include <array>

#include "config/origins.h"

namespace desktop_http {

namespace {

constexpr std::array<std::string_view, 7> ALLOWED_REQUEST_HEADERS = {
    "accept", "accept-language", "cache-control", "content-type", "trpc-accept", "x-request-id", "x-trpc-source"};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The slash in the prefix matters: "/api/trpc/x" passes, "/api/trpcx" does not.
bool path_allowed(std::string_view path) {
  return is_billing_read(path) || path == "/api/trpc" || starts_with(path, "/api/trpc/") || path == SIGN_OUT_PATH ||
         path == GET_SESSION_PATH || path == ATTACHMENT_VIEW_PATH;
}

}  // namespace

bool caller_allowed(std::string_view label, const base::Url& page_url) {
  if (label != "main" && label != "tray" && label != "quick-add") return false;
  if (page_url.scheme() != config::LOCAL_BUNDLE_SCHEME) return false;
  if (!page_url.has_host() || page_url.host() != "localhost") return false;
  return page_url.username().empty() && page_url.password().empty();
}

base::Result<base::Url> validate_path(std::string_view api_origin, std::string_view page_path) {
  // The raw text is tested before any parsing. The prefix shuts out full URLs and "//host" forms,
  // which would replace the origin, and a backslash is refused because URL parsers may read it as
  // a slash.
  if (!starts_with(page_path, "/api/")) return base::err("DESKTOP_PATH_DENIED");
  if (page_path.find_first_of("\\#") != std::string_view::npos) return base::err("DESKTOP_PATH_DENIED");
  auto origin = base::Url::parse(api_origin);
  if (!origin) return base::err("DESKTOP_INVALID_ORIGIN");
  auto resolved = base::Url::parse(page_path, &*origin);
  if (!resolved) return base::err("DESKTOP_PATH_DENIED");
  // The allow-list is matched against the resolved path, not the page's text, so dot segments
  // count as the resolver left them.
  const std::string path = resolved->path();
  const bool allowed = path_allowed(path);
  // Opaque origins are refused outright, since they offer no scheme, host and port to compare.
  if (origin->is_opaque_origin() || resolved->is_opaque_origin() || resolved->origin() != origin->origin())
    return base::err("DESKTOP_PATH_DENIED");
  if (!allowed || !resolved->username().empty() || !resolved->password().empty())
    return base::err("DESKTOP_PATH_DENIED");
  return std::move(*resolved);
}

bool is_billing_read(std::string_view path) {
  if (path == "/api/billing/orders" || path == "/api/billing/catalog" || path == "/api/billing/membership") return true;
  constexpr std::string_view prefix = "/api/billing/orders/";
  constexpr std::string_view suffix = "/detail";
  // 28 is the prefix (20), one id character and the suffix (7). "/api/billing/orders/detail" has
  // 26 characters and matches both ends by sharing a slash; without this test the id length, 26 -
  // 20 - 7, would wrap below zero.
  if (path.size() < 28 || !starts_with(path, prefix) || !ends_with(path, suffix)) return false;
  std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (id.empty()) return false;
  // Neither "/" nor "%" is accepted, so the id stays a single plain segment.
  return std::all_of(id.begin(), id.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
}

base::Result<std::string> method_rule(std::string_view method, std::string_view path) {
  if (method.empty() ||
      !std::all_of(method.begin(), method.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
    return base::err("DESKTOP_METHOD_DENIED");
  // The comparison is case-sensitive: "get" is refused, not folded.
  if (method != "GET" && method != "POST" && method != "HEAD") return base::err("DESKTOP_METHOD_DENIED");
  // HEAD is refused here as well. These rules compare the path whole, so it has to come without a
  // query.
  if (is_billing_read(path) && method != "GET") return base::err("DESKTOP_METHOD_DENIED");
  if (path == GET_SESSION_PATH && method != "GET") return base::err("DESKTOP_METHOD_DENIED");
  if (path == SIGN_OUT_PATH && method != "POST") return base::err("DESKTOP_METHOD_DENIED");
  return std::string(method);
}

bool is_request_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // The unsigned cast keeps bytes from 0x80 up positive where char is signed. CR and LF are
    // refused, so a value cannot start another header line; an empty value passes.
    auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c != 0x7F);
  });
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c <= 0x7E);
  });
}

// One bad name or value refuses the whole list, whereas response_headers just drops what it does
// not pass. Cookie and Authorization are not on the list, so a page that sends them is denied.
// Repeated names are kept.
base::Result<HeaderList> validate_headers(const HeaderList& pairs) {
  HeaderList out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) {
    std::string lower = name;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::find(ALLOWED_REQUEST_HEADERS.begin(), ALLOWED_REQUEST_HEADERS.end(), lower) ==
        ALLOWED_REQUEST_HEADERS.end())
      return base::err("DESKTOP_HEADER_DENIED");
    if (!is_request_header_value(value)) return base::err("DESKTOP_HEADER_DENIED");
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

}  // namespace desktop_http
