// The transfers' side of the bridge's revocations (bridge/transfer_revocations.h).
#pragma once

namespace desktop_http {
class DesktopHttpState;
}

namespace desktop_attachments {

// Gives the bridge's state the transfers' revocations, before the application is built.
void install_revocations(desktop_http::DesktopHttpState& bridge);

}  // namespace desktop_attachments
