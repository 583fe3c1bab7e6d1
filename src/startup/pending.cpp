// The run record "pending.json": its file form, the cache, and the lookups of the commands.
#include "shell/desktop.h"
#include "startup/fail.h"
#include "startup/migration.h"

namespace desktop_migration {

base::Result<Pending> current_pending(const fw::App& app) {
  auto& state = migration_state(app);
  std::lock_guard lock(state.cache_lock);
  if (!state.cached) {
    auto root = storage_root(app);
    if (!root) return base::err(root.error());
    auto text = read_regular(*state.fs, *root / PENDING_FILE, MAX_RECORD_BYTES);
    if (!text) return fail("MIGRATION_NOT_STAGED");
    auto record = parse_pending(*text);
    if (!record) return fail("MIGRATION_STATE_INVALID");
    state.cached = std::move(*record);
  }
  if (state.cached->source_origin != desktop::current_base_url(app)) return fail("MIGRATION_GENERATION_CHANGED");
  return *state.cached;
}

base::Result<Pending> pending(const fw::App& app, const std::string& run_id) {
  auto record = current_pending(app);
  if (!record) return record;
  if (record->run_id != run_id) return fail("MIGRATION_GENERATION_CHANGED");
  return record;
}

base::Status save_pending(const fw::App& app, Pending record) {
  auto root = storage_root(app);
  if (!root) return base::err(root.error());
  bool renamed = false;
  auto written = atomic_json(app, *root / PENDING_FILE, pending_json(record), &renamed);
  // Once the rename is done the disk holds the new record; the cache follows it even when
  // the directory flush failed, so it is never behind the disk.
  if (renamed) {
    auto& state = migration_state(app);
    std::lock_guard lock(state.cache_lock);
    state.cached = std::move(record);
  }
  return written;
}

}  // namespace desktop_migration
