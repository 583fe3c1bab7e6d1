/*
 * Decides which object-store keys and URLs a transfer may use. The two rules build on each other:
 * validate_key ties a key to its owner, and trusted_cos_redirect ties a URL to a key without
 * repeating the key rule, so the key has to pass first. A denial carries one fixed code per rule,
 * whichever check failed.
 */
#include "attachments/storage_rules.h"

#include <string>
#include <vector>

#include "attachments/attachment_settings.h"

namespace desktop_attachment_download {

namespace {

constexpr const char* KEY_DENIED = "DESKTOP_ATTACHMENT_KEY_DENIED";
constexpr const char* REDIRECT_DENIED = "DESKTOP_ATTACHMENT_REDIRECT_DENIED";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool owner_byte(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool key_byte(char c) { return owner_byte(c) || c == '/'; }

// Empty pieces are kept: "a//b" gives three pieces and an empty input gives one. The callers rely
// on this to notice doubled or trailing separators. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// Non-empty, every byte in a-z, 0-9 or "-".
bool general_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) return false;
  return true;
}

// Wants a dash followed by digits at the end: "files-123" passes, "files" and "files-" do not.
bool bucket_label(std::string_view label) {
  auto dash = label.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == label.size()) return false;
  for (char c : label.substr(dash + 1))
    if (!is_digit(c)) return false;
  return true;
}

// Compares whole labels instead of a text suffix, so a host that merely ends in similar text does
// not match.
bool host_in_store(std::string_view host) {
  auto labels = split(host, '.');
  if (labels.size() != 5) return false;
  for (auto l : labels)
    if (!general_label(l)) return false;
  auto domain = split(desktop_attachments::OBJECT_STORAGE_DOMAIN, '.');
  if (domain.size() != 2) return false;
  return labels[1] == "cos" && labels[3] == domain[0] && labels[4] == domain[1] && bucket_label(labels[0]);
}

bool has_signature(const std::optional<std::string>& query) {
  if (!query) return false;
  for (const auto& [name, value] : base::parse_form_urlencoded(*query))
    if (name == "q-signature" && !value.empty()) return true;
  return false;
}

}  // namespace

base::Status validate_key(std::string_view key, std::string_view owner_id) {
  if (owner_id.empty()) return base::err(KEY_DENIED);
  // The id becomes part of the prefix below, where a slash in it would move the prefix to another
  // level.
  for (char c : owner_id)
    if (!owner_byte(c)) return base::err(KEY_DENIED);
  if (key.size() > MAX_KEY_BYTES) return base::err(KEY_DENIED);
  const std::string prefix = "things/" + std::string(owner_id) + "/";
  // The slash that ends the prefix separates owners: for owner `ab`, the key `things/abc/x` is
  // refused.
  if (key.substr(0, prefix.size()) != prefix) return base::err(KEY_DENIED);
  // A dot segment could be folded away when the URL is parsed, which would lead the path out of
  // the prefix.
  for (auto segment : split(key, '/'))
    if (segment.empty() || segment == "." || segment == "..") return base::err(KEY_DENIED);
  for (char c : key)
    if (!key_byte(c)) return base::err(KEY_DENIED);
  return {};
}

base::Result<base::Url> trusted_cos_redirect(std::string_view url, std::string_view key) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return base::err(REDIRECT_DENIED);
  const base::Url& u = *parsed;
  if (u.scheme() != "https") return base::err(REDIRECT_DENIED);
  if (!u.username().empty() || !u.password().empty() || u.port() || u.fragment()) return base::err(REDIRECT_DENIED);
  if (!u.has_host() || !host_in_store(u.host())) return base::err(REDIRECT_DENIED);
  if (!has_signature(u.query())) return base::err(REDIRECT_DENIED);
  // A plain comparison is enough, because the bytes a valid key may hold need no percent-escape in
  // a path.
  if (u.has_opaque_path() || u.path() != "/" + std::string(key)) return base::err(REDIRECT_DENIED);
  return std::move(*parsed);
}

base::Result<base::Url> redirect_target(const net::ResponseHead& head, std::string_view key) {
  auto location = head.header("location");
  if (!location || !is_header_text(*location)) return base::err(REDIRECT_DENIED);
  return trusted_cos_redirect(*location, key);
}

bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace desktop_attachment_download
