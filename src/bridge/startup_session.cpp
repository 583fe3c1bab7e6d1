/*
 * Gives the start-up subsystem the bridge's caller check and its qualification, both forwarded by
 * one object that holds no data.
 */
#include "bridge/startup_session.h"

#include "bridge/login.h"
#include "bridge/states.h"
#include "startup/bridge_session.h"
#include "startup/states.h"

namespace desktop_login {

namespace {

class Session final : public desktop_startup::BridgeSession {
 public:
  base::Status require_local_caller(const fw::App& app, const fw::Window& window) const override {
    return desktop_login::require_local_caller(app, window, false);
  }
  base::Result<std::uint64_t> qualify(const fw::App& app, const std::string& owner_id,
                                      const std::string& api_origin) const override {
    // Revoking comes first: run after qualify, it would act on the generation being returned.
    revoke_transports(app);
    return app.state<desktop_http::DesktopHttpState>().qualify(owner_id, api_origin);
  }
};

}  // namespace

void install_startup_session(desktop_startup::DesktopStartupState& startup) {
  // The state keeps a bare pointer, so the object must outlive this call.
  static const Session session;
  startup.bridge = &session;
}

}  // namespace desktop_login
