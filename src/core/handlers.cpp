// The handler of each command. Commands whose subsystem is not part of this build answer
// the one not-built error of their owner.
#include <chrono>
#include <string_view>
#include <utility>

#include "base/url.h"
#include "core/dispatcher.h"
#include "integrations/ai_handoff/commands.h"
#include "integrations/ai_handoff/environment.h"
#include "shell/navigation.h"
#include "startup/startup.h"

namespace core {

namespace {

Outcome not_built(Call& call) { return base::err(not_built_error(call.spec->owner)); }

// ---- desktop shell: the commands whose answers do not depend on the shell's machinery

Outcome get_tray_shortcut(Call& call) {
  std::lock_guard lock(call.shell_state->shortcut_lock);
  if (!call.shell_state->tray_shortcut) return Answer::null();
  return Answer::of(*call.shell_state->tray_shortcut);
}

Outcome get_quick_add_shortcut(Call& call) {
  std::lock_guard lock(call.shell_state->shortcut_lock);
  if (!call.shell_state->quick_add_shortcut) return Answer::null();
  return Answer::of(*call.shell_state->quick_add_shortcut);
}

Outcome desktop_record_boot(Call&) { return base::err(std::string("BOOT_DIAGNOSTICS_UNAVAILABLE")); }

Outcome desktop_record_input_focus(Call&) {
  return base::err(std::string("Input diagnostics are only available in the development main window"));
}

// ---- desktop shell: the settings commands whose release-build answers are fixed

// The preferences and environment commands admit only the application's own pages.
base::Status require_trusted_caller(const Call& call) {
  auto url = call.webview.url();
  if (url) {
    auto parsed = base::Url::parse(*url);
    if (parsed && navigation::is_allowed_navigation(*parsed)) return {};
  }
  return base::err(std::string("此页面无权访问桌面设置"));
}

Outcome desktop_get_app_offline(Call& call) {
  if (auto s = require_trusted_caller(call); !s) return base::err(s.error());
  return Answer::of(Json{{"enabled", false}, {"available", false}});
}

Outcome desktop_set_app_offline(Call& call) {
  if (auto s = require_trusted_caller(call); !s) return base::err(s.error());
  return base::err(std::string("DESKTOP_DEVELOPER_MODE_REQUIRED"));
}

// desktop_set_environment and desktop_open_developer_settings: the release build offers no
// connection settings.
Outcome no_environment_settings(Call& call) {
  if (auto s = require_trusted_caller(call); !s) return base::err(s.error());
  return base::err(std::string("正式版不提供连接环境配置"));
}

// ---- AI tool hand-off

ai_handoff::Environment& handoff_environment() {
  // Made once, on first use, and kept: it reads HOME then.
  static ai_handoff::Environment env = ai_handoff::system_environment();
  return env;
}

Outcome from_handoff(ai_handoff::Answer answer) {
  if (!answer) return base::err(std::move(answer).error());
  return Answer::of(std::move(*answer));
}

Outcome ai_handoff_install(Call& c) {
  return from_handoff(ai_handoff::ai_handoff_install(c.webview.url(), handoff_environment(),
                                                     c.arg<std::vector<std::string>>(0), c.arg<std::string>(1),
                                                     c.arg<std::string>(2), c.arg<std::string>(3), c.arg<std::string>(4)));
}
Outcome ai_handoff_uninstall(Call& c) {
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
  auto status = desktop_startup::migration_status(call.app, *call.window);
  if (!status) return base::err(std::move(status).error());
  return Answer::of(std::move(*status));
}

Outcome desktop_migration_continue_legacy(Call& call) {
  if (auto s = desktop_startup::continue_legacy(call.app, *call.window); !s) return base::err(s.error());
  return Answer::null();
}

struct Named {
  std::string_view name;
  Handler handler;
};

constexpr Named REAL_HANDLERS[] = {
    {"get_tray_shortcut", get_tray_shortcut},
    {"get_quick_add_shortcut", get_quick_add_shortcut},
    {"desktop_record_boot", desktop_record_boot},
    {"desktop_get_app_offline", desktop_get_app_offline},
    {"desktop_set_app_offline", desktop_set_app_offline},
    {"desktop_set_environment", no_environment_settings},
    {"desktop_open_developer_settings", no_environment_settings},
    {"ai_handoff_install", ai_handoff_install},
    {"ai_handoff_uninstall", ai_handoff_uninstall},
    {"ai_handoff_plan_install", ai_handoff_plan_install},
    {"ai_handoff_local_status", ai_handoff_local_status},
    {"ai_handoff_probe_apps", ai_handoff_probe_apps},
    {"ai_handoff_machine_id", ai_handoff_machine_id},
    {"ai_handoff_device_name", ai_handoff_device_name},
    {"ai_handoff_open", ai_handoff_open},
    {"desktop_record_input_focus", desktop_record_input_focus},
    {"desktop_migration_status", desktop_migration_status},
    {"desktop_migration_continue_legacy", desktop_migration_continue_legacy},
};

HandlerTable make_table() {
  HandlerTable table{};
  auto commands = all_commands();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    table[i] = not_built;
    for (const Named& n : REAL_HANDLERS) {
      if (n.name == commands[i].name) table[i] = n.handler;
    }
  }
  return table;
}

}  // namespace

const HandlerTable& default_handlers() {
  static const HandlerTable table = make_table();
  return table;
}

}  // namespace core
