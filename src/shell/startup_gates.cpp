/*
 * Looks up the gates in the shell state and falls back to one shared set that refuses every
 * request, so the shell can ask without first checking whether a plan is installed.
 */
#include "shell/startup_gates.h"

#include "shell/desktop_state.h"

namespace desktop {

namespace {

// No plan installed: nothing is let through, as while the plan is undecided.
class ClosedGates final : public StartupGates {
 public:
  bool allow_business(fw::App&, const std::string&) const override { return false; }
  base::Result<std::string> business_url(fw::App&, const std::string&, const std::string&) const override {
    return base::err(std::string("DESKTOP_STARTUP_PENDING"));
  }
  base::Result<std::string> business_location(const fw::App&, const std::string&) const override {
    return base::err(std::string("DESKTOP_STARTUP_PENDING"));
  }
  bool navigation_allowed(const fw::App&, const std::string&) const override { return false; }
  bool business_open(const fw::App&) const override { return false; }
  bool local_mode(const fw::App&) const override { return false; }
};

}  // namespace

const StartupGates& startup_gates(const fw::App& app) {
  static const ClosedGates closed;
  const auto* state = app.try_state<DesktopState>();
  // Both the state and its gates may be missing, and the state is tested first because the second
  // test reads through it. The fallback is static, so the reference to it outlives the call.
  return state && state->startup_gates ? *state->startup_gates : closed;
}

}  // namespace desktop
