// The App Intents entry points that start-up uses: the once-set cell holding the
// application handle, and the module's set-up.
#pragma once

#include <mutex>
#include <optional>

#include "framework/app.h"

namespace app_intents {

// Process-wide, set once: the first handle stored is kept.
class AppCell {
 public:
  // True when this call stored the handle.
  bool set(fw::App app);
  std::optional<fw::App> get() const;
  // Tests that build several applications in one process start from an empty cell.
  void reset_for_tests();

 private:
  mutable std::mutex mu_;
  std::optional<fw::App> app_;
};

extern AppCell APP;

// Main thread: shows or rebuilds the main window, then tells its page that requests wait
// ("tamblor:app-intent-pending", no payload). Posted by every accepted submit.
void notify_intent_pending(fw::App app);

}  // namespace app_intents

// The App Intents module's set-up (intents_module/shortcuts.cpp): logs one line and asks the
// system to refresh the app shortcuts' parameters.
extern "C" void tamblor_app_intents_anchor(void);
