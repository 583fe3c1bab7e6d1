/*
 * Breaks a parsed URL into plain strings so that a URL pattern can be matched against each part.
 */
#include <string>

#include "base/url.h"
#include "config/grants/url_pattern.h"

namespace config {

UrlPatternInput url_pattern_input(const base::Url& url) {
  UrlPatternInput in;
  in.protocol = url.scheme();
  in.username = url.username();
  in.password = url.password();
  in.hostname = url.host();
  in.port = url.port() ? std::to_string(*url.port()) : std::string();
  in.pathname = url.path();
  // An absent query and an empty one look the same to a pattern.
  in.search = url.query().value_or("");
  in.hash = url.fragment().value_or("");
  return in;
}

bool UrlPattern::matches(const base::Url& url) const { return matches(url_pattern_input(url)); }

}  // namespace config
