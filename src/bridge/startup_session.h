// The bridge's side of the local identity for the start-up subsystem: its caller rule and the
// qualification of the offline bootstrap (startup/bridge_session.h).
#pragma once

namespace desktop_startup {
struct DesktopStartupState;
}

namespace desktop_login {

// Gives the start-up state the bridge's session, before the application is built.
void install_startup_session(desktop_startup::DesktopStartupState& startup);

}  // namespace desktop_login
