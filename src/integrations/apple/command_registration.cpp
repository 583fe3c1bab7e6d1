/*
 * Ties each page command name to the function that answers it, under the registry's owner for the
 * apple subsystem. A page that pulls passes the same window check and gives the same arguments as
 * one that reports ready.
 */
#include "commands/registry.h"
#include "integrations/apple/calendar.h"
#include "integrations/apple/commands.h"
#include "integrations/apple/records.h"

namespace app_intents {

void register_commands(commands::Registry& registry) {
  auto r = registry.owner<commands::Subsystem::apple>();
  r.bind<"desktop_intents_ready">(desktop_intents_ready);
  r.bind<"desktop_intents_pull">(desktop_intents_ready);  // the two share one body
  r.bind<"desktop_intents_validate">(desktop_intents_validate);
  r.bind<"desktop_intents_resolve">(desktop_intents_resolve);
  r.bind<"desktop_intents_unready">(desktop_intents_unready);
  r.bind<"import_apple_calendar">(apple_calendar::import_apple_calendar);
}

}  // namespace app_intents
