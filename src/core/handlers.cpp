// The handler of each command. Commands whose subsystem is not part of this build answer
// the one not-built error of their owner.
#include <chrono>
#include <string_view>
#include <utility>

#include "core/dispatcher.h"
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
