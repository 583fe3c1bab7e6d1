/*
 * Gives the plain HTTP data types their behaviour: fixed text for error codes and header lookup
 * that ignores ASCII case. Both lookups on ResponseHead compare through header_name_equals and
 * return views into the head's own strings, so a result must not outlive the head or a change to
 * its headers.
 */
#include "net/http_types.h"

namespace net {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_request: return "invalid_request";
    case ErrorCode::unavailable: return "unavailable";
    case ErrorCode::connect_failed: return "connect_failed";
    case ErrorCode::tls_failed: return "tls_failed";
    case ErrorCode::timeout: return "timeout";
    case ErrorCode::network: return "network";
    case ErrorCode::protocol: return "protocol";
    case ErrorCode::truncated: return "truncated";
    case ErrorCode::too_large: return "too_large";
    case ErrorCode::upload_failed: return "upload_failed";
    case ErrorCode::aborted: return "aborted";
    case ErrorCode::wait_expired: return "wait_expired";
    case ErrorCode::wait_cancelled: return "wait_cancelled";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

namespace {
// Independent of the locale: 'C' becomes 'c', while digits, '-' and non-ASCII bytes pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (header_name_equals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Without a match the vector is empty.
std::vector<std::string_view> ResponseHead::headers_named(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (header_name_equals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

}  // namespace net
