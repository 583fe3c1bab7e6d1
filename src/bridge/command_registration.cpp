#include "bridge/commands.h"
#include "commands/registry.h"
#include "bridge/records.h"

namespace desktop_http {

void register_commands(commands::Registry& registry) {
  auto r = registry.owner<commands::Subsystem::bridge>();
  // The commands that wait on the network or on a cookie store are bound in their completion
  // form: the task that decoded the call returns at once, and the bridge's own thread answers.
  r.bind<"desktop_http_request">(
      [](fw::App& app, fw::Window& window, DesktopHttpRequest request, std::function<void(commands::Outcome)> done) {
        desktop_bridge::desktop_http_request(app, window, std::move(request),
                                             [done = std::move(done)](desktop_bridge::EncodedAnswer answer) {
                                               // The response record is encoded already, its body (up to 64 MiB)
                                               // beside the JSON.
                                               if (!answer) return done(base::err(std::move(answer).error()));
                                               done(commands::Answer::raw_json(std::move(*answer)));
                                             });
      });
  r.bind<"desktop_http_cancel">(desktop_bridge::desktop_http_cancel);
  r.bind<"desktop_open_login">(desktop_bridge::desktop_open_login);
  r.bind<"desktop_login_context">(desktop_bridge::desktop_login_context);
  r.bind<"desktop_login_confirm">(desktop_bridge::desktop_login_confirm);
  r.bind<"desktop_login_pending">(desktop_bridge::desktop_login_pending);
  r.bind<"desktop_login_lock">(desktop_bridge::desktop_login_lock);
  r.bind<"desktop_login_commit">(desktop_bridge::desktop_login_commit);
  r.bind<"desktop_login_cancel">(desktop_bridge::desktop_login_cancel);
  r.bind<"desktop_sync_subscribe">(desktop_bridge::desktop_sync_subscribe);
  r.bind<"desktop_sync_unsubscribe">(desktop_bridge::desktop_sync_unsubscribe);
}

}  // namespace desktop_http
