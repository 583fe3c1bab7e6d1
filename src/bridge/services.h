// What the bridge needs of its neighbours: the start-up mode, the flush barrier and the
// local identity of the start-up subsystem, and the revocation of the attachment transfers.
// Until those subsystems offer these operations themselves, this file holds their least
// forms, on the neighbours' own states and files; each function is the one place that
// changes when the neighbour's real operation lands.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "framework/app.h"
#include "startup/states.h"

namespace bridge_services {

// The start-up mode; Undecided when the start-up state is not managed.
desktop_startup::Mode mode(const fw::App& app);
// No business window still owes its acknowledgement of the current flush epoch.
bool flush_barrier_ready(const fw::App& app);
// "DESKTOP_FLUSH_PENDING" unless the barrier is ready; then clears the cached bootstrap
// generation and sets the mode to LocalQualified.
base::Status identity_restored(const fw::App& app);

// The valid, unrevoked local identity record for the current base URL, or
// "MIGRATION_STORAGE_UNAVAILABLE", "MIGRATION_READ_FAILED", "MIGRATION_STATE_INVALID",
// "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE".
base::Result<base::json::Json> local_qualification(const fw::App& app);
// Writes the identity record of a committed login.
base::Status restore_login_qualification(const fw::App& app, const std::string& owner_id,
                                         const base::json::Json& session, const std::string& run_id);
// Marks the local identity revoked (mode, bootstrap generation, flush epoch, the event
// "desktop:identity-revoked"), then rewrites the identity file as revoked.
base::Status revoke_local_identity(const fw::App& app);

// The attachment transfers' revocations: abort and forget every transfer, empty the cancels.
void revoke_downloads(const fw::App& app);
void revoke_uploads(const fw::App& app);
void revoke_local_attachments(const fw::App& app);

// A record is a valid local identity for `base_url`.
bool valid_qualification(const base::json::Json& record, const std::string& base_url);

}  // namespace bridge_services
