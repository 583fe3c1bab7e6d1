// URL patterns in the subset the capability grants use: literal text and "*" wildcards in
// each component, built from one pattern string such as "https://tamblor.com/desktop-login*".
//
// Matching works on the components of an already parsed URL, as URL patterns do: the
// protocol without ":", the host as the URL parser serialises it, the port as text (empty
// for the scheme's default port), the path, and the query and fragment without "?" / "#"
// (empty when absent). The URL itself is always parsed by base::Url.
//
// Defaults when a pattern is built from its text:
// - search and hash absent or empty become "*", so any query and any fragment match;
// - a path that is absent, empty or "/" becomes "*";
// - username and password left out become "*";
// - a port left out becomes "" (a hostname without a port means the default port only),
//   and a port equal to the protocol's default port is written as "".
// Syntax outside the subset (named groups ":id", regular-expression groups "(...)", "{...}"
// groups, the modifiers "?" and "+", bracketed IPv6 hosts, patterns without "//") is
// refused with an error, never taken literally.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "config/grants/glob.h"

namespace base {
class Url;
}

namespace config {

// The components of a URL in the form URL patterns compare them.
struct UrlPatternInput {
  std::string protocol;
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;
};

// The components of a URL parsed by base::Url.
UrlPatternInput url_pattern_input(const base::Url& url);

class UrlPattern {
 public:
  static base::Result<UrlPattern> parse(std::string_view text);

  bool matches(const UrlPatternInput& url) const;
  bool matches(const base::Url& url) const;

  // The text the pattern was built from.
  const std::string& text() const { return text_; }
  // Each component's pattern after the defaults, e.g. search() is "*" for "https://a/b".
  const std::string& protocol() const { return protocol_.text(); }
  const std::string& username() const { return username_.text(); }
  const std::string& password() const { return password_.text(); }
  const std::string& hostname() const { return hostname_.text(); }
  const std::string& port() const { return port_.text(); }
  const std::string& pathname() const { return pathname_.text(); }
  const std::string& search() const { return search_.text(); }
  const std::string& hash() const { return hash_.text(); }

 private:
  UrlPattern(std::string text, Glob protocol, Glob username, Glob password, Glob hostname, Glob port, Glob pathname,
             Glob search, Glob hash);

  std::string text_;
  Glob protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace config
