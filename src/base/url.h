// URLs as browsers parse them (the WHATWG URL Standard's basic parser, without setters):
// special schemes and their default ports, IPv4 number forms, IPv6 hosts, percent-encoded
// dot segments, international domain names through UTS #46 (ICU), and origins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base {

class Url {
 public:
  // Parses `input` against `base` (may be null). Fails with a short reason
  // ("invalid URL: ...") where a browser would throw.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  const std::string& scheme() const { return scheme_; }  // without ':'
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host: a domain, "1.2.3.4", "[::1]", an opaque host; empty for none.
  std::string host() const { return host_.value_or(""); }
  bool has_host() const { return host_.has_value(); }
  // Absent when the URL has no port or names its scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, else the scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21).
  std::optional<std::uint16_t> port_or_default() const;
  // "/a/b", or the opaque path of URLs like "mailto:x".
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_; }
  const std::vector<std::string>& path_segments() const { return segments_; }
  const std::optional<std::string>& query() const { return query_; }        // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'
  bool is_special() const;

  // The serialised origin: "https://example.com", "http://a:8080", or "null" when opaque
  // (every scheme but http, https, ws, wss and ftp, except blob: URLs of those).
  std::string origin() const;
  bool is_opaque_origin() const;
  // What web views report as the origin of pages under a custom scheme with a host
  // ("tamblor://localhost"): scheme, host and port for any URL with a non-empty host,
  // otherwise origin().
  std::string host_origin() const;

  // The whole URL serialised.
  std::string href() const;
  // href() without the fragment.
  std::string href_without_fragment() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;                 // when opaque_path_
  std::vector<std::string> segments_;  // otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The scheme's default port, if it is special and has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

enum class PercentEncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,  // what encodeURIComponent leaves alone, less ! ' ( ) ~ ... see form
  form,       // application/x-www-form-urlencoded (spaces become '+')
};

// Percent-encodes the bytes of UTF-8 text that fall in `set`.
std::string percent_encode(std::string_view text, PercentEncodeSet set);
// Decodes %XX sequences (others are kept as they are); the result is bytes.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: name/value pairs in order; '+' is a space, malformed
// UTF-8 after decoding becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

// Replaces each malformed UTF-8 sequence with U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

}  // namespace base
