#include "config/grants/call_origin.h"

#include <optional>
#include <string>

#include "base/url.h"
#include "config/origins.h"

namespace config {
namespace {

struct OwnOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};

// The bundle origin is a build constant; it is parsed once and, should it ever fail to
// parse, no URL is taken for it (calls are then judged remote, the safe side).
const std::optional<OwnOrigin>& bundle_origin() {
  static const std::optional<OwnOrigin> origin = []() -> std::optional<OwnOrigin> {
    auto url = base::Url::parse(LOCAL_BUNDLE_ORIGIN);
    if (!url) return std::nullopt;
    return OwnOrigin{std::string(url->scheme()), std::string(url->host()), url->port()};
  }();
  return origin;
}

bool is_local(const base::Url& url) {
  const std::string scheme = url.scheme();
  if (scheme == START_SCHEME || scheme == SETTINGS_SCHEME || scheme == MIGRATION_SCHEME) {
    return true;
  }
  const auto& own = bundle_origin();
  if (!own) return false;
  // The bundle's scheme and host, whatever the port; the application's own URL is the
  // bundle origin as well, which adds nothing beyond that.
  return scheme == own->scheme && url.host() == own->host;
}

}  // namespace

CallOrigin call_origin(std::string_view reported_url, CallRoute route) {
  auto parsed = base::Url::parse(reported_url);
  if (!parsed) return CallOrigin::remote(std::nullopt);
  if (is_local(*parsed)) return CallOrigin::local();

  UrlPatternInput input = url_pattern_input(*parsed);
  input.hash.clear();  // neither route carries the fragment
  if (route == CallRoute::UrlScheme) {
    // Only the origin is known: scheme, host and port.
    input.username.clear();
    input.password.clear();
    input.pathname.assign(1, '/');  // (assigning the literal trips a false -Wrestrict in g++ 12)
    input.search.clear();
  }
  return CallOrigin::remote(std::move(input));
}

base::Status allow_plugin_call(const CommandAuthority& authority, std::string_view command,
                               std::string_view window_label, std::string_view webview_label,
                               std::string_view reported_url, CallRoute route) {
  if (!authority.is_judged(command)) return {};
  auto judged = authority.judge(command, window_label, webview_label, call_origin(reported_url, route));
  if (!judged) return base::err(judged.error());
  return {};
}

}  // namespace config
