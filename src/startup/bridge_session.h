// What the start-up subsystem asks of the native API bridge: the caller rule of the local web
// application's identity commands, and a new qualification for the offline bootstrap. The
// bridge sits above start-up (it reads the mode, the flush barrier and the identity file): it
// implements this and installs it in the start-up state as the application is assembled.
// Without it no caller is let through and no qualification is made.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "framework/window.h"

namespace desktop_startup {

struct DesktopStartupState;

class BridgeSession {
 public:
  virtual ~BridgeSession() = default;

  // A business window at the local bundle, in a local mode; else "DESKTOP_CALLER_DENIED".
  virtual base::Status require_local_caller(const fw::App& app, const fw::Window& window) const = 0;
  // Ends every transport of the former qualification, then qualifies the bridge for `owner_id`
  // at `api_origin`: the new generation, or the bridge's refusal.
  virtual base::Result<std::uint64_t> qualify(const fw::App& app, const std::string& owner_id,
                                              const std::string& api_origin) const = 0;
};

// The session installed in the application's start-up state, or a closed one. any thread.
const BridgeSession& bridge_session(const fw::App& app);

}  // namespace desktop_startup
