#include "core/plugin_gate.h"

#include "config/app_context.h"
#include "config/grants/call_origin.h"
#include "config/grants/capability_grants.h"
#include "framework/bridge.h"

namespace core {

// The gate lets the channel-data fetch pass by its name: both sides must spell it alike.
static_assert(fw::CHANNEL_FETCH_COMMAND == config::CHANNEL_FETCH_COMMAND);

base::Status GrantsGate::allow(const fw::PluginCall& call) {
  if (!authority_) return base::err("Command " + call.command + " not allowed by ACL");
  // `via_local_route` says only that the page came from the bundle scheme; the route of
  // the call itself is always the message channel here.
  return config::allow_plugin_call(*authority_, call.command, call.window_label, call.webview_label, call.page_url,
                                   config::CallRoute::MessageChannel);
}

base::Status check_open_url(fw::App& app, const std::string& url, const std::optional<std::string>& with) {
  const auto* context = std::any_cast<config::AppContext>(&app.product_any());
  if (!context || !context->authority) return base::err("Not allowed to open url " + url);
  std::optional<std::string_view> app_name;
  if (with) app_name = *with;
  return context->authority->check_open_url(url, app_name);
}

}  // namespace core
