/*
 * Finds the bridge session in the start-up state, or falls back to a shared one that answers each
 * request with an error code.
 */
#include "startup/bridge_session.h"

#include "startup/states.h"

namespace desktop_startup {

namespace {

// No bridge installed: nobody calls, nothing is qualified.
class ClosedSession final : public BridgeSession {
 public:
  base::Status require_local_caller(const fw::App&, const fw::Window&) const override {
    return base::err(std::string("DESKTOP_CALLER_DENIED"));
  }
  base::Result<std::uint64_t> qualify(const fw::App&, const std::string&, const std::string&) const override {
    return base::err(std::string("DESKTOP_STATE_UNAVAILABLE"));
  }
};

}  // namespace

const BridgeSession& bridge_session(const fw::App& app) {
  static const ClosedSession closed;
  const auto* state = app.try_state<DesktopStartupState>();
  // The fallback is static and holds no data, so one instance serves every application and caller.
  return state && state->bridge ? *state->bridge : closed;
}

}  // namespace desktop_startup
