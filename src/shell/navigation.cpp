/*
 * Decides from a parsed URL alone whether a page belongs to the application. Both public
 * navigation predicates accept the application's own schemes and otherwise rely on
 * is_trusted_web_url, differing only in whether loopback hosts are let in.
 */
#include "shell/navigation.h"

#include <algorithm>

#include "config/origins.h"

namespace desktop_environment {

bool is_loopback(const base::Url& url) {
  if (!url.has_host()) return false;
  const auto& host = url.host();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_trusted_web_url(const base::Url& url, bool allow_local) {
  // Checked before either branch, so a user name or password rules out service and loopback pages
  // alike.
  if (!url.username().empty() || !url.password().empty()) return false;
  const auto& scheme = url.scheme();
  const auto port = url.port_or_default();
  if (scheme == "https" && url.has_host() &&
      std::find(config::SERVICE_HOSTS.begin(), config::SERVICE_HOSTS.end(), url.host()) !=
          config::SERVICE_HOSTS.end() &&
      port == 443) {
    return true;
  }
  if (!allow_local) return false;
  return (scheme == "http" || scheme == "https") && is_loopback(url) && port != 0;
}

}  // namespace desktop_environment

namespace navigation {
namespace {

// The scheme alone is not enough: any host other than "localhost" is refused.
bool is_own_scheme_page(const base::Url& url) {
  const auto& scheme = url.scheme();
  return (scheme == config::START_SCHEME || scheme == config::LOCAL_BUNDLE_SCHEME) && url.has_host() &&
         url.host() == "localhost";
}

}  // namespace

bool is_allowed_navigation(const base::Url& url) {
  return is_own_scheme_page(url) || desktop_environment::is_trusted_web_url(url, false);
}

bool is_internal_url(const base::Url& url) {
  return is_own_scheme_page(url) || desktop_environment::is_trusted_web_url(url, true);
}

}  // namespace navigation
