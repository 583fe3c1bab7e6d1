// What the bridge asks of the attachment transfers when a session ends: abort and forget every
// transfer of each kind. The transfers sit above the bridge (they take its context and its
// tasks): they implement this and install it in the bridge's state as the application is
// assembled. Without it there is no transfer to end.
#pragma once

#include "framework/app.h"

namespace desktop_http {

class DesktopHttpState;

class TransferRevocations {
 public:
  virtual ~TransferRevocations() = default;

  virtual void revoke_downloads(const fw::App& app) const = 0;
  virtual void revoke_uploads(const fw::App& app) const = 0;
  virtual void revoke_local_attachments(const fw::App& app) const = 0;
};

// The revocations installed in the application's bridge state, or ones that end nothing.
// any thread.
const TransferRevocations& transfer_revocations(const fw::App& app);

}  // namespace desktop_http
