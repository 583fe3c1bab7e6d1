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

}  // namespace app_intents

// Writes "Registering desktop App Shortcuts" to the system log. No platform here has App
// Shortcuts to refresh, so that is all it does.
extern "C" void tamblor_app_intents_anchor(void);
