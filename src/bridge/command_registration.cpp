#include "bridge/commands.h"
#include "commands/registry.h"
#include "bridge/records.h"

namespace desktop_http {

void register_commands(commands::Registry& registry) {
  auto r = registry.owner<commands::Subsystem::bridge>();
  r.not_built<"desktop_http_request">();
  r.not_built<"desktop_http_cancel">();
  r.not_built<"desktop_open_login">();
  r.not_built<"desktop_login_context">();
  r.not_built<"desktop_login_confirm">();
  r.not_built<"desktop_login_pending">();
  r.not_built<"desktop_login_lock">();
  r.not_built<"desktop_login_commit">();
  r.not_built<"desktop_login_cancel">();
  r.not_built<"desktop_sync_subscribe">();
  r.not_built<"desktop_sync_unsubscribe">();
}

}  // namespace desktop_http
