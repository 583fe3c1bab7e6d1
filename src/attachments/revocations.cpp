/*
 * Lets the bridge end an application's downloads, uploads and local attachments through one
 * interface. Each override looks up its own state and does nothing when the application does not
 * manage it.
 */
#include "attachments/revocations.h"

#include "attachments/states.h"
#include "bridge/states.h"
#include "bridge/transfer_revocations.h"

namespace desktop_attachments {

namespace {

// Each revocation aborts and forgets every transfer of its kind and empties its cancels.
class Revocations final : public desktop_http::TransferRevocations {
 public:
  void revoke_downloads(const fw::App& app) const override {
    if (auto* s = app.try_state<desktop_attachment_download::DesktopDownloadState>()) s->revoke();
  }
  void revoke_uploads(const fw::App& app) const override {
    if (auto* s = app.try_state<desktop_attachment_upload::DesktopUploadState>()) s->revoke();
  }
  void revoke_local_attachments(const fw::App& app) const override {
    if (auto* s = app.try_state<desktop_local_attachment::DesktopLocalAttachmentState>()) s->revoke();
  }
};

}  // namespace

void install_revocations(desktop_http::DesktopHttpState& bridge) {
  // The bridge keeps a bare pointer, so the object must outlive it; a function-local static lasts
  // until the program exits.
  static const Revocations revocations;
  bridge.transfers = &revocations;
}

}  // namespace desktop_attachments
