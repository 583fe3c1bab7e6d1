/*
 * Passes the bridge's calls on to the start-up and attachment code, so that the bridge can depend
 * on one namespace instead of on each neighbour. The mode, barrier and identity functions forward
 * their arguments and results unchanged. The three revocations look up a state held by the app and
 * call its revoke, doing nothing when the state is absent.
 */
#include "bridge/services.h"

#include <mutex>

#include "attachments/states.h"
#include "startup/migration.h"
#include "startup/startup.h"

namespace bridge_services {

desktop_startup::Mode mode(const fw::App& app) { return desktop_startup::mode(app); }

bool flush_barrier_ready(const fw::App& app) { return desktop_startup::flush_barrier_ready(app); }

base::Status identity_restored(const fw::App& app) { return desktop_startup::identity_restored(app); }

bool valid_qualification(const base::json::Json& record, const std::string& base_url) {
  return desktop_migration::valid_qualification(record, base_url);
}

base::Result<base::json::Json> local_qualification(const fw::App& app) {
  return desktop_migration::local_qualification(app);
}

base::Status restore_login_qualification(const fw::App& app, const std::string& owner_id,
                                         const base::json::Json& session, const std::string& run_id) {
  return desktop_migration::restore_login_qualification(app, owner_id, session, run_id);
}

base::Status revoke_local_identity(const fw::App& app) { return desktop_migration::revoke_local_identity(app); }

void revoke_downloads(const fw::App& app) {
  // A null state is skipped without a sign to the caller, here and in the two functions below.
  if (auto* s = app.try_state<desktop_attachment_download::DesktopDownloadState>()) s->revoke();
}

void revoke_uploads(const fw::App& app) {
  if (auto* s = app.try_state<desktop_attachment_upload::DesktopUploadState>()) s->revoke();
}

void revoke_local_attachments(const fw::App& app) {
  if (auto* s = app.try_state<desktop_local_attachment::DesktopLocalAttachmentState>()) s->revoke();
}

}  // namespace bridge_services
