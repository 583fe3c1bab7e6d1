/*
 * Binds the command names that pages call to the handlers in desktop_commands, all under the shell
 * subsystem's owner handle. Each name is a template argument, fixed at compile time, and is the
 * contract with the page: a handler can be renamed freely, a string cannot without changing its
 * callers.
 */
#include "shell/commands.h"

namespace desktop_commands {

void register_commands(commands::Registry& registry) {
  auto r = registry.owner<commands::Subsystem::shell>();
  r.bind<"hide_quick_add">(hide_quick_add);
  r.bind<"get_tray_shortcut">(get_tray_shortcut);
  r.bind<"set_tray_shortcut">(set_tray_shortcut);
  r.bind<"get_quick_add_shortcut">(get_quick_add_shortcut);
  r.bind<"set_quick_add_shortcut">(set_quick_add_shortcut);
  r.bind<"get_quick_add_session">(get_quick_add_session);
  r.bind<"set_quick_add_draft">(set_quick_add_draft);
  r.bind<"get_quick_add_draft">(get_quick_add_draft);
  // From here on many names carry a desktop_ prefix that the handler lacks, so search for
  // settings_ready, not desktop_settings_ready.
  r.bind<"desktop_settings_ready">(settings_ready);
  r.bind<"desktop_get_preferences">(get_preferences);
  r.bind<"desktop_set_tray_visible">(set_tray_visible);
  r.bind<"desktop_set_autostart">(set_autostart);
  // The getter gives a fixed answer and the setter refuses; binding both still gives the page a
  // definite reply.
  r.bind<"desktop_get_app_offline">(get_app_offline);
  r.bind<"desktop_set_app_offline">(set_app_offline);
  r.bind<"desktop_get_environment">(get_environment);
  r.bind<"desktop_set_environment">(set_environment);
  r.bind<"desktop_open_developer_settings">(open_developer_settings);
  r.bind<"get_session_cookie_diagnostics">(session_cookie_diagnostics);
  r.bind<"desktop_record_boot">(record_boot);
  r.bind<"desktop_record_input_focus">(record_input_focus);
  r.bind<"desktop_send_notification">(send_notification);
  r.bind<"desktop_notification_ready">(notification_ready);
  r.bind<"desktop_notification_acknowledge">(notification_acknowledge);
  r.bind<"desktop_open_notification_settings">(open_notification_settings);
  // The permission commands take nothing from the page; the platform is reached through the
  // call's application.
  r.bind<"desktop_notification_permission">([](commands::Context& call) { return notification_permission(call.app); });
  r.bind<"desktop_request_notification_permission">(
      [](commands::Context& call) { return request_notification_permission(call.app); });
}

}  // namespace desktop_commands
