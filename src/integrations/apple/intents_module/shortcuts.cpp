/*
 * Builds the two shortcut records from literal phrases and titles looked up in the strings table,
 * and requests a refresh through whichever service it is given. The C entry point does so with a
 * default environment and a service whose refresh does nothing.
 */
#include "integrations/apple/intents_module/shortcuts.h"

#include "integrations/apple/app_intents.h"

namespace TamblorAppIntents {

std::vector<AppShortcut> TamblorAppShortcuts::appShortcuts(const std::string& applicationName, const Environment& env) {
  return {
      {"CreateThingIntent",
       {"Create an item in " + applicationName, "Add to " + applicationName},
       env.localized("Create item"),
       "plus.circle"},
      {"OpenTodayIntent",
       {"Open today in " + applicationName, "Show today in " + applicationName},
       env.localized("Open today"),
       "calendar"},
  };
}

void appIntentsAnchor(const Environment& env, ShortcutsService& service) {
  env.log().write(LogLevel::info, "Registering desktop App Shortcuts");
  service.updateAppShortcutParameters();
}

}  // namespace TamblorAppIntents

extern "C" void tamblor_app_intents_anchor(void) {
  // Static, so the first call builds the service and later calls reuse it.
  static TamblorAppIntents::ShortcutsService none;
  TamblorAppIntents::appIntentsAnchor(TamblorAppIntents::Environment{}, none);
}
