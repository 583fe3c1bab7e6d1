// From what the page bridge reports about a call to the CallOrigin the grants judge, and
// the one function the bridge's plug-in gate calls for every call.
#pragma once

#include <string_view>

#include "base/result.h"
#include "config/grants/command_authority.h"

namespace config {

// How a page call reached the native side.
enum class CallRoute {
  // Through the bridge's own URL scheme: the bridge knows the calling page only by the
  // request's Origin header, so the URL judged is that origin with the path "/".
  UrlScheme,
  // Through the web view's message channel: the bridge knows the address of the frame
  // that posted the call, judged with its path and query.
  MessageChannel,
};

// A call is local when its URL has the scheme and host of LOCAL_BUNDLE_ORIGIN, the scheme,
// host and port of the application's own URL (LOCAL_BUNDLE_ORIGIN too), or one of the
// schemes the application serves itself (START_SCHEME, SETTINGS_SCHEME, MIGRATION_SCHEME).
// Any other call is remote; one whose URL does not parse is remote with no URL.
CallOrigin call_origin(std::string_view reported_url, CallRoute route);

// The gate for one page call: ok when it may run, else the refusal text for the page.
// Product commands and the channel-data fetch always pass.
base::Status allow_plugin_call(const CommandAuthority& authority, std::string_view command,
                               std::string_view window_label, std::string_view webview_label,
                               std::string_view reported_url, CallRoute route);

}  // namespace config
