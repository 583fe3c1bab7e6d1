#include "integrations/apple/commands.h"
#include "commands/registry.h"
#include "integrations/apple/records.h"

namespace app_intents {

void register_commands(commands::Registry& registry) {
  auto r = registry.owner<commands::Subsystem::apple>();
  r.not_built<"desktop_intents_ready">();
  r.not_built<"desktop_intents_pull">();
  r.not_built<"desktop_intents_validate">();
  r.not_built<"desktop_intents_resolve">();
  r.not_built<"desktop_intents_unready">();
  r.not_built<"import_apple_calendar">();
}

}  // namespace app_intents
