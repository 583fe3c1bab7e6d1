// The local identity: its file, its revocation with the flush barrier, the restore after a new
// login, and the offline bootstrap that hands it to the local web application.
#include <string_view>

#include "base/url.h"
#include "config/origins.h"
#include "shell/desktop.h"
#include "startup/bridge_session.h"
#include "startup/fail.h"
#include "startup/migration.h"
#include "startup/startup.h"

namespace desktop_migration {

namespace {

// Removes a file that may be there; a file that is already gone is no failure.
bool remove_if_there(base::FileSystem& fs, const std::filesystem::path& p) {
  if (presence(fs, p) == Presence::absent) return true;
  auto removed = fs.unlink(p);
  return removed || removed.error().err_no == ENOENT;
}

std::uint64_t barrier_epoch(const desktop_startup::DesktopStartupState& s, bool* ready = nullptr) {
  std::lock_guard lock(s.barrier_lock);
  if (ready) *ready = s.barrier.pending.empty();
  return s.barrier.epoch;
}

}  // namespace

base::Result<Json> local_qualification(const fw::App& app) {
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  auto text = read_regular(fs_of(app), *root / QUALIFICATION_FILE, MAX_RECORD_BYTES);
  if (!text) return fail("MIGRATION_READ_FAILED");
  base::json::ParseOptions options;
  options.max_depth = MAX_JSON_DEPTH;
  auto parsed = base::json::parse(*text, options);
  if (!parsed) return fail("MIGRATION_STATE_INVALID");
  if (!valid_qualification(*parsed, desktop::current_base_url(app))) return fail("DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
  return std::move(*parsed);
}

base::Status revoke_local_identity(const fw::App& app) {
  auto* startup = app.try_state<desktop_startup::DesktopStartupState>();
  std::unique_lock<std::mutex> identity;
  if (startup) identity = std::unique_lock(startup->identity_lock);
  desktop_startup::identity_revoked(app);

  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  auto& fs = fs_of(app);
  const auto qualification = *root / QUALIFICATION_FILE;
  // A path that cannot be examined counts as there: the revoked form is written over it.
  if (presence(fs, qualification) == Presence::absent && presence(fs, *root / ACTIVATED_FILE) == Presence::absent)
    return {};
  const Json revoked = {{"schemaVersion", 1}, {"revoked", true}};
  auto written = atomic_json(app, qualification, revoked);
  if (written) return {};
  // The revoked form could not be written: leave no identity and no run record behind.
  if (!remove_if_there(fs, *root / PENDING_FILE)) return fail("MIGRATION_REVOCATION_FAILED");
  if (presence(fs, qualification) != Presence::absent) {
    if (auto removed = fs.unlink(qualification); !removed && removed.error().err_no != ENOENT)
      return fail("MIGRATION_REVOCATION_FAILED");
  }
  // The removals last only once the folder is flushed, whichever of them there was to make.
  if (!sync_dir(fs, *root)) return fail("MIGRATION_REVOCATION_FAILED");
  return written;
}

base::Status restore_login_qualification(const fw::App& app, const std::string& owner_id, const Json& session,
                                         const std::string& run_id) {
  auto& migration = migration_state(app);
  std::lock_guard operation(migration.operation_lock);
  auto* startup = app.try_state<desktop_startup::DesktopStartupState>();
  if (!startup) return fail("DESKTOP_STATE_UNAVAILABLE");
  // The epoch whose flush the login waited for: a revocation after it voids this restore.
  bool ready = false;
  const std::uint64_t seen = barrier_epoch(*startup, &ready);
  if (!ready) return fail("DESKTOP_FLUSH_PENDING");
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  auto& fs = *migration.fs;
  if (presence(fs, *root / ACTIVATED_FILE) == Presence::absent) return fail("DESKTOP_LOCAL_HOST_NOT_ACTIVATED");
  const std::string base_url = desktop::current_base_url(app);
  const Json record = identity_record(owner_id, base_url, session, run_id);
  if (!valid_qualification(record, base_url) || json_depth(record) > MAX_JSON_DEPTH ||
      base::json::compact(record).size() > MAX_RECORD_BYTES)
    return fail("MIGRATION_IDENTITY_INVALID");

  std::lock_guard identity(startup->identity_lock);
  if (barrier_epoch(*startup) != seen) return fail("DESKTOP_FLUSH_PENDING");
  const auto pending_file = *root / PENDING_FILE;
  if (presence(fs, pending_file) != Presence::absent) {
    if (!remove_if_there(fs, pending_file) || !sync_dir(fs, *root)) return fail("MIGRATION_WRITE_FAILED");
  }
  if (auto written = atomic_json(app, *root / QUALIFICATION_FILE, record); !written) return written;
  startup->restored_epoch = seen;
  return {};
}

base::Status abandon_source_snapshot(fw::App& app) {
  auto& state = migration_state(app);
  std::lock_guard operation(state.operation_lock);
  // A chunk already accepted lands before the run is dropped, and none after.
  state.chunk_writes->drain();
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  auto& fs = *state.fs;
  // An activated host keeps its run; a marker that cannot be examined counts as there.
  if (presence(fs, *root / ACTIVATED_FILE) != Presence::absent) return fail("MIGRATION_LEGACY_FALLBACK_DENIED");
  const auto pending_file = *root / PENDING_FILE;
  const bool there = presence(fs, pending_file) != Presence::absent;
  if (there && !remove_if_there(fs, pending_file)) return fail("MIGRATION_WRITE_FAILED");
  {
    // The record is gone from the disk: the cache follows at once, even if the flush fails.
    std::lock_guard lock(state.cache_lock);
    state.cached.reset();
  }
  if (there && !sync_dir(fs, *root)) return fail("MIGRATION_WRITE_FAILED");
  return {};
}

}  // namespace desktop_migration

namespace desktop_startup {

namespace {

using Json = base::json::Json;

constexpr std::array<const char*, 3> BUSINESS = {"main", "quick-add", "tray"};

bool is_business(const std::string& label) {
  return std::find(BUSINESS.begin(), BUSINESS.end(), label) != BUSINESS.end();
}

bool on_local_bundle(const std::string& url) {
  auto parsed = base::Url::parse(url);
  return parsed && parsed->scheme() == config::LOCAL_BUNDLE_SCHEME && parsed->has_host() &&
         parsed->host() == "localhost";
}

// main: lists the business windows that exist now as owing the epoch, then tells every page.
void settle_barrier(const fw::App& app, DesktopStartupState& s, std::uint64_t epoch) {
  std::set<std::string> open;
  for (const char* label : BUSINESS)
    if (app.get_window(label)) open.insert(label);
  {
    std::lock_guard lock(s.barrier_lock);
    if (s.barrier.epoch == epoch) s.barrier.pending = std::move(open);
  }
  app.emit("desktop:identity-revoked", Json{{"epoch", epoch}});
}

}  // namespace

void identity_revoked(const fw::App& app) {
  auto* s = app.try_state<DesktopStartupState>();
  if (!s) {
    app.emit("desktop:identity-revoked", Json{{"epoch", 0}});
    return;
  }
  {
    std::lock_guard lock(s->mode_lock);
    if (s->mode != Mode::LegacyRemote) s->mode = Mode::LocalLocked;
  }
  {
    std::lock_guard lock(s->generation_lock);
    s->bootstrap_generation.reset();
  }
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(s->barrier_lock);
    epoch = ++s->barrier.epoch;
    s->barrier.pending = {PENDING_WINDOWS};
  }
  // Windows are known on the main thread only, and callers off it may hold locks that the
  // main thread takes: the listing is posted there, never waited for.
  if (app.loop().is_main_thread()) {
    settle_barrier(app, *s, epoch);
  } else {
    app.loop().post([app, s, epoch] { settle_barrier(app, *s, epoch); });
  }
}

bool flush_barrier_ready(const fw::App& app) {
  auto* s = app.try_state<DesktopStartupState>();
  if (!s) return false;
  std::lock_guard lock(s->barrier_lock);
  return s->barrier.pending.empty();
}

base::Status identity_restored(const fw::App& app) {
  auto* s = app.try_state<DesktopStartupState>();
  if (!s) return fail("DESKTOP_STATE_UNAVAILABLE");
  std::lock_guard identity(s->identity_lock);
  {
    std::lock_guard lock(s->barrier_lock);
    // Only the restore of this very epoch may return to LocalQualified.
    if (!s->barrier.pending.empty() || s->restored_epoch != s->barrier.epoch) return fail("DESKTOP_FLUSH_PENDING");
  }
  s->restored_epoch.reset();
  {
    std::lock_guard lock(s->generation_lock);
    s->bootstrap_generation.reset();
  }
  std::lock_guard lock(s->mode_lock);
  s->mode = Mode::LocalQualified;
  return {};
}

base::Status acknowledge(FlushBarrier& barrier, std::uint64_t epoch, const std::string& label) {
  if (epoch != barrier.epoch) return fail("DESKTOP_FLUSH_STALE");
  barrier.pending.erase(label);
  return {};
}

base::Result<Json> desktop_identity_status(fw::App& app, fw::Window& window) {
  if (auto s = bridge_session(app).require_local_caller(app, window); !s) return base::err(s.error());
  auto& s = app.state<DesktopStartupState>();
  std::lock_guard lock(s.barrier_lock);
  Json out = Json::object();
  out["locked"] = mode(app) == Mode::LocalLocked;
  out["epoch"] = s.barrier.epoch;
  return out;
}

base::Status desktop_local_identity_flushed(fw::App& app, fw::Window& window, std::uint64_t epoch) {
  auto url = window.webview().url();
  const std::string label = window.label();
  if (!url || mode(app) != Mode::LocalLocked || !is_business(label) || !on_local_bundle(*url))
    return fail("DESKTOP_CALLER_DENIED");
  auto& s = app.state<DesktopStartupState>();
  {
    std::unique_lock lock(s.barrier_lock);
    if (epoch != s.barrier.epoch) return fail("DESKTOP_FLUSH_STALE");
    if (label != "main") {
      // The window's handlers run while it is destroyed: never under the barrier lock.
      lock.unlock();
      if (auto destroyed = window.destroy(); !destroyed) return destroyed;
      lock.lock();
    }
    if (auto acked = acknowledge(s.barrier, epoch, label); !acked) return acked;
  }
  app.emit_to("main", "desktop:login-preparation", nullptr);
  return {};
}

base::Result<Json> desktop_offline_bootstrap_v1(fw::App& app, fw::Window& window) {
  desktop_boot_diagnostics::bootstrap("bootstrap-started");
  auto answer = [&]() -> base::Result<Json> {
    auto url = window.webview().url();
    if (!url) return fail("DESKTOP_CALLER_DENIED");
    if (!is_business(window.label()) || !on_local_bundle(*url) || mode(app) != Mode::LocalQualified)
      return fail("DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
    auto record = desktop_migration::local_qualification(app);
    if (!record) return base::err(record.error());
    auto owner = record->find("ownerId");
    if (owner == record->end() || !owner->is_string()) return fail("MIGRATION_IDENTITY_INVALID");
    auto& s = app.state<DesktopStartupState>();
    std::lock_guard lock(s.generation_lock);
    // A revocation may have landed since the check above; it clears the generation under this
    // lock after locking the mode, so the mode read here is final for this bootstrap.
    if (mode(app) != Mode::LocalQualified) return fail("DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
    if (!s.bootstrap_generation) {
      auto generation =
          bridge_session(app).qualify(app, owner->get<std::string>(), desktop::current_base_url(app));
      if (!generation) return base::err(generation.error());
      s.bootstrap_generation = *generation;
    }
    Json out = Json::object();
    out["schemaVersion"] = 1;
    out["ownerId"] = *owner;
    out["migrationState"] = "verified";
    out["hostQualified"] = true;
    out["apiOrigin"] = desktop::current_base_url(app);
    out["generation"] = *s.bootstrap_generation;
    out["localSession"] = (*record)["localSession"];
    return out;
  }();
  desktop_boot_diagnostics::bootstrap(answer ? "bootstrap-succeeded" : "bootstrap-failed");
  return answer;
}

}  // namespace desktop_startup
