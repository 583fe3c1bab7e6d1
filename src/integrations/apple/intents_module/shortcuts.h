// The app shortcuts the module offers (create an item, open today) and its set-up entry.
#pragma once

#include <string>
#include <vector>

#include "integrations/apple/intents_module/seams.h"

namespace TamblorAppIntents {

struct AppShortcut {
  std::string intent;  // "CreateThingIntent" or "OpenTodayIntent"
  // Each the literal text followed by the application's name.
  std::vector<std::string> phrases;
  std::string shortTitle;  // through the strings table
  std::string systemImageName;
};

// Asks the system to read the app shortcuts again. No platform here keeps app shortcuts, so
// the default does nothing; tests count the requests.
class ShortcutsService {
 public:
  virtual ~ShortcutsService() = default;
  virtual void updateAppShortcutParameters() {}
};

struct TamblorAppShortcuts {
  // Built anew on every read; the same two shortcuts whatever the account or window.
  static std::vector<AppShortcut> appShortcuts(const std::string& applicationName, const Environment& env = {});
};

// Logs "Registering desktop App Shortcuts" at the info level and asks the service to refresh.
void appIntentsAnchor(const Environment& env, ShortcutsService& service);

}  // namespace TamblorAppIntents
