// The handler of each command. Commands whose subsystem is not part of this build answer
// the one not-built error of their owner.
#include <chrono>
#include <string_view>
#include <utility>

#include "base/url.h"
#include "core/dispatcher.h"
#include "integrations/ai_handoff/commands.h"
#include "integrations/ai_handoff/environment.h"
#include "shell/commands.h"
#include "startup/startup.h"

namespace core {

namespace {

// One function serves every command without a handler of its own, because the error is chosen by
// the owner in the call's row. It reads no parameters.
Outcome not_built(Call& call) { return base::err(not_built_error(call.spec->owner)); }

// ---- desktop shell: its commands answer through the shell's own entry points

Outcome shell(base::Result<Json> r) {
  // Both branches move out of the result, which is taken by value, so the error text or the JSON
  // passes into the outcome without a copy. Failure is tested first because the value exists only
  // on success.
  if (!r) return base::err(std::move(r).error());
  return Answer::of(std::move(*r));
}

namespace sh = desktop_commands;
using OptU64 = std::optional<std::uint64_t>;
using OptStr = std::optional<std::string>;

// The index given to arg is the parameter's position in the command's row, counted from 0, and the
// type has to be the one decoded there. A change to the row's order or types needs the same change
// here.
Outcome hide_quick_add(Call& c) { return shell(sh::hide_quick_add(c.app, c.arg<OptU64>(0))); }
// Dereferenced without a test: the shell state has to be set on the call before this handler runs.
// The same holds for the other getter that takes it.
Outcome get_tray_shortcut(Call& c) { return shell(sh::get_tray_shortcut(*c.shell_state)); }
Outcome set_tray_shortcut(Call& c) { return shell(sh::set_tray_shortcut(c.app, c.arg<OptStr>(0))); }
Outcome get_quick_add_shortcut(Call& c) { return shell(sh::get_quick_add_shortcut(*c.shell_state)); }
Outcome set_quick_add_shortcut(Call& c) { return shell(sh::set_quick_add_shortcut(c.app, c.arg<OptStr>(0))); }
Outcome get_quick_add_session(Call& c) { return shell(sh::get_quick_add_session(c.app)); }
// The window is dereferenced here and in the handlers below that pass it on, so a command using
// one of them needs its window resolved during decoding. Handlers that pass only the app don't
// have this precondition.
Outcome desktop_settings_ready(Call& c) { return shell(sh::settings_ready(c.app, *c.window)); }
Outcome desktop_get_preferences(Call& c) { return shell(sh::get_preferences(c.app, *c.window)); }
Outcome desktop_set_tray_visible(Call& c) { return shell(sh::set_tray_visible(c.app, *c.window, c.arg<bool>(0))); }
Outcome desktop_set_autostart(Call& c) { return shell(sh::set_autostart(c.app, *c.window, c.arg<bool>(0))); }
Outcome desktop_get_app_offline(Call& c) { return shell(sh::get_app_offline(c.app, *c.window)); }
Outcome desktop_set_app_offline(Call& c) { return shell(sh::set_app_offline(c.app, *c.window, c.arg<bool>(0))); }
Outcome desktop_get_environment(Call& c) { return shell(sh::get_environment(c.app, *c.window)); }
Outcome desktop_set_environment(Call& c) {
  // Both parameters are strings, so the compiler wouldn't notice if positions 0 and 1 were
  // swapped; only the row's order keeps them apart.
  return shell(sh::set_environment(c.app, *c.window, c.arg<std::string>(0), c.arg<std::string>(1)));
}
Outcome desktop_open_developer_settings(Call& c) { return shell(sh::open_developer_settings(c.app, *c.window)); }
Outcome get_session_cookie_diagnostics(Call& c) { return shell(sh::session_cookie_diagnostics(c.app)); }
Outcome desktop_record_boot(Call& c) { return shell(sh::record_boot(c.app, *c.window, c.arg<Json>(0))); }
Outcome desktop_record_input_focus(Call& c) {
  return shell(sh::record_input_focus(c.app, *c.window, c.arg<std::string>(0), c.arg<std::string>(1)));
}
Outcome desktop_send_notification(Call& c) {
  // Positions 0 to 2 are required strings, while position 3 is optional and reaches the shell as
  // an empty optional when it holds no value.
  return shell(sh::send_notification(c.app, *c.window, c.arg<std::string>(0), c.arg<std::string>(1),
                                     c.arg<std::string>(2), c.arg<OptStr>(3)));
}
Outcome desktop_notification_ready(Call& c) { return shell(sh::notification_ready(c.app, *c.window)); }
Outcome desktop_notification_acknowledge(Call& c) {
  return shell(sh::notification_acknowledge(c.app, *c.window, c.arg<std::uint64_t>(0)));
}
Outcome desktop_open_notification_settings(Call& c) { return shell(sh::open_notification_settings(c.app)); }
Outcome desktop_notification_permission(Call& c) { return shell(sh::notification_permission(c.app)); }
Outcome desktop_request_notification_permission(Call& c) { return shell(sh::request_notification_permission(c.app)); }

// ---- AI tool hand-off

ai_handoff::Environment& handoff_environment() {
  // Made once, on first use, and kept: it reads HOME then.
  static ai_handoff::Environment env = ai_handoff::system_environment();
  // Every hand-off handler gets a reference to this one mutable object, so a change made through
  // it is seen by later calls. C++ runs the initialiser once even if two threads arrive together,
  // but no lock is held here for later uses. A change to HOME after the first call isn't picked
  // up.
  return env;
}

// Turns the hand-off module's own answer type into the dispatcher's outcome, in the same way as
// shell() does for the shell's results: an error stays an error, and a value becomes the answer.
Outcome from_handoff(ai_handoff::Answer answer) {
  if (!answer) return base::err(std::move(answer).error());
  return Answer::of(std::move(*answer));
}

// The web view's current URL goes in first, as with each hand-off call, and is read when the
// handler runs, not when the page sent its message. The four strings after the list differ only by
// position, so their order must follow the row.
Outcome ai_handoff_install(Call& c) {
  return from_handoff(ai_handoff::ai_handoff_install(c.webview.url(), handoff_environment(),
                                                     c.arg<std::vector<std::string>>(0), c.arg<std::string>(1),
                                                     c.arg<std::string>(2), c.arg<std::string>(3), c.arg<std::string>(4)));
}
Outcome ai_handoff_uninstall(Call& c) {
  // Position 0 is read as a list of strings and position 1 as a flag, so the list comes first
  // here, as it does for install and plan_install.
  return from_handoff(ai_handoff::ai_handoff_uninstall(c.webview.url(), handoff_environment(),
                                                       c.arg<std::vector<std::string>>(0), c.arg<bool>(1)));
}
Outcome ai_handoff_plan_install(Call& c) {
  return from_handoff(
      ai_handoff::ai_handoff_plan_install(c.webview.url(), handoff_environment(), c.arg<std::vector<std::string>>(0)));
}
Outcome ai_handoff_local_status(Call& c) {
  return from_handoff(ai_handoff::ai_handoff_local_status(c.webview.url(), handoff_environment()));
}
Outcome ai_handoff_probe_apps(Call& c) {
  return from_handoff(ai_handoff::ai_handoff_probe_apps(c.webview.url(), handoff_environment()));
}
Outcome ai_handoff_machine_id(Call& c) {
  return from_handoff(ai_handoff::ai_handoff_machine_id(c.webview.url(), handoff_environment()));
}
Outcome ai_handoff_device_name(Call& c) {
  return from_handoff(ai_handoff::ai_handoff_device_name(c.webview.url(), handoff_environment()));
}
Outcome ai_handoff_open(Call& c) {
  return from_handoff(ai_handoff::ai_handoff_open(c.webview.url(), handoff_environment(), c.arg<std::string>(0)));
}

// ---- start-up plan: the migration control page's progress

Outcome desktop_migration_status(Call& call) {
  // The result is held in a local so that its error or its value can be moved out after the test.
  auto status = desktop_startup::migration_status(call.app, *call.window);
  if (!status) return base::err(std::move(status).error());
  return Answer::of(std::move(*status));
}

// Success carries no value of its own, so the page gets null; only a failure brings text with it.
Outcome desktop_migration_continue_legacy(Call& call) {
  if (auto s = desktop_startup::continue_legacy(call.app, *call.window); !s) return base::err(s.error());
  return Answer::null();
}

// Pairs a command's name with its handler. The name is a view, so it must point at text that
// outlives the table; the string literals used below do.
struct Named {
  std::string_view name;
  Handler handler;
};

// The order of the entries doesn't matter, since make_table matches them by name. An entry whose
// name equals no command's name is passed over without an error, and that command keeps the
// not_built answer, so the spelling must be exact.
constexpr Named REAL_HANDLERS[] = {
    {"hide_quick_add", hide_quick_add},
    {"get_tray_shortcut", get_tray_shortcut},
    {"set_tray_shortcut", set_tray_shortcut},
    {"get_quick_add_shortcut", get_quick_add_shortcut},
    {"set_quick_add_shortcut", set_quick_add_shortcut},
    {"get_quick_add_session", get_quick_add_session},
    {"desktop_settings_ready", desktop_settings_ready},
    {"desktop_get_preferences", desktop_get_preferences},
    {"desktop_set_tray_visible", desktop_set_tray_visible},
    {"desktop_set_autostart", desktop_set_autostart},
    {"desktop_get_app_offline", desktop_get_app_offline},
    {"desktop_set_app_offline", desktop_set_app_offline},
    {"desktop_get_environment", desktop_get_environment},
    {"desktop_set_environment", desktop_set_environment},
    {"desktop_open_developer_settings", desktop_open_developer_settings},
    {"get_session_cookie_diagnostics", get_session_cookie_diagnostics},
    {"desktop_record_boot", desktop_record_boot},
    {"ai_handoff_install", ai_handoff_install},
    {"ai_handoff_uninstall", ai_handoff_uninstall},
    {"ai_handoff_plan_install", ai_handoff_plan_install},
    {"ai_handoff_local_status", ai_handoff_local_status},
    {"ai_handoff_probe_apps", ai_handoff_probe_apps},
    {"ai_handoff_machine_id", ai_handoff_machine_id},
    {"ai_handoff_device_name", ai_handoff_device_name},
    {"ai_handoff_open", ai_handoff_open},
    {"desktop_record_input_focus", desktop_record_input_focus},
    {"desktop_send_notification", desktop_send_notification},
    {"desktop_notification_ready", desktop_notification_ready},
    {"desktop_notification_acknowledge", desktop_notification_acknowledge},
    {"desktop_open_notification_settings", desktop_open_notification_settings},
    {"desktop_notification_permission", desktop_notification_permission},
    {"desktop_request_notification_permission", desktop_request_notification_permission},
    {"desktop_migration_status", desktop_migration_status},
    {"desktop_migration_continue_legacy", desktop_migration_continue_legacy},
};

// Builds the table by position: slot i belongs to the i-th command of all_commands(), and
// dispatch_with later finds it through index_of, so the two numberings must agree. The number of
// commands must not exceed the array's COMMAND_COUNT slots.
HandlerTable make_table() {
  HandlerTable table{};
  auto commands = all_commands();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The fallback goes in first and a match then replaces it. For a command named
    // "ai_handoff_open", the slot holds not_built until the inner loop reaches that entry. No slot
    // filled here stays null, so dispatch_with doesn't take its "has no handler" path for it.
    table[i] = not_built;
    for (const Named& n : REAL_HANDLERS) {
      // The loop runs on after a match, so if a name were listed twice the later entry would win.
      if (n.name == commands[i].name) table[i] = n.handler;
    }
  }
  return table;
}

}  // namespace

// The table is built on the first call and kept until the process ends, so callers may hold on to
// the reference.
const HandlerTable& default_handlers() {
  static const HandlerTable table = make_table();
  return table;
}

}  // namespace core
