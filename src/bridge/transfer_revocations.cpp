/*
 * Looks up the transfer revocations in the bridge state on each call, falling back to shared
 * no-ops when the state or its `transfers` is absent.
 */
#include "bridge/transfer_revocations.h"

#include "bridge/states.h"

namespace desktop_http {

namespace {

class NoTransfers final : public TransferRevocations {
 public:
  void revoke_downloads(const fw::App&) const override {}
  void revoke_uploads(const fw::App&) const override {}
  void revoke_local_attachments(const fw::App&) const override {}
};

}  // namespace

const TransferRevocations& transfer_revocations(const fw::App& app) {
  // Static, so the returned reference outlives the call.
  static const NoTransfers none;
  const auto* state = app.try_state<DesktopHttpState>();
  return state && state->transfers ? *state->transfers : none;
}

}  // namespace desktop_http
