// The gate of plug-in commands. The capability grants are not part of this build yet, so
// every plug-in command call is refused.
#pragma once

#include <string>

#include "framework/app.h"

namespace config {

class CommandAuthority : public fw::PluginGate {
 public:
  base::Status allow(const fw::PluginCall& call) override {
    return base::err(std::string("DESKTOP_NOT_BUILT: capability grants (") + call.command + " refused)");
  }
};

}  // namespace config
