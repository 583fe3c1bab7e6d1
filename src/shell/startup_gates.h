// What the shell asks the start-up plan before it builds, points or lets navigate a business
// window ("main", "quick-add", "tray"). The plan sits above the shell: it implements these
// gates and installs them in the shell's state as the application is assembled. Without
// them every gate is closed, as while the plan is undecided.
#pragma once

#include <string>

#include "base/result.h"
#include "framework/app.h"

namespace desktop {

class StartupGates {
 public:
  virtual ~StartupGates() = default;

  // Whether the business window `label` may be built or shown now. Before refusing, the plan
  // brings its own windows forward (or runs again as a foreground launch).
  virtual bool allow_business(fw::App& app, const std::string& label) const = 0;
  // The URL that the business window `label` loads for `path`, or "DESKTOP_STARTUP_PENDING".
  virtual base::Result<std::string> business_url(fw::App& app, const std::string& label,
                                                 const std::string& path) const = 0;
  // Where `path` is served now: the service's base URL or the bundle's origin, then `path`.
  virtual base::Result<std::string> business_location(const fw::App& app, const std::string& path) const = 0;
  // The navigation filter of the business windows.
  virtual bool navigation_allowed(const fw::App& app, const std::string& url) const = 0;
  // Whether business windows may open now; unlike allow_business, it brings nothing forward.
  virtual bool business_open(const fw::App& app) const = 0;
  // True while the business windows are served from the local bundle.
  virtual bool local_mode(const fw::App& app) const = 0;
};

// The gates installed in the application's shell state, or closed ones. any thread.
const StartupGates& startup_gates(const fw::App& app);

}  // namespace desktop
