#include "bridge/services.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "attachments/states.h"
#include "base/atomic_file.h"
#include "bridge/states.h"
#include "shell/desktop.h"

namespace bridge_services {

namespace {

using base::json::Json;

base::FileSystem& fs_of(const fw::App& app) {
  auto* http = app.try_state<desktop_http::DesktopHttpState>();
  return http ? *http->settings().fs : base::real_fs();
}

base::Result<std::filesystem::path> storage_root(const fw::App& app) {
  auto data = app.data_dir();
  if (!data) return base::err("MIGRATION_STORAGE_UNAVAILABLE");
  return *data / "desktop-offline";
}

bool exists(base::FileSystem& fs, const std::filesystem::path& p) {
  auto info = fs.lstat(p);
  return info && info->exists;
}

base::Status write_json(base::FileSystem& fs, const std::filesystem::path& target, const Json& record) {
  if (auto made = fs.create_directories(target.parent_path()); !made) return base::err("MIGRATION_WRITE_FAILED");
  auto written = base::write_file_atomic(fs, target, base::json::pretty(record));
  if (!written) return base::err("MIGRATION_WRITE_FAILED");
  return {};
}

// Stands for the business windows not yet counted.
constexpr std::string_view PENDING_WINDOWS = "";

bool is_business(const std::string& label) { return label == "main" || label == "tray" || label == "quick-add"; }

}  // namespace

desktop_startup::Mode mode(const fw::App& app) {
  auto* s = app.try_state<desktop_startup::DesktopStartupState>();
  if (!s) return desktop_startup::Mode::Undecided;
  std::lock_guard lock(s->mode_lock);
  return s->mode;
}

bool flush_barrier_ready(const fw::App& app) {
  auto* s = app.try_state<desktop_startup::DesktopStartupState>();
  if (!s) return false;
  std::lock_guard lock(s->barrier_lock);
  return s->barrier.pending.empty();
}

base::Status identity_restored(const fw::App& app) {
  if (!flush_barrier_ready(app)) return base::err("DESKTOP_FLUSH_PENDING");
  auto* s = app.try_state<desktop_startup::DesktopStartupState>();
  if (!s) return base::err("DESKTOP_STATE_UNAVAILABLE");
  {
    std::lock_guard lock(s->generation_lock);
    s->bootstrap_generation.reset();
  }
  std::lock_guard lock(s->mode_lock);
  s->mode = desktop_startup::Mode::LocalQualified;
  return {};
}

bool valid_qualification(const Json& record, const std::string& base_url) {
  if (!record.is_object()) return false;
  auto version = record.find("schemaVersion");
  if (version == record.end() || !version->is_number_integer() || *version != 1) return false;
  auto revoked = record.find("revoked");
  if (revoked == record.end() || !revoked->is_boolean() || revoked->get<bool>()) return false;
  auto origin = record.find("sourceOrigin");
  if (origin == record.end() || !origin->is_string() || origin->get<std::string>() != base_url) return false;
  auto owner = record.find("ownerId");
  if (owner == record.end() || !owner->is_string() || owner->get<std::string>().empty()) return false;
  const std::string& owner_id = owner->get_ref<const std::string&>();
  auto local = record.find("localSession");
  if (local == record.end() || !local->is_object()) return false;
  auto user = local->find("user");
  if (user == local->end() || !user->is_object()) return false;
  auto uid = user->find("id");
  if (uid == user->end() || !uid->is_string() || uid->get<std::string>() != owner_id) return false;
  auto session = local->find("session");
  if (session == local->end() || !session->is_object()) return false;
  auto sid = session->find("userId");
  if (sid == session->end() || !sid->is_string() || sid->get<std::string>() != owner_id) return false;
  return !session->contains("token");
}

base::Result<Json> local_qualification(const fw::App& app) {
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  auto text = fs_of(app).read_file(*root / "qualification.json", 1 << 20);
  if (!text) return base::err("MIGRATION_READ_FAILED");
  base::json::ParseOptions options;
  options.max_depth = 64;
  auto parsed = base::json::parse(*text, options);
  if (!parsed) return base::err("MIGRATION_STATE_INVALID");
  if (!valid_qualification(*parsed, desktop::current_base_url(app)))
    return base::err("DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
  return std::move(*parsed);
}

base::Status restore_login_qualification(const fw::App& app, const std::string& owner_id, const Json& session,
                                         const std::string& run_id) {
  auto* migration = app.try_state<desktop_migration::DesktopMigrationState>();
  if (!migration) return base::err("MIGRATION_STATE_UNAVAILABLE");
  std::lock_guard operation(migration->operation_lock);
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  auto& fs = fs_of(app);
  if (!exists(fs, *root / "activated.json")) return base::err("DESKTOP_LOCAL_HOST_NOT_ACTIVATED");
  const std::string base_url = desktop::current_base_url(app);
  Json record = Json::object();
  record["schemaVersion"] = 1;
  record["revoked"] = false;
  record["ownerId"] = owner_id;
  record["sourceOrigin"] = base_url;
  record["localSession"] = session;
  record["runId"] = run_id;
  if (!valid_qualification(record, base_url)) return base::err("MIGRATION_IDENTITY_INVALID");
  const auto pending = *root / "pending.json";
  if (exists(fs, pending) && !fs.unlink(pending)) return base::err("MIGRATION_WRITE_FAILED");
  return write_json(fs, *root / "qualification.json", record);
}

base::Status revoke_local_identity(const fw::App& app) {
  // The start-up state's revocation stands whatever the files do.
  if (auto* s = app.try_state<desktop_startup::DesktopStartupState>()) {
    {
      std::lock_guard lock(s->mode_lock);
      if (s->mode != desktop_startup::Mode::LegacyRemote) s->mode = desktop_startup::Mode::LocalLocked;
    }
    {
      std::lock_guard lock(s->generation_lock);
      s->bootstrap_generation.reset();
    }
    std::uint64_t epoch = 0;
    {
      // The open business windows are known on the main thread only; until it has looked,
      // a placeholder keeps the barrier closed. No wait here: callers may hold their locks.
      std::lock_guard lock(s->barrier_lock);
      epoch = ++s->barrier.epoch;
      s->barrier.pending = {std::string(PENDING_WINDOWS)};
    }
    auto settle = [app, s, epoch] {
      std::set<std::string> open;
      for (const auto& w : app.windows())
        if (is_business(w.label())) open.insert(w.label());
      {
        std::lock_guard lock(s->barrier_lock);
        if (s->barrier.epoch == epoch) s->barrier.pending = std::move(open);
      }
      Json payload = Json::object();
      payload["epoch"] = epoch;
      app.emit("desktop:identity-revoked", payload);
    };
    if (app.loop().is_main_thread())
      settle();
    else
      app.loop().post(std::move(settle));
  }
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  auto& fs = fs_of(app);
  const auto qualification = *root / "qualification.json";
  const auto activated = *root / "activated.json";
  if (!exists(fs, qualification) && !exists(fs, activated)) return {};
  Json revoked = Json::object();
  revoked["schemaVersion"] = 1;
  revoked["revoked"] = true;
  auto written = write_json(fs, qualification, revoked);
  if (written) return {};
  const auto pending = *root / "pending.json";
  if (exists(fs, pending) && !fs.unlink(pending)) return base::err("MIGRATION_REVOCATION_FAILED");
  if (exists(fs, qualification) && !fs.unlink(qualification)) return base::err("MIGRATION_REVOCATION_FAILED");
  if (!fs.fsync_dir(*root)) return base::err("MIGRATION_REVOCATION_FAILED");
  return written;
}

void revoke_downloads(const fw::App& app) {
  if (auto* s = app.try_state<desktop_attachment_download::DesktopDownloadState>()) s->revoke();
}

void revoke_uploads(const fw::App& app) {
  if (auto* s = app.try_state<desktop_attachment_upload::DesktopUploadState>()) s->revoke();
}

void revoke_local_attachments(const fw::App& app) {
  if (auto* s = app.try_state<desktop_local_attachment::DesktopLocalAttachmentState>()) s->revoke();
}

}  // namespace bridge_services
